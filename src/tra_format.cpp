#include "tra_format.hpp"

#include <locale.h>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <string>
#include <system_error>

namespace tra {
namespace {

const char* skip_space(const char* p, const char* last) {
  while (p != last && is_space(*p)) ++p;
  return p;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive match of a lower-case word at p.
bool starts_with_word(const char* p, const char* last, std::string_view word) {
  if (static_cast<std::size_t>(last - p) < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(p[i]) != word[i]) return false;
  return true;
}

// "%d": optional white space, an optional sign, one or more decimal digits.
parse_result parse_int(const char* p, const char* last, field f, std::int32_t& out) {
  p = skip_space(p, last);
  const char* first = p;
  bool negative = false;
  if (p != last && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  const char* digits = p;
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t limit = std::uint64_t{1} << 31;
  while (p != last && is_digit(*p)) {
    if (magnitude <= limit) magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
    ++p;
  }
  if (p == digits) return {parse_status::malformed, f, first, first};
  if (magnitude > (negative ? limit : limit - 1)) return {parse_status::out_of_range, f, first, p};
  out = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                 : static_cast<std::int32_t>(magnitude);
  return {parse_status::ok, f, first, p};
}

// strtod in the "C" locale, whatever locale the process has set.
double strtod_c(const char* text, char** end) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text, end, c_locale);
}

// Converts [first, last) with strtod; the text is copied to have its terminating zero.
const char* convert_with_strtod(const char* first, const char* last, double& out) {
  std::string text(first, last);
  char* end = nullptr;
  out = strtod_c(text.c_str(), &end);
  return first + (end - text.c_str());
}

// "%lg": optional white space, then a number in any form that strtod takes.
parse_result parse_double(const char* p, const char* last, double& out) {
  p = skip_space(p, last);
  const char* first = p;
  const parse_result fail{parse_status::malformed, field::value, first, first};
  const char* q = p;
  if (q != last && (*q == '+' || *q == '-')) ++q;
  if (q == last) return fail;

  if (lower(*q) == 'i' || lower(*q) == 'n') {
    // Infinity and NaN: scanf takes "inf", "infinity" and "nan" with an optional
    // "(chars)" that it leaves unread.
    std::size_t length = 0;
    if (starts_with_word(q, last, "infinity")) {
      length = 8;
    } else if (starts_with_word(q, last, "inf")) {
      if (starts_with_word(q, last, "infi")) return fail;  // a partial "infinity"
      length = 3;
    } else if (starts_with_word(q, last, "nan")) {
      length = 3;
    } else {
      return fail;
    }
    const char* end = convert_with_strtod(first, q + length, out);
    return {parse_status::ok, field::value, first, end};
  }

  if (*q == '0' && q + 1 != last && lower(q[1]) == 'x') {
    // Hexadecimal: rare enough to leave to strtod.
    if (q + 2 == last || !(is_hex_digit(q[2]) || q[2] == '.')) return fail;
    const char* r = q + 2;
    while (r != last &&
           (is_hex_digit(*r) || *r == '.' || lower(*r) == 'p' || *r == '+' || *r == '-'))
      ++r;
    const char* end = convert_with_strtod(first, r, out);
    return {parse_status::ok, field::value, first, end};
  }

  // Decimal: digits with an optional point, at least one digit, an optional exponent.
  const char* r = q;
  std::size_t digits = 0;
  while (r != last && is_digit(*r)) ++r, ++digits;
  if (r != last && *r == '.') {
    ++r;
    while (r != last && is_digit(*r)) ++r, ++digits;
  }
  if (digits == 0) return fail;
  if (r != last && lower(*r) == 'e') {
    const char* e = r + 1;
    if (e != last && (*e == '+' || *e == '-')) ++e;
    if (e != last && is_digit(*e)) {
      while (e != last && is_digit(*e)) ++e;
      r = e;
    }
  }
  // from_chars takes no leading '+'; the sign is applied afterwards.
  const char* start = (*p == '+') ? p + 1 : p;
  auto [end, ec] = std::from_chars(start, r, out, std::chars_format::general);
  if (ec != std::errc{} || end != r) {
    // Overflow and underflow: strtod gives the rounded result (infinity, zero or subnormal).
    end = convert_with_strtod(first, r, out);
  }
  return {parse_status::ok, field::value, first, end};
}

}  // namespace

bool is_blank(const char* first, const char* last) {
  return skip_space(first, last) == last;
}

parse_result parse_header(const char* first, const char* last, std::string_view keyword,
                          std::int32_t& count) {
  if (static_cast<std::size_t>(last - first) < keyword.size() ||
      std::string_view(first, keyword.size()) != keyword)
    return {parse_status::malformed, field::keyword, first, first};
  parse_result r = parse_int(first + keyword.size(), last, field::count, count);
  return r;
}

parse_result parse_transition(const char* first, const char* last, transition& t) {
  parse_result r = parse_int(first, last, field::from, t.from);
  if (r.status != parse_status::ok) return r;
  r = parse_int(r.ptr, last, field::to, t.to);
  if (r.status != parse_status::ok) return r;
  return parse_double(r.ptr, last, t.value);
}

char* write_header(char* out, std::string_view keyword, std::int64_t count) {
  for (char c : keyword) *out++ = c;
  *out++ = ' ';
  out = std::to_chars(out, out + 24, count).ptr;
  *out++ = '\n';
  return out;
}

char* write_value(char* out, double value) {
  return std::to_chars(out, out + 32, value, std::chars_format::general, 12).ptr;
}

char* write_transition(char* out, std::int32_t from, std::int32_t to, double value) {
  out = std::to_chars(out, out + 12, from).ptr;
  *out++ = ' ';
  out = std::to_chars(out, out + 12, to).ptr;
  *out++ = ' ';
  out = write_value(out, value);
  *out++ = '\n';
  return out;
}

std::string format_fixed6(double value) {
  char buffer[400];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
  return std::string(buffer, r.ptr);
}

}  // namespace tra
