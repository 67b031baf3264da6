// What went wrong and where: the value that every failing step returns, and that
// main formats once as "tra-uniformize: FILE:LINE: message".
#pragma once

#include <cstdint>
#include <string>

namespace tra {

struct diagnostic {
  std::string file;     // the path as the user gave it
  std::uint64_t line;   // counted from 1; 0 when the problem has no line
  std::string message;  // lower case, no trailing period
};

// "FILE:LINE: message", or "FILE: message" when there is no line.
inline std::string to_string(const diagnostic& d) {
  std::string s = d.file;
  if (d.line != 0) {
    s += ':';
    s += std::to_string(d.line);
  }
  s += ": ";
  s += d.message;
  return s;
}

}  // namespace tra
