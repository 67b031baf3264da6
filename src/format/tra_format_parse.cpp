#include "format/tra_format.hpp"

#include "format/decimal_to_double.hpp"

#include <locale.h>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

namespace tra {
namespace {

using namespace plain;

// A run of decimal digits: where it ends, how many there are, and the number that its first
// 19 digits make.
struct digit_run {
  const char* end;
  int count;
  std::uint64_t value;
};

[[gnu::always_inline]] inline const char* skip_space(const char* p, const char* last) {
  // Every white space character is at most ' ': one comparison passes over the others.
  while (p != last && static_cast<unsigned char>(*p) <= ' ' && is_space(*p)) ++p;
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

// Reads the digits at p, eight at a time where [p, limit) holds sixteen readable bytes;
// nothing at or past `last` is taken as a digit.
[[gnu::always_inline]] inline digit_run read_digits(const char* p, const char* last,
                                                    const char* limit) {
  digit_run run{p, 0, 0};
  if (limit - p >= 16) {
    const chunk_digits a = scan_chunk(p, last);
    if (a.count < 8) {
      if (a.count > 0) run.value = chunk_value(a.values, a.count);
      run.count = a.count;
      run.end = p + a.count;
      return run;
    }
    const chunk_digits b = scan_chunk(p + 8, last);
    run.value = chunk_value(a.values, 8);
    if (b.count > 0)
      run.value = run.value * powers_of_ten[b.count] + chunk_value(b.values, b.count);
    run.count = 8 + b.count;
    run.end = p + run.count;
    if (b.count < 8) return run;
  }
  for (; run.end != last && is_digit(*run.end); ++run.end, ++run.count)
    if (run.count < 19) run.value = run.value * 10 + static_cast<unsigned>(*run.end - '0');
  return run;
}

// A field that starts as a number but does not end where its text ends: the whole field, up to
// the next white space, is reported.
[[gnu::cold]] parse_result not_a_number(field f, const char* first, const char* stop,
                                        const char* last) {
  while (stop != last && !is_space(*stop)) ++stop;
  return {parse_status::not_a_number, f, first, stop};
}

// "%d": optional white space, an optional sign, one or more decimal digits.
[[gnu::always_inline]] inline parse_result parse_int(const char* p, const char* last,
                                                     const char* limit, field f,
                                                     std::int32_t& out) {
  p = skip_space(p, last);
  const char* first = p;
  bool negative = false;
  if (p != last && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // Leading zeros add nothing to the size of the number.
  const char* zeros = p;
  while (p != last && *p == '0') ++p;
  const digit_run run = read_digits(p, last, limit);
  if (run.count == 0 && p == zeros) return {parse_status::malformed, f, first, first};
  if (run.end != last && !is_space(*run.end)) return not_a_number(f, first, run.end, last);
  constexpr std::uint64_t bound = std::uint64_t{1} << 31;
  if (run.count > 10 || run.value > (negative ? bound : bound - 1))
    return {parse_status::out_of_range, f, first, run.end};
  out = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(run.value))
                 : static_cast<std::int32_t>(run.value);
  return {parse_status::ok, f, first, run.end};
}

// strtod in the "C" locale, whatever locale the process has set.
double strtod_c(const char* text, char** end) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text, end, c_locale);
}

// Converts [first, last) with strtod; the text is copied to have its terminating zero.
const char* convert_with_strtod(const char* first, const char* last, double& out) {
  char* end = nullptr;
  const auto length = static_cast<std::size_t>(last - first);
  char small[128];
  if (length < sizeof small) {
    std::memcpy(small, first, length);
    small[length] = '\0';
    out = strtod_c(small, &end);
    return first + (end - small);
  }
  std::string text(first, last);
  out = strtod_c(text.c_str(), &end);
  return first + (end - text.c_str());
}

// An exponent at p: the letter (either case), an optional sign and at least one digit, added to
// `exponent` (capped far beyond any double). Without its digits it is not part of the number,
// and p is returned as it was.
const char* read_exponent(const char* p, const char* last, char letter, int& exponent) {
  if (p == last || lower(*p) != letter) return p;
  const char* x = p + 1;
  bool negative = false;
  if (x != last && (*x == '+' || *x == '-')) negative = *x++ == '-';
  if (x == last || !is_digit(*x)) return p;
  int written = 0;
  for (; x != last && is_digit(*x); ++x)
    if (written < 100000) written = written * 10 + (*x - '0');
  exponent += negative ? -written : written;
  return x;
}

// "%lg": optional white space, then a number in any form that strtod takes; what follows it is
// not looked at.
parse_result parse_number(const char* p, const char* last, const char* limit, double& out) {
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
    if (q + 2 == last || !(is_hex_digit(q[2]) || q[2] == '.')) return fail;
    // Hexadecimal: with at most 53 significant bits the value is exactly m * 2^e.
    const char* r = q + 2;
    std::uint64_t m = 0;
    int e = 0;
    bool exact = true;
    auto digit = [](char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; };
    int hex_digits = 0;
    for (; r != last && is_hex_digit(*r); ++r, ++hex_digits) {
      if (m >> 56 == 0) {
        m = m * 16 + static_cast<unsigned>(digit(*r));
      } else {
        e += 4;
        exact = exact && *r == '0';
      }
    }
    if (r != last && *r == '.') {
      for (++r; r != last && is_hex_digit(*r); ++r, ++hex_digits) {
        if (m >> 56 == 0) {
          m = m * 16 + static_cast<unsigned>(digit(*r));
          e -= 4;
        } else {
          exact = exact && *r == '0';
        }
      }
    }
    if (hex_digits == 0) {
      // "0x." with no hexadecimal digit: strtod reads the 0 alone, and the field goes on.
      out = *p == '-' ? -0.0 : 0.0;
      return {parse_status::ok, field::value, first, q + 1};
    }
    r = read_exponent(r, last, 'p', e);
    if (exact && m < (std::uint64_t{1} << 53) && e > -1000 && e < 1000) {
      const double v = std::ldexp(static_cast<double>(m), e);
      if (v == 0.0 || std::isnormal(v)) {
        out = *p == '-' ? -v : v;
        return {parse_status::ok, field::value, first, r};
      }
    }
    const char* end = convert_with_strtod(first, r, out);
    return {parse_status::ok, field::value, first, end};
  }

  // Decimal: digits with an optional point, at least one digit, an optional exponent. Leading
  // zeros are passed over, so that the significant digits make w: with at most 19 of them, the
  // value is w * 10^scale, converted without reading the text again.
  const char* d = q;
  while (d != last && *d == '0') ++d;
  const bool leading_zeros = d != q;
  const digit_run whole = read_digits(d, last, limit);
  digit_run fraction{whole.end, 0, 0};
  int scale = 0;
  if (whole.end != last && *whole.end == '.') {
    const char* f = whole.end + 1;
    if (whole.count == 0) {  // 0.000123: the zeros after the point only move the point
      const char* z = f;
      while (z != last && *z == '0') ++z;
      scale = -static_cast<int>(z - f);
      f = z;
    }
    fraction = read_digits(f, last, limit);
  }
  const int digits = whole.count + fraction.count;               // the significant ones
  if (digits == 0 && !leading_zeros && scale == 0) return fail;  // no digit at all
  const char* r = fraction.end;
  scale -= fraction.count;
  r = read_exponent(r, last, 'e', scale);
  if (digits <= 19) {
    const std::uint64_t w = whole.value * powers_of_ten[fraction.count] + fraction.value;
    double v;
    if (decimal_to_double(w, scale, v)) {
      out = *p == '-' ? -v : v;
      return {parse_status::ok, field::value, first, r};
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

// "%lg" for a whole field: the number must end at white space or at the end of the line.
parse_result parse_double(const char* p, const char* last, const char* limit, double& out) {
  parse_result r = parse_number(p, last, limit, out);
  if (r.status == parse_status::ok && r.ptr != last && !is_space(*r.ptr))
    return not_a_number(field::value, r.first, r.ptr, last);
  return r;
}

}  // namespace

bool is_blank(const char* first, const char* last) {
  return skip_space(first, last) == last;
}

parse_result parse_header(const char* first, const char* last, std::string_view keyword,
                          std::int32_t& count, const char* readable_end) {
  if (static_cast<std::size_t>(last - first) < keyword.size() ||
      std::string_view(first, keyword.size()) != keyword)
    return {parse_status::malformed, field::keyword, first, first};
  return parse_int(first + keyword.size(), last, readable_end ? readable_end : last, field::count,
                   count);
}

parse_result parse_transition_general(const char* first, const char* last, rate_line& t,
                                      const char* readable_end) {
  const char* limit = readable_end ? readable_end : last;
  parse_result r = parse_int(first, last, limit, field::from, t.from);
  if (r.status != parse_status::ok) return r;
  const parse_result from = r;
  r = parse_int(r.ptr, last, limit, field::to, t.to);
  if (r.status != parse_status::ok) return r;
  const parse_result to = r;
  r = parse_double(r.ptr, last, limit, t.value);
  // Copying "<from> <to> " is writing it when it stands as written: at the start of the line,
  // single blanks, no sign and no leading zero, within the 16 bytes that a copy takes. (As with
  // every parse that gives a prefix, the rate is then finite and at least 0.)
  auto written = [](const parse_result& f) { return *f.first >= '1' && *f.first <= '9'; };
  if (r.status == parse_status::ok && t.value >= 0.0 &&
      t.value <= std::numeric_limits<double>::max() && from.first == first && written(from) &&
      *from.ptr == ' ' && to.first == from.ptr + 1 && written(to) && *to.ptr == ' ' &&
      r.first == to.ptr + 1 && r.first - first <= 16)
    r.prefix = static_cast<std::uint8_t>(r.first - first);
  return r;
}

}  // namespace tra
