// What the passes check in each line, and how they tell what is wrong with one: the header
// lines, the transition lines against the chain's states, and the messages (with their kinds)
// that name the fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <tra_uniformize/diagnostic.hpp>

#include "format/plain_lines.hpp"
#include "format/tra_format.hpp"
#include "io/line_reader.hpp"

namespace tra {

// The longest line whose fields are read whole.
inline constexpr std::size_t max_line = std::size_t{1} << 20;

// A failed read names the line it was in (the first not delivered).
diagnostic read_failure(const std::string& path, const line_reader& reader);

// What is wrong with a line: its kind and its message.
struct problem {
  failure code;
  std::string message;
  input_form looks_like = input_form::detect;  // a header that looks like another format's
};

// The problem as the failure of the run, at a line of the file.
inline diagnostic failure_at(const std::string& path, std::uint64_t line, problem p) {
  diagnostic d{path, line, std::move(p.message), p.code};
  d.looks_like = p.looks_like;
  return d;
}

// True when the parse of a line that the reader cut at its limit reached the cut: what it read
// there may be only the start of a field.
inline bool reaches_cut(const line& l, const parse_result& r) {
  return l.truncated && (r.ptr == l.last || r.first == l.last);
}

// What is wrong with a header line that does not parse, or that gives a negative count.
std::optional<problem> check_header(const line& l, std::string_view keyword, std::int32_t& count);

// The header of the explicit format, "<states> <transitions>": what is wrong with it, as
// check_header says it.
std::optional<problem> check_explicit_header(const line& l, std::int32_t& states,
                                             std::int32_t& transitions);

// True when the first line is two integers and nothing else, as the explicit format's header
// is (up to a carriage return with text after it, where a file's lines end in CR alone).
bool looks_explicit(const line& l);

// A first line that holds carriage returns with text after them: the file's lines end in CR
// alone.
problem cr_line_ends_problem();

// A UTF-8 byte-order mark at the start of the file is no part of the first line.
void skip_byte_order_mark(line& l);

// True when the line holds a carriage return with more text after it: a file whose lines end in
// CR alone reads as one long line.
bool holds_cr_line_ends(const line& l);

// Parses a transition line, its states renumbered from 1 (`shift` added to each, as for the
// tables); true when it fits a chain of n states. (A line whose numbers stand in their plain
// form, r.prefix != 0, has a finite rate of at least 0.)
[[gnu::always_inline]] inline bool read_transition(const line& l, std::int32_t n,
                                                   std::int32_t shift, rate_line& t,
                                                   parse_result& r) {
  r = parse_transition(l.first, l.last, t, l.last + line_padding);
  renumber(t, shift);
  return r.status == parse_status::ok && !reaches_cut(l, r) && in_chain(t, n) &&
         (r.prefix != 0 || (t.value >= 0.0 && t.value <= std::numeric_limits<double>::max()));
}

// What is wrong with a line that read_transition refused (its states named in the file's own
// numbering).
problem transition_problem(const line& l, std::int32_t n, std::int32_t shift, const rate_line& t,
                           const parse_result& r);

// A state's number in a file that numbers states from 1 - shift (as renumber() wraps it).
inline std::string state_name(std::int32_t state, std::int32_t shift);

// What stops the fold of a line of `state` (fold_line): its exit rate overflows; it is the
// state's second diagonal line.
problem overflow_problem(std::int32_t state, std::int32_t shift);
problem second_diagonal_problem(std::int32_t state, std::int32_t shift);

inline std::string state_name(std::int32_t state, std::int32_t shift) {
  return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(state) -
                                                  static_cast<std::uint32_t>(shift)));
}

}  // namespace tra
