// The bodies of the plain line loops (see plain_lines.hpp), included by each translation unit
// that compiles them, after it has defined the type plain_reading, whose call
// reading(text, t, prefix) has the meaning of parse_plain_line and whose call
// reading.exported(text, end, t, prefix, plain_shape) that of parse_exported_line, plain_shape
// saying whether the line had the plain shape after all (an object of it may hold the constants
// that the readings need, made once for a whole loop). Everything here has internal linkage, so
// that the copies compiled for different instruction sets stay apart.
#pragma once

#include <cstring>
#include <limits>

#include "format/plain_lines.hpp"

namespace tra {
namespace {

// Takes lines from text on while take.room() and plain_line_bytes of text remain before end,
// and while take(t, prefix, text) accepts the line read at text. Plain lines are read by the
// plain reading until one is not plain; then lines as model checkers export them by the other
// reading, which takes plain lines too, until a run of plain ones says that the plain reading
// is worth trying first again. Each kind of file thus pays for no failed reading at each line.
// Returns where it stopped.
template <typename Take>
[[gnu::always_inline]] inline const char* take_lines(const char* text, const char* end,
                                                     Take& take) {
  const plain_reading reading;
  constexpr unsigned plain_run = 16;  // plain lines in a row that bring the plain reading back
  auto room = [&] {
    return take.room() && end - text >= static_cast<std::ptrdiff_t>(plain_line_bytes);
  };
  for (;;) {
    rate_line t;
    std::uint8_t prefix;
    std::size_t length = 0;
    while (room() && (length = reading(text, t, prefix)) != 0) {
      if (!take(t, prefix, text)) return text;
      text += length;
    }
    bool plain_shape = false;
    if (!room() || (length = reading.exported(text, end, t, prefix, plain_shape)) == 0 ||
        !take(t, prefix, text))
      return text;
    text += length;
    for (unsigned plain_lines = 0; plain_lines < plain_run;) {
      if (!room() || (length = reading.exported(text, end, t, prefix, plain_shape)) == 0) break;
      if (!take(t, prefix, text)) return text;
      text += length;
      plain_lines = (plain_lines + 1) & (0u - plain_shape);  // (no branch)
    }
  }
}

// (The loops come in two builds, for files that number states from 1 and from 0, so that the
// renumbering costs the first nothing.)
// (And in two more, for a pass that keeps each line's record and one that does not.)
template <std::int32_t shift, bool keep>
[[gnu::noinline]] const char* measure_lines(const char* text, const char* end, chain_sums& sums,
                                            std::uint64_t& count, rate_line* kept,
                                            std::size_t room) {
  struct adder {
    double* const exit_rate;
    std::uint8_t* const marks;
    const std::int32_t n;
    double max_exit_rate;
    std::uint64_t* const rows;
    rate_line* const kept;
    const std::size_t room_left;
    std::int64_t diagonals = 0;
    std::uint64_t lines = 0;
    bool room() const { return !keep || lines < room_left; }
    [[gnu::always_inline]] bool operator()(rate_line t, std::uint8_t, const char*) {
      renumber(t, shift);
      if (!in_chain(t, n)) return false;
      // (What the fold stops at is for the general reading, which names it.)
      if (fold_line(exit_rate, marks, t, max_exit_rate, diagonals) != fold_result::added)
        return false;
      if (rows != nullptr) ++rows[t.from];
      if constexpr (keep) kept[lines] = t;
      ++lines;
      return true;
    }
  } add{sums.exit_rate, sums.marks, sums.n, sums.max_exit_rate, sums.rows, kept, room};
  text = take_lines(text, end, add);
  sums.max_exit_rate = add.max_exit_rate;
  sums.diagonals += add.diagonals;
  count = add.lines;
  return text;
}

const char* measure_lines(const char* text, const char* end, chain_sums& sums, std::uint64_t& count,
                          rate_line* kept, std::size_t room) {
  if (kept != nullptr)
    return sums.shift == 0 ? measure_lines<0, true>(text, end, sums, count, kept, room)
                           : measure_lines<1, true>(text, end, sums, count, kept, room);
  return sums.shift == 0 ? measure_lines<0, false>(text, end, sums, count, kept, room)
                         : measure_lines<1, false>(text, end, sums, count, kept, room);
}

// Reads lines into `lines` and works out their probabilities against the tables (chain_tables
// or shared_tables).
template <std::int32_t shift, typename Tables>
[[gnu::noinline]] const char* read_lines(const char* text, const char* end, Tables& c,
                                         pending* lines, std::size_t room, std::size_t& count) {
  struct reader {
    Tables& c;
    pending* const lines;
    const std::size_t room_left;
    std::size_t k = 0;
    bool room() const { return k < room_left; }
    [[gnu::always_inline]] bool operator()(rate_line t, std::uint8_t prefix, const char* text) {
      pending& e = lines[k];
      renumber(t, shift);
      e.t = t;
      if (!in_chain(t, c.n) || !settle(e, c)) return false;
      e.prefix = prefix;
      std::memcpy(e.head, text, sizeof e.head);
      ++k;
      return true;
    }
  } read{c, lines, room};
  text = take_lines(text, end, read);
  count = read.k;
  return text;
}

template <typename Tables>
const char* read_lines(const char* text, const char* end, Tables& c, pending* lines,
                       std::size_t room, std::size_t& count) {
  return c.shift == 0 ? read_lines<0>(text, end, c, lines, room, count)
                      : read_lines<1>(text, end, c, lines, room, count);
}

template <std::int32_t shift>
[[gnu::noinline]] const char* collect_lines(const char* text, const char* end, std::int32_t n,
                                            rate_line* records, std::size_t first, std::size_t room,
                                            std::size_t& count, state_runs& runs) {
  struct collector {
    const std::int32_t n;
    rate_line* const records;
    std::vector<state_run>& ended;
    state_run last;  // (kept here, in registers, meanwhile)
    std::size_t k;
    const std::size_t stop;
    bool room() const { return k < stop; }
    [[gnu::always_inline]] bool operator()(rate_line t, std::uint8_t, const char*) {
      renumber(t, shift);
      if (!in_chain(t, n)) return false;
      records[k] = t;
      state_runs::add(ended, last, t, static_cast<std::uint32_t>(k));
      ++k;
      return true;
    }
  } collect{n, records, runs.ended, runs.last, first, first + room};
  text = take_lines(text, end, collect);
  runs.last = collect.last;
  count = collect.k - first;
  return text;
}

const char* collect_lines(const char* text, const char* end, std::int32_t n, std::int32_t shift,
                          rate_line* records, std::size_t first, std::size_t room,
                          std::size_t& count, state_runs& runs) {
  return shift == 0 ? collect_lines<0>(text, end, n, records, first, room, count, runs)
                    : collect_lines<1>(text, end, n, records, first, room, count, runs);
}

std::size_t parse_line(const char* text, rate_line& t, std::uint8_t& prefix) {
  return plain_reading{}(text, t, prefix);
}

std::size_t parse_exported(const char* text, const char* end, rate_line& t, std::uint8_t& prefix) {
  bool plain_shape;
  return plain_reading{}.exported(text, end, t, prefix, plain_shape);
}

}  // namespace
}  // namespace tra
