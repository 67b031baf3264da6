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

// The shortest text that reads back as the value (the JSON summary's numbers).
inline std::string format_shortest(double value) {
  char buffer[32];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

}  // namespace tra::cli
