#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "convert/line_checks.hpp"
#include "convert/uniformize.hpp"
#include "format/plain_lines.hpp"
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
[[gnu::always_inline]] inline double absorbing_probability(const chain_tables& tables,
                                                           std::size_t s) {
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

}  // namespace tra
