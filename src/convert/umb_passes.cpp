/*
 * Reads an UMB archive into a chain measure. It first settles where the archive can be read at
 * random: the file itself, the existing spool, or a decompressed copy in an unnamed file. It then
 * opens the archive and splits the states into contiguous ranges by their branch offsets. Each
 * range's records are folded into exit rates, marks and row counts on a thread of its own, and the
 * per-range failures, maxima and diagonal counts are merged afterwards in range order. Last, the
 * initial-state bitmap is counted against the index. umb_unchanged later checks that a directly
 * read file still has its recorded identity.
 */
#include "convert/umb_passes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "convert/input_format.hpp"
#include "convert/line_checks.hpp"
#include "text/quoting.hpp"

namespace tra {

extern const input_format umb_input_format;

namespace {

// The decompressed copy of the input cannot be kept in dir (errno `error`), where it needs
// `needed` bytes at least (0: not known yet).
diagnostic copy_unwritable(const std::string& in_path, const std::string& dir, int error,
                           std::uint64_t needed = 0) {
  std::string message =
      "cannot keep the decompressed input in " + display_name(dir) + ": " + std::strerror(error);
  // needed is 0 when the failure comes before any byte was counted, as when the unnamed file
  // cannot be made.
  if (needed != 0)
    message += "; it needs " + std::to_string(needed) +
               " bytes there at least, as many as the archive has uncompressed";
  return {in_path, 0, std::move(message), failure::spool_unwritable};
}

// Reads the rest of the source into fd (after `head`, which is written first).
std::optional<diagnostic> copy_rest(const std::string& in_path, byte_source& source,
                                    const std::string& head, int fd, const std::string& dir,
                                    progress_sink& meter, std::uint64_t& length) {
  // write may take fewer bytes than asked, so put loops until all are written and retries on
  // EINTR. On failure, length already counts the chunk being written, so it is reported as the
  // least space needed.
  auto put = [&](const char* p, std::size_t n) -> std::optional<diagnostic> {
    while (n != 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return copy_unwritable(in_path, dir, errno, length);
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return std::nullopt;
  };
  // length starts at the head because those bytes were consumed before this call. With fd below 0
  // nothing is written: the source is only drained, which counts its bytes.
  length = head.size();
  if (fd >= 0)
    if (auto d = put(head.data(), head.size())) return d;
  // The buffer is 1 MiB and left uninitialised, since each read overwrites what it returns.
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(std::size_t{1} << 20);
  for (std::uint64_t ticks = 0;; ++ticks) {
    const std::ptrdiff_t got = source.read(buffer.get(), std::size_t{1} << 20);
    // A read of 0 ends the input. A negative read carries the source's own message, code and
    // memory_needed into the diagnostic.
    if (got == 0) return std::nullopt;
    if (got < 0) {
      diagnostic d{in_path, 0, source.error(), source.error_code()};
      d.memory_needed = source.memory_needed();
      return d;
    }
    length += static_cast<std::uint64_t>(got);
    if (fd >= 0)
      if (auto d = put(buffer.get(), static_cast<std::size_t>(got))) return d;
    // The meter is updated on the first read and on every 64th after it.
    if ((ticks & 63) == 0) meter.update(source.raw_bytes());
  }
}

}  // namespace

std::vector<std::uint64_t> umb_ranges(const umb_model& m, unsigned threads) {
  // Each range of at least this many branches: fewer are not worth a thread.
  constexpr std::uint64_t least = std::uint64_t{1} << 18;
  // With 786432 branches and 8 threads, ranges is min(8, 3) = 3. Below 2^18 branches it is 0, the
  // loop does nothing and bounds is {0, states}, which is one range.
  std::uint64_t ranges = std::min<std::uint64_t>(threads, m.branches / least);
  std::vector<std::uint64_t> bounds{0};
  // csr_at reads the s-th 8-byte entry of choice_branches with pread, which moves no shared file
  // offset. A short read yields all ones, which is never below want, so the search moves left.
  auto csr_at = [&](std::uint64_t s) {
    std::uint64_t v = 0;
    if (::pread(m.fd, &v, 8, static_cast<off_t>(m.base + m.choice_branches.offset + s * 8)) != 8)
      return ~std::uint64_t{0};
    return v;
  };
  for (std::uint64_t r = 1; r < ranges; ++r) {
    // The first state whose branches begin at the range's share of them, or later.
    const std::uint64_t want = m.branches / ranges * r;
    // The search starts at the last bound, so the bounds found stay ascending.
    std::uint64_t low = bounds.back(), high = m.states;
    while (low < high) {
      const std::uint64_t mid = low + (high - low) / 2;
      if (csr_at(mid) < want)
        low = mid + 1;
      else
        high = mid;
    }
    // A bound equal to the last one or to states is dropped. Bounds therefore strictly increase,
    // and fewer ranges than asked may result.
    if (low > bounds.back() && low < m.states) bounds.push_back(low);
  }
  bounds.push_back(m.states);
  return bounds;
}

// Range 0, and any range whose thread could not be started, runs on the calling thread, after the
// others were launched.
void on_threads(const std::string& in_path, std::size_t ranges,
                std::vector<std::optional<diagnostic>>& failures,
                const std::function<void(std::size_t)>& work) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> here;  // ranges that got no thread
  for (std::size_t r = 1; r < ranges; ++r) {
    try {
      threads.emplace_back([&, r] {
        try {
          work(r);
        } catch (...) {
          // Any exception is caught and stored as this range's failure instead of leaving the
          // thread, where it would terminate the program.
          failures[r] = diagnostic{in_path, 0, "out of memory", failure::out_of_memory};
        }
      });
    } catch (const std::system_error&) {
      here.push_back(r);
    }
  }
  // (Joined whatever this thread's work throws.)
  struct joiner {
    std::vector<std::thread>& threads;
    // The destructor joins every started thread, also while unwinding from work(0), because
    // destroying a joinable std::thread terminates and the workers use references to this frame.
    ~joiner() {
      for (std::thread& t : threads) t.join();
    }
  } join{threads};
  work(0);
  for (const std::size_t r : here) work(r);
}

std::optional<diagnostic> umb_unchanged(const std::string& in_path, const chain_measure& chain) {
  // The identity check applies only when the model reads the regular input file itself; an owned
  // copy has nothing to compare against.
  if (!chain.umb || chain.umb->owned_fd >= 0 || !chain.regular) return std::nullopt;
  struct stat st {};
  if (::fstat(chain.umb->model.fd, &st) != 0 || !same_identity(chain, st))
    return input_changed(in_path);
  return std::nullopt;
}

std::optional<diagnostic> measure_umb(const std::string& in_path, input_file& in,
                                      const struct stat& st, byte_source& source,
                                      const std::string& head, chain_measure& chain,
                                      progress_sink& meter) {
  chain.umb = std::make_shared<umb_input>();
  umb_input& u = *chain.umb;
  chain.input = &umb_input_format;
  chain.shift = 1 - umb_input_format.first_state;
  if (!umb_available()) return umb_input_unsupported(in_path);
  // Where the archive is read from: the file itself where it stands, else a copy of its bytes
  // (a pipe's spool already holds them, unless they come compressed).
  int fd = -1;
  std::uint64_t base = 0, length = 0;
  // There are three cases: a regular uncompressed file is read in place from its start; an
  // uncompressed stream is already in the spool; anything else is decompressed into a new unnamed
  // file.
  if (in.format == uncompressed && S_ISREG(st.st_mode) && !in.stream) {
    fd = in.fd;
    base = static_cast<std::uint64_t>(in.start);
    length = static_cast<std::uint64_t>(st.st_size) - base;
  } else if (in.format == uncompressed && in.stream) {
    // Passing fd -1 only drains the source, which gives length and progress, because spool_fd
    // already holds the bytes.
    if (auto d = copy_rest(in_path, source, head, -1, in.spool_dir, meter, length)) return d;
    fd = in.spool_fd;
  } else {
    // u owns this descriptor, which umb_unchanged uses to skip the identity check.
    u.owned_fd = unnamed_file(in.spool_dir);
    if (u.owned_fd < 0) return copy_unwritable(in_path, in.spool_dir, errno);
    if (auto d = copy_rest(in_path, source, head, u.owned_fd, in.spool_dir, meter, length))
      return d;
    fd = u.owned_fd;
  }
  chain.raw_bytes = source.raw_bytes();
  chain.format = in.format;
  umb_model& m = u.model;
  if (auto d = open_umb(in_path, fd, base, length, m)) return d;
  chain.n = static_cast<std::int32_t>(m.states);
  chain.m = static_cast<std::int32_t>(m.branches);
  chain.exit_rate = zeroed_table<double>(m.states);
  chain.marks = zeroed_table<std::uint8_t>(m.states);
  if (!chain.exit_rate || !chain.marks)
    return diagnostic{in_path, 0,
                      "cannot allocate the tables for " + std::to_string(chain.n) + " states",
                      failure::out_of_memory};
  if (auto d = allocate_rows(in_path, chain)) return d;
  std::uint64_t* const rows = chain.rows.get();
  double* const exit_rate = chain.exit_rate.get();
  std::uint8_t* const marks = chain.marks.get();
  // Ranges of states on threads of their own, each folding its states alone: a state's sum is
  // its records' in their order, whatever the thread.
  const std::vector<std::uint64_t> bounds = umb_ranges(m, in.threads);
  // bounds always holds 0 and states, so there is at least one range.
  const std::size_t ranges = bounds.size() - 1;
  std::vector<double> largest(ranges, 0.0);
  std::vector<std::int64_t> diagonal_count(ranges, 0);
  std::vector<std::optional<diagnostic>> failures(ranges);
  on_threads(in_path, ranges, failures, [&](std::size_t r) {
    // States are indexed from 1 here, hence the +1. Each range works only on its own slice of the
    // three tables.
    populate_entries(exit_rate, sizeof(double), bounds[r] + 1, bounds[r + 1] + 1);
    populate_entries(marks, 1, bounds[r] + 1, bounds[r + 1] + 1);
    populate_entries(rows, sizeof(std::uint64_t), bounds[r] + 1, bounds[r + 1] + 1);
    double max_exit_rate = 0.0;
    std::int64_t diagonals = 0;
    auto visit = [&](const rate_line* records, std::size_t count,
                     std::uint64_t first) -> std::optional<diagnostic> {
      // (A state's records come together: each run of them is folded at once.)
      for (std::size_t i = 0; i < count;) {
        const std::int32_t from = records[i].from;
        std::size_t end = i + 1;
        while (end < count && records[end].from == from) ++end;
        fold_result folded = fold_result::added;
        // fold_run returns how many records of the run it took. If it stops early, records[i +
        // done] is the offending record and folded says why.
        const std::size_t done =
            fold_run(exit_rate, marks, records + i, end - i, max_exit_rate, diagonals, folded);
        // rows may be null, and row counts are kept only when it is not.
        if (rows != nullptr) rows[from] += done;
        i += done;
        if (folded == fold_result::added) [[likely]]
          continue;
        const rate_line& t = records[i];
        // first is the branch number of records[0], so first + i numbers the failing branch in the
        // whole file.
        const std::string branch = "branch " + std::to_string(first + i) + ": ";
        if (folded == fold_result::overflow)
          return diagnostic{in_path, 0,
                            m.probabilities.name + ": " + branch + "the exit rate of state " +
                                std::to_string(t.from - 1) + " overflows",
                            failure::exit_rate_overflow};
        return diagnostic{in_path, 0,
                          m.targets.name + ": " + branch + "state " + std::to_string(t.from - 1) +
                              " has a second branch to itself",
                          failure::second_diagonal};
      }
      return std::nullopt;
    };
    auto tick = [&](std::uint64_t bytes) {
      // Only range 0 reports progress, so the meter is driven from a single thread.
      if (r == 0) meter.update(bytes);
    };
    failures[r] = walk_umb<true>(in_path, m, visit, tick, bounds[r], bounds[r + 1]);
    largest[r] = max_exit_rate;
    diagonal_count[r] = diagonals;
  });
  // The first failure in the file's order.
  for (const std::optional<diagnostic>& f : failures)
    if (f) return f;
  double max_exit_rate = 0.0;
  std::int64_t diagonals = 0;
  // A maximum and a sum give the same result whatever the order of the ranges.
  for (std::size_t r = 0; r < ranges; ++r) {
    max_exit_rate = std::max(max_exit_rate, largest[r]);
    diagonals += diagonal_count[r];
  }
  // Whether the initial states are as many as the index says.
  if (!m.initial.present && m.initial_states != 0)
    return diagnostic{in_path, 0,
                      "the archive holds no state-is-initial.bin, where index.json says " +
                          std::to_string(m.initial_states) + " initial states",
                      failure::malformed_container};
  if (m.initial.present) {
    umb_array_reader bits;
    bits.open(m, m.initial);
    std::uint64_t word = 0, count = 0;
    while (bits.next(word)) count += static_cast<std::uint64_t>(std::popcount(word));
    if (bits.failed())
      return diagnostic{in_path, 0, m.initial.name + ": cannot be read", failure::input_unreadable};
    // The index's count is checked only when it was given. Otherwise the counted value simply
    // replaces it.
    if (m.initial_count_given && count != m.initial_states)
      return diagnostic{in_path, 0,
                        m.initial.name + ": " + std::to_string(count) +
                            " initial states, where index.json says " +
                            std::to_string(m.initial_states),
                        failure::malformed_container};
    m.initial_states = count;
  }
  chain.transition_lines = m.branches;
  chain.lines = m.branches + 1;  // (what was read: no text line, but not nothing)
  chain.max_exit_rate = max_exit_rate;
  // A second self-branch is a failure, so each state has at most one diagonal, and the difference
  // counts the states with none.
  chain.missing_diagonals = chain.n - diagonals;
  return std::nullopt;
}

}  // namespace tra
