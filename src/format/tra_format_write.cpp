// Writing lines: headers, transitions, and values exactly as printf("%.12g") writes them.
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "format/decimal_powers.hpp"
#include "format/tra_format.hpp"

namespace tra {
namespace {

using namespace decimal;

constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The twelve decimal digits of 10^11 <= n < 10^12 as text, the first digit in the lowest byte,
// and the place of the last digit that is not a zero.
struct twelve_digits {
  uint128 text;  // bytes 12 to 15 are filler
  int last;
};

constexpr std::array<std::uint32_t, 10000> make_four_digits() {
  std::array<std::uint32_t, 10000> table{};
  for (std::uint32_t n = 0; n < 10000; ++n)
    table[n] = (n / 1000 + '0') | (n / 100 % 10 + '0') << 8 | (n / 10 % 10 + '0') << 16 |
               (n % 10 + '0') << 24;
  return table;
}

}  // namespace

alignas(64) constinit const std::array<std::uint32_t, 10000> four_digits = make_four_digits();

namespace {

// The twelve digits of n < 10^12 as text, leading zeros included (bytes 12 to 15 are 0).
inline uint128 twelve_ascii(std::uint64_t n) {
  const std::uint64_t a = n / 100000000;
  const auto rest = static_cast<std::uint32_t>(n - a * 100000000);
  const std::uint32_t b = rest / 10000, c = rest - b * 10000;
  return four_digits[a] | uint128{four_digits[b]} << 32 | uint128{four_digits[c]} << 64;
}

inline twelve_digits digits_of(std::uint64_t n) {
  twelve_digits d{twelve_ascii(n), 0};
  // The digits other than 0 have low four bits other than 0.
  const auto first = static_cast<std::uint64_t>(d.text) & 0x0f0f0f0f0f0f0f0f;
  const auto second = static_cast<std::uint64_t>(d.text >> 64) & 0x0f0f0f0f;
  d.last = second != 0 ? 8 + (63 - __builtin_clzll(second)) / 8 : (63 - __builtin_clzll(first)) / 8;
  return d;
}

// The slow way, exact for every double.
char* write_value_general(char* out, double value) {
  return std::to_chars(out, out + 32, value, std::chars_format::general, 12).ptr;
}

}  // namespace

// N and X for any value that write_value takes with integers, 2^-36 <= |value| < 2^39: value
// * 10^(11 - g) in 128 bits, where the bits shifted out decide the rounding. (Kept apart from
// write_value, whose common case needs fewer registers.)
struct rounded {
  std::uint64_t n;
  int x;
};

[[gnu::noinline]] rounded round_wide(std::uint64_t mantissa, int biased) {
  constexpr std::uint64_t high = pow10_64(12);
  const int e2 = biased - 1023;
  const int shift = 1075 - biased;  // value = mantissa >> shift, and 14 <= shift <= 88
  // X = floor(log10(value)) is g or g + 1 for this g; with k = 11 - g, value * 10^k lies
  // in [10^11, 10^13): 12 digits when X = g, 13 when X = g + 1.
  int x = (e2 * 78913) >> 18;
  const uint128 scaled = static_cast<uint128>(mantissa) * powers_of_ten.p[11 - x];
  std::uint64_t n = static_cast<std::uint64_t>(scaled >> shift);
  const uint128 rest = scaled & ((uint128{1} << shift) - 1);
  const bool thirteen = n >= high;  // then the last digit and the rest decide
  const std::uint64_t last_digit = n % 10;
  const std::uint64_t n13 = n / 10;
  const bool up13 = (last_digit > 5) | ((last_digit == 5) & ((rest != 0) | (n13 & 1)));
  const uint128 half = uint128{1} << (shift - 1);
  const bool up12 = (rest > half) | ((rest == half) & (n & 1));
  n = thirteen ? n13 : n;
  x += thirteen;
  n += thirteen ? up13 : up12;
  return {n, x};
}

char* write_int(char* out, std::int32_t value) {
  return write_int_inline(out, value);
}

char* write_header(char* out, std::string_view keyword, std::int64_t count) {
  std::memcpy(out, keyword.data(), keyword.size());
  out += keyword.size();
  *out++ = ' ';
  out = std::to_chars(out, out + 24, count).ptr;
  *out++ = '\n';
  return out;
}

// "%.12g" rounds the value to 12 significant digits, N * 10^(X-11) with 10^11 <= N < 10^12,
// then writes it in fixed notation when -4 <= X < 12 and in exponent notation otherwise,
// without trailing zeros.
//
// For 1.4e-11 < |value| < 5.4e11 (all probabilities but the tiniest) N is found exactly with
// integers: value = M * 2^E with a 53-bit M and E < 0, so value * 10^k = (M * 10^k) >> -E, where
// M * 10^k fits in 128 bits for k <= 22, and the bits shifted out decide the rounding (to even
// on a tie, as printf does). Other values take the general conversion.
//
// Up to 32 bytes at out may be written; the value is the text up to the pointer returned.
namespace {

// (Inlined where many values are written in a row.)
[[gnu::always_inline]] inline char* write_twelve(char* out, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  const int e2 = biased - 1023;  // 2^e2 <= |value| < 2^(e2+1)
  if (e2 < -36 || e2 > 38) {
    if ((bits << 1) == 0) {  // zero, with its sign
      if (bits >> 63) *out++ = '-';
      *out++ = '0';
      return out;
    }
    return write_value_general(out, value);
  }
  if (bits >> 63) *out++ = '-';
  const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  constexpr std::uint64_t low = pow10_64(11), high = pow10_64(12);
  std::uint64_t n;
  int x;
  if (e2 >= lowest_decade && e2 <= highest_decade) {
    // value * 10^(11 - X) is mantissa * M / 2^64 exactly: N is the high word of the product,
    // rounded up (to even on a tie) by the low word, the exact fraction.
    const decade& d = decades.of[e2 - lowest_decade];
    const bool upper = mantissa >= d.threshold;
    x = d.g + upper;
    const uint128 product = static_cast<uint128>(mantissa) * (upper ? d.upper : d.lower);
    n = static_cast<std::uint64_t>(product >> 64);
    const auto fraction = static_cast<std::uint64_t>(product);
    constexpr std::uint64_t half = std::uint64_t{1} << 63;
    n += (fraction > half) | ((fraction == half) & n & 1);
  } else {
    const rounded r = round_wide(mantissa, biased);
    n = r.n;
    x = r.x;
  }
  if (n == high) {  // 999999999999.5 rounds to 1e12
    n = low;
    ++x;
  }

  const twelve_digits d = digits_of(n);
  const uint128 digits = d.text;
  const int last = d.last;
  auto put16 = [](char* at, uint128 bytes) { std::memcpy(at, &bytes, 16); };

  // Fixed-size stores: the text is cut to length by the pointer returned.
  if (x < -4 || x >= 12) {
    out[0] = static_cast<char>(digits);
    out[1] = '.';
    put16(out + 2, digits >> 8);
    out += last > 0 ? last + 2 : 1;
    *out++ = 'e';
    *out++ = x < 0 ? '-' : '+';
    const int magnitude = x < 0 ? -x : x;  // 5 to 12 here: always two digits
    std::memcpy(out, digit_pairs + 2 * magnitude, 2);
    return out + 2;
  }
  if (x >= 0) {
    put16(out, digits);
    if (last <= x) return out + x + 1;
    out[x + 1] = '.';
    put16(out + x + 2, digits >> (8 * (x + 1)));
    return out + last + 2;
  }
  // -4 <= x <= -1: "0.", then -x - 1 zeros, then the digits.
  std::memcpy(out, "0.000000", 8);
  out += 1 - x;
  put16(out, digits);
  return out + last + 1;
}

}  // namespace

char* write_value(char* out, double value) {
  return write_twelve(out, value);
}

char* write_transition(char* out, std::int32_t from, std::int32_t to, double value) {
  out = write_int(out, from);
  *out++ = ' ';
  out = write_int(out, to);
  *out++ = ' ';
  out = write_value(out, value);
  *out++ = '\n';
  return out;
}

namespace {

// Writes N = n, a number of exactly `digits` digits, times 10^(x - digits + 1), as "%.<digits>g"
// lays it out: exponent notation when x < -4 or x >= digits, fixed notation otherwise, without
// trailing zeros.
char* write_rounded(char* out, std::uint64_t n, int digits, int x) {
  char padded[32];  // 24 digits, leading zeros included
  const uint128 high = twelve_ascii(n / 1000000000000), low = twelve_ascii(n % 1000000000000);
  std::memcpy(padded, &high, 16);
  std::memcpy(padded + 12, &low, 16);
  const char* d = padded + 24 - digits;
  int last = digits;  // the significant digits that remain: trailing zeros go
  while (last > 1 && d[last - 1] == '0') --last;
  if (x < -4 || x >= digits) {
    *out++ = d[0];
    if (last > 1) {
      *out++ = '.';
      std::memcpy(out, d + 1, static_cast<std::size_t>(last - 1));
      out += last - 1;
    }
    *out++ = 'e';
    *out++ = x < 0 ? '-' : '+';
    const int magnitude = x < 0 ? -x : x;
    if (magnitude >= 100) *out++ = static_cast<char>('0' + magnitude / 100);
    std::memcpy(out, digit_pairs + 2 * (magnitude % 100), 2);
    return out + 2;
  }
  if (x >= 0) {
    std::memcpy(out, d, static_cast<std::size_t>(x + 1));
    out += x + 1;
    if (last > x + 1) {
      *out++ = '.';
      std::memcpy(out, d + x + 1, static_cast<std::size_t>(last - x - 1));
      out += last - x - 1;
    }
    return out;
  }
  *out++ = '0';
  *out++ = '.';
  for (int i = 0; i < -x - 1; ++i) *out++ = '0';
  std::memcpy(out, d, static_cast<std::size_t>(last));
  return out + last;
}

}  // namespace

// As round_wide, for any number of digits: value * 10^(digits - 1 - g) in 128 bits, exact while
// that power is at most 10^22, the bits shifted out deciding the rounding. Values beyond that
// take the general conversion.
char* write_value(char* out, double value, int digits) {
  if (digits == 12) return write_value(out, value);
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  const int e2 = biased - 1023;
  const int g = (e2 * 78913) >> 18;  // floor(e2 * log10(2)): X is g or g + 1
  const int k = digits - 1 - g;
  if (e2 < -60 || e2 > 51 || k < 0 || k > 22)
    return std::to_chars(out, out + 32, value, std::chars_format::general, digits).ptr;
  if (bits >> 63) *out++ = '-';
  const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int shift = 1075 - biased;  // value = mantissa >> shift, 1 <= shift <= 112
  const uint128 scaled = static_cast<uint128>(mantissa) * powers_of_ten.p[k];
  std::uint64_t n = static_cast<std::uint64_t>(scaled >> shift);
  const uint128 rest = scaled & ((uint128{1} << shift) - 1);
  const std::uint64_t limit = plain::powers_of_ten[digits];
  int x = g;
  if (n >= limit) {  // digits + 1 digits: the last one and the rest decide
    const std::uint64_t last_digit = n % 10;
    n /= 10;
    n += (last_digit > 5) | ((last_digit == 5) & ((rest != 0) | (n & 1)));
    ++x;
  } else {
    const uint128 half = uint128{1} << (shift - 1);
    n += (rest > half) | ((rest == half) & (n & 1));
  }
  if (n == limit) {  // 9.95 rounds to 10.0
    n /= 10;
    ++x;
  }
  return write_rounded(out, n, digits, x);
}

// The least N for which "%.Ng" reads back as the value, or 0 where this way does not apply.
//
// A text reads back as the value when it lies within half a unit in the last place of it (the
// bound itself included when the mantissa is even). Where the doubles next to the value lie at
// the same distance on both sides, if any text of N digits lies there, the nearest one, which
// "%.Ng" writes, does too. So N is the number of digits of the value scaled to 17 significant
// digits, less the most trailing zeros that a whole number in that interval can have. In
// integers: the value times 10^k, k = 16 - g, is scaled >> shift exactly, and the interval is
// (2 * scaled -+ 10^k) / 2^(shift + 1).
int shortest_digits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const int e2 = biased - 1023;
  const int g = (e2 * 78913) >> 18;
  const int k = 16 - g;
  // A power of two has a narrower gap below it: left to the general way.
  if (e2 < -60 || e2 > 51 || k < 0 || k > 22 || fraction == 0) return 0;
  const std::uint64_t mantissa = fraction | (std::uint64_t{1} << 52);
  const int shift = 1075 - biased + 1;
  const uint128 twice = static_cast<uint128>(mantissa) * powers_of_ten.p[k] * 2;
  const uint128 half_gap = powers_of_ten.p[k];
  const uint128 mask = (uint128{1} << shift) - 1;
  const bool even = (mantissa & 1) == 0;
  const uint128 low = twice - half_gap, high = twice + half_gap;
  // The least and the greatest whole number in the interval.
  std::uint64_t least = static_cast<std::uint64_t>(low >> shift) + ((low & mask) != 0);
  std::uint64_t most = static_cast<std::uint64_t>(high >> shift);
  if ((low & mask) == 0 && !even) ++least;
  if ((high & mask) == 0 && !even) --most;
  if (most < least) return 0;
  // The most trailing zeros of a whole number in [least, most]: the j up to which least - 1 and
  // most differ once divided by 10^j.
  std::uint64_t a = least - 1, b = most;
  int j = 0;
  while (a / 10 != b / 10) {
    a /= 10;
    b /= 10;
    ++j;
  }
  // The value scaled has 17 digits, or 18 when X is g + 1.
  const std::uint64_t scaled = static_cast<std::uint64_t>(twice >> shift);
  const int digits = (scaled >= plain::powers_of_ten[17] ? 18 : 17) - j;
  return digits < 1 ? 1 : digits > 17 ? 17 : digits;
}

// Elsewhere the shortest conversion gives L, the least number of digits of any text that reads
// back; at a power of two "%.Lg" may round to the narrow side and miss, and the next N that
// reads back is looked for.
char* write_value_shortest(char* out, double value) {
  if (const int digits = shortest_digits(value)) return write_value(out, value, digits);
  char text[32];
  const char* end =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
  int length = 0;
  for (const char* p = text; p != end && *p != 'e'; ++p) length += *p >= '0' && *p <= '9';
  if (length == 0) length = 1;  // "inf"
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool narrow_below =
      (bits & ((std::uint64_t{1} << 52) - 1)) == 0 && ((bits >> 52) & 0x7ff) > 1;
  if (narrow_below && ((bits >> 52) & 0x7ff) != 0x7ff) {
    for (; length < 17; ++length) {
      char* last = write_value(out, value, length);
      double back = 0;
      std::from_chars(out, last, back);
      if (back == value) return last;
    }
  }
  return write_value(out, value, length);
}

char* write_value(char* out, double value, const value_format& format) {
  return format.shortest ? write_value_shortest(out, value)
                         : write_value(out, value, format.digits);
}

double least_written_as_one(const value_format& format) {
  if (format.shortest) return 1.0;
  auto is_one = [&](double v) {
    char text[32];
    return std::string_view(text, static_cast<std::size_t>(write_value(text, v, format) - text)) ==
           "1";
  };
  // Written text grows with the value: search the doubles between 0.5 (never "1") and 1 (always)
  // for the first written as "1".
  std::uint64_t low = std::bit_cast<std::uint64_t>(0.5), high = std::bit_cast<std::uint64_t>(1.0);
  while (high - low > 1) {
    const std::uint64_t middle = low + (high - low) / 2;
    (is_one(std::bit_cast<double>(middle)) ? high : low) = middle;
  }
  return std::bit_cast<double>(high);
}

char* write_transition(char* out, std::int32_t from, std::int32_t to, double value,
                       const value_format& format) {
  out = write_int(out, from);
  *out++ = ' ';
  out = write_int(out, to);
  *out++ = ' ';
  out = write_value(out, value, format);
  *out++ = '\n';
  return out;
}

repeated_diagonals::repeated_diagonals(double value, const value_format& format) {
  char text[48] = {' '};
  char* end = write_value(text + 1, value, format);  // (at most 24 characters)
  *end++ = '\n';
  tail_length_ = static_cast<std::size_t>(end - text);
  std::memcpy(tail_, text, sizeof tail_);
}

void repeated_diagonals::set(std::int32_t s) {
  state_ = s;
  char text[16];
  const char* end = write_int(text, s);
  length_ = static_cast<int>(end - text);
  std::memset(number_, 0, 32);
  std::memcpy(number_ + 32 - length_, text, static_cast<std::size_t>(length_));
}

std::string format_shortest(double value) {
  char buffer[32];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

namespace {

template <bool copy, std::int32_t shift, bool note, typename Writer>
char* write_lines(char* out, const line_to_write* lines, std::size_t count, Writer write,
                  written_line*& added) {
  for (std::size_t i = 0; i < count; ++i) {
    const line_to_write& e = lines[i];
    // (The states themselves are written only where the line's start is not copied.)
    const std::uint8_t prefix = copy ? e.prefix : 0;
    auto write_line = [&](const rate_line& t) {
      if (e.add_diagonal) {
        char* const begin = out;
        out = write_parsed_diagonal(out, e.head, prefix, t.from, e.p_diagonal, write);
        if constexpr (note) *added++ = {begin, out, e.t.from};
      }
      out = write_parsed_transition(out, e.head, prefix, t, e.p, write);
    };
    if constexpr (shift == 0)
      write_line(e.t);
    else
      write_line({e.t.from - shift, e.t.to - shift, 0.0});
  }
  return out;
}

template <bool note, typename Writer>
char* write_lines(char* out, const line_to_write* lines, std::size_t count, Writer write,
                  const output_numbering& numbering, written_line*& added) {
  if (numbering.shift == 0)
    return numbering.copy ? write_lines<true, 0, note>(out, lines, count, write, added)
                          : write_lines<false, 0, note>(out, lines, count, write, added);
  return numbering.copy ? write_lines<true, 1, note>(out, lines, count, write, added)
                        : write_lines<false, 1, note>(out, lines, count, write, added);
}

// (One build of the loop for each numbering, and for noting the added lines or not, so that the
// tra format written by one thread costs nothing more.)
template <typename Writer>
char* write_lines(char* out, const line_to_write* lines, std::size_t count, Writer write,
                  const output_numbering& numbering, written_line** noted) {
  written_line* added = nullptr;
  if (noted == nullptr) return write_lines<false>(out, lines, count, write, numbering, added);
  added = *noted;
  out = write_lines<true>(out, lines, count, write, numbering, added);
  *noted = added;
  return out;
}

// A writer that copies the text of a value written lately.
template <typename Writer>
struct remembering_writer {
  recent_values& recent;
  Writer write;
  char* operator()(char* at, double value) const {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    recent_values::entry& e = recent.entries[(bits * 0x9E3779B97F4A7C15) >> 56];
    if (e.bits == bits) {
      ++recent.found;
      std::memcpy(at, e.text, sizeof e.text);  // the writers may overwrite 32 bytes
      return at + e.length;
    }
    char* end = write(at, value);
    e.bits = bits;
    e.length = static_cast<std::uint8_t>(end - at);
    std::memcpy(e.text, at, sizeof e.text);
    return end;
  }
};

// The lines through the table of recent values, or without it while it rests. Every 4096 lines
// or so: with fewer values found than one for every four lines, the next 16,384 lines or so
// are written without the table.
template <typename Writer>
char* write_lines(char* out, const line_to_write* lines, std::size_t count, Writer write,
                  recent_values& recent, const output_numbering& numbering, written_line** added) {
  if (recent.resting != 0) {
    --recent.resting;
    return write_lines(out, lines, count, write, numbering, added);
  }
  out = write_lines(out, lines, count, remembering_writer<Writer>{recent, write}, numbering, added);
  recent.looked += static_cast<std::uint32_t>(count);
  if (recent.looked >= 4096) {
    if (recent.found < recent.looked / 4) recent.resting = 256;
    recent.looked = recent.found = 0;
  }
  return out;
}

}  // namespace

char* write_lines(char* out, const line_to_write* lines, std::size_t count,
                  const value_format& format, recent_values& recent,
                  const output_numbering& numbering, written_line** added) {
  struct twelve_digits_inline {
    char* operator()(char* at, double value) const { return write_twelve(at, value); }
  };
  if (format.shortest)
    return write_lines(out, lines, count, shortest_writer{}, recent, numbering, added);
  if (format.digits == 12)
    return write_lines(out, lines, count, twelve_digits_inline{}, recent, numbering, added);
  return write_lines(out, lines, count, digit_writer{format.digits}, recent, numbering, added);
}

}  // namespace tra
