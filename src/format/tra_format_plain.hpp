// The fast paths of the line parser, kept inline so that they cost no call: lines of the common
// shapes, "<digits> <digits> <digits>[.<digits>]" read with vector compares, and lines as model
// checkers export them read eight bytes at a time. Used by tra_format.hpp; not an interface of
// its own.
#pragma once

#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "format/decimal_to_double.hpp"
#include "format/tra_types.hpp"

namespace tra {
namespace plain {

__extension__ typedef unsigned __int128 uint128;

inline constexpr std::uint64_t powers_of_ten[20] = {1ULL,
                                                    10ULL,
                                                    100ULL,
                                                    1000ULL,
                                                    10000ULL,
                                                    100000ULL,
                                                    1000000ULL,
                                                    10000000ULL,
                                                    100000000ULL,
                                                    1000000000ULL,
                                                    10000000000ULL,
                                                    100000000000ULL,
                                                    1000000000000ULL,
                                                    10000000000000ULL,
                                                    100000000000000ULL,
                                                    1000000000000000ULL,
                                                    10000000000000000ULL,
                                                    100000000000000000ULL,
                                                    1000000000000000000ULL,
                                                    10000000000000000000ULL};

constexpr std::uint64_t bytes_of(unsigned char b) {
  return 0x0101010101010101ULL * b;
}

// Every power of ten that is an exact double (decimal_to_double.hpp). A mantissa of at most
// 53 bits times or over one of them is a single correctly rounded operation, as strtod's result
// is.
inline constexpr const auto& exact_powers = exact_powers_of_ten;

// The number written by eight digit values, one per byte, the first in the lowest byte.
[[gnu::always_inline]] inline std::uint64_t eight_digits(std::uint64_t d) {
  d = d * 10 + (d >> 8);
  return (((d & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
          (((d >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
         32;
}

// Where the first byte that is not a digit stands in the eight bytes at p (8 if none), and the
// value of each digit byte; nothing at or past `last` counts as a digit.
struct chunk_digits {
  int count;
  std::uint64_t values;  // byte i holds p[i] - '0' for i < count
};

// With `bounded` false, the caller knows that the byte at `last` is no digit (the newline that
// ends a line in the reader's buffer), so that the scan stops there by itself.
template <bool bounded = true>
[[gnu::always_inline]] inline chunk_digits scan_chunk(const char* p, const char* last) {
  std::uint64_t chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  const std::uint64_t x = chunk ^ bytes_of('0');  // a digit byte becomes its value
  // The high bit marks the bytes that are not digits: a value of 10 or more. A byte of 0x8a or
  // more carries into the next byte, but only bytes after a non-digit can be disturbed.
  std::uint64_t non_digit = ((x + bytes_of(0x76)) | x) & bytes_of(0x80);
  if constexpr (bounded) {
    // Mark the bytes at and past `last` too (a shift by 64 in 128 bits leaves nothing).
    const auto available = static_cast<std::size_t>(last - p);
    const std::size_t cut = available < 8 ? available : 8;
    non_digit |= static_cast<std::uint64_t>(static_cast<uint128>(bytes_of(0x80)) << (8 * cut));
  }
  const int count = non_digit == 0 ? 8 : __builtin_ctzll(non_digit) >> 3;
  return {count, x};
}

// The number that the first n digit values of a chunk make (1 <= n <= 8).
[[gnu::always_inline]] inline std::uint64_t chunk_value(std::uint64_t values, int n) {
  return eight_digits(values << (8 * (8 - n)));
}

// Lines as model checkers export them (`bounded` as for scan_chunk): "<from> <to> <rate>" with
// single blanks, states of 1 to 7 digits, and a rate of up to 19 significant digits with an
// optional point and exponent
// ("0.000321669713534", "3.2166971353352769e-05", "65.17074548818745", "4"), ending at white
// space or at the end of the line. Every number is read once, eight digits at a time; the rate
// is converted from its digits (decimal_to_double). Returns false, with nothing decided, for
// any other line.
template <bool bounded>
[[gnu::always_inline]] inline bool parse_exported_transition(const char* first, const char* last,
                                                             rate_line& t, parse_result& r) {
  const auto scan_chunk = [](const char* p, const char* end) {
    return plain::scan_chunk<bounded>(p, end);
  };
  const chunk_digits from = scan_chunk(first, last);
  if (from.count == 0 || from.count == 8) return false;
  const char* p = first + from.count;
  if (p == last || *p != ' ') return false;
  const chunk_digits to = scan_chunk(++p, last);
  if (to.count == 0 || to.count == 8) return false;
  p += to.count;
  if (p == last || *p != ' ') return false;
  const char* value = ++p;
  // The whole part, of at most 7 digits; a zero there leaves the digits after the point
  // significant only from their first that is not a zero.
  const chunk_digits whole = scan_chunk(p, last);
  if (whole.count == 8) return false;
  std::uint64_t w = whole.count > 0 ? chunk_value(whole.values, whole.count) : 0;
  int digits = w != 0 ? whole.count : 0;
  int scale = 0;
  p += whole.count;
  bool any_digit = whole.count > 0;
  if (p != last && *p == '.') {
    ++p;
    if (w == 0) {
      // The zeros after the point, up to eight at once ('0' bytes become zero bytes).
      const char* z = p;
      for (;;) {
        std::uint64_t chunk;
        std::memcpy(&chunk, p, sizeof chunk);
        const std::uint64_t other = chunk ^ bytes_of('0');
        const int zeros = other == 0 ? 8 : __builtin_ctzll(other) >> 3;
        const auto available = static_cast<std::size_t>(last - p);
        const auto step = static_cast<std::size_t>(zeros);
        p += step < available ? step : available;
        if (zeros < 8 || p == last) break;
      }
      scale = -static_cast<int>(p - z);
      any_digit = any_digit || p != z;
    }
    for (;;) {
      const chunk_digits c = scan_chunk(p, last);
      if (c.count == 0) break;
      digits += c.count;
      if (digits > 19) return false;
      w = w * powers_of_ten[c.count] + chunk_value(c.values, c.count);
      scale -= c.count;
      p += c.count;
      any_digit = true;
      if (c.count < 8) break;
    }
  }
  if (!any_digit) return false;
  if (p != last && (*p | 0x20) == 'e') {
    const char* e = p + 1;
    const bool minus = e != last && *e == '-';
    if (e != last && (*e == '-' || *e == '+')) ++e;
    const chunk_digits x = scan_chunk(e, last);
    if (x.count == 0 || x.count > 3) return false;
    const int exponent = static_cast<int>(chunk_value(x.values, x.count));
    scale += minus ? -exponent : exponent;
    p = e + x.count;
  }
  if (p != last && !is_space(*p)) return false;
  // (An infinite rate is for the general parser, which names it: a rate read here, like every
  // rate of a line with a prefix, is finite.)
  double v;
  if (!decimal_to_double(w, scale, v) || v > 1.7976931348623157e308) return false;
  t.from = static_cast<std::int32_t>(chunk_value(from.values, from.count));
  t.to = static_cast<std::int32_t>(chunk_value(to.values, to.count));
  t.value = v;
  // Copying "<from> <to> " is writing it when neither number has a leading zero.
  const bool canonical = (from.values & 0xff) != 0 && (to.values & 0xff) != 0;
  r = {parse_status::ok, field::value, value, p,
       static_cast<std::uint8_t>(canonical ? value - first : 0)};
  return true;
}

// The bytes that a whole-line reading of an exported line may look at from the line's start:
// the line, its newline among them, and what the parser reads past the end of a field.
inline constexpr std::size_t exported_line_bytes = 64;

// A whole line of the shape parse_exported_transition reads, where it stands in a buffer: its
// newline must lie within the first 64 bytes at text and before end, and the 64 bytes at text
// and the 24 after the newline must be readable (the line reader's padding after end makes
// them so). Returns the length of the line with its newline, or 0 for any other line
// (nothing decided then).
[[gnu::always_inline]] inline std::size_t parse_exported_line(const char* text, const char* end,
                                                              rate_line& t, std::uint8_t& prefix) {
  const auto available = static_cast<std::size_t>(end - text);
  std::size_t length;
#ifdef __SSE2__
  const __m128i newline = _mm_set1_epi8('\n');
  auto newlines_in = [&](std::size_t at) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at)), newline))));
  };
  const std::uint64_t found =
      newlines_in(0) | newlines_in(16) << 16 | newlines_in(32) << 32 | newlines_in(48) << 48;
  if (found == 0) return 0;
  length = static_cast<std::size_t>(__builtin_ctzll(found));
#else
  const void* at = std::memchr(text, '\n', exported_line_bytes);
  if (at == nullptr) return 0;
  length = static_cast<std::size_t>(static_cast<const char*>(at) - text);
#endif
  parse_result r;
  if (length >= available || !parse_exported_transition<false>(text, text + length, t, r)) return 0;
  prefix = r.prefix;
  return length + 1;
}

// parse_plain_line a byte at a time, for processors without vector compares: the same shape
// and the same results.
inline std::size_t parse_plain_line_scalar(const char* text, rate_line& t, std::uint8_t& prefix) {
  auto digits = [&](int at, std::uint64_t& value) {  // the run of digits from byte `at`
    int n = 0;
    value = 0;
    while (at + n < 32 && static_cast<unsigned char>(text[at + n] - '0') <= 9)
      value = value * 10 + static_cast<std::uint64_t>(text[at + n++] - '0');
    return n;
  };
  std::uint64_t from, to, whole, fraction = 0;
  const int from_length = digits(0, from);
  if (from_length < 1 || from_length > 8 || text[from_length] != ' ') return 0;
  const int to_at = from_length + 1;
  const int to_length = digits(to_at, to);
  const int value_at = to_at + to_length + 1;
  if (to_length < 1 || to_length > 8 || text[value_at - 1] != ' ') return 0;
  const int whole_length = digits(value_at, whole);
  int end = value_at + whole_length;
  if (whole_length < 1 || whole_length > 7 || end >= 32) return 0;
  int decimals = 0;
  if (text[end] == '.') {
    decimals = digits(end + 1, fraction);
    end += 1 + decimals;
    if (decimals > 7 || end >= 32) return 0;
  }
  if (text[end] != '\n') return 0;
  t.from = static_cast<std::int32_t>(from);
  t.to = static_cast<std::int32_t>(to);
  // The rate times 10^8 has at most 15 digits: it is exact, and one division rounds the value
  // correctly.
  const std::uint64_t scaled = whole * 100000000 + fraction * powers_of_ten[8 - decimals];
  t.value = static_cast<double>(static_cast<std::int64_t>(scaled)) / 1e8;
  const bool canonical = text[0] != '0' && text[to_at] != '0' && value_at <= 16;
  prefix = static_cast<std::uint8_t>(canonical ? value_at : 0);
  return static_cast<std::size_t>(end) + 1;
}

#ifdef __SSE2__
// One bit a byte, from two 16-byte compare results.
[[gnu::always_inline]] inline std::uint32_t mask(__m128i low, __m128i high) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(low)) |
         (static_cast<std::uint32_t>(_mm_movemask_epi8(high)) << 16);
}

// A byte lies in [from, from + span] when its value less `from` is at most span, unsigned.
[[gnu::always_inline]] inline __m128i in_range(__m128i v, char from, char span) {
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(from));
  return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(span)), d);
}

// The length of the run of marked bytes from byte `at` (at < 32).
[[gnu::always_inline]] inline int run(std::uint32_t marks, int at) {
  const std::uint32_t rest = ~(marks >> at);
  return rest == 0 ? 32 : __builtin_ctz(rest);
}

// The number that the n digits at p make (1 <= n <= 8; eight bytes at p are readable).
[[gnu::always_inline]] inline std::uint64_t some_digits_at(const char* p, int n) {
  std::uint64_t chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  return eight_digits((chunk ^ bytes_of('0')) << (8 * (8 - n)));
}

// The same for 0 <= n <= 8.
[[gnu::always_inline]] inline std::uint64_t digits_at(const char* p, int n) {
  std::uint64_t chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  const std::uint64_t value = eight_digits((chunk ^ bytes_of('0')) << (8 * ((8 - n) & 7)));
  return n == 0 ? 0 : value;
}

// The first 32 bytes of a line (32 bytes at first must be readable), with masks of its digits
// and blanks, one bit a byte; bytes past the end of the line are in no mask.
struct line_masks {
  __m128i a, b;
  std::size_t length;
  std::uint32_t valid, digit, blank;
};

[[gnu::always_inline]] inline line_masks masks_of(const char* first, const char* last) {
  line_masks m;
  m.length = static_cast<std::size_t>(last - first);
  m.a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
  m.b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 16));
  m.valid = m.length >= 32 ? ~0u : (1u << m.length) - 1;
  m.digit = m.valid & mask(in_range(m.a, '0', 9), in_range(m.b, '0', 9));
  m.blank = m.valid &
            mask(_mm_cmpeq_epi8(m.a, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(m.b, _mm_set1_epi8(' ')));
  return m;
}

// The shape above read from the masks of the line: fields of up to 8 digits for the states and
// 7 on each side of the point.
[[gnu::always_inline]] inline bool parse_simple_line_sse(const char* first, const line_masks& m,
                                                         rate_line& t, parse_result& r) {
  const std::size_t length = m.length;
  const std::uint32_t digit = m.digit, blank = m.blank;
  const int from_length = run(digit, 0);
  if (from_length == 0 || from_length > 8 || !((blank >> from_length) & 1)) return false;
  const int to_at = from_length + 1;
  const int to_length = run(digit, to_at);
  if (to_length == 0 || to_length > 8 || !((blank >> (to_at + to_length)) & 1)) return false;
  const int value_at = to_at + to_length + 1;
  const int whole = run(digit, value_at);
  if (whole > 7) return false;
  int end = value_at + whole;  // at most 25
  // Picked without a branch: whether a rate has decimals is often a coin toss.
  const bool point = static_cast<std::size_t>(end) < length && first[end] == '.';
  const int decimals = point ? run(digit, end + 1) : 0;
  if (decimals > 7) return false;
  end += point + decimals;
  if (whole + decimals == 0) return false;
  // The value must end at the end of the line or at white space; anything else (an exponent,
  // the "x" of a hexadecimal number, a malformed field) is for the general parser.
  const auto stop = static_cast<std::size_t>(end);
  if (stop < length && (stop >= 32 || !is_space(first[stop]))) return false;
  const std::uint64_t w = digits_at(first + value_at, whole) * powers_of_ten[decimals] +
                          digits_at(first + end - decimals, decimals);
  t.from = static_cast<std::int32_t>(some_digits_at(first + 0, from_length));
  t.to = static_cast<std::int32_t>(some_digits_at(first + to_at, to_length));
  t.value = static_cast<double>(w) / exact_powers[decimals];
  // Copying "<from> <to> " is writing it when neither number has a leading zero.
  const bool canonical = first[0] != '0' && first[to_at] != '0' && value_at <= 16;
  r = {parse_status::ok, field::value, first + value_at, first + end,
       static_cast<std::uint8_t>(canonical ? value_at : 0)};
  return true;
}

// The lines that the simple reading above does not take, when they are still common, read from
// the same masks and one of white space. Takes states of up to 8 digits separated by runs of
// white space, and a rate with an optional '+', up to 7 digits on each side of the point and an
// exponent of up to 3 digits.
[[gnu::always_inline]] inline bool parse_common_line_sse(const char* first, const line_masks& m,
                                                         rate_line& t, parse_result& r) {
  const std::size_t length = m.length;
  const std::uint32_t digit = m.digit, blank = m.blank;
  // White space: the blank, and tab to carriage return.
  const std::uint32_t space =
      m.blank | (m.valid & mask(in_range(m.a, '\t', 4), in_range(m.b, '\t', 4)));
  // The white space from byte `at`: most often one blank, which one test finds.
  auto gap_at = [space, blank](int at) {
    return ((blank >> at) & 1) && !((space >> (at + 1)) & 1) ? 1 : run(space, at);
  };
  const int from_at = (space & 1) ? run(space, 0) : 0;
  if (from_at > 8) return false;
  const int from_length = run(digit, from_at);
  if (from_length == 0 || from_length > 8) return false;
  const int from_end = from_at + from_length;
  const int gap = gap_at(from_end);
  if (gap == 0 || gap > 6) return false;
  const int to_at = from_end + gap;
  const int to_length = run(digit, to_at);
  if (to_length == 0 || to_length > 8) return false;
  const int to_end = to_at + to_length;
  const int gap2 = gap_at(to_end);
  if (gap2 == 0 || gap2 > 4) return false;
  // Leading white space and wide gaps can put the rate at byte 32 or later, past the masks.
  const int value_at = to_at + to_length + gap2;
  const int sign = first[value_at] == '+' ? 1 : 0;
  const int whole_at = value_at + sign;
  if (whole_at >= 32) return false;
  const int whole = run(digit, whole_at);
  if (whole > 7) return false;
  int end = whole_at + whole;
  int decimals = 0;
  if (end < 32 && static_cast<std::size_t>(end) < length && first[end] == '.') {
    decimals = end + 1 < 32 ? run(digit, end + 1) : 0;
    if (decimals > 7) return false;
    end += 1 + decimals;
  }
  if (whole + decimals == 0) return false;
  int exponent = 0;
  if (end < 29 && (first[end] | 0x20) == 'e') {
    const int minus = first[end + 1] == '-' ? 1 : 0;
    const int signed_at = end + 1 + ((first[end + 1] == '+') | minus);
    const int exponent_digits = run(digit, signed_at);
    if (exponent_digits > 3) return false;
    if (exponent_digits > 0) {
      const auto e = static_cast<int>(some_digits_at(first + signed_at, exponent_digits));
      exponent = minus ? -e : e;
      end = signed_at + exponent_digits;
    }
  }
  // The value must end at the end of the line or at white space; anything else is for the
  // general parser.
  const auto stop = static_cast<std::size_t>(end);
  if (stop < length && (stop >= 32 || !is_space(first[stop]))) return false;
  // At most 14 digits: w is exact, and with a power of ten of at most 22 one multiplication or
  // division rounds the value correctly.
  const int scale = exponent - decimals;
  if (scale < -22 || scale > 22) return false;
  const std::uint64_t w = digits_at(first + whole_at, whole) * powers_of_ten[decimals] +
                          digits_at(first + whole_at + whole + 1, decimals);
  const double v = static_cast<double>(w);
  t.value = scale < 0 ? v / exact_powers[-scale] : v * exact_powers[scale];
  t.from = static_cast<std::int32_t>(some_digits_at(first + from_at, from_length));
  t.to = static_cast<std::int32_t>(some_digits_at(first + to_at, to_length));
  // Copying "<from> <to> " is writing it when it stands as written: no white space but the
  // two blanks, and no leading zero.
  const bool canonical = from_at == 0 && gap == 1 && gap2 == 1 && ((blank >> from_end) & 1) &&
                         ((blank >> to_end) & 1) && first[0] != '0' && first[to_at] != '0' &&
                         value_at <= 16;
  r = {parse_status::ok, field::value, first + value_at, first + end,
       static_cast<std::uint8_t>(canonical ? value_at : 0)};
  return true;
}

// The digit values of the 1 to 8 digits at p (eight bytes at p readable), placed at the top of
// a word: the last digit in the highest byte, zero bytes below the first.
[[gnu::always_inline]] inline std::uint64_t field_at(const char* p, int n) {
  std::uint64_t chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  return (chunk ^ bytes_of('0')) << (8 * (8 - n));
}

// The digit values of the 0 to 7 digits at p, placed at the bottom of a word: as eight digits,
// they make the number times 10^(8 - n).
[[gnu::always_inline]] inline std::uint64_t decimals_at(const char* p, int n) {
  std::uint64_t chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  return (chunk ^ bytes_of('0')) & ((std::uint64_t{1} << (8 * n)) - 1);
}

// The numbers that four fields of eight digit values make (the first digit in the lowest byte),
// all at once: digit pairs in 16-bit lanes, then groups of four digits in 32-bit lanes, then the
// eight.
struct four_numbers {
  std::uint64_t first_two;  // the first field in the low half
  std::uint64_t last_two;
};

[[gnu::always_inline]] inline four_numbers numbers_of(std::uint64_t f0, std::uint64_t f1,
                                                      std::uint64_t f2, std::uint64_t f3) {
  auto pairs = [](__m128i v) {  // each 16-bit lane: ten times its low byte, plus its high byte
    const __m128i tens =
        _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi16(0xff)), _mm_set1_epi16(10));
    return _mm_add_epi16(tens, _mm_srli_epi16(v, 8));
  };
  const __m128i hundreds = _mm_set1_epi32(100 | (1 << 16));
  const __m128i low = _mm_madd_epi16(
      pairs(_mm_set_epi64x(static_cast<long long>(f1), static_cast<long long>(f0))), hundreds);
  const __m128i high = _mm_madd_epi16(
      pairs(_mm_set_epi64x(static_cast<long long>(f3), static_cast<long long>(f2))), hundreds);
  const __m128i eights =
      _mm_madd_epi16(_mm_packs_epi32(low, high), _mm_set1_epi32(10000 | (1 << 16)));
  return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights)),
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(eights, eights)))};
}

// A whole line of the plainest shape, "<from> <to> <digits>[.<digits>]" and its newline, read
// from the 32 bytes at text: states of 1 to 8 digits, single blanks, a rate of 1 to 7 digits
// before the point and up to 7 after it, and nothing else. Returns the length of the line with
// its newline, or 0 for any other line (nothing decided then).
[[gnu::always_inline]] inline std::size_t parse_plain_line(const char* text, rate_line& t,
                                                           std::uint8_t& prefix) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16));
  const std::uint32_t newline =
      mask(_mm_cmpeq_epi8(a, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\n')));
  const std::uint32_t digit = mask(in_range(a, '0', 9), in_range(b, '0', 9));
  const std::uint32_t blank =
      mask(_mm_cmpeq_epi8(a, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(b, _mm_set1_epi8(' ')));
  if (newline == 0) return 0;
  const int length = __builtin_ctz(newline);
  const std::uint32_t inside = (1u << length) - 1;
  // Digits, two blanks, and at most one other byte after them: the point.
  const std::uint32_t blanks = blank & inside;
  const std::uint32_t second = blanks & (blanks - 1);  // the blanks but the first
  const std::uint32_t other = inside & ~digit & ~blank;
  if (second == 0 || (second & (second - 1)) || (other & (other - 1)) || other - 1 < second)
    return 0;
  const int from_length = __builtin_ctz(blanks);
  const int to_at = from_length + 1;
  const int value_at = __builtin_ctz(second) + 1;
  const int to_length = value_at - 1 - to_at;
  const int point_at = other != 0 ? __builtin_ctz(other) : length;
  const int whole = point_at - value_at;
  const int decimals = other != 0 ? length - point_at - 1 : 0;
  if (static_cast<unsigned>(from_length - 1) > 7 || static_cast<unsigned>(to_length - 1) > 7 ||
      static_cast<unsigned>(whole - 1) > 6 || decimals > 7 || (other != 0 && text[point_at] != '.'))
    return 0;
  const four_numbers n =
      numbers_of(field_at(text, from_length), field_at(text + to_at, to_length),
                 field_at(text + value_at, whole), decimals_at(text + point_at + 1, decimals));
  // The rate times 10^8 has at most 15 digits: it is exact, and one division rounds the value
  // correctly.
  const std::uint64_t scaled = (n.last_two & 0xffffffff) * 100000000 + (n.last_two >> 32);
  t.from = static_cast<std::int32_t>(n.first_two & 0xffffffff);
  t.to = static_cast<std::int32_t>(n.first_two >> 32);
  t.value = static_cast<double>(static_cast<std::int64_t>(scaled)) / 1e8;
  // Copying "<from> <to> " is writing it when neither number has a leading zero.
  const bool canonical = text[0] != '0' && text[to_at] != '0' && value_at <= 16;
  prefix = static_cast<std::uint8_t>(canonical ? value_at : 0);
  return static_cast<std::size_t>(length) + 1;
}
#endif

}  // namespace plain
}  // namespace tra
