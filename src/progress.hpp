// A status line for long conversions: which pass, how much of the input, how fast, how long
// still. Drawn on standard error only when it is a terminal and the input is large, rewritten in
// place at most five times a second, and erased when the run ends.
#pragma once

#include <chrono>
#include <cstdint>

namespace tra {

struct progress_meter {
  bool enabled = false;
  std::uint64_t total = 0;  // bytes per pass
  int pass = 1;
  bool drawn = false;
  std::chrono::steady_clock::time_point start{}, last_draw{};

  // Shows the status only when standard error is a terminal and the input has more than
  // threshold bytes.
  void begin(std::uint64_t input_bytes, std::uint64_t threshold = std::uint64_t{64} << 20);
  void begin_pass(int number);
  // Called now and then with the bytes read in this pass; redraws when it is time.
  void update(std::uint64_t bytes);
  void erase();
  ~progress_meter() { erase(); }
};

}  // namespace tra
