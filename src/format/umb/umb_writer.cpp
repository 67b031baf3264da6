/*
 * Writes the uniformized chain as a UMB archive, a tar whose layout is fixed before any data are
 * written. begin builds the index from the input's index when the input is UMB, with a
 * discrete-time transition system. It places every member, sizes the file, and writes the headers,
 * the index, the initial bits and the row starts. Branch targets and probabilities then come in
 * runs (start_run, flush_run, range_rows::flush), or straight into a shared mapping once runs
 * prove small (scatter). finish_archive fills the members carried from the input and then settles
 * the output. Once error_ is set it stays set, and later writes report it instead of writing.
 */
#include "format/umb/umb_writer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef TRA_HAVE_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif

#include <tra_uniformize/version.hpp>

#include "format/umb/umb_arrays.hpp"
#include "io/input_file.hpp"
#include "io/tar.hpp"
#include "text/quoting.hpp"

namespace tra {

// A member of the archive, where it stands, and where its data come from: written by begin or
// by the branches (none), copied from the input, or the input's values of its branches with a 0
// for each added diagonal branch (element_bits each: 1 for a bitset).
struct umb_writer::carried {
  std::string name;
  std::uint64_t size = 0;
  // Offsets relative to the archive's start (base_ is added on writing): the tar header, and its
  // data one tar_block after it.
  std::uint64_t header_at = 0, data_at = 0;
  enum class from { written, copy, branch_values } source = from::written;
  // Where the data stand in the input archive; used only by copy and branch_values members.
  umb_member input;
  // Stays 0 for written and copy members.
  unsigned element_bits = 0;
};

umb_writer::umb_writer() = default;

// Unmaps what scatter mapped and finish_archive has not already released (it clears them), and
// closes the staging file. The output's fd belongs to out and is left open.
umb_writer::~umb_writer() {
  for (const mapping& m : maps_)
    if (m.at != nullptr) ::munmap(m.at, m.size);
  if (stage_fd_ >= 0) ::close(stage_fd_);
}

bool umb_writer::carries_branch_values() const {
  return std::any_of(carried_.begin(), carried_.end(),
                     [](const carried& c) { return c.source == carried::from::branch_values; });
}

// Returns 0 or the errno without touching error_, so const members and range_rows can use it.
// pwrite may write fewer bytes than asked, so the loop advances p, n and offset by what was
// written.
int umb_writer::write_raw(std::uint64_t offset, const void* data, std::size_t n) const {
  const char* p = static_cast<const char*>(data);
  offset += base_;
  while (n != 0) {
    const ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
    // fetch_add returns the count before this write, so adding w gives the count after it. The
    // hint fires on the write that brings it to the window or past.
    if (hint_writeback_ &&
        unhinted_.fetch_add(static_cast<std::uint64_t>(w)) + static_cast<std::uint64_t>(w) >=
            output_file::writeback_window) {
      // What was written lately goes to the disk now, while the conversion goes on, rather
      // than all at once when the file is renamed into place (as the text outputs do). Only a
      // hint, but a failure of the device counts as a failed write.
      unhinted_ = 0;
      // Offset 0 and length 0 ask for the whole file. Only EIO, ENOSPC and EDQUOT fail the write;
      // any other error of the hint is ignored.
      if (::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 &&
          (errno == EIO || errno == ENOSPC || errno == EDQUOT))
        return errno;
    }
  }
  return 0;
}

// Writes the buffered count_ branches at run_start_ into both arrays, the probabilities only if
// the targets succeeded. count_ is reset even on failure, and a stored error is reported again by
// every later flush.
std::optional<diagnostic> umb_writer::range_rows::flush() {
  if (count_ != 0 && error_ == 0) {
    error_ = w_.write_raw(w_.targets_at_ + run_start_ * 8, targets_.get(), count_ * 8);
    if (error_ == 0)
      error_ =
          w_.write_raw(w_.probabilities_at_ + run_start_ * 8, probabilities_.get(), count_ * 8);
  }
  count_ = 0;
  if (error_ != 0) return w_.failure_of(error_);
  return std::nullopt;
}

// Once error_ is set, nothing more is written and each call reports the same failure. write_at(0,
// nullptr, 0) is used elsewhere just to turn error_ into a diagnostic.
std::optional<diagnostic> umb_writer::write_at(std::uint64_t offset, const void* data,
                                               std::size_t n) {
  if (error_ == 0) error_ = write_raw(offset, data, n);
  if (error_ == 0) return std::nullopt;
  return failure_of(error_);
}

diagnostic umb_writer::stage_failure(int error) const {
  std::string message =
      "cannot stage the archive in " + display_name(stage_dir_) + ": " + std::strerror(error);
  // With total_ = 5000 the message ends "; it needs 5000 bytes there, as many as the archive has
  // uncompressed".
  if (total_ != 0)
    message += "; it needs " + std::to_string(total_) +
               " bytes there, as many as the archive has uncompressed";
  return {out_->path, 0, std::move(message), failure::spool_unwritable};
}

diagnostic umb_writer::failure_of(int error) const {
  // While staging, every write error is laid to the staging directory rather than the output.
  if (stage_fd_ >= 0) return stage_failure(error);
  diagnostic d{out_->path, 0, std::strerror(error), failure::output_unwritable};
  d.error_number = error;
  return d;
}

// Ends the current run and starts one at branch index at. placed_ counts the branches of all runs
// so far. Returns true only on the call that switches to the mapping; a flush failure returns
// false.
bool umb_writer::start_run(std::uint64_t at) {
  placed_ += count_;
  if (flush_run()) return false;  // (the failure stays in error_)
  run_start_ = at;
  run_end_ = at;
  // Many runs of a few branches each: the rest is written where it stands, through a mapping.
  if (++runs_ >= 4096 && placed_ < runs_ * 16 && scatter()) {
    run_end_ = ~std::uint64_t{0};
    return true;
  }
  return false;
}

bool umb_writer::scatter() {
  // A mapping must start on a page boundary, so each array's offset is rounded down and the length
  // grown by the difference. With 4096-byte pages, an array at 10000 maps from 8192 with 1808 +
  // bytes, and the array starts 1808 bytes in. begin's ftruncate makes the mapped range exist.
  static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t bytes = facts_.branches * 8;
  void* starts[2] = {};
  const std::uint64_t at[2] = {base_ + targets_at_, base_ + probabilities_at_};
  for (int k = 0; k < 2; ++k) {
    const std::uint64_t first = at[k] / page * page;
    const auto size = static_cast<std::size_t>(at[k] - first + bytes);
    void* p =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(first));
    // If only the second mmap fails, the first stays in maps_ and is unmapped later by
    // finish_archive or the destructor.
    if (p == MAP_FAILED) return false;  // (the runs go on as they are)
    maps_[k] = {p, size};
    starts[k] = static_cast<char*>(p) + (at[k] - first);
  }
  scattered_targets_ = static_cast<std::uint64_t*>(starts[0]);
  scattered_probabilities_ = static_cast<double*>(starts[1]);
  return true;
}

// count_ is cleared only when both writes succeed. The last check turns an error already in error_
// into a diagnostic even with nothing buffered.
std::optional<diagnostic> umb_writer::flush_run() {
  if (count_ != 0) {
    if (auto d = write_at(targets_at_ + run_start_ * 8, targets_.get(), count_ * 8)) return d;
    if (auto d = write_at(probabilities_at_ + run_start_ * 8, probabilities_.get(), count_ * 8))
      return d;
    count_ = 0;
  }
  if (error_ != 0) return write_at(0, nullptr, 0);
  return std::nullopt;
}

#ifdef TRA_HAVE_NLOHMANN_JSON
namespace {

using json = nlohmann::json;

// Returning after the switch covers margin and any value outside the enumerators.
const char* rule_name(rate_rule r) {
  switch (r) {
    case rate_rule::rate:
      return "rate";
    case rate_rule::factor:
      return "factor";
    case rate_rule::margin:
      break;
  }
  return "margin";
}

// The bits of an annotation's values, as its type gives them (0: not known).
unsigned element_bits(const json& index, const std::string& group, const std::string& id) {
  const json* a = nullptr;
  if (index.contains("annotations") && index["annotations"].is_object() &&
      index["annotations"].contains(group) && index["annotations"][group].is_object() &&
      index["annotations"][group].contains(id))
    a = &index["annotations"][group][id];
  // bool gives 1 bit. A size gives that many bits if it is a whole number of bytes from 8 to 1024;
  // otherwise the named type's width is used. {"type":"int","size":32} gives 32, {"type":"int"}
  // gives 64, {"type":"int","size":12} gives 0.
  if (a == nullptr || !a->is_object() || !a->contains("type") || !(*a)["type"].is_object())
    return 0;
  const json& t = (*a)["type"];
  const std::string type = t.value("type", std::string());
  if (type == "bool") return 1;
  if (t.contains("size")) {
    if (!t["size"].is_number_unsigned()) return 0;
    const auto size = t["size"].get<std::uint64_t>();
    return size % 8 == 0 && size != 0 && size <= 1024 ? static_cast<unsigned>(size) : 0;
  }
  if (type == "int" || type == "uint" || type == "double" || type == "string") return 64;
  if (type == "double-interval" || type == "rational") return 128;
  return 0;
}

}  // namespace

// Fixes every member's place before anything is written; runs, scatter and finish_archive depend
// on these offsets. row_start holds n + 1 offsets and becomes choice-to-branches. An empty initial
// leaves the zeros from ftruncate. source is null when the input is not UMB, and then only the
// five members below are written.
std::optional<diagnostic> umb_writer::begin(const std::string& in_path, output_file& out,
                                            const std::string& temp_dir,
                                            const umb_output_facts& facts, std::uint64_t* row_start,
                                            std::vector<std::uint64_t> initial,
                                            const umb_model* source) {
  out_ = &out;
  facts_ = facts;
  source_ = source;
  next_ = row_start;
  const std::uint64_t n = facts.states, b = facts.branches;

  // The index: the input's, where it is a UMB file, with this chain in place of its own.
  json index = json::object();
  // A parse that fails gives a discarded value, which is not an object, so the index then starts
  // empty.
  if (source != nullptr) index = json::parse(source->index_text, nullptr, false);
  if (!index.is_object()) index = json::object();
  index["format-version"] = 1;
  index["format-revision"] = 0;
  // The whole transition-system is replaced, so the input's exit-rate-type and any other keys in
  // it are dropped. The output is a DTMC with one choice per state.
  index["transition-system"] = {
      {"time", "discrete"}, {"#players", 0},
      {"#states", n},       {"#initial-states", facts.initial_states},
      {"#choices", n},      {"#choice-actions", 0},
      {"#branches", b},     {"#branch-actions", 0},
      {"#observations", 0}, {"branch-probability-type", {{"type", "double"}, {"size", 64}}},
  };
  json file_data = {{"tool", "tra-uniformize"},
                    {"tool-version", TRA_UNIFORMIZE_VERSION},
                    {"parameters",
                     {{"uniformization-rate", facts.q},
                      {"rate-rule", rule_name(facts.rate.rule)},
                      {"rate-rule-value", facts.rate.value},
                      {"input-format", facts.input_format}}}};
  if (facts.date) file_data["creation-date"] = *facts.date;
  index["file-data"] = std::move(file_data);
  const std::string index_text = index.dump();

  // The members, in their order.
  carried_.push_back({"index.json", index_text.size(), 0, 0, carried::from::written, {}, 0});
  // The first five members always sit at indexes 0 to 4 in this order; the offsets taken below and
  // the writes at the end of begin read carried_[0] to [4].
  carried_.push_back(
      {"state-is-initial.bin", (n + 63) / 64 * 8, 0, 0, carried::from::written, {}, 0});
  carried_.push_back({"choice-to-branches.bin", (n + 1) * 8, 0, 0, carried::from::written, {}, 0});
  carried_.push_back({"branch-to-target.bin", b * 8, 0, 0, carried::from::written, {}, 0});
  carried_.push_back({"branch-to-probability.bin", b * 8, 0, 0, carried::from::written, {}, 0});
  if (source != nullptr) {
    for (const tar_member& m : source->members) {
      const std::string& name = m.name;
      // Only annotations and valuations are carried over. Names that a tar header cannot hold are
      // left out and listed in left_out_.
      if (!name.starts_with("annotations/") && !name.starts_with("valuations/")) continue;
      if (!tar_name_fits(name)) {
        left_out_.push_back(name);
        continue;
      }
      carried c{name, m.size, 0, 0, carried::from::copy, {name, m.offset, m.size, true}, 0};
      // annotations/<group>/<id>/branches/values.bin: one value a branch.
      const std::size_t g = name.find('/', 12),
                        i = g == std::string::npos ? g : name.find('/', g + 1);
      // 12 is the length of "annotations/", so g is the slash after the group and i the slash
      // after the id: annotations/rewards/r1/branches/values.bin gives group rewards and id r1.
      if (name.starts_with("annotations/") && i != std::string::npos &&
          name.substr(i) == "/branches/values.bin") {
        const unsigned bits =
            element_bits(index, name.substr(12, g - 12), name.substr(g + 1, i - g - 1));
        const std::uint64_t in_branches = source->branches;
        // One value per input branch: for 100 input branches, 16 bytes of bitset or 400 bytes of
        // 32-bit values. Any other size, or a type of unknown width, fails.
        const std::uint64_t due = bits == 1 ? (in_branches + 63) / 64 * 8 : in_branches * bits / 8;
        if (bits == 0 || m.size != due)
          return diagnostic{in_path, 0,
                            name + ": " + std::to_string(m.size) +
                                " bytes, which are not one value of its type a branch",
                            failure::malformed_container};
        c.source = carried::from::branch_values;
        c.element_bits = bits;
        // In the output the member has one value per output branch, b, which counts the added
        // diagonal branches too.
        c.size = bits == 1 ? (b + 63) / 64 * 8 : b * bits / 8;
      }
      carried_.push_back(std::move(c));
    }
  }
  // Each member takes one header block, then its data padded to whole blocks.
  std::uint64_t at = 0;
  for (carried& c : carried_) {
    c.header_at = at;
    c.data_at = at + tar_block;
    at = c.data_at + tar_padded(c.size);
  }
  total_ = at + 2 * tar_block;  // two zero blocks end it
  // Archive offsets of members 3 and 4, used by every run and by scatter.
  targets_at_ = carried_[3].data_at;
  probabilities_at_ = carried_[4].data_at;

  // Where it is written: into the output where it stands, else staged.
  if (out.kind == output_kind::replace && !out.packer && out.fd >= 0) {
    out.flush();
    if (out.failed()) return output_failure(out);
    fd_ = out.fd;
    base_ = out.written;
    hint_writeback_ = true;
  } else {
    stage_dir_ = temp_dir.empty() ? "/tmp" : temp_dir;
    stage_fd_ = unnamed_file(stage_dir_);
    if (stage_fd_ < 0) return stage_failure(errno);
    fd_ = stage_fd_;
  }
  // The archive's size from the start (its gaps read as zeros), so that its arrays can be mapped.
  if (::ftruncate(fd_, static_cast<off_t>(base_ + total_)) != 0) {
    error_ = errno;
    return write_at(0, nullptr, 0);
  }
  // Every header's mtime is the creation date, or 0 when none is given.
  const std::int64_t mtime = facts.date ? *facts.date : 0;
  char header[tar_block];
  for (const carried& c : carried_) {
    tar_header(header, c.name, c.size, mtime);
    if (auto d = write_at(c.header_at, header, tar_block)) return d;
  }
  if (auto d = write_at(carried_[0].data_at, index_text.data(), index_text.size())) return d;
  if (!initial.empty())
    if (auto d = write_at(carried_[1].data_at, initial.data(), initial.size() * 8)) return d;
  if (auto d = write_at(carried_[2].data_at, row_start, (n + 1) * 8)) return d;
  // Left uninitialized; each holds buffer_values entries of a run.
  targets_ = std::make_unique_for_overwrite<std::uint64_t[]>(buffer_values);
  probabilities_ = std::make_unique_for_overwrite<double[]>(buffer_values);
  return std::nullopt;
}

#else

std::optional<diagnostic> umb_writer::begin(const std::string&, output_file& out,
                                            const std::string&, const umb_output_facts&,
                                            std::uint64_t*, std::vector<std::uint64_t>,
                                            const umb_model*) {
  return umb_output_unsupported(out.path);
}

#endif

// The input's values of a member over branches, in order, with a 0 in front of each state's row
// that has an added diagonal branch (added[s]).
std::optional<diagnostic> umb_writer::write_branch_values(const std::string& in_path,
                                                          const carried& c,
                                                          const std::vector<bool>& added) {
  // The input's choice-to-branches offsets are read one by one. Row s spans input branches [begin,
  // end), and added needs an entry for every state.
  umb_array_reader csr, words;
  csr.open(*source_, source_->choice_branches);
  auto unreadable = [&](const umb_array_reader& r) {
    return diagnostic{in_path, 0,
                      c.input.name + ": cannot be read" +
                          (r.failed() ? std::string(": ") + std::strerror(r.error()) : ""),
                      r.failed() ? failure::input_unreadable : failure::input_changed};
  };
  std::uint64_t begin = 0, end = 0;
  if (!csr.next(begin)) return unreadable(csr);
  std::uint64_t out_at = c.data_at;
  if (c.element_bits == 1) {
    // Bitsets: a word of the input at a time, bits moved into the output's words.
    words.open(*source_, c.input);
    // Output bits gather in 8192 words (64 KiB), written each time the buffer fills. in_bit starts
    // at 64 so that the first input bit fetches a word.
    std::vector<std::uint64_t> out(8192, 0);
    std::size_t out_bits = 0;  // in `out`
    std::uint64_t in_word = 0;
    std::uint64_t in_bit = 64;  // of in_word taken
    auto put_bit = [&](bool bit) -> std::optional<diagnostic> {
      if (bit) out[out_bits / 64] |= std::uint64_t{1} << (out_bits % 64);
      if (++out_bits == out.size() * 64) {
        if (auto d = write_at(out_at, out.data(), out.size() * 8)) return d;
        out_at += out.size() * 8;
        std::fill(out.begin(), out.end(), 0);
        out_bits = 0;
      }
      return std::nullopt;
    };
    for (std::uint64_t s = 0; s < facts_.states; ++s, begin = end) {
      if (!csr.next(end)) return unreadable(csr);
      // The added branch is first in its row, so its 0 bit goes before the row's own bits: a row
      // of bits 1,1 with an added branch gives 0,1,1.
      if (added[s])
        if (auto d = put_bit(false)) return d;
      for (std::uint64_t k = begin; k < end; ++k) {
        if (in_bit == 64) {
          if (!words.next(in_word)) return unreadable(words);
          in_bit = 0;
        }
        // Input bits are taken from bit 0 up, across row boundaries, since the input's rows lie
        // one after another.
        if (auto d = put_bit((in_word >> in_bit++) & 1)) return d;
      }
    }
    // The last partial buffer is written rounded up to whole words; the rest of its final word is
    // zero from the fill.
    if (out_bits != 0) return write_at(out_at, out.data(), (out_bits + 63) / 64 * 8);
    return std::nullopt;
  }
  // Values of whole bytes: copied in runs, a zero value put in front of a row.
  const std::size_t bytes = c.element_bits / 8;
  // Output bytes gather up to 1 MiB. At a row's start out holds less than room, and each part is
  // capped at room + bytes - out.size(), so out never outgrows its reservation, even with an
  // inserted zero value.
  constexpr std::size_t room = std::size_t{1} << 20;
  std::vector<char> out;
  out.reserve(room + bytes);
  // Rows lie one after another in the input, so in_at only moves forward.
  std::uint64_t in_at = c.input.offset;
  auto flush = [&]() -> std::optional<diagnostic> {
    if (auto d = write_at(out_at, out.data(), out.size())) return d;
    out_at += out.size();
    out.clear();
    return std::nullopt;
  };
  for (std::uint64_t s = 0; s < facts_.states; ++s, begin = end) {
    if (!csr.next(end)) return unreadable(csr);
    if (added[s]) out.insert(out.end(), bytes, '\0');
    std::uint64_t left = (end - begin) * bytes;
    while (left != 0) {
      if (out.size() >= room)
        if (auto d = flush()) return d;
      const std::size_t part =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, room + bytes - out.size()));
      const std::size_t was = out.size();
      out.resize(was + part);
      std::size_t got = 0;
      while (got < part) {
        const ssize_t r = ::pread(source_->fd, out.data() + was + got, part - got,
                                  static_cast<off_t>(source_->base + in_at + got));
        if (r < 0 && errno == EINTR) continue;
        // A read of 0 bytes means the input ended early and is input_changed; an error is
        // input_unreadable.
        if (r <= 0)
          return diagnostic{in_path, 0, c.input.name + ": cannot be read",
                            r < 0 ? failure::input_unreadable : failure::input_changed};
        got += static_cast<std::size_t>(r);
      }
      in_at += part;
      left -= part;
    }
    if (out.size() >= room)
      if (auto d = flush()) return d;
  }
  // Writes whatever remains, which may be nothing.
  return flush();
}

// Runs after all branches are written. It fills the members that begin left to the input, releases
// the mappings, and makes the archive the output's content.
std::optional<diagnostic> umb_writer::finish_archive(const std::string& in_path,
                                                     const std::vector<bool>& added) {
  constexpr std::size_t chunk = std::size_t{1} << 20;
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(chunk);
  auto read_input = [&](std::uint64_t offset, char* p, std::size_t n) -> std::optional<diagnostic> {
    while (n != 0) {
      const ssize_t got = ::pread(source_->fd, p, n, static_cast<off_t>(source_->base + offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0)
        return diagnostic{in_path, 0, got < 0 ? std::strerror(errno) : "the input changed",
                          got < 0 ? failure::input_unreadable : failure::input_changed};
      p += got;
      n -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
    return std::nullopt;
  };
  for (const carried& c : carried_) {
    // copy members are moved 1 MiB at a time to the same relative place. written members are
    // already in place and need nothing here.
    if (c.source == carried::from::copy) {
      for (std::uint64_t done = 0; done < c.size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, c.size - done));
        if (auto d = read_input(c.input.offset + done, buffer.get(), n)) return d;
        if (auto d = write_at(c.data_at + done, buffer.get(), n)) return d;
        done += n;
      }
    } else if (c.source == carried::from::branch_values) {
      if (auto d = write_branch_values(in_path, c, added)) return d;
    }
  }
  // The mappings are shared, so their stores reach the file. They are released before the staged
  // file is read back or the output moves on, and cleared so the destructor does not unmap them
  // again.
  for (mapping& m : maps_) {
    if (m.at != nullptr) ::munmap(m.at, m.size);
    m = {};
  }
  // An error kept from any earlier write fails the archive here.
  if (error_ != 0) return write_at(0, nullptr, 0);
  if (stage_fd_ < 0) {
    // pwrite and the mapping leave the file offset where it was, so it is moved past the archive
    // and out_->written is raised to match.
    if (::lseek(fd_, static_cast<off_t>(base_ + total_), SEEK_SET) < 0) {
      error_ = errno;
      return write_at(0, nullptr, 0);
    }
    out_->written = base_ + total_;
    return std::nullopt;
  }
  // Staged: the whole archive, closing zero blocks included, is read back from offset 0 and handed
  // to out_->put in 1 MiB chunks.
  for (std::uint64_t done = 0; done < total_;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total_ - done));
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r =
          ::pread(stage_fd_, buffer.get() + got, n - got, static_cast<off_t>(done + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0)
        return diagnostic{out_->path, 0,
                          "cannot read the staged archive in " + display_name(stage_dir_),
                          failure::spool_unwritable};
      got += static_cast<std::size_t>(r);
    }
    out_->put(buffer.get(), n);
    if (out_->failed()) return output_failure(*out_);
    done += n;
  }
  return std::nullopt;
}

}  // namespace tra
