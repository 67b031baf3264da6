#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "convert/input_format.hpp"
#include "convert/line_blocks.hpp"
#include "convert/line_checks.hpp"
#include "convert/record_spool.hpp"
#include "convert/umb_passes.hpp"
#include "convert/uniformize.hpp"
#include "format/plain_lines.hpp"
#include "io/line_reader.hpp"
#include "io/tar.hpp"
#include "text/quoting.hpp"

namespace tra {
namespace {

// The records of a stream's lines could not be written to their file in dir, at `line`.
diagnostic records_unwritable(const std::string& in_path, std::uint64_t line,
                              const std::string& dir, const record_spool& spool) {
  return {in_path, line,
          "cannot keep the lines of the input in " + display_name(dir) + ": " +
              std::strerror(spool.error()) + "; it needs " + std::to_string(spool.bytes_needed()) +
              " bytes there at least, 16 for each transition line",
          failure::spool_unwritable};
}

// The transition lines read and added up by this thread alone.
std::optional<diagnostic> measure_lines(const std::string& in_path, line_reader& reader,
                                        chain_measure& chain, chain_sums& sums,
                                        progress_sink& meter, record_spool* spool,
                                        const std::string& spool_dir) {
  auto fail = [&](problem p) { return failure_at(in_path, reader.line_number(), std::move(p)); };
  auto records_failed = [&] {
    return records_unwritable(in_path, reader.line_number(), spool_dir, *spool);
  };
  const plain_line_loops& loops = plain_loops();
  plain_backoff backoff;
  double* exit_rate = sums.exit_rate;
  std::uint8_t* marks = sums.marks;
  rate_line t{};
  parse_result r{};
  line l{};
  read_status rs = read_status::line;
  for (;;) {
    // Most lines are read where they stand, many at a time; the others one by one.
    const char* text = backoff.ready() ? reader.peek(plain_line_bytes) : nullptr;
    if (text != nullptr) {
      std::uint64_t count = 0;
      constexpr std::size_t batch = record_spool::batch;
      rate_line* kept = spool != nullptr ? spool->room(batch) : nullptr;
      const char* stop = loops.measure(text, reader.text_end(), sums, count, kept, batch);
      if (kept != nullptr) spool->commit(count);
      reader.take(static_cast<std::size_t>(stop - text), count);
      backoff.took(count);
      const std::uint64_t before = chain.transition_lines;
      chain.transition_lines += count;
      if ((before >> 16) != (chain.transition_lines >> 16)) {
        meter.update(reader.raw_bytes_read());
        if (spool != nullptr && spool->failed()) return records_failed();
      }
    }
    if ((rs = reader.next(l)) != read_status::line) break;
    if (!read_transition(l, chain.n, chain.shift, t, r)) {
      if (!l.truncated && is_blank(l.first, l.last)) continue;  // a blank line is skipped
      return fail(transition_problem(l, chain.n, chain.shift, t, r));
    }
    switch (fold_line(exit_rate, marks, t, sums.max_exit_rate, sums.diagonals)) {
      case fold_result::added:
        if (sums.rows != nullptr) ++sums.rows[t.from];
        if (spool != nullptr) spool->add(t);
        break;
      case fold_result::overflow:
        return fail(overflow_problem(t.from, chain.shift));
      case fold_result::second_diagonal:
        return fail(second_diagonal_problem(t.from, chain.shift));
    }
    if ((++chain.transition_lines & 0xffff) == 0) {
      meter.update(reader.raw_bytes_read());
      if (spool != nullptr && spool->failed()) return records_failed();
    }
  }
  if (rs == read_status::error) return read_failure(in_path, reader);
  return std::nullopt;
}

// The first pass's work on a block: its lines read into transitions, up to the first line that
// is not one, and kept as their rates and their runs by state.
void collect_block(line_block& b, std::int32_t n, std::int32_t shift,
                   const plain_line_loops& loops) {
  b.bad_code.reset();
  b.runs.clear();
  rate_line* const records = b.record_room();
  std::size_t count = 0;
  const char* text = b.text();
  const char* const end = b.text_end();
  std::uint64_t number = 0;
  plain_backoff backoff;
  constexpr std::size_t batch = 256;  // lines read where they stand at a time, at most
  while (text != end) {
    if (backoff.ready()) {
      std::size_t taken = 0;
      text = loops.collect(text, end, n, shift, records, count, batch, taken, b.runs);
      backoff.took(taken, taken == batch);
      count += taken;
      number += taken;
      if (text == end || taken == batch) continue;
    }
    const line l = b.line_at(text);
    parse_result r{};
    if (read_transition(l, n, shift, records[count], r)) {
      b.runs.add(records[count], static_cast<std::uint32_t>(count));
      ++count;
    } else if (l.truncated || !is_blank(l.first, l.last)) {
      problem p = transition_problem(l, n, shift, records[count], r);
      b.bad_code = p.code;
      b.bad_message = std::move(p.message);
      b.bad_index = number;
      break;
    }
    ++number;
  }
  b.runs.close();
  b.record_count = count;
  b.lines = number;
}

// The number of the line of a block that holds its transition `index`.
std::uint64_t line_of_record(const line_block& b, std::size_t index) {
  const char* text = b.text();
  std::uint64_t number = b.first_line;
  for (std::size_t k = 0;; ++number) {
    const line l = b.line_at(text);
    if (l.truncated || !is_blank(l.first, l.last)) {
      if (k == index) return number;
      ++k;
    }
  }
}

// The transition lines read by several threads, block by block, and added up here in the
// order of the file, as one thread adds them.
std::optional<diagnostic> measure_in_blocks(const std::string& in_path, line_reader& reader,
                                            const input_file& in, chain_measure& chain,
                                            chain_sums& sums, progress_sink& meter,
                                            record_spool* spool) {
  const std::int32_t n = chain.n;
  const std::int32_t shift = chain.shift;
  const plain_line_loops& loops = plain_loops();
  auto work = [n, shift, &loops](line_block& b, unsigned) { collect_block(b, n, shift, loops); };
  std::optional<line_pipeline> pipeline;
  start_pipeline(pipeline, reader, text_at_offsets_of(in, 1, in.fd, chain.regular), in.threads,
                 in.block_bytes, work);
  line_pipeline& blocks = *pipeline;
  double* const exit_rate = sums.exit_rate;
  std::uint8_t* const marks = sums.marks;
  // The tables are written before they are read, a chunk at a time as its states come into
  // use: a first write to a page that a read has mapped to the zero page would stop every
  // thread of the process (its old mapping is flushed from each processor's TLB), and writing
  // them whole at the start would commit memory for states that no line uses (a header that
  // promises more states than the file holds).
  constexpr std::size_t chunk = 4096;  // states: 32 KiB of rates, 4 KiB of marks
  std::vector<bool> written(static_cast<std::size_t>(n) / chunk + 1);
  std::size_t last_chunk = written.size();  // the chunk of the run before (none yet)
  std::uint64_t* const rows = sums.rows;
  bool grouped = true;         // so far, each state's lines come in one run
  std::int32_t last_from = 0;  // the state of the run before (a block's first may go on with it)
  while (const line_block* b = blocks.next()) {
    const rate_line* const records = b->records.get();
    // (Kept here rather than in sums, which the tables' writes might alias, meanwhile.)
    double max_exit_rate = sums.max_exit_rate;
    std::int64_t diagonals = 0;
    for (const state_run& run : b->runs.ended) {
      const auto s = static_cast<std::size_t>(run.from - 1);
      if (s / chunk != last_chunk) {
        last_chunk = s / chunk;
        if (!written[last_chunk]) {
          const std::size_t first = last_chunk * chunk;
          const std::size_t count = std::min(chunk, static_cast<std::size_t>(n) - first);
          write_entries(exit_rate, sizeof(double), first, first + count);
          write_entries(marks, 1, first, first + count);
          written[last_chunk] = true;
        }
      }
      // A state's first run adds up its rates as the run did; a later one adds them one by one
      // to the sum so far, in their order.
      std::uint8_t mark = marks[s];
      double sum = exit_rate[s];
      std::uint32_t overflow = state_run::none;
      if (!(mark & has_line) && !std::isinf(run.sum)) {
        sum = run.sum;
      } else {
        grouped &= run.from == last_from;
        for (std::uint32_t i = run.first; i < run.first + run.count; ++i) {
          sum += records[i].value;
          if (std::isinf(sum)) {
            overflow = i;
            break;
          }
        }
      }
      last_from = run.from;
      const std::uint32_t second = mark & has_diagonal ? run.diagonal : run.diagonal2;
      if (overflow != state_run::none && overflow <= second)
        return failure_at(in_path, line_of_record(*b, overflow), overflow_problem(run.from, shift));
      if (second != state_run::none)
        return failure_at(in_path, line_of_record(*b, second),
                          second_diagonal_problem(run.from, shift));
      exit_rate[s] = sum;
      // (Rates are at least 0: a state's largest sum so far is its last.)
      max_exit_rate = sum > max_exit_rate ? sum : max_exit_rate;
      if (run.diagonal != state_run::none) {
        mark |= has_diagonal;
        ++diagonals;
      }
      marks[s] = mark | has_line;
      if (rows != nullptr) rows[run.from] += run.count;
    }
    sums.max_exit_rate = max_exit_rate;
    sums.diagonals += diagonals;
    chain.transition_lines += b->record_count;
    if (spool != nullptr) {
      spool->add(records, b->record_count);
      if (spool->failed())
        return records_unwritable(in_path, b->first_line + (b->lines != 0 ? b->lines - 1 : 0),
                                  in.spool_dir, *spool);
    }
    if (b->bad_code)
      return diagnostic{in_path, b->first_line + b->bad_index, b->bad_message, *b->bad_code};
    if (b->after == read_status::error) return read_failure(in_path, reader, *b);
    meter.update(b->raw_bytes);
  }
  chain.grouped = grouped;
  return std::nullopt;
}

}  // namespace

void note_identity(chain_measure& chain, const struct stat& st) {
  chain.regular = S_ISREG(st.st_mode);
  chain.device = st.st_dev;
  chain.inode = st.st_ino;
  chain.size = static_cast<std::uint64_t>(st.st_size);
  chain.mtime_sec = st.st_mtim.tv_sec;
  chain.mtime_nsec = st.st_mtim.tv_nsec;
  chain.ctime_sec = st.st_ctim.tv_sec;
  chain.ctime_nsec = st.st_ctim.tv_nsec;
}

bool same_identity(const chain_measure& chain, const struct stat& st) {
  if (!chain.regular) return true;
  return S_ISREG(st.st_mode) && chain.device == st.st_dev && chain.inode == st.st_ino &&
         chain.size == static_cast<std::uint64_t>(st.st_size) &&
         chain.mtime_sec == st.st_mtim.tv_sec && chain.mtime_nsec == st.st_mtim.tv_nsec &&
         chain.ctime_sec == st.st_ctim.tv_sec && chain.ctime_nsec == st.st_ctim.tv_nsec;
}

std::optional<diagnostic> measure_chain(const std::string& in_path, chain_measure& chain,
                                        std::vector<diagnostic>& warnings, progress_sink* meter,
                                        bool strict, input_form from) {
  input_file in;
  if (auto d = open_input(in_path, in)) return d;
  return measure_chain(in_path, in, chain, warnings, meter, strict, from);
}

std::optional<diagnostic> measure_chain(const std::string& in_path, input_file& in,
                                        chain_measure& chain, std::vector<diagnostic>& warnings,
                                        progress_sink* meter, bool strict, input_form from) {
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return unreadable(in_path, errno);
  note_identity(chain, st);
  progress_sink quiet;
  if (meter == nullptr) meter = &quiet;
  meter->begin_pass(1, chain.size);
  // Where a second pass follows, it reads each line's record rather than the text, if they
  // can be kept.
  if (in.read_twice) {
    chain.records = std::make_unique<record_spool>();
    if (!chain.records->open(in.spool_dir)) chain.records.reset();
  }
  in.lines_kept = chain.records != nullptr;
  std::unique_ptr<byte_source> source;
  if (auto d = open_source(in_path, in, 1, -1, source)) return d;
  line_reader reader(*source, max_line);
  line l{};
  read_status rs = reader.next(l);
  if (rs == read_status::error) return read_failure(in_path, reader);
  if (rs == read_status::end)
    return diagnostic{in_path, 0, "the input is empty", failure::input_empty};
  // The first bytes (all the reader holds, from the first line's start on) tell a tar archive,
  // and so a UMB file, from text.
  const std::string_view first_bytes(l.first,
                                     static_cast<std::size_t>(reader.text_end() - l.first));
  if (from == input_form::umb || (from == input_form::detect && is_tar_header(first_bytes))) {
    chain.records.reset();
    keep_copying(in);
    return measure_umb(in_path, in, st, *source, std::string(first_bytes), chain, *meter);
  }
  // (A compressed input has been decompressed already: this is a second compression.)
  const compression inner = compression_of(std::string_view(l.first, l.last));
  if (inner != uncompressed)
    return diagnostic{in_path, 0,
                      std::string("the decompressed input is ") + name_of(inner) +
                          "-compressed again; decompress it first",
                      failure::compressed_twice};
  skip_byte_order_mark(l);
  const input_format& format = input_format_for(from, l);
  chain.input = &format;
  chain.shift = 1 - format.first_state;
  const header_reading h = format.read_header(in_path, l, reader);
  if (h.failure) return *h.failure;
  chain.n = h.states;
  chain.m = h.transitions;
  if (in.stream && chain.records) {
    // The records are all the second pass needs of a stream's text: no copy of it is kept.
    stop_copying(in);
    chain.records->require();
  }
  chain.exit_rate = zeroed_table<double>(static_cast<std::uint64_t>(chain.n));
  chain.marks = zeroed_table<std::uint8_t>(static_cast<std::uint64_t>(chain.n));
  if (!chain.exit_rate || !chain.marks)
    return diagnostic{in_path, 1,
                      "cannot allocate the tables for " + std::to_string(chain.n) + " states",
                      failure::out_of_memory};

  if (auto d = allocate_rows(in_path, chain)) return d;
  chain_sums sums{chain.exit_rate.get(), chain.marks.get(), chain.n, 0.0, 0,
                  chain.shift,           chain.rows.get()};
  record_spool* spool = chain.records.get();
  if (in.threads > 1) {
    if (auto d = measure_in_blocks(in_path, reader, in, chain, sums, *meter, spool)) return d;
  } else if (auto d = measure_lines(in_path, reader, chain, sums, *meter, spool, in.spool_dir)) {
    return d;
  }
  if (spool != nullptr && !spool->finish()) {
    if (spool->failed())
      return records_unwritable(in_path, reader.line_number(), in.spool_dir, *spool);
    chain.records.reset();
  }
  chain.lines = reader.line_number();
  chain.raw_bytes = reader.raw_bytes_read();
  chain.format = in.format;
  chain.unterminated = reader.unterminated();
  chain.max_exit_rate = sums.max_exit_rate;
  chain.missing_diagonals = chain.n - sums.diagonals;

  // The count is in the header's last line: TRANSITIONS, or the explicit format's only one.
  const bool tra = chain.shift == 0;
  const std::uint64_t count_line = tra ? 2 : 1;
  const std::int64_t count = std::int64_t{chain.m} + chain.missing_diagonals;
  if (count > std::numeric_limits<std::int32_t>::max())
    return diagnostic{in_path, count_line,
                      (tra ? "TRANSITIONS" : "transitions") + std::string(" count ") +
                          std::to_string(chain.m) + " plus " +
                          std::to_string(chain.missing_diagonals) +
                          " added diagonal lines is out of range",
                      failure::count_out_of_range};
  const char* truncated = "the last line has no newline: the file may be truncated";
  if (static_cast<std::uint64_t>(chain.m) != chain.transition_lines) {
    const std::string says = tra ? "TRANSITIONS says " + std::to_string(chain.m)
                                 : "the header says " + std::to_string(chain.m) + " transitions";
    std::string message =
        says + ", but " + std::to_string(chain.transition_lines) + " transition lines follow";
    if (chain.unterminated) message += std::string(", and ") + truncated;
    if (strict) return diagnostic{in_path, count_line, message, failure::count_mismatch};
    warnings.push_back({in_path, count_line, "warning: " + message, failure::count_mismatch});
  }
  if (strict && chain.unterminated)
    return diagnostic{in_path, chain.lines, truncated, failure::unterminated_line};
  return std::nullopt;
}

namespace {

// The bytes of the entries [first, last) of a table, [from, to), and the whole pages among them,
// [begin, end) (empty where there are none).
struct entry_bytes {
  std::uintptr_t from, to, begin, end;
};
entry_bytes bytes_of(const void* table, std::size_t entry_size, std::uint64_t first,
                     std::uint64_t last) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(table);
  const std::uintptr_t from = at + first * entry_size, to = at + last * entry_size;
  return {from, to, (from + page - 1) / page * page, to / page * page};
}

// Maps the pages [begin, end) writable, as a write would; false where the system cannot.
bool populate_pages(std::uintptr_t begin, std::uintptr_t end) {
#ifdef MADV_POPULATE_WRITE
  return begin < end &&
         ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
#else
  (void)begin;
  (void)end;
  return false;
#endif
}

}  // namespace

void populate_entries(void* table, std::size_t entry_size, std::uint64_t first,
                      std::uint64_t last) {
  if (table == nullptr) return;
  const entry_bytes b = bytes_of(table, entry_size, first, last);
  populate_pages(b.begin, b.end);
}

void write_entries(void* table, std::size_t entry_size, std::uint64_t first, std::uint64_t last) {
  const entry_bytes b = bytes_of(table, entry_size, first, last);
  if (populate_pages(b.begin, b.end)) {
    std::memset(reinterpret_cast<void*>(b.from), 0, b.begin - b.from);
    std::memset(reinterpret_cast<void*>(b.end), 0, b.to - b.end);
    return;
  }
  std::memset(reinterpret_cast<void*>(b.from), 0, b.to - b.from);
}

std::optional<diagnostic> allocate_rows(const std::string& in_path, chain_measure& chain) {
  if (!chain.count_rows) return std::nullopt;
  chain.rows = zeroed_table<std::uint64_t>(static_cast<std::uint64_t>(chain.n));
  if (!chain.rows)
    return diagnostic{in_path, 0,
                      "cannot allocate the rows of " + std::to_string(chain.n) + " states",
                      failure::out_of_memory};
  return std::nullopt;
}

chain_figures figures_of(const chain_measure& chain) {
  chain_figures f;
  double largest = -1.0;
  for (std::int32_t i = 0; i < chain.n; ++i) {
    const auto s = static_cast<std::size_t>(i);
    if (!(chain.marks[s] & has_line)) {
      ++f.absorbing;
    } else if (chain.exit_rate[s] > largest) {
      largest = chain.exit_rate[s];
      f.max_exit_state = i + 1;
    }
  }
  return f;
}

}  // namespace tra
