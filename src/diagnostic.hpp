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
  bool quiet = false;   // nothing to tell: the reader of the output has gone away
};

// A field of the input for a message, in double quotes: at most 40 bytes of it, with quotes,
// backslashes and bytes that are not printable ASCII escaped.
inline std::string quoted(const char* first, const char* last) {
  constexpr std::size_t most = 40;
  std::string s = "\"";
  const char* stop = static_cast<std::size_t>(last - first) > most ? first + most : last;
  for (const char* p = first; p != stop; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      constexpr char hex[] = "0123456789abcdef";
      s += "\\x";
      s += hex[c >> 4];
      s += hex[c & 15];
    } else {
      s += static_cast<char>(c);
    }
  }
  if (stop != last) s += "...";
  s += '"';
  return s;
}

// "FILE:LINE: message", "FILE: message" when there is no line, or the message alone when there
// is no file.
inline std::string to_string(const diagnostic& d) {
  if (d.file.empty() && d.line == 0) return d.message;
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
