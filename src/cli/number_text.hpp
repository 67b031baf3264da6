// Numbers as the command line prints them, whatever the locale.
#pragma once

#include <charconv>
#include <string>

// (In a namespace of their own: the library has its own format_shortest.)
namespace tra::cli {

// The value as "%f" writes it: fixed notation with six decimals (the q line).
inline std::string format_fixed6(double value) {
  char buffer[400];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  return std::string(buffer, r.ptr);
}

// The number of the q line: as "%f" writes it, unless that would show a positive q as 0.000000
// (only a given rate, factor or margin makes q that small); then as "%.17g" writes it.
inline std::string format_q(double q) {
  std::string text = format_fixed6(q);
  if (q > 0.0 && text == "0.000000") {
    char buffer[32];
    text.assign(
        buffer,
        std::to_chars(buffer, buffer + sizeof buffer, q, std::chars_format::general, 17).ptr);
  }
  return text;
}

// The shortest text that reads back as the value (the JSON summary's numbers).
inline std::string format_shortest(double value) {
  char buffer[32];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

}  // namespace tra::cli
