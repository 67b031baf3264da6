#include "convert/uniformize.hpp"

#include <exception>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "format/plain_lines.hpp"
#include "format/tra_format.hpp"
#include "io/line_reader.hpp"
#include "io/output_file.hpp"

namespace tra {
namespace {

constexpr std::size_t max_line = std::size_t{1} << 20;

std::string text_of(const char* first, const char* last) {
  return std::string(first, last);
}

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

// A failed read names the line it was in (the first not delivered).
diagnostic read_failure(const std::string& path, const line_reader& reader) {
  return {path, reader.line_number() + 1, reader.error(), reader.error_code()};
}

// What is wrong with a line: its kind and its message.
struct problem {
  failure code;
  std::string message;
};

problem too_long() {
  return {failure::line_too_long, "line is longer than " + std::to_string(max_line - 1) + " bytes"};
}

// True when the parse of a line that the reader cut at its limit reached the cut: what it read
// there may be only the start of a field.
bool reaches_cut(const line& l, const parse_result& r) {
  return l.truncated && (r.ptr == l.last || r.first == l.last);
}

// True when the line is two unsigned integers, as the first line of the explicit formats of
// other tools ("<states> <transitions>") is.
bool two_integers(const line& l) {
  const char* p = l.first;
  for (int k = 0; k < 2; ++k) {
    while (p != l.last && is_space(*p)) ++p;
    const char* digits = p;
    while (p != l.last && *p >= '0' && *p <= '9') ++p;
    if (p == digits || (p != l.last && !is_space(*p))) return false;
  }
  return is_blank(p, l.last);
}

// What is wrong with a header line that does not parse, or that gives a negative count.
std::optional<problem> check_header(const line& l, std::string_view keyword, std::int32_t& count) {
  parse_result r = parse_header(l.first, l.last, keyword, count, l.last + line_padding);
  if (reaches_cut(l, r)) return too_long();
  const std::string k(keyword);
  if (r.status == parse_status::ok && count < 0)
    return problem{failure::malformed_header,
                   k + " count " + std::to_string(count) + " is negative"};
  if (r.status == parse_status::out_of_range)
    return problem{failure::malformed_header,
                   k + " count " + text_of(r.first, r.ptr) + " is out of range"};
  if (r.status == parse_status::not_a_number)
    return problem{failure::malformed_header,
                   k + " count " + quoted(r.first, r.ptr) + " is not an integer"};
  if (r.status != parse_status::ok) {
    std::string message = "expected \"" + k + " <count>\"";
    if (keyword == states_keyword && two_integers(l))
      message +=
          ": the first line looks like a \"<states> <transitions>\" header of another "
          "explicit format";
    return problem{failure::malformed_header, std::move(message)};
  }
  return std::nullopt;
}

// A UTF-8 byte-order mark at the start of the file is no part of the first line.
void skip_byte_order_mark(line& l) {
  if (l.last - l.first >= 3 && std::memcmp(l.first, "\xEF\xBB\xBF", 3) == 0) l.first += 3;
}

// The loops read the 64 bytes at the start of an exported line: the reader's padding after the
// text makes them readable.
static_assert(line_padding >= plain::exported_line_bytes);

// True when the line holds a carriage return with more text after it: a file whose lines end in
// CR alone reads as one long line.
bool holds_cr_line_ends(const line& l) {
  const void* cr = std::memchr(l.first, '\r', static_cast<std::size_t>(l.last - l.first));
  if (cr == nullptr) return false;
  return !is_blank(static_cast<const char*>(cr), l.last);
}

// Parses a transition line; true when it fits a chain of n states. (A line whose numbers stand
// in their plain form, r.prefix != 0, has a finite rate of at least 0.)
[[gnu::always_inline]] inline bool read_transition(const line& l, std::int32_t n, transition& t,
                                                   parse_result& r) {
  r = parse_transition(l.first, l.last, t, l.last + line_padding);
  return r.status == parse_status::ok && !reaches_cut(l, r) && in_chain(t, n) &&
         (r.prefix != 0 || (t.value >= 0.0 && t.value <= std::numeric_limits<double>::max()));
}

// What is wrong with a line that read_transition refused.
[[gnu::cold]] problem transition_problem(const line& l, std::int32_t n, const transition& t,
                                         const parse_result& r) {
  if (reaches_cut(l, r)) return too_long();
  const std::string range = " is outside 1.." + std::to_string(n);
  if (r.status == parse_status::out_of_range)
    return {failure::state_out_of_range, "state " + text_of(r.first, r.ptr) + range};
  if (r.status == parse_status::not_a_number) {
    if (r.where != field::value)
      return {failure::malformed_line, "state " + quoted(r.first, r.ptr) + " is not an integer"};
    const bool comma = std::memchr(r.first, ',', static_cast<std::size_t>(r.ptr - r.first));
    return {failure::malformed_line, "rate " + quoted(r.first, r.ptr) + " is not a number" +
                                         (comma ? " (a decimal comma?)" : "")};
  }
  if (r.status != parse_status::ok)
    return {failure::malformed_line, "expected \"<from> <to> <rate>\""};
  for (std::int32_t s : {t.from, t.to}) {
    if (s == 0 && n > 0)
      return {failure::state_out_of_range,
              "state 0" + range + ": the states of this file seem to be numbered from 0"};
    if (s < 1 || s > n) return {failure::state_out_of_range, "state " + std::to_string(s) + range};
  }
  const std::string rate = "rate " + text_of(r.first, r.ptr);
  if (std::isnan(t.value)) return {failure::bad_rate, rate + " is not a number"};
  if (std::isinf(t.value)) return {failure::bad_rate, rate + " is not finite"};
  if (t.from == t.to)
    return {failure::bad_rate, rate +
                                   " of a diagonal line: a generator matrix's diagonal? the "
                                   "diagonal here is a self-loop rate"};
  return {failure::bad_rate, rate + " is negative"};
}

template <typename T>
std::unique_ptr<T[], free_deleter> zeroed_table(std::int32_t n) {
  // calloc leaves untouched pages unmapped, so a table costs only what is used.
  void* p = std::calloc(static_cast<std::size_t>(n) + 1, sizeof(T));
  return std::unique_ptr<T[], free_deleter>(static_cast<T*>(p));
}

}  // namespace

std::optional<diagnostic> measure_chain(const std::string& in_path, chain_measure& chain,
                                        std::vector<diagnostic>& warnings, progress_sink* meter,
                                        bool strict) {
  input_file in;
  if (auto d = open_input(in_path, in)) return d;
  return measure_chain(in_path, in, chain, warnings, meter, strict);
}

std::optional<diagnostic> measure_chain(const std::string& in_path, input_file& in,
                                        chain_measure& chain, std::vector<diagnostic>& warnings,
                                        progress_sink* meter, bool strict) {
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return unreadable(in_path, errno);
  note_identity(chain, st);
  progress_sink quiet;
  if (meter == nullptr) meter = &quiet;
  meter->begin_pass(1, chain.size);
  std::unique_ptr<byte_source> source;
  if (auto d = open_source(in_path, in, 1, -1, source)) return d;
  line_reader reader(*source, max_line);
  line l{};
  auto fail = [&](problem p) {
    return diagnostic{in_path, reader.line_number(), std::move(p.message), p.code};
  };

  read_status rs = reader.next(l);
  if (rs == read_status::error) return read_failure(in_path, reader);
  if (rs == read_status::end)
    return diagnostic{in_path, 0, "the input is empty", failure::input_empty};
  // (A compressed input has been decompressed already: this is a second compression.)
  const compression inner =
      compression_of(std::string(l.first, l.last - l.first < 6 ? l.last : l.first + 6));
  if (inner != compression::none)
    return diagnostic{in_path, 0,
                      std::string("the decompressed input is ") + name_of(inner) +
                          "-compressed again; decompress it first",
                      failure::compressed_twice};
  skip_byte_order_mark(l);
  if (auto p = check_header(l, states_keyword, chain.n)) return fail(std::move(*p));
  const bool cr_line_ends = holds_cr_line_ends(l);

  rs = reader.next(l);
  if (rs == read_status::error) return read_failure(in_path, reader);
  if (rs == read_status::end) {
    if (cr_line_ends)
      return diagnostic{in_path, 1, "the lines end in CR alone (expected LF or CR LF)",
                        failure::malformed_line};
    return diagnostic{in_path, 2, "expected \"TRANSITIONS <count>\"", failure::malformed_header};
  }
  if (auto p = check_header(l, transitions_keyword, chain.m)) return fail(std::move(*p));
  chain.exit_rate = zeroed_table<double>(chain.n);
  chain.marks = zeroed_table<std::uint8_t>(chain.n);
  if (!chain.exit_rate || !chain.marks)
    return diagnostic{in_path, 1,
                      "cannot allocate the tables for " + std::to_string(chain.n) + " states",
                      failure::out_of_memory};

  chain_sums sums{chain.exit_rate.get(), chain.marks.get(), chain.n, 0.0, 0};
  const plain_line_loops& loops = plain_loops();
  plain_backoff backoff;
  double* exit_rate = sums.exit_rate;
  std::uint8_t* marks = sums.marks;
  transition t{};
  parse_result r{};
  for (;;) {
    // Most lines are read where they stand, many at a time; the others one by one.
    const char* text = backoff.ready() ? reader.peek(plain_line_bytes) : nullptr;
    if (text != nullptr) {
      std::uint64_t count = 0;
      const char* stop = loops.measure(text, reader.text_end(), sums, count);
      reader.take(static_cast<std::size_t>(stop - text), count);
      backoff.took(count);
      const std::uint64_t before = chain.transition_lines;
      chain.transition_lines += count;
      if ((before >> 16) != (chain.transition_lines >> 16)) meter->update(reader.raw_bytes_read());
    }
    if ((rs = reader.next(l)) != read_status::line) break;
    if (!read_transition(l, chain.n, t, r)) {
      if (!l.truncated && is_blank(l.first, l.last)) continue;  // a blank line is skipped
      return fail(transition_problem(l, chain.n, t, r));
    }
    const auto s = static_cast<std::size_t>(t.from - 1);
    const double sum = exit_rate[s] + t.value;
    if (std::isinf(sum))
      return fail({failure::exit_rate_overflow,
                   "exit rate of state " + std::to_string(t.from) + " overflows"});
    exit_rate[s] = sum;
    sums.max_exit_rate = sum > sums.max_exit_rate ? sum : sums.max_exit_rate;
    if (t.from == t.to) {
      if (marks[s] & has_diagonal)
        return fail({failure::second_diagonal,
                     "state " + std::to_string(t.from) + " has a second diagonal line"});
      marks[s] |= has_diagonal;
      ++sums.diagonals;
    }
    marks[s] |= has_line;
    if ((++chain.transition_lines & 0xffff) == 0) meter->update(reader.raw_bytes_read());
  }
  if (rs == read_status::error) return read_failure(in_path, reader);
  chain.lines = reader.line_number();
  chain.raw_bytes = reader.raw_bytes_read();
  chain.format = in.format;
  chain.unterminated = reader.unterminated();
  chain.max_exit_rate = sums.max_exit_rate;
  chain.q = sums.max_exit_rate + 1.0;
  chain.missing_diagonals = chain.n - sums.diagonals;

  const std::int64_t count = std::int64_t{chain.m} + chain.missing_diagonals;
  if (count > std::numeric_limits<std::int32_t>::max())
    return diagnostic{in_path, 2,
                      "TRANSITIONS count " + std::to_string(chain.m) + " plus " +
                          std::to_string(chain.missing_diagonals) +
                          " added diagonal lines is out of range",
                      failure::count_out_of_range};
  const char* truncated = "the last line has no newline: the file may be truncated";
  if (static_cast<std::uint64_t>(chain.m) != chain.transition_lines) {
    std::string message = "TRANSITIONS says " + std::to_string(chain.m) + ", but " +
                          std::to_string(chain.transition_lines) + " transition lines follow";
    if (chain.unterminated) message += std::string(", and ") + truncated;
    if (strict) return diagnostic{in_path, 2, message, failure::count_mismatch};
    warnings.push_back({in_path, 2, "warning: " + message, failure::count_mismatch});
  }
  if (strict && chain.unterminated)
    return diagnostic{in_path, chain.lines, truncated, failure::unterminated_line};
  return std::nullopt;
}

std::optional<diagnostic> choose_q(const std::string& in_path, chain_measure& chain,
                                   const uniformization_rate& rate) {
  const double largest = chain.max_exit_rate;
  double q = largest + 1.0;
  switch (rate.rule) {
    case rate_rule::margin:
      q = largest + rate.value;
      break;
    case rate_rule::factor:
      q = largest * rate.value;
      break;
    case rate_rule::rate:
      q = rate.value;
      if (q < largest) {
        const chain_figures f = figures_of(chain);
        return diagnostic{in_path, 0,
                          "the given rate " + format_shortest(q) +
                              " is below the largest exit rate, " + format_shortest(largest) +
                              ", of state " + std::to_string(f.max_exit_state),
                          failure::rate_too_small};
      }
      break;
  }
  if (q == 0.0) q = 1.0;  // no exit rate above 0: every state stays where it is
  if (!std::isfinite(q))
    return diagnostic{in_path, 0,
                      "q would not be finite (the largest exit rate is " +
                          format_shortest(largest) + ", of state " +
                          std::to_string(figures_of(chain).max_exit_state) + ")",
                      failure::q_not_finite};
  chain.q = q;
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
  return write_uniformized(in_path, file, out, chain, meter, format);
}

namespace {

diagnostic input_changed(const std::string& in_path) {
  return {in_path, 0, "the input changed during the conversion", failure::input_changed};
}

// The input read a second time, past its two header lines.
struct second_reading {
  input_file again;  // a file opened again by its path
  int fd = -1;       // the file read again (-1 for a stream's spool)
  std::unique_ptr<byte_source> source;
  std::unique_ptr<line_reader> reader;
  std::int32_t declared = 0;  // the TRANSITIONS count
};

// Opens the input again (a file by its path, which must be the one the first pass read; a
// stream's spool, which is ours) and reads its header lines, which must be the first pass's.
std::optional<diagnostic> read_again(const std::string& in_path, input_file& first,
                                     const chain_measure& chain, progress_sink& meter,
                                     second_reading& r) {
  meter.begin_pass(2, first.stream ? chain.raw_bytes : chain.size);  // a stream: the spool's size
  struct stat st {};
  if (!first.stream && first.owned) {
    if (auto d = open_input(in_path, r.again, st, true)) return d;
    r.fd = r.again.fd;
  } else if (!first.stream) {
    // Standard input, which cannot be opened again: read again from where it stood.
    r.fd = first.fd;
    if (::lseek(r.fd, first.start, SEEK_SET) != first.start || ::fstat(r.fd, &st) != 0)
      return unreadable(in_path, errno);
  }
  if (!first.stream && !same_identity(chain, st)) return input_changed(in_path);
  first.format = chain.format;
  if (auto d = open_source(in_path, first, 2, r.fd, r.source)) return d;
  r.reader = std::make_unique<line_reader>(*r.source, max_line);
  line l{};
  std::int32_t count = 0;
  for (const std::string_view keyword : {states_keyword, transitions_keyword}) {
    const read_status rs = r.reader->next(l);
    if (rs == read_status::error) return read_failure(in_path, *r.reader);
    if (rs != read_status::line) return input_changed(in_path);
    if (keyword == states_keyword) skip_byte_order_mark(l);
    if (check_header(l, keyword, count) || count != (keyword == states_keyword ? chain.n : chain.m))
      return input_changed(in_path);
  }
  r.declared = count;
  return std::nullopt;
}

// After the last line: the input must have ended as the first pass saw it end, unchanged.
std::optional<diagnostic> check_ended(const std::string& in_path, const input_file& first,
                                      const chain_measure& chain, const second_reading& r,
                                      read_status rs, std::uint64_t transition_lines) {
  if (rs == read_status::error) return read_failure(in_path, *r.reader);
  struct stat st {};
  if (transition_lines != chain.transition_lines || r.reader->line_number() != chain.lines ||
      (!first.stream && (::fstat(r.fd, &st) != 0 || !same_identity(chain, st))))
    return input_changed(in_path);
  return std::nullopt;
}

// The probability of staying in a state that is the source of no line: 1.
double absorbing_probability(const chain_tables& tables, std::size_t s) {
  return (0.0 - tables.exit_rate[s]) / tables.q + 1.0;
}

}  // namespace

std::optional<diagnostic> write_uniformized(const std::string& in_path, input_file& first,
                                            output_file& out, chain_measure& chain,
                                            progress_sink* meter, const value_format& format) {
  progress_sink quiet;
  second_reading input;
  if (auto d = read_again(in_path, first, chain, meter != nullptr ? *meter : quiet, input))
    return d;
  if (auto d = begin_output(out)) return d;
  line_reader& reader = *input.reader;
  out.advance(write_header(out.reserve(max_line_chars), states_keyword, chain.n));
  out.advance(write_header(out.reserve(max_line_chars), transitions_keyword,
                           std::int64_t{input.declared} + chain.missing_diagonals));

  const chain_tables tables{chain.exit_rate.get(), chain.marks.get(), chain.n, chain.q};
  const plain_line_loops& loops = plain_loops();
  plain_backoff backoff;
  // The lines are taken in batches: read and worked out first, then written. The divisions of
  // one line then overlap the work on the others, instead of the writing waiting for each.
  constexpr std::size_t batch = 64;
  pending lines[batch];
  recent_values recent;
  std::uint64_t transition_lines = 0;
  line l{};
  read_status rs = read_status::line;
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
      pending& e = lines[k];
      parse_result r;
      if (!read_transition(l, chain.n, e.t, r)) {
        if (!l.truncated && is_blank(l.first, l.last)) continue;
        return input_changed(in_path);
      }
      if (!settle(e, tables)) return input_changed(in_path);
      e.prefix = r.prefix;
      std::memcpy(e.head, l.first, sizeof e.head);  // the reader's padding makes room
      ++k;
    }
    out.advance(write_lines(out.reserve(batch * 2 * max_line_chars), lines, k, format, recent));
    if (out.failed()) return output_failure(out);
    const std::uint64_t before = transition_lines;
    transition_lines += k;
    if ((before >> 16) != (transition_lines >> 16) && meter != nullptr)
      meter->update(reader.raw_bytes_read());
  }
  if (auto d = check_ended(in_path, first, chain, input, rs, transition_lines)) return d;
  // States that are the source of no line stay where they are with probability 1.
  for (std::int32_t i = 0; i < chain.n; ++i) {
    const auto s = static_cast<std::size_t>(i);
    if (!(tables.marks[s] & has_line))
      out.advance(write_transition(out.reserve(max_line_chars), i + 1, i + 1,
                                   absorbing_probability(tables, s), format));
  }
  return commit_output(out);
}

// The second pass for a caller that wants the transitions themselves: the same lines, in the
// same order, handed to the sink. (A stopped run is no failure of the input.)
std::optional<diagnostic> emit_uniformized(const std::string& in_path, input_file& first,
                                           chain_measure& chain, progress_sink& meter,
                                           transition_sink& sink) {
  second_reading input;
  if (auto d = read_again(in_path, first, chain, meter, input)) return d;
  const diagnostic stopped{in_path, 0, "stopped by the caller", failure::stopped};
  line_reader& reader = *input.reader;
  const chain_tables tables{chain.exit_rate.get(), chain.marks.get(), chain.n, chain.q};
  std::uint64_t transition_lines = 0;
  line l{};
  read_status rs;
  while ((rs = reader.next(l)) == read_status::line) {
    pending e;
    parse_result r;
    if (!read_transition(l, chain.n, e.t, r)) {
      if (!l.truncated && is_blank(l.first, l.last)) continue;
      return input_changed(in_path);
    }
    if (!settle(e, tables)) return input_changed(in_path);
    if (e.add_diagonal && !sink.transition(e.t.from, e.t.from, e.p_diagonal)) return stopped;
    if (!sink.transition(e.t.from, e.t.to, e.p)) return stopped;
    if ((++transition_lines & 0xffff) == 0) meter.update(reader.raw_bytes_read());
  }
  if (auto d = check_ended(in_path, first, chain, input, rs, transition_lines)) return d;
  for (std::int32_t i = 0; i < chain.n; ++i) {
    const auto s = static_cast<std::size_t>(i);
    if (!(tables.marks[s] & has_line) &&
        !sink.transition(i + 1, i + 1, absorbing_probability(tables, s)))
      return stopped;
  }
  return std::nullopt;
}

namespace {

// Both entries: prepares the output (unless there is a sink, or only a check), runs the first
// pass, chooses q, and runs the second pass into the output or the sink.
conversion_result convert(const std::string& in_path, const std::string* out_path,
                          const conversion_options& options, transition_sink* sink) {
  conversion_result result;
  input_file in;
  output_file out;
  out.temporary_file = options.temporary_file;
  std::optional<diagnostic> in_place;
  const bool writes = !options.check && sink == nullptr;
  if ((result.error = open_input(in_path, in, !options.check))) return result;
  in.memory_limit = options.memory_limit;
  if (writes) {
    if ((result.error = open_output(out, *out_path, &in_place))) return result;
    out.sync = options.sync;
    if (out.kind != output_kind::replace) {
      // Written where it stands, the input would be lost or mixed with its own conversion
      // before the second pass has read it.
      struct stat input {};
      struct stat output {};
      if (::fstat(in.fd, &input) == 0 && ::fstat(out.fd, &output) == 0 && S_ISREG(output.st_mode) &&
          input.st_dev == output.st_dev && input.st_ino == output.st_ino) {
        const bool cannot_create = out.in_place_reason.starts_with("no file can be created");
        result.error = diagnostic{
            out.path, 0,
            !in_place       ? "is the input, which cannot be written while it is read"
            : cannot_create ? "is the input, and " + out.in_place_reason + " to replace it with"
                            : "is the input, and " + out.in_place_reason,
            failure::output_is_input};
        return result;
      }
    }
    if (in_place) result.warnings.push_back(*in_place);
  }

  chain_measure chain;
  progress_sink meter{&options.progress, {}};
  result.error = measure_chain(in_path, in, chain, result.warnings, &meter, options.strict);
  // The figures stand once the whole input has been read, even when --strict then fails the run.
  if (chain.lines == 0) return result;
  conversion_summary& summary = result.summary;
  summary.measured = true;
  summary.states = chain.n;
  summary.declared_transitions = chain.m;
  summary.transition_lines = chain.transition_lines;
  summary.added_diagonals = chain.missing_diagonals;
  summary.max_exit_rate = chain.max_exit_rate;
  if (options.summarize) {
    const chain_figures f = figures_of(chain);
    summary.absorbing_states = f.absorbing;
    summary.max_exit_state = f.max_exit_state;
  }
  if (result.error) return result;
  if ((result.error = choose_q(in_path, chain, options.rate))) return result;
  summary.q_chosen = true;
  summary.q = chain.q;
  if (options.measured) options.measured(summary);
  if (options.check) {
    result.done = 1;
    return result;
  }
  if (sink != nullptr) {
    if (!sink->begin(summary))
      result.error = diagnostic{in_path, 0, "stopped by the caller", failure::stopped};
    else
      result.error = emit_uniformized(in_path, in, chain, meter, *sink);
  } else {
    result.error = write_uniformized(in_path, in, out, chain, &meter, options.format);
  }
  result.done = result.error ? 0 : 1;
  return result;
}

// The same, with nothing thrown out of it: what is thrown within (a buffer that cannot be had,
// an exception of a callback) fails the run, its output left as it was.
conversion_result convert_noexcept(const std::string& in_path, const std::string* out_path,
                                   const conversion_options& options,
                                   transition_sink* sink) noexcept {
  auto failed = [&](std::string message, failure code) {
    conversion_result r;
    try {
      r.error = diagnostic{in_path, 0, std::move(message), code};
    } catch (...) {
      // Not even the message can be had: the result says done 0 alone.
    }
    return r;
  };
  try {
    return convert(in_path, out_path, options, sink);
  } catch (const std::bad_alloc&) {
    return failed("out of memory", failure::out_of_memory);
  } catch (const std::exception& e) {
    return failed(e.what(), failure::internal);
  } catch (...) {
    return failed("an unknown exception", failure::internal);
  }
}

}  // namespace

conversion_result read_tra_file(const std::string& in_path, const std::string& out_path,
                                const conversion_options& options) noexcept {
  return convert_noexcept(in_path, &out_path, options, nullptr);
}

conversion_result uniformize_tra_file(const std::string& in_path, const conversion_options& options,
                                      transition_sink& sink) noexcept {
  return convert_noexcept(in_path, nullptr, options, &sink);
}

const char* version() noexcept {
  return TRA_UNIFORMIZE_VERSION;
}

}  // namespace tra
