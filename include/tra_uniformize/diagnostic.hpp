// What went wrong and where: the value that every failing step returns, and that
// main formats once as "tra-uniformize: FILE:LINE: message".
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace tra {

// What kind of failure (or warning) a diagnostic tells, for scripts: each has a stable name
// (code_name) that the JSON summary gives as its "code".
enum class failure : std::uint8_t {
  none,                    // (no code given)
  usage,                   // a bad command line
  input_unreadable,        // the input cannot be opened or read
  input_empty,             // the input holds no line
  input_changed,           // the input changed between the passes
  spool_unwritable,        // the copy of a pipe cannot be kept
  compressed_unsupported,  // compressed in a format this build cannot read or write
  compressed_corrupt,      // compressed data that cannot be decoded, or other data after it
  compressed_truncated,    // compressed data that ends within a stream
  compressed_twice,        // decompressed text that is compressed again
  memory_limit,            // compressed data that needs more memory than allowed
  malformed_header,        // a STATES or TRANSITIONS line that does not parse
  malformed_line,          // a transition line that does not parse
  line_too_long,           // a field past the first mebibyte of a line
  state_out_of_range,      // a state outside 1..n
  bad_rate,                // a negative, infinite or NaN rate
  second_diagonal,         // a state with two diagonal lines
  exit_rate_overflow,      // an exit rate that is not finite
  count_mismatch,          // a TRANSITIONS count that differs from the lines read
  count_out_of_range,      // a TRANSITIONS count that the added lines take past 32 bits
  unterminated_line,       // a last line without a newline (with --strict)
  rate_too_small,          // a --rate below the largest exit rate
  q_not_finite,            // a q that would not be finite
  out_of_memory,           // tables or buffers that cannot be allocated
  output_unwritable,       // the output cannot be made or written
  output_is_input,         // the output is the input, which cannot be written in place
  output_in_place,         // (warning) the output is rewritten in place
  stopped,                 // a callback of the caller stopped the run
  internal,                // an exception met inside (a fault of the library)
  margin_dominates,        // (note) the default margin makes q more than twice the largest
                           // exit rate
  bad_option,              // conversion_options that no conversion takes (a negative margin,
                           // digits outside 1..17, ...)
};

inline const char* code_name(failure f) {
  constexpr const char* names[] = {
      "",
      "usage",
      "input_unreadable",
      "input_empty",
      "input_changed",
      "spool_unwritable",
      "compressed_unsupported",
      "compressed_corrupt",
      "compressed_truncated",
      "compressed_twice",
      "memory_limit",
      "malformed_header",
      "malformed_line",
      "line_too_long",
      "state_out_of_range",
      "bad_rate",
      "second_diagonal",
      "exit_rate_overflow",
      "count_mismatch",
      "count_out_of_range",
      "unterminated_line",
      "rate_too_small",
      "q_not_finite",
      "out_of_memory",
      "output_unwritable",
      "output_is_input",
      "output_in_place",
      "stopped",
      "internal",
      "margin_dominates",
      "bad_option",
  };
  static_assert(std::size(names) == static_cast<std::size_t>(failure::bad_option) + 1,
                "a name for every failure");
  return names[static_cast<std::size_t>(f)];
}

struct diagnostic {
  std::string file;        // the path as the user gave it
  std::uint64_t line = 0;  // counted from 1; 0 when the problem has no line
  std::string message;     // lower case, no trailing period
  failure code = failure::none;
  bool quiet = false;  // nothing to tell: the reader of the output has gone away
};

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

// "FILE:LINE: message", "FILE: message" when there is no line, or the message alone when there
// is no file.
inline std::string to_string(const diagnostic& d) {
  if (d.file.empty() && d.line == 0) return d.message;
  std::string s = display_name(d.file);
  if (d.line != 0) {
    s += ':';
    s += std::to_string(d.line);
  }
  s += ": ";
  s += d.message;
  return s;
}

}  // namespace tra
