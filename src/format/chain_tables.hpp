// The per-state tables that the passes read lines against, as the line kernels see them: what
// the first pass adds up, and how the second pass works out a line's probabilities from them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/tra_format.hpp"

namespace tra {

// Per-state marks.
enum : std::uint8_t {
  has_line = 1,       // the state is the `from` of some line
  has_diagonal = 2,   // the input holds the state's diagonal line
  added_diagonal = 4  // the second pass has written a diagonal line for it
};

// What the first pass adds up.
struct chain_sums {
  double* exit_rate;
  std::uint8_t* marks;
  std::int32_t n;
  double max_exit_rate;
  std::int64_t diagonals;
};

// What the second pass reads the lines against.
struct chain_tables {
  const double* exit_rate;
  std::uint8_t* marks;
  std::int32_t n;
  double q;
};

// A line of the second pass, read and worked out, waiting to be written.
using pending = line_to_write;

// Internal linkage, as each translation unit may compile these for its own instruction set.
namespace {

// True when both states of the line lie in 1..n.
[[gnu::always_inline]] inline bool in_chain(const transition& t, std::int32_t n) {
  const auto states = static_cast<std::uint32_t>(n);
  return static_cast<std::uint32_t>(t.from - 1) < states &&
         static_cast<std::uint32_t>(t.to - 1) < states;
}

// Works out the probabilities of a line that has just been read, and whether the diagonal line
// of its state is to be written before it (before the first line of a state that has none).
// False when the line does not fit what the first pass saw.
[[gnu::always_inline]] inline bool settle(pending& e, const chain_tables& c) {
  const auto s = static_cast<std::size_t>(e.t.from - 1);
  const std::uint8_t mark = c.marks[s];
  const double exit = c.exit_rate[s];
  if (e.t.from == e.t.to) {
    if (!(mark & has_diagonal)) return false;
    e.add_diagonal = false;
    e.p = (e.t.value - exit) / c.q + 1.0;
  } else {
    if (!(mark & has_line)) return false;
    e.add_diagonal = !(mark & (has_diagonal | added_diagonal));
    if (e.add_diagonal) {
      c.marks[s] = mark | added_diagonal;
      e.p_diagonal = (0.0 - exit) / c.q + 1.0;
    }
    e.p = e.t.value / c.q;
  }
  return true;
}

}  // namespace

}  // namespace tra
