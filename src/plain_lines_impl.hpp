// The bodies of the plain line loops (see plain_lines.hpp), included by each translation unit
// that compiles them, after it has defined the type plain_reading, whose call
// reading(text, t, prefix) has the meaning of parse_plain_line (an object of it may hold the
// constants that the reading needs, made once for a whole loop). Everything here has internal
// linkage, so that the copies compiled for different instruction sets stay apart.
#pragma once

#include <cstring>

#include "plain_lines.hpp"

namespace tra {
namespace {

const char* measure_lines(const char* text, const char* end, chain_sums& sums,
                          std::uint64_t& count) {
  double* const exit_rate = sums.exit_rate;
  std::uint8_t* const marks = sums.marks;
  const std::int32_t n = sums.n;
  double max_exit_rate = sums.max_exit_rate;
  std::int64_t diagonals = 0;
  std::uint64_t lines = 0;
  const plain_reading reading;
  while (end - text >= static_cast<std::ptrdiff_t>(plain_line_bytes)) {
    transition t;
    std::uint8_t prefix;
    const std::size_t length = reading(text, t, prefix);
    if (length == 0 || !in_chain(t, n)) break;
    const auto s = static_cast<std::size_t>(t.from - 1);
    const double sum = exit_rate[s] + t.value;
    std::uint8_t mark = marks[s];
    if (t.from == t.to) {
      if (mark & has_diagonal) break;
      mark |= has_diagonal;
      ++diagonals;
    }
    // (A plain rate is below 10^7: added to a finite exit rate, it cannot make it overflow.)
    marks[s] = mark | has_line;
    exit_rate[s] = sum;
    max_exit_rate = sum > max_exit_rate ? sum : max_exit_rate;
    text += length;
    ++lines;
  }
  sums.max_exit_rate = max_exit_rate;
  sums.diagonals += diagonals;
  count = lines;
  return text;
}

const char* read_lines(const char* text, const char* end, const chain_tables& c, pending* lines,
                       std::size_t room, std::size_t& count) {
  std::size_t k = 0;
  const plain_reading reading;
  while (k < room && end - text >= static_cast<std::ptrdiff_t>(plain_line_bytes)) {
    pending& e = lines[k];
    const std::size_t length = reading(text, e.t, e.prefix);
    if (length == 0 || !in_chain(e.t, c.n) || !settle(e, c)) break;
    std::memcpy(e.head, text, sizeof e.head);
    text += length;
    ++k;
  }
  count = k;
  return text;
}

std::size_t parse_line(const char* text, transition& t, std::uint8_t& prefix) {
  return plain_reading{}(text, t, prefix);
}

}  // namespace
}  // namespace tra
