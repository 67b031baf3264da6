#include "convert/line_checks.hpp"

#include <cmath>
#include <cstring>

#include "format/plain_lines.hpp"
#include "text/quoting.hpp"

namespace tra {
namespace {

std::string text_of(const char* first, const char* last) {
  return std::string(first, last);
}

problem too_long() {
  return {failure::line_too_long, "line is longer than " + std::to_string(max_line - 1) + " bytes"};
}

// True when [first, last) is two integers, as the first line of the explicit format
// ("<states> <transitions>") is.
bool two_integers(const char* first, const char* last) {
  const char* p = first;
  for (int k = 0; k < 2; ++k) {
    while (p != last && is_space(*p)) ++p;
    if (p != last && (*p == '+' || *p == '-')) ++p;
    const char* digits = p;
    while (p != last && *p >= '0' && *p <= '9') ++p;
    if (p == digits || (p != last && !is_space(*p))) return false;
  }
  return is_blank(p, last);
}

// What is wrong with a count of a header (`name` its name in messages), as parsed into r.
std::optional<problem> count_problem(const line& l, const parse_result& r, const std::string& name,
                                     std::int32_t count) {
  if (reaches_cut(l, r)) return too_long();
  if (r.status == parse_status::ok && count < 0)
    return problem{failure::malformed_header,
                   name + " count " + std::to_string(count) + " is negative"};
  if (r.status == parse_status::out_of_range)
    return problem{failure::malformed_header,
                   name + " count " + text_of(r.first, r.ptr) + " is out of range"};
  if (r.status == parse_status::not_a_number)
    return problem{failure::malformed_header,
                   name + " count " + quoted(r.first, r.ptr) + " is not an integer"};
  return std::nullopt;
}

}  // namespace

problem overflow_problem(std::int32_t state, std::int32_t shift) {
  return {failure::exit_rate_overflow,
          "exit rate of state " + state_name(state, shift) + " overflows"};
}

problem second_diagonal_problem(std::int32_t state, std::int32_t shift) {
  return {failure::second_diagonal,
          "state " + state_name(state, shift) + " has a second diagonal line"};
}

problem cr_line_ends_problem() {
  return {failure::malformed_line, "the lines end in CR alone (expected LF or CR LF)"};
}

bool looks_explicit(const line& l) {
  const char* last = l.last;
  if (holds_cr_line_ends(l))
    last = static_cast<const char*>(
        std::memchr(l.first, '\r', static_cast<std::size_t>(l.last - l.first)));
  return two_integers(l.first, last);
}

std::optional<problem> check_explicit_header(const line& l, std::int32_t& states,
                                             std::int32_t& transitions) {
  const char* const readable = l.last + line_padding;
  parse_result r = parse_header(l.first, l.last, "", states, readable);
  if (auto p = count_problem(l, r, "states", states)) return p;
  if (r.status == parse_status::ok) {
    r = parse_header(r.ptr, l.last, "", transitions, readable);
    if (auto p = count_problem(l, r, "transitions", transitions)) return p;
  }
  if (r.status != parse_status::ok)
    return problem{failure::malformed_header, "expected \"<states> <transitions>\""};
  return std::nullopt;
}

// A failed read names the line it was in (the first not delivered).
diagnostic read_failure(const std::string& path, const line_reader& reader) {
  diagnostic d{path, reader.line_number() + 1, reader.error(), reader.error_code()};
  d.memory_needed = reader.memory_needed();
  return d;
}

// What is wrong with a header line that does not parse, or that gives a negative count.
std::optional<problem> check_header(const line& l, std::string_view keyword, std::int32_t& count) {
  parse_result r = parse_header(l.first, l.last, keyword, count, l.last + line_padding);
  const std::string k(keyword);
  if (auto p = count_problem(l, r, k, count)) return p;
  if (r.status != parse_status::ok) {
    std::string message = "expected \"" + k + " <count>\"";
    const bool other = keyword == states_keyword && looks_explicit(l);
    if (other)
      message +=
          ": the first line looks like a \"<states> <transitions>\" header of another "
          "explicit format";
    return problem{failure::malformed_header, std::move(message),
                   other ? input_form::explicit_list : input_form::detect};
  }
  return std::nullopt;
}

// A UTF-8 byte-order mark at the start of the file is no part of the first line.
void skip_byte_order_mark(line& l) {
  if (l.last - l.first >= 3 && std::memcmp(l.first, "\xEF\xBB\xBF", 3) == 0) l.first += 3;
}

// The loops read the 64 bytes at the start of an exported line: the reader's padding after the
// text makes them readable.
static_assert(line_padding >= plain::exported_line_bytes);

// True when the line holds a carriage return with more text after it: a file whose lines end in
// CR alone reads as one long line.
bool holds_cr_line_ends(const line& l) {
  const void* cr = std::memchr(l.first, '\r', static_cast<std::size_t>(l.last - l.first));
  if (cr == nullptr) return false;
  return !is_blank(static_cast<const char*>(cr), l.last);
}

// What is wrong with a line that read_transition refused.
[[gnu::cold]] problem transition_problem(const line& l, std::int32_t n, std::int32_t shift,
                                         const rate_line& t, const parse_result& r) {
  if (reaches_cut(l, r)) return too_long();
  const std::string range = " is outside " + state_name(1, shift) + ".." + state_name(n, shift);
  if (r.status == parse_status::out_of_range)
    return {failure::state_out_of_range, "state " + text_of(r.first, r.ptr) + range};
  if (r.status == parse_status::not_a_number) {
    if (r.where != field::value)
      return {failure::malformed_line, "state " + quoted(r.first, r.ptr) + " is not an integer"};
    const bool comma = std::memchr(r.first, ',', static_cast<std::size_t>(r.ptr - r.first));
    return {failure::malformed_line, "rate " + quoted(r.first, r.ptr) + " is not a number" +
                                         (comma ? " (a decimal comma?)" : "")};
  }
  if (r.status != parse_status::ok)
    return {failure::malformed_line, "expected \"<from> <to> <rate>\""};
  for (std::int32_t s : {t.from, t.to}) {
    if (s == 0 && n > 0 && shift == 0)
      return {failure::state_out_of_range,
              "state 0" + range + ": the states of this file seem to be numbered from 0"};
    if (s < 1 || s > n)
      return {failure::state_out_of_range, "state " + state_name(s, shift) + range};
  }
  const std::string rate = "rate " + text_of(r.first, r.ptr);
  if (std::isnan(t.value)) return {failure::bad_rate, rate + " is not a number"};
  if (std::isinf(t.value)) return {failure::bad_rate, rate + " is not finite"};
  if (t.from == t.to)
    return {failure::bad_rate, rate +
                                   " of a diagonal line: a generator matrix's diagonal? the "
                                   "diagonal here is a self-loop rate"};
  return {failure::bad_rate, rate + " is negative"};
}

}  // namespace tra
