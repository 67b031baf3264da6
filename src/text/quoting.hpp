// How text from outside (fields of the input, file names) is shown in a message: quoted and
// escaped where it could hold anything, as it is where it is plain.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tra {

// The length of the valid UTF-8 sequence at the start of [p, end), or 0.
inline std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const std::size_t left = static_cast<std::size_t>(end - p);
  auto follows = [&](std::size_t i) { return i < left && (p[i] & 0xc0) == 0x80; };
  if (p[0] < 0x80) return 1;
  if (p[0] >= 0xc2 && p[0] <= 0xdf) return follows(1) ? 2 : 0;
  if (p[0] >= 0xe0 && p[0] <= 0xef) {
    if (!follows(1) || !follows(2)) return 0;
    if (p[0] == 0xe0 && p[1] < 0xa0) return 0;   // overlong
    if (p[0] == 0xed && p[1] >= 0xa0) return 0;  // surrogates
    return 3;
  }
  if (p[0] >= 0xf0 && p[0] <= 0xf4) {
    if (!follows(1) || !follows(2) || !follows(3)) return 0;
    if (p[0] == 0xf0 && p[1] < 0x90) return 0;   // overlong
    if (p[0] == 0xf4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Text in double quotes, with quotes, backslashes and bytes that are not printable ASCII
// escaped; at most `most` bytes of it, then "...".
inline std::string quoted(std::string_view text, std::size_t most) {
  std::string s = "\"";
  const std::string_view shown = text.substr(0, most);
  for (const char ch : shown) {
    const auto c = static_cast<unsigned char>(ch);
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
  if (shown.size() != text.size()) s += "...";
  s += '"';
  return s;
}

// A field of the input for a message: at most 40 bytes of it, quoted.
inline std::string quoted(const char* first, const char* last) {
  return quoted(std::string_view(first, static_cast<std::size_t>(last - first)), 40);
}

// A file name for a message on a terminal: as it is, unless it holds control characters (an
// escape sequence, a newline) or bytes that are not UTF-8, which could forge lines or command
// the terminal; then quoted, whole.
inline std::string display_name(std::string_view name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const auto* end = p + name.size();
  while (p != end) {
    const std::size_t n = utf8_length(p, end);
    const bool control =
        n == 1 ? (*p < 0x20 || *p == 0x7f) : (n == 2 && p[0] == 0xc2 && p[1] < 0xa0);
    if (n == 0 || control) return quoted(name, name.size());
    p += n;
  }
  return std::string(name);
}

}  // namespace tra
