// The pieces of a parsed tra line that the parsers and their fast paths share: what a parse
// found, and the fields of a transition line.
#pragma once

#include <cstdint>
#include <string_view>

namespace tra {

enum class parse_status {
  ok,
  malformed,     // the text does not match the pattern
  out_of_range,  // an integer field does not fit in 32 bits
  not_a_number,  // a field starts as a number but goes on with other characters ("0,5", "1_000",
                 // "2.0" for a state): first and ptr then hold the whole field
};

// Which field of a line a parse stopped at.
enum class field { keyword, count, from, to, value };

struct parse_result {
  parse_status status;
  field where;        // the field that failed (meaningless when ok)
  const char* first;  // start of that field's text, after white space
  const char* ptr;    // where the parse stopped: past the last field when ok
  // When ok: the length of "<from> <to> " at the start of the line if it stands there exactly as
  // write_transition would write it, or 0. Never set for a rate that is negative or not finite.
  std::uint8_t prefix = 0;
};

struct rate_line {
  std::int32_t from;
  std::int32_t to;
  double value;
};

inline constexpr std::string_view states_keyword = "STATES";
inline constexpr std::string_view transitions_keyword = "TRANSITIONS";

// True for the characters that scanf skips as white space.
constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace tra
