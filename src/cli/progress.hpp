// A status line for long conversions: which pass, how much of the input, how fast, how long
// still. Drawn on standard error only when it is a terminal and the input is large, rewritten in
// place at most five times a second, and erased when the run ends. On a terminal that takes no
// escape sequences (TERM unset or "dumb"), it is rewritten and erased with carriage returns and
// blanks alone.
#pragma once

#include <chrono>
#include <cstdint>

#include <tra_uniformize/tra_uniformize.hpp>

namespace tra {

// How much longer the second pass takes than the first, for the time left during the first: it
// reads the input again and also writes an output about one and a half times as large. Measured
// on the benchmark files it took 1.5 to 9 times as long (most for files whose first pass is
// fastest); the estimate takes 3, and the second pass's own speed once it runs.
inline constexpr double second_pass_weight = 3.0;

// The seconds left in the whole run, in `pass` (1 or 2) with `share` of it done after `seconds`;
// `first_pass_seconds` is what the first pass took, once it has ended. Negative when there is
// nothing yet to go by.
double seconds_left(int pass, double share, double seconds, double first_pass_seconds);

// When the status line is drawn: on a terminal for a large input, always, or never.
enum class progress_mode { automatic, always, never };

struct progress_meter {
  progress_mode mode = progress_mode::automatic;
  int passes = 2;  // 1 when the run only checks the input
  bool enabled = false;
  bool plain_terminal = false;  // no escape sequences
  std::uint64_t total = 0;      // bytes per pass; 0 when not known (a pipe's first pass)
  int pass = 1;
  bool drawn = false;
  int drawn_width = 0;  // the characters on the line, for a plain terminal
  double first_pass_seconds = 0;
  bool begun = false;
  std::chrono::steady_clock::time_point start{}, last_draw{};

  // Shows the status, in the automatic mode, only when standard error is a terminal and the
  // input has more than threshold bytes, or a size not known beforehand (input_bytes 0).
  void begin(std::uint64_t input_bytes, std::uint64_t threshold = std::uint64_t{64} << 20);
  void begin_pass(int number);
  // Called now and then with the bytes read in this pass; redraws when it is time.
  void update(std::uint64_t bytes);
  // What the conversion tells of where it stands: begins the meter, or a pass, or updates it.
  void report(const progress_report& r);
  void erase();
  ~progress_meter() { erase(); }
};

}  // namespace tra
