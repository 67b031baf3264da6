#include "cli/progress.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tra {

double seconds_left(int pass, double share, double seconds, double first_pass_seconds) {
  if (pass == 2 && share < 0.05 && first_pass_seconds > 0) {
    // Too early for the second pass's own speed: go by the first pass's time.
    const double left = first_pass_seconds * second_pass_weight - seconds;
    return left > 0 ? left : 0;
  }
  if (share <= 0 || seconds <= 0) return -1;
  const double pass_seconds = seconds / share;  // this whole pass, at its speed so far
  const double rest = pass_seconds * (1.0 - share);
  return pass == 1 ? rest + pass_seconds * second_pass_weight : rest;
}

void progress_meter::begin(std::uint64_t input_bytes, std::uint64_t threshold) {
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  enabled =
      mode == progress_mode::always || (mode == progress_mode::automatic &&
                                        (input_bytes > threshold || input_bytes == 0) && terminal);
  const char* term = std::getenv("TERM");
  // Escape sequences only for a terminal that takes them.
  plain_terminal = !terminal || term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0;
  total = input_bytes;
}

void progress_meter::begin_pass(int number) {
  const auto now = std::chrono::steady_clock::now();
  if (number == 2 && pass == 1)
    first_pass_seconds = std::chrono::duration<double>(now - start).count();
  pass = number;
  start = now;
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
  // The only pass of a run that only checks is its last: no second pass to add.
  const double left = seconds_left(passes == 1 ? 2 : pass, share, seconds, first_pass_seconds);
  char status[128];
  int n = 0;
  if (total == 0) {  // a pipe, whose size is known only at its end
    n = std::snprintf(status, sizeof status,
                      "tra-uniformize: pass %d of %d, %.0f MB read, %.0f MB/s", pass, passes,
                      static_cast<double>(bytes) / 1e6, rate / 1e6);
  } else if (left >= 0) {
    const auto whole = static_cast<long>(left + 0.5);
    n = std::snprintf(status, sizeof status,
                      "tra-uniformize: pass %d of %d, %3.0f%%, %.0f MB/s, %ld:%02ld left", pass,
                      passes, share * 100.0, rate / 1e6, whole / 60, whole % 60);
  } else {
    n = std::snprintf(status, sizeof status, "tra-uniformize: pass %d of %d, %3.0f%%", pass, passes,
                      share * 100.0);
  }
  if (n <= 0) return;
  std::string line = plain_terminal ? "\r" : "\r\033[K";
  line.append(status, static_cast<std::size_t>(n));
  if (plain_terminal) {
    // Blanks over what is left of a longer earlier line.
    if (drawn_width > n) line.append(static_cast<std::size_t>(drawn_width - n), ' ');
    drawn_width = n;
  }
  if (::write(STDERR_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
    drawn = true;
}

void progress_meter::report(const progress_report& r) {
  if (!begun) {
    begun = true;
    begin(r.bytes_total);
    begin_pass(r.pass);
    return;
  }
  if (r.pass != pass) {
    total = r.bytes_total;
    begin_pass(r.pass);
    return;
  }
  update(r.bytes_read);
}

void progress_meter::erase() {
  if (!drawn) return;
  drawn = false;
  std::string blank = "\r";
  if (plain_terminal) {
    blank.append(static_cast<std::size_t>(drawn_width), ' ');
    blank += '\r';
  } else {
    blank += "\033[K";
  }
  drawn_width = 0;
  if (::write(STDERR_FILENO, blank.data(), blank.size()) != static_cast<ssize_t>(blank.size())) {
    // A terminal that takes no more text leaves nothing to erase.
  }
}

}  // namespace tra
