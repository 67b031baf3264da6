#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>

#include "convert/input_format.hpp"
#include "convert/line_blocks.hpp"
#include "convert/line_checks.hpp"
#include "convert/umb_passes.hpp"
#include "convert/uniformize.hpp"
#include "format/plain_lines.hpp"
#include "format/umb/umb_writer.hpp"
#include "io/line_reader.hpp"
#include "io/output_file.hpp"

namespace tra {

std::optional<diagnostic> write_uniformized(const std::string& in_path, const std::string& out_path,
                                            chain_measure& chain, progress_sink* meter,
                                            const value_format& format) {
  output_file out;
  if (auto d = open_output(out, out_path)) return d;
  return write_uniformized(in_path, out, chain, meter, format);
}

std::optional<diagnostic> write_uniformized(const std::string& in_path, output_file& out,
                                            chain_measure& chain, progress_sink* meter,
                                            const value_format& format) {
  input_file file;
  if (auto d = write_uniformized(in_path, file, out, chain, meter, format)) return d;
  return commit_output(out);
}

diagnostic input_changed(const std::string& in_path) {
  return {in_path, 0, "the input changed during the conversion", failure::input_changed};
}

namespace {

// The records that the first pass kept cannot be read back (errno `error`).
diagnostic spool_unreadable(const std::string& in_path, int error) {
  return {
      in_path, 0,
      "cannot read the input's lines kept by the first pass: " + std::string(std::strerror(error)),
      failure::spool_unwritable};
}

}  // namespace

namespace {

// The input read a second time, past its header.
struct second_reading {
  second_input in;
  int fd = -1;  // the file read again (-1 for a stream's spool)
  std::unique_ptr<byte_source> source;
  std::unique_ptr<line_reader> reader;
  std::int32_t declared = 0;  // the header's count of transitions
};

// Opens the input again (a file by its path, which must be the one the first pass read; a
// stream's spool, which is ours) and reads its header, which must be the first pass's.
std::optional<diagnostic> read_again(const std::string& in_path, input_file& first,
                                     chain_measure& chain, progress_sink& meter,
                                     second_reading& r) {
  const std::optional<diagnostic> opened =
      reopen_input(in_path, first, chain.raw_bytes, chain.size, r.in);
  meter.begin_pass(2, r.in.bytes);
  if (opened) return opened;
  r.fd = r.in.fd;
  if (r.in.file && !same_identity(chain, r.in.st)) return input_changed(in_path);
  if (chain.records) {
    // The lines are the first pass's records: the input is only checked to stand as it did,
    // now and at the end. (The progress tells of the bytes of input they stand for.)
    r.declared = chain.m;
    chain.second_pass_bytes = r.in.bytes;
    return std::nullopt;
  }
  first.format = chain.format;
  if (auto d = open_source(in_path, first, 2, r.fd, r.source)) return d;
  r.reader = std::make_unique<line_reader>(*r.source, max_line);
  line l{};
  const read_status rs = r.reader->next(l);
  if (rs == read_status::error) return read_failure(in_path, *r.reader);
  if (rs != read_status::line) return input_changed(in_path);
  skip_byte_order_mark(l);
  const header_reading h = chain.input->read_header(in_path, l, *r.reader);
  if (h.result == header_reading::outcome::unreadable) return *h.failure;
  if (h.result != header_reading::outcome::ok || h.states != chain.n || h.transitions != chain.m)
    return input_changed(in_path);
  r.declared = h.transitions;
  return std::nullopt;
}

// After the last line: the input must have ended as the first pass saw it end, unchanged.
std::optional<diagnostic> check_ended(const std::string& in_path, const chain_measure& chain,
                                      const second_reading& r, read_status rs,
                                      std::uint64_t transition_lines) {
  struct stat st {};
  if (chain.records) {
    if (transition_lines != chain.transition_lines ||
        (r.in.file && (::fstat(r.fd, &st) != 0 || !same_identity(chain, st))))
      return input_changed(in_path);
    return std::nullopt;
  }
  if (rs == read_status::error) return read_failure(in_path, *r.reader);
  if (transition_lines != chain.transition_lines || r.reader->line_number() != chain.lines ||
      (r.in.file && (::fstat(r.fd, &st) != 0 || !same_identity(chain, st))))
    return input_changed(in_path);
  return std::nullopt;
}

// The probability of staying in a state that is the source of no line: 1.
[[gnu::always_inline]] inline double absorbing_probability(const chain_tables& tables,
                                                           std::size_t s) {
  return diagonal_probability(0.0, tables.exit_rate[s], tables.q);
}

// The lines worked out before they are written, at most.
constexpr std::size_t pending_batch = 64;

// What the general reading makes of a line in the second pass: a transition worked out (with
// the start of its text, which the writing may copy), a blank line, or a line that the first
// pass did not see so (the input changed).
enum class line_step { taken, blank, changed };
template <typename Tables>
[[gnu::always_inline]] inline line_step read_pending(const line& l, Tables& c, pending& e) {
  parse_result r;
  if (!read_transition(l, c.n, c.shift, e.t, r))
    return !l.truncated && is_blank(l.first, l.last) ? line_step::blank : line_step::changed;
  if (!settle(e, c)) return line_step::changed;
  e.prefix = r.prefix;
  std::memcpy(e.head, l.first, sizeof e.head);  // the reader's padding makes room
  return line_step::taken;
}

// Works out the probabilities of `count` records kept by the first pass into lines, as read
// lines are worked out (the states written from their numbers, not copied). Returns count, or
// -1 where a record does not fit the tables (which the first pass made of the same records).
// "<from> <to> " is laid out for each line in the file's own numbering, where the line writer
// copies it, as it copies it from a line read: <from> once for each run of a state's lines.
template <typename Tables>
[[gnu::always_inline]] inline std::size_t settle_records(const rate_line* records,
                                                         std::size_t count, Tables& c,
                                                         pending* lines) {
  char head[48];
  std::int32_t from = 0;  // (no state: the tables number them from 1)
  std::size_t to_at = 0;  // where <to> goes in head
  for (std::size_t i = 0; i < count; ++i) {
    pending& e = lines[i];
    e.t = records[i];
    if (!settle(e, c)) [[unlikely]]
      return static_cast<std::size_t>(-1);
    if (e.t.from != from) {
      from = e.t.from;
      char* end = write_int_inline(head, from - c.shift);
      *end++ = ' ';
      to_at = static_cast<std::size_t>(end - head);
    }
    char* end = write_int_inline(head + to_at, e.t.to - c.shift);
    *end++ = ' ';
    const auto length = static_cast<std::size_t>(end - head);
    std::memcpy(e.head, head, sizeof e.head);
    e.prefix = static_cast<std::uint8_t>(length <= sizeof e.head ? length : 0);
  }
  return count;
}

// The lines kept as records by the first pass, worked out by this thread alone, in batches, each
// handed to use(lines, count), which returns a failure to end the pass.
template <typename Use>
[[gnu::noinline]] std::optional<diagnostic> read_spooled_batches(
    const std::string& in_path, const record_spool& spool, std::uint64_t total_bytes,
    const chain_tables& tables, progress_sink* meter, std::uint64_t& transition_lines, Use&& use) {
  constexpr std::size_t batch = pending_batch, chunk = 64 * pending_batch;
  std::unique_ptr<rate_line[]> records = std::make_unique_for_overwrite<rate_line[]>(chunk);
  pending lines[batch];
  for (std::uint64_t first = 0; first < spool.count(); first += chunk) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, spool.count() - first));
    if (!spool.read(first, n, records.get())) return spool_unreadable(in_path, errno);
    for (std::size_t at = 0; at < n; at += batch) {
      const std::size_t k = std::min(batch, n - at);
      if (settle_records(records.get() + at, k, tables, lines) != k) return input_changed(in_path);
      if (auto d = use(lines, k)) return d;
    }
    transition_lines += n;
    if (meter != nullptr) meter->update(spool.bytes_for(first + n, total_bytes));
  }
  return std::nullopt;
}

// The transition lines read and worked out by this thread alone, in batches, each handed to
// use(lines, count), which returns a failure to end the pass. The lines are taken in batches:
// read and worked out first, then used; the divisions of one line then overlap the work on the
// others, instead of the writing waiting for each. (Kept out of line: its loop runs slower where
// the compiler folds it into its caller.)
template <typename Use>
[[gnu::noinline]] std::optional<diagnostic> read_batches(
    const std::string& in_path, line_reader& reader, const chain_tables& tables,
    progress_sink* meter, read_status& rs, std::uint64_t& transition_lines, Use&& use) {
  const plain_line_loops& loops = plain_loops();
  plain_backoff backoff;
  constexpr std::size_t batch = pending_batch;
  pending lines[batch];
  line l{};
  for (bool more = true; more;) {
    std::size_t k = 0;
    while (k < batch) {
      // Most lines are read where they stand, many at a time; the others one by one.
      const char* text = backoff.ready() ? reader.peek(plain_line_bytes) : nullptr;
      if (text != nullptr) {
        std::size_t taken = 0;
        const char* stop =
            loops.read_batch(text, reader.text_end(), tables, lines + k, batch - k, taken);
        reader.take(static_cast<std::size_t>(stop - text), taken);
        backoff.took(taken, k + taken == batch);
        k += taken;
        if (k == batch) break;
      }
      if ((rs = reader.next(l)) != read_status::line) {
        more = false;
        break;
      }
      const line_step step = read_pending(l, tables, lines[k]);
      if (step == line_step::changed) return input_changed(in_path);
      if (step == line_step::taken) ++k;
    }
    if (auto d = use(lines, k)) return d;
    const std::uint64_t before = transition_lines;
    transition_lines += k;
    if ((before >> 16) != (transition_lines >> 16) && meter != nullptr)
      meter->update(reader.raw_bytes_read());
  }
  return std::nullopt;
}

// The lines of a block in the second pass, read batch by batch and worked out against the shared
// tables (the block's output and notes emptied to begin with). A line that does not fit what the
// first pass saw sets b.mismatch.
class block_lines {
 public:
  block_lines(line_block& b, shared_tables& c, const plain_line_loops& loops)
      : b_(b), c_(c), loops_(loops), text_(b.text()), end_(b.text_end()) {
    b.mismatch = false;
    b.rounded.clear();
    c.rounded = &b.rounded;
    b.out_size = 0;
    b.diagonals.clear();
    b.transition_lines = 0;
  }
  bool done() const { return b_.spooled ? at_ == b_.record_count : text_ == end_; }
  // The next lines, at most `batch` of them, into lines: their number.
  std::size_t next(pending* lines, std::size_t batch) {
    if (b_.spooled) return next_records(lines, batch);
    std::size_t k = 0;
    while (k < batch && text_ != end_) {
      if (backoff_.ready()) {
        std::size_t taken = 0;
        text_ = loops_.read_shared(text_, end_, c_, lines + k, batch - k, taken);
        backoff_.took(taken, k + taken == batch);
        k += taken;
        read += taken;
        if (k == batch || text_ == end_) break;
      }
      ++read;
      const line_step step = read_pending(b_.line_at(text_), c_, lines[k]);
      if (step == line_step::changed) {
        b_.mismatch = true;
        text_ = end_;
        return k;
      }
      if (step == line_step::taken) ++k;
    }
    return k;
  }
  std::uint64_t read = 0;  // lines read, blank ones too

 private:
  std::size_t next_records(pending* lines, std::size_t batch) {
    const std::size_t k =
        settle_records(b_.records.get() + at_, std::min(batch, b_.record_count - at_), c_, lines);
    if (k == static_cast<std::size_t>(-1)) {
      b_.mismatch = true;
      at_ = b_.record_count;
      return 0;
    }
    at_ += k;
    read += k;
    return k;
  }
  std::size_t at_ = 0;  // the next record (spooled)
  line_block& b_;
  shared_tables& c_;
  const plain_line_loops& loops_;
  const char* text_;
  const char* const end_;
  plain_backoff backoff_;
};

// A block's lines, batch by batch, worked out and handed to use(lines, count), which makes of
// them the block's output; a line that does not fit what the first pass saw ends it (b.mismatch).
template <typename Use>
void block_batches(line_block& b, shared_tables& c, const plain_line_loops& loops, Use&& use) {
  block_lines reading(b, c, loops);
  pending lines[pending_batch];
  while (!reading.done()) {
    const std::size_t k = reading.next(lines, pending_batch);
    if (b.mismatch) return;
    use(lines, k);
    b.transition_lines += k;
    if (k != 0) b.last_from = lines[k - 1].t.from;
  }
  b.lines = reading.read;
}

// Whether the line is the block's first transition line, the only one whose added diagonal line
// a block before may have written already where each state's lines come together.
bool may_go_on(const line_block& b, const shared_tables& c, std::size_t i) {
  return !c.grouped || (b.transition_lines == 0 && i == 0);
}

// The second pass's work on a block: its lines converted and written out, each diagonal line
// that may be added noted.
void convert_block(line_block& b, shared_tables c, const value_format& format,
                   const output_numbering& numbering, const plain_line_loops& loops,
                   recent_values& recent) {
  block_batches(b, c, loops, [&](const pending* lines, std::size_t k) {
    char* const base = b.out_room(pending_batch * 2 * max_line_chars) - b.out_size;
    written_line added[pending_batch];
    written_line* noted = added;
    // (Where the states' lines come together, the lines after the block's first are written
    // without noting their added diagonal lines: they are their states' first.)
    const std::size_t note = !c.grouped                ? k
                             : b.transition_lines == 0 ? std::min<std::size_t>(k, 1)
                                                       : 0;
    char* end = base + b.out_size;
    if (note != 0) end = write_lines(end, lines, note, format, recent, numbering, &noted);
    if (note != k) end = write_lines(end, lines + note, k - note, format, recent, numbering);
    for (const written_line* d = added; d != noted; ++d)
      b.diagonals.push_back({static_cast<std::size_t>(d->begin - base),
                             static_cast<std::size_t>(d->end - base), d->state});
    b.out_size = static_cast<std::size_t>(end - base);
  });
  // Only a noted added diagonal line may be left out: the others count as lines like the rest.
  if (c.grouped)
    for (shared_tables::rounded_line& r : b.rounded)
      if (r.diagonal > 0 || b.diagonals.empty()) r.diagonal = -1;
}

// Whether the diagonal line added for a state, noted by a block, has been written (or handed
// over) already by a block before. Where each state's lines come together, only a block's first
// line can go on with a state of a block before, that of the last transition line before it;
// elsewhere one bit a state tells.
class diagonals_added {
 public:
  diagonals_added(std::int32_t n, bool grouped) {
    if (grouped) return;
    bits_.reset(static_cast<std::uint64_t*>(
        std::calloc(static_cast<std::size_t>(n) / 64 + 1, sizeof(std::uint64_t))));
    if (!bits_) throw std::bad_alloc();
  }
  // Whether the state's (numbered from 1) noted line is its first: the first time it is asked
  // for the state, or where the states' lines come together, unless the block goes on with the
  // state of the last transition line before it.
  bool first(std::int32_t state) {
    if (!bits_) return state != last_from_;
    const auto s = static_cast<std::size_t>(state - 1);
    const std::uint64_t bit = std::uint64_t{1} << (s & 63);
    if (bits_[s >> 6] & bit) return false;
    bits_[s >> 6] |= bit;
    return true;
  }
  // After each block, in order.
  void passed(const line_block& b) {
    if (b.transition_lines != 0) last_from_ = b.last_from;
  }

 private:
  std::unique_ptr<std::uint64_t[], free_deleter> bits_;
  std::int32_t last_from_ = 0;
};

// The second pass's blocks, worked on by work(block, worker) on the threads, handed to
// use(block) here in the order of the file, which returns a failure to end the pass; a block
// that does not fit what the first pass saw, or a read that fails, ends it too.
template <typename Work, typename Use>
std::optional<diagnostic> blocks_in_order(const std::string& in_path, line_reader* reader,
                                          const input_file& first, int fd,
                                          const chain_measure& chain, progress_sink* meter,
                                          read_status& rs, std::uint64_t& transition_lines,
                                          Work& work, Use&& use) {
  if (chain.records) {
    // The first pass's records, a block of them at a time (as many as fit in the given size of
    // the blocks, where one is given).
    const std::size_t per_block =
        first.block_bytes != 0 ? std::max<std::size_t>(first.block_bytes / sizeof(rate_line), 1)
                               : 8192;
    record_pipeline records(*chain.records, first.threads, per_block, work);
    while (const line_block* b = records.next()) {
      if (b->error_number != 0) return spool_unreadable(in_path, b->error_number);
      if (b->mismatch) return input_changed(in_path);
      if (auto d = use(*b)) return d;
      transition_lines += b->transition_lines;
      if (meter != nullptr)
        meter->update(chain.records->bytes_for(b->index * per_block + b->record_count,
                                               chain.second_pass_bytes));
    }
    rs = read_status::end;
    return std::nullopt;
  }
  std::optional<line_pipeline> pipeline;
  start_pipeline(pipeline, *reader, text_at_offsets_of(first, 2, fd, chain.regular), first.threads,
                 first.block_bytes, work);
  line_pipeline& blocks = *pipeline;
  while (const line_block* b = blocks.next()) {
    if (b->mismatch) return input_changed(in_path);
    if (auto d = use(*b)) return d;
    transition_lines += b->transition_lines;
    if (b->after == read_status::error) return read_failure(in_path, *reader, *b);
    rs = b->after;
    if (meter != nullptr) meter->update(b->raw_bytes);
  }
  return std::nullopt;
}

// The second pass's work on a block for a sink: its lines worked out into transitions (states
// from 0) in the block's output, each added diagonal line that may be one noted (its bytes).
void settle_block(line_block& b, shared_tables c, const plain_line_loops& loops) {
  block_batches(b, c, loops, [&](const pending* lines, std::size_t k) {
    char* const base = b.out_room(pending_batch * 2 * sizeof(transition)) - b.out_size;
    std::size_t at = b.out_size;
    for (std::size_t i = 0; i < k; ++i) {
      const pending& e = lines[i];
      const std::int32_t from = e.t.from - 1;
      if (e.add_diagonal) {
        const transition d{from, from, e.p_diagonal};
        std::memcpy(base + at, &d, sizeof d);
        if (may_go_on(b, c, i)) b.diagonals.push_back({at, at + sizeof d, e.t.from});
        at += sizeof d;
      }
      const transition t{from, e.t.to - 1, e.p};
      std::memcpy(base + at, &t, sizeof t);
      at += sizeof t;
    }
    b.out_size = at;
  });
}

// The transitions of the lines worked out by several threads, block by block, and handed to
// give(transitions, count) here in the order of the file, with a state's added diagonal line
// before its first line in the file.
template <typename Give>
std::optional<diagnostic> settle_in_blocks(const std::string& in_path, line_reader* reader,
                                           const input_file& first, int fd,
                                           const chain_measure& chain, progress_sink* meter,
                                           read_status& rs, std::uint64_t& transition_lines,
                                           Give&& give) {
  const shared_tables tables{
      chain.exit_rate.get(), chain.marks.get(), chain.n, chain.q, chain.shift, {}, chain.grouped};
  const plain_line_loops& loops = plain_loops();
  diagonals_added added(chain.n, chain.grouped);
  auto work = [&tables, &loops](line_block& b, unsigned) { settle_block(b, tables, loops); };
  auto use = [&](const line_block& b) -> std::optional<diagnostic> {
    const char* data = b.out.get();
    std::size_t at = 0;
    for (const line_block::diagonal_line& d : b.diagonals) {
      if (!added.first(d.state)) {
        // Added before this block: left out.
        if (auto e = give(data + at, (d.begin - at) / sizeof(transition))) return e;
        at = d.end;
      }
    }
    added.passed(b);
    return give(data + at, (b.out_size - at) / sizeof(transition));
  };
  return blocks_in_order(in_path, reader, first, fd, chain, meter, rs, transition_lines, work, use);
}

// The transition lines converted by several threads, block by block, and written here in the
// order of the file, with a state's added diagonal line before its first line in the file.
std::optional<diagnostic> convert_in_blocks(const std::string& in_path, line_reader* reader,
                                            const input_file& first, int fd, output_file& out,
                                            const chain_measure& chain, const value_format& format,
                                            const output_numbering& numbering, progress_sink* meter,
                                            read_status& rs, std::uint64_t& transition_lines,
                                            const rounding_limits& limits,
                                            rounding_count& rounded) {
  const shared_tables tables{
      chain.exit_rate.get(), chain.marks.get(), chain.n, chain.q, chain.shift, limits,
      chain.grouped};
  const plain_line_loops& loops = plain_loops();
  diagonals_added added(chain.n, chain.grouped);
  // Each worker's texts of the values it wrote lately.
  std::vector<recent_values> recent(first.threads);
  auto work = [&tables, &format, &numbering, &loops, &recent](line_block& b, unsigned worker) {
    convert_block(b, tables, format, numbering, loops, recent[worker]);
  };
  std::vector<bool> kept;  // of a block's diagonal lines
  auto use = [&](const line_block& b) -> std::optional<diagnostic> {
    const char* text = b.out.get();
    std::size_t at = 0;
    kept.assign(b.diagonals.size(), true);
    for (std::size_t i = 0; i < b.diagonals.size(); ++i) {
      const line_block::diagonal_line& d = b.diagonals[i];
      if (!added.first(d.state)) {
        out.put(text + at, d.begin - at);  // written before this block: left out
        at = d.end;
        kept[i] = false;
      }
    }
    added.passed(b);
    for (const shared_tables::rounded_line& r : b.rounded) {
      assert(r.diagonal < static_cast<std::int64_t>(kept.size()));
      if ((r.diagonal < 0 || kept[static_cast<std::size_t>(r.diagonal)]) && rounded.count++ == 0)
        rounded.first_state = r.state;
    }
    out.put(text + at, b.out_size - at);
    if (out.failed()) return output_failure(out);
    return std::nullopt;
  };
  return blocks_in_order(in_path, reader, first, fd, chain, meter, rs, transition_lines, work, use);
}

}  // namespace

namespace {

// A text input opened again for the second pass, its header read; then start(declared), with
// the input's count of transitions, for the output to begin.
template <typename Start>
std::optional<diagnostic> open_again(const std::string& in_path, input_file& first,
                                     chain_measure& chain, progress_sink* meter, Start&& start,
                                     second_reading& input) {
  progress_sink quiet;
  if (auto d = read_again(in_path, first, chain, meter != nullptr ? *meter : quiet, input))
    return d;
  return start(input.declared);
}

// The second pass's records on this thread alone, from a UMB input or a text one (opened again,
// checked to end as the first pass saw it end), handed to use(lines, count) in batches;
// start(declared) is called once the input stands ready, with the input's count of transitions.
template <typename Start, typename Use>
std::optional<diagnostic> read_records(const std::string& in_path, input_file& first,
                                       chain_measure& chain, progress_sink* meter,
                                       const chain_tables& tables, std::uint64_t& transition_lines,
                                       Start&& start, Use&& use) {
  if (chain.umb) {
    if (meter != nullptr) meter->begin_pass(2, chain.umb->model.branches * 16);
    if (auto d = start(chain.m)) return d;
    return read_umb_batches(in_path, chain, tables, meter, transition_lines, use);
  }
  second_reading input;
  if (auto d = open_again(in_path, first, chain, meter, start, input)) return d;
  read_status rs = read_status::line;
  if (chain.records) {
    if (auto d = read_spooled_batches(in_path, *chain.records, chain.second_pass_bytes, tables,
                                      meter, transition_lines, use))
      return d;
  } else if (auto d =
                 read_batches(in_path, *input.reader, tables, meter, rs, transition_lines, use)) {
    return d;
  }
  return check_ended(in_path, chain, input, rs, transition_lines);
}

}  // namespace

std::optional<diagnostic> write_uniformized(const std::string& in_path, input_file& first,
                                            output_file& out, chain_measure& chain,
                                            progress_sink* meter, const value_format& asked,
                                            const output_format* to, rounding_count* rounded) {
  const output_format& form =
      to != nullptr ? *to : output_format_for(output_form::tra, "", output_form::tra);
  const value_format format = values_of(form, asked);
  const std::int32_t out_shift = 1 - form.first_state;
  // The values that the text would write as 1 though below 1: diagonal ones from `least` on, and
  // the others only where the largest exit rate over q reaches it.
  rounding_limits limits;
  if (const double least = least_written_as_one(format); least < 1.0) {
    limits.least = least;
    if (chain.max_exit_rate / chain.q >= least) limits.least_off = least;
  }
  rounding_count count;
  const chain_tables tables{
      chain.exit_rate.get(), chain.marks.get(), chain.n, chain.q, chain.shift, limits, &count};
  const output_numbering numbering{out_shift, out_shift == chain.shift};
  std::uint64_t transition_lines = 0;
  auto start = [&](std::int32_t declared) -> std::optional<diagnostic> {
    // (A UMB input's count of branches and the added lines may not fit a text's count.)
    if (const std::int64_t lines = std::int64_t{declared} + chain.missing_diagonals;
        chain.umb && lines > std::numeric_limits<std::int32_t>::max())
      return diagnostic{in_path, 0,
                        std::to_string(declared) + " branches and " +
                            std::to_string(chain.missing_diagonals) +
                            " added diagonal lines are more than a text's count holds",
                        failure::count_out_of_range};
    if (auto d = begin_output(out)) return d;
    const std::string header = form.header({in_path, chain.n, declared, chain.transition_lines,
                                            chain.missing_diagonals, chain.q, format});
    out.put(header.data(), header.size());
    return std::nullopt;
  };
  if (first.threads > 1 && !chain.umb) {
    second_reading input;
    if (auto d = open_again(in_path, first, chain, meter, start, input)) return d;
    read_status rs = read_status::line;
    if (auto d = convert_in_blocks(in_path, input.reader.get(), first, input.fd, out, chain, format,
                                   numbering, meter, rs, transition_lines, limits, count))
      return d;
    if (auto d = check_ended(in_path, chain, input, rs, transition_lines)) return d;
  } else {
    recent_values recent;
    auto use = [&](const pending* lines, std::size_t k) -> std::optional<diagnostic> {
      out.advance(
          write_lines(out.reserve(k * 2 * max_line_chars), lines, k, format, recent, numbering));
      if (out.failed()) return output_failure(out);
      return std::nullopt;
    };
    if (auto d = read_records(in_path, first, chain, meter, tables, transition_lines, start, use))
      return d;
  }
  if (rounded != nullptr) *rounded = count;
  // States that are the source of no line stay where they are with probability 1.
  // (Room is made for a chunk of states at a time.)
  repeated_diagonals stays(1.0, format);
  constexpr std::int32_t chunk = 1024;
  for (std::int32_t i = 0; i < chain.n;) {
    const std::int32_t end = chain.n - i > chunk ? i + chunk : chain.n;
    const std::uint8_t* marks = tables.marks + i;
    out.advance(stays.write_each(out.reserve(std::size_t{chunk} * max_line_chars),
                                 i + 1 - out_shift, end - i, [&](std::int32_t k) {
                                   const auto s = static_cast<std::size_t>(i + k);
                                   if (marks[k] & has_line) return false;
                                   assert(absorbing_probability(tables, s) == 1.0);
                                   (void)s;
                                   return true;
                                 }));
    i = end;
  }
  if (out.failed()) return output_failure(out);
  return std::nullopt;
}

std::optional<diagnostic> write_umb_uniformized(const std::string& in_path, input_file& first,
                                                chain_measure& chain, progress_sink* meter,
                                                umb_writer& writer) {
  const chain_tables tables{chain.exit_rate.get(), chain.marks.get(), chain.n, chain.q,
                            chain.shift};
  std::uint64_t transition_lines = 0;
  auto start = [](std::int32_t) -> std::optional<diagnostic> { return std::nullopt; };
  auto use = [&](const pending* lines, std::size_t k) -> std::optional<diagnostic> {
    for (std::size_t i = 0; i < k; ++i) {
      const auto from = static_cast<std::uint64_t>(lines[i].t.from - 1);
      if (lines[i].add_diagonal) writer.place(from, from, lines[i].p_diagonal);
      writer.place(from, static_cast<std::uint64_t>(lines[i].t.to - 1), lines[i].p);
    }
    return std::nullopt;
  };
  // A UMB input's ranges of states on threads of their own (or one range), each placing its
  // states' rows.
  const std::vector<std::uint64_t> bounds =
      chain.umb ? umb_ranges(chain.umb->model, first.threads) : std::vector<std::uint64_t>{};
  if (bounds.size() >= 2) {
    if (meter != nullptr) meter->begin_pass(2, chain.umb->model.branches * 16);
    const std::size_t ranges = bounds.size() - 1;
    std::vector<std::optional<diagnostic>> failures(ranges);
    std::vector<std::unique_ptr<umb_writer::range_rows>> rows;
    for (std::size_t r = 0; r < ranges; ++r)
      rows.push_back(std::make_unique<umb_writer::range_rows>(writer));
    on_threads(in_path, ranges, failures, [&](std::size_t r) {
      umb_writer::range_rows& own = *rows[r];
      // (Each state's records come together: a run of them is worked out at once.)
      auto place = [&](const rate_line* records, std::size_t count,
                       std::uint64_t) -> std::optional<diagnostic> {
        for (std::size_t i = 0; i < count;) {
          const std::int32_t from = records[i].from;
          std::size_t end = i + 1;
          while (end < count && records[end].from == from) ++end;
          if (!settle_run(records + i, end - i, tables, [&](std::size_t n) {
                return own.room(static_cast<std::uint64_t>(from - 1), n);
              })) [[unlikely]]
            return input_changed(in_path);
          i = end;
        }
        return std::nullopt;
      };
      failures[r] =
          walk_umb_again(in_path, chain, r == 0 ? meter : nullptr, place, bounds[r], bounds[r + 1]);
      if (!failures[r]) failures[r] = own.flush();
    });
    for (const std::optional<diagnostic>& f : failures)
      if (f) return f;
  } else if (auto d =
                 read_records(in_path, first, chain, meter, tables, transition_lines, start, use)) {
    return d;
  }
  for (std::int32_t i = 0; i < chain.n; ++i) {
    const auto s = static_cast<std::size_t>(i);
    if (!(tables.marks[s] & has_line)) writer.place(s, s, absorbing_probability(tables, s));
  }
  return std::nullopt;
}

// The second pass for a caller that wants the transitions themselves: the same lines, in the
// same order, numbered from 0, handed to the sink in batches. (A stopped run is no failure of
// the input.)
std::optional<diagnostic> emit_uniformized(const std::string& in_path, input_file& first,
                                           chain_measure& chain, progress_sink& meter,
                                           transition_sink& sink) {
  const diagnostic stopped{in_path, 0, "stopped by the caller", failure::stopped};
  const chain_tables tables{chain.exit_rate.get(), chain.marks.get(), chain.n, chain.q,
                            chain.shift};
  constexpr std::size_t batch = 4096;
  std::vector<transition> ready;
  ready.reserve(batch);
  // Hands the batch to the sink; false when the sink stops the run.
  auto hand_over = [&] {
    bool more = true;
    if (!ready.empty())
      call_back("sink's transitions", [&] { more = sink.transitions(ready.data(), ready.size()); });
    ready.clear();
    return more;
  };
  auto give = [&](std::int32_t from, std::int32_t to, double p) {
    ready.push_back({from, to, p});
    return ready.size() < batch || hand_over();
  };
  std::uint64_t transition_lines = 0;
  // (The lines' states are numbered from 1 here.)
  auto use = [&](const pending* lines, std::size_t k) -> std::optional<diagnostic> {
    for (std::size_t i = 0; i < k; ++i) {
      const std::int32_t from = lines[i].t.from - 1;
      if (lines[i].add_diagonal && !give(from, from, lines[i].p_diagonal)) return stopped;
      if (!give(from, lines[i].t.to - 1, lines[i].p)) return stopped;
    }
    return std::nullopt;
  };
  auto start = [](std::int32_t) -> std::optional<diagnostic> { return std::nullopt; };
  if (first.threads > 1 && !chain.umb) {
    // The lines read and worked out on the threads, handed over here, in the file's order.
    second_reading input;
    if (auto d = open_again(in_path, first, chain, &meter, start, input)) return d;
    read_status rs = read_status::line;
    auto give_bytes = [&](const char* data, std::size_t count) -> std::optional<diagnostic> {
      for (std::size_t k = 0; k < count; ++k) {
        transition t;
        std::memcpy(&t, data + k * sizeof t, sizeof t);
        if (!give(t.from, t.to, t.probability)) return stopped;
      }
      return std::nullopt;
    };
    if (auto d = settle_in_blocks(in_path, input.reader.get(), first, input.fd, chain, &meter, rs,
                                  transition_lines, give_bytes))
      return d;
    if (auto d = check_ended(in_path, chain, input, rs, transition_lines)) return d;
  } else if (auto d = read_records(in_path, first, chain, &meter, tables, transition_lines, start,
                                   use)) {
    return d;
  }
  for (std::int32_t i = 0; i < chain.n; ++i) {
    const auto s = static_cast<std::size_t>(i);
    if (!(tables.marks[s] & has_line) && !give(i, i, absorbing_probability(tables, s)))
      return stopped;
  }
  if (!hand_over()) return stopped;
  return std::nullopt;
}

}  // namespace tra
