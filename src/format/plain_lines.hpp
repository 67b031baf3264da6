// The loops that take plain lines, "<from> <to> <digits>[.<digits>]", and lines as model
// checkers export them ("<from> <to> 3.2166971353352769e-05"), many at a time where they stand
// in the read buffer, for both passes of the conversion. They come compiled for more than
// one instruction set (plain_lines.cpp for any x86-64 or other processor, plain_lines_avx2.cpp
// for x86-64 processors with AVX2 and BMI2), and plain_loops() picks the one for this machine.
// Both stop at any line that needs a closer look, which the general reading then takes. They
// fold lines into the per-state tables of the passes, described here too: what the first pass
// adds up, and how the second pass works out a line's probabilities from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "format/tra_format.hpp"

namespace tra {

// The bytes that a plain line reading looks at: at least this many bytes of text must remain.
// (The reading of exported lines looks at 64, which the line reader's padding makes readable.)
inline constexpr std::size_t plain_line_bytes = 32;

// Per-state marks.
enum : std::uint8_t {
  has_line = 1,       // the state is the `from` of some line
  has_diagonal = 2,   // the input holds the state's diagonal line
  added_diagonal = 4  // the second pass has written a diagonal line for it
};

// The tables number the states from 1, whatever the file's numbering: a line's states are
// renumbered as they are read, `shift` added to each (1 for a file that numbers them from 0).

// What the first pass adds up.
struct chain_sums {
  double* exit_rate;
  std::uint8_t* marks;
  std::int32_t n;
  double max_exit_rate;
  std::int64_t diagonals;
  std::int32_t shift = 0;
  std::uint64_t* rows = nullptr;  // where asked: rows[s] counts the lines of state s
};

// Where the second pass watches for probabilities below 1 that the output's text writes as 1
// (their rows' texts then sum past 1): a diagonal value (at most one a state) at least `least`,
// any other at least `least_off` (above 1, so never, unless the largest exit rate over q reaches
// `least`). 2 for neither: nothing watched.
struct rounding_limits {
  double least = 2.0;
  double least_off = 2.0;
};

// The probabilities found so: how many, and the state of the first (numbered from 1).
struct rounding_count {
  std::uint64_t count = 0;
  std::int32_t first_state = 0;
};

// What the second pass reads the lines against.
struct chain_tables {
  const double* exit_rate;
  std::uint8_t* marks;
  std::int32_t n;
  double q;
  std::int32_t shift = 0;
  rounding_limits limits{};
  rounding_count* rounded = nullptr;  // (where limits watch)
  // Whether a line of state s, with the state's marks, is its first in the file (then marked).
  bool first_line(std::int32_t, std::size_t s, std::uint8_t mark) const {
    if (mark & added_diagonal) return false;
    marks[s] = mark | added_diagonal;
    return true;
  }
  // A probability of the state's written as 1 though below 1 (an added diagonal line or not).
  [[gnu::noinline]] void note_rounded(std::int32_t from, bool) const {
    if (rounded->count++ == 0) rounded->first_state = from;
  }
};

// A line of the second pass, read and worked out, waiting to be written.
using pending = line_to_write;

// What the second pass reads a block of lines against when blocks are worked on by several
// threads at once: the tables are only read. A line is marked to have its state's diagonal line
// written before it when the input holds none for the state and the line is the state's first in
// the block, as far as the block's states marked lately tell (a run of the state's lines that
// comes again a few states later is not marked again; one that comes much later may be);
// whether it is the state's first line in the file is for the writing, which takes the blocks
// in order, to decide.
struct shared_tables {
  const double* exit_rate;
  const std::uint8_t* marks;
  std::int32_t n;
  double q;
  std::int32_t shift = 0;
  rounding_limits limits{};
  // Each state's lines come one after the other in the input: a state's first line in the file
  // is the first of its run, and only the block's first line may go on with a block before.
  bool grouped = false;
  // The block's probabilities written as 1 though below 1: their states, and for an added
  // diagonal line which of the block's it is (the writing may leave it out), else -1.
  struct rounded_line {
    std::int32_t state;
    std::int32_t diagonal;
  };
  std::vector<rounded_line>* rounded = nullptr;  // (where limits watch)
  // The states of the lines so marked lately in the block, by their last bits (0: none): a
  // state's lines that come back after a few others are not marked again.
  static constexpr std::uint32_t marked_slots = 16;
  std::int32_t marked[marked_slots] = {};
  std::int32_t last = 0;   // the state of the last line asked about (0: none yet)
  std::int32_t added = 0;  // the lines so marked
  // Whether a line of the state may be its first in the file: the first of its lines in the
  // block, as far as the states marked lately tell.
  bool first_line(std::int32_t from, std::size_t, std::uint8_t) {
    if (from == last) return false;  // (most lines: the state's run goes on)
    last = from;
    std::int32_t& slot = marked[static_cast<std::uint32_t>(from) % marked_slots];
    if (slot == from) return false;
    slot = from;
    ++added;
    return true;
  }
  [[gnu::noinline]] void note_rounded(std::int32_t from, bool added_line) const {
    rounded->push_back({from, added_line ? added - 1 : -1});
  }
};

// A run of transitions from one state in a row among a block's lines, as the first pass on
// several threads keeps them: its rates added up from 0 in their order, and its first two
// diagonal lines, by their index among the block's transitions.
struct state_run {
  std::int32_t from;
  std::uint32_t count;
  double sum;
  std::uint32_t first;      // of its transitions in the block, from 0
  std::uint32_t diagonal;   // its first diagonal line, or none
  std::uint32_t diagonal2;  // its second, or none
  static constexpr std::uint32_t none = 0xffffffff;
};

// The runs of a block's transitions: those ended, and the last, still open.
struct state_runs {
  std::vector<state_run> ended;
  state_run last{0, 0, 0.0, 0, state_run::none, state_run::none};

  void clear() {
    ended.clear();
    last = {0, 0, 0.0, 0, state_run::none, state_run::none};
  }
  // Adds the block's transition `index`, t, to the last run, or ends that run and begins one.
  [[gnu::always_inline]] static void add(std::vector<state_run>& ended, state_run& last,
                                         const rate_line& t, std::uint32_t index) {
    if (t.from != last.from) {
      if (last.count != 0) ended.push_back(last);
      last = {t.from, 0, 0.0, index, state_run::none, state_run::none};
    }
    ++last.count;
    last.sum += t.value;
    if (t.from == t.to) [[unlikely]] {
      if (last.diagonal == state_run::none)
        last.diagonal = index;
      else if (last.diagonal2 == state_run::none)
        last.diagonal2 = index;
    }
  }
  void add(const rate_line& t, std::uint32_t index) { add(ended, last, t, index); }
  // Ends the last run: after the block's last transition.
  void close() {
    if (last.count != 0) ended.push_back(last);
    last.count = 0;
  }
};

// Internal linkage, as each translation unit may compile these for its own instruction set.
namespace {

// Renumbers the states of a line read from a file that numbers them from 1 - shift (a state
// past the largest number wraps around to a negative one, which no chain holds).
[[gnu::always_inline]] inline void renumber(rate_line& t, std::int32_t shift) {
  const auto by = static_cast<std::uint32_t>(shift);
  t.from = static_cast<std::int32_t>(static_cast<std::uint32_t>(t.from) + by);
  t.to = static_cast<std::int32_t>(static_cast<std::uint32_t>(t.to) + by);
}

// True when both states of the line lie in 1..n.
[[gnu::always_inline]] inline bool in_chain(const rate_line& t, std::int32_t n) {
  const auto states = static_cast<std::uint32_t>(n);
  // (In unsigned arithmetic: the least int less 1 does not overflow.)
  return static_cast<std::uint32_t>(t.from) - 1u < states &&
         static_cast<std::uint32_t>(t.to) - 1u < states;
}

// What folding a line into the first pass's sums found.
enum class fold_result : std::uint8_t { added, overflow, second_diagonal };

// The first pass's rule for a line whose states lie in 1..n, against its state's sum and marks:
// its rate is added to the state's exit rate, and the state is marked (its diagonal line, once).
// An exit rate that overflows, or a second diagonal line, stops it with the sums as they were.
[[gnu::always_inline]] inline fold_result fold_step(double& sum, std::uint8_t& mark,
                                                    const rate_line& t, std::int64_t& diagonals) {
  const double next = sum + t.value;
  // (Rates are finite and at least 0: a sum that is no finite number is infinite.)
  if (next > std::numeric_limits<double>::max()) return fold_result::overflow;
  if (t.from == t.to) {
    if (mark & has_diagonal) return fold_result::second_diagonal;
    mark |= has_diagonal;
    ++diagonals;
  }
  mark |= has_line;
  sum = next;
  return fold_result::added;
}

// The rule for a line, against the tables.
[[gnu::always_inline]] inline fold_result fold_line(double* exit_rate, std::uint8_t* marks,
                                                    const rate_line& t, double& max_exit_rate,
                                                    std::int64_t& diagonals) {
  const auto s = static_cast<std::size_t>(t.from - 1);
  double sum = exit_rate[s];
  std::uint8_t mark = marks[s];
  const fold_result r = fold_step(sum, mark, t, diagonals);
  if (r != fold_result::added) return r;
  marks[s] = mark;
  exit_rate[s] = sum;
  max_exit_rate = sum > max_exit_rate ? sum : max_exit_rate;
  return r;
}

// The rule for `count` lines of one state in a row, the state's sum and marks at hand
// meanwhile: the same sums in the same order. Returns the number of lines folded; where fewer
// than count, `stop` says what stopped the next one.
[[gnu::always_inline]] inline std::size_t fold_run(double* exit_rate, std::uint8_t* marks,
                                                   const rate_line* t, std::size_t count,
                                                   double& max_exit_rate, std::int64_t& diagonals,
                                                   fold_result& stop) {
  const auto s = static_cast<std::size_t>(t[0].from - 1);
  double sum = exit_rate[s];
  std::uint8_t mark = marks[s];
  std::size_t i = 0;
  while (i < count && (stop = fold_step(sum, mark, t[i], diagonals)) == fold_result::added) ++i;
  marks[s] = mark;
  exit_rate[s] = sum;
  max_exit_rate = sum > max_exit_rate ? sum : max_exit_rate;
  return i;
}

// The probability of a line of state s: a diagonal line's (an added one's rate is 0) is its
// rate less the state's exit rate, over q, plus 1; any other's its rate over q.
[[gnu::always_inline]] inline double diagonal_probability(double rate, double exit, double q) {
  return (rate - exit) / q + 1.0;
}
[[gnu::always_inline]] inline double off_diagonal_probability(double rate, double q) {
  return rate / q;
}

// Works out the probabilities of a line that has just been read, and whether the diagonal line
// of its state is to be written before it (before the first line of a state that has none, as
// the tables tell it: chain_tables or shared_tables). False when the line does not fit what the
// first pass saw.
template <typename Tables>
[[gnu::always_inline]] inline bool settle(pending& e, Tables& c) {
  const auto s = static_cast<std::size_t>(e.t.from - 1);
  const std::uint8_t mark = c.marks[s];
  const double exit = c.exit_rate[s];
  if (e.t.from == e.t.to) {
    if (!(mark & has_diagonal)) return false;
    e.add_diagonal = false;
    e.p = diagonal_probability(e.t.value, exit, c.q);
    if (e.p >= c.limits.least && e.p < 1.0) [[unlikely]]
      c.note_rounded(e.t.from, false);
  } else {
    if (!(mark & has_line)) return false;
    e.add_diagonal = !(mark & has_diagonal) && c.first_line(e.t.from, s, mark);
    if (e.add_diagonal) {
      e.p_diagonal = diagonal_probability(0.0, exit, c.q);
      if (e.p_diagonal >= c.limits.least && e.p_diagonal < 1.0) [[unlikely]]
        c.note_rounded(e.t.from, true);
    }
    e.p = off_diagonal_probability(e.t.value, c.q);
    if (e.p >= c.limits.least_off && e.p < 1.0) [[unlikely]]
      c.note_rounded(e.t.from, false);
  }
  return true;
}

// settle for a run of lines of one state, where each state's lines come together in the input
// (a run at a time, its first run first): room(n) gives where the run's n branches go, as arrays
// of targets (numbered from 0) and probabilities; the state's added diagonal branch comes first
// in its first run, where the input holds no diagonal line for it. No rounding is watched: the
// probabilities are kept as they are. False when the lines do not fit what the first pass saw.
template <typename Room>
[[gnu::always_inline]] inline bool settle_run(const rate_line* lines, std::size_t count,
                                              const chain_tables& c, Room&& room) {
  const auto s = static_cast<std::size_t>(lines[0].from - 1);
  const std::uint8_t mark = c.marks[s];
  const double exit = c.exit_rate[s];
  if (!(mark & has_line)) return false;
  const bool add = !(mark & has_diagonal) && c.first_line(lines[0].from, s, mark);
  const auto [targets, probabilities] = room(count + (add ? 1 : 0));
  std::size_t k = 0;
  if (add) {
    targets[0] = s;
    probabilities[0] = diagonal_probability(0.0, exit, c.q);
    k = 1;
  }
  bool fits = true;
  for (std::size_t i = 0; i < count; ++i, ++k) {
    const auto to = static_cast<std::size_t>(lines[i].to - 1);
    const bool diagonal = to == s;
    fits &= !diagonal || (mark & has_diagonal) != 0;
    targets[k] = to;
    probabilities[k] = diagonal ? diagonal_probability(lines[i].value, exit, c.q)
                                : off_diagonal_probability(lines[i].value, c.q);
  }
  return fits;
}

}  // namespace

// When to try the plain line loops: at once again after a run of lines, and after each try that
// took less, only past twice as many lines as the time before (up to 256), so that a file whose
// lines are not plain does not pay for a failed try at every line. A try that takes a line or
// two among others counts as failed: the line parser reads such lines about as fast, and
// retrying at the next line would cost more than it saves.
struct plain_backoff {
  static constexpr std::uint64_t run = 4;  // lines a try must take to be worth the next
  unsigned wait = 0;                       // lines to pass before the next try
  unsigned delay = 0;                      // what the last failed try set it to
  bool ready() {
    if (wait == 0) return true;
    --wait;
    return false;
  }
  // `count` lines taken; `filled` when the try stopped because there was no room for more.
  void took(std::uint64_t count, bool filled = false) {
    const bool any = count >= run || (filled && count != 0);
    delay = any ? 0 : (delay == 0 ? 1 : (delay < 256 ? 2 * delay : 256));
    wait = delay;
  }
};

struct plain_line_loops {
  const char* name;
  // Adds the lines from text on to the sums, while plain_line_bytes of text remain before
  // end; where `kept` is given, also keeps each line's record (its states renumbered) in
  // kept[0, room), and stops when it is full. Returns where it stopped; `count` is the number of
  // lines taken.
  const char* (*measure)(const char* text, const char* end, chain_sums& sums, std::uint64_t& count,
                         rate_line* kept, std::size_t room);
  // Reads the lines from text on into lines[0, room) and works out their probabilities, while
  // plain_line_bytes of text remain before end. Returns where it stopped; `count` is the number
  // of lines taken.
  const char* (*read_batch)(const char* text, const char* end, const chain_tables& c,
                            pending* lines, std::size_t room, std::size_t& count);
  // Reads the lines from text on into records[first, first + room), their states renumbered by
  // `shift`, and adds them to the runs, while plain_line_bytes of text remain before end and the
  // lines' states lie in 1..n. Returns where it stopped; `count` is the number of lines taken.
  const char* (*collect)(const char* text, const char* end, std::int32_t n, std::int32_t shift,
                         rate_line* records, std::size_t first, std::size_t room,
                         std::size_t& count, state_runs& runs);
  // As read_batch, against shared tables.
  const char* (*read_shared)(const char* text, const char* end, shared_tables& c, pending* lines,
                             std::size_t room, std::size_t& count);
  // The line reading itself, as parse_plain_line describes it.
  std::size_t (*parse)(const char* text, rate_line& t, std::uint8_t& prefix);
  // The reading of the other lines the loops take, as parse_exported_line describes it.
  std::size_t (*parse_exported)(const char* text, const char* end, rate_line& t,
                                std::uint8_t& prefix);
};

// The loops for any processor.
extern const plain_line_loops portable_plain_loops;
// Those for x86-64 processors with AVX2 and BMI2, or nullptr where they are not built or this
// processor lacks those extensions.
const plain_line_loops* avx2_plain_loops();

// The loops that suit this machine's processor (the portable ones after use_portable_loops).
const plain_line_loops& plain_loops();
// Makes plain_loops() give the portable loops, or again those that suit the processor: for
// tests, which check both.
void use_portable_loops(bool portable);

}  // namespace tra
