#include "progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace tra {

void progress_meter::begin(std::uint64_t input_bytes, std::uint64_t threshold) {
  enabled = input_bytes > threshold && ::isatty(STDERR_FILENO) == 1;
  total = input_bytes;
}

void progress_meter::begin_pass(int number) {
  pass = number;
  start = std::chrono::steady_clock::now();
  last_draw = start - std::chrono::seconds(1);  // the first update draws at once
}

void progress_meter::update(std::uint64_t bytes) {
  if (!enabled) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_draw < std::chrono::milliseconds(200)) return;
  last_draw = now;
  const double seconds = std::chrono::duration<double>(now - start).count();
  const double share = total == 0 ? 1.0 : static_cast<double>(bytes) / static_cast<double>(total);
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
  // Time left: the rest of this pass, and the whole of the second pass after the first.
  const double left_bytes = static_cast<double>(total - (bytes < total ? bytes : total)) +
                            (pass == 1 ? static_cast<double>(total) : 0.0);
  const double left = rate > 0 ? left_bytes / rate : 0.0;
  const auto minutes = static_cast<long>(left) / 60, secs = static_cast<long>(left) % 60;
  char line[160];
  const int n = std::snprintf(
      line, sizeof line, "\r\033[Ktra-uniformize: pass %d of 2, %3.0f%%, %.0f MB/s, %ld:%02ld left",
      pass, share * 100.0, rate / 1e6, minutes, secs);
  if (n > 0 && ::write(STDERR_FILENO, line, static_cast<std::size_t>(n)) == n) drawn = true;
}

void progress_meter::erase() {
  if (!drawn) return;
  drawn = false;
  if (::write(STDERR_FILENO, "\r\033[K", 4) != 4) {
    // A terminal that takes no more text leaves nothing to erase.
  }
}

}  // namespace tra
