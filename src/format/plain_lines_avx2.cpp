// The plain line loops for x86-64 processors with AVX2, BMI1 and BMI2. This file is compiled
// with -mavx2 -mbmi -mbmi2 where the processor family has them, and nothing in it runs unless
// plain_lines.cpp has found them on the processor: it only provides the table of the loops.
#include "format/plain_lines.hpp"

#if defined(__AVX2__) && defined(__BMI__) && defined(__BMI2__)

#include <immintrin.h>

#include <cstring>

namespace tra {
namespace {

// parse_plain_line with the first 32 bytes in one register, and the four numbers worked out
// from their digits in one sequence of multiply-adds. The constants are made once, with the
// object, and stay in registers through a loop.
struct plain_reading {
  // Made opaque to the compiler, which would otherwise make each again inside the loop.
  static __m256i kept(__m256i c) {
    asm("" : "+x"(c));
    return c;
  }
  const __m256i newlines = kept(_mm256_set1_epi8('\n'));
  const __m256i zeros = kept(_mm256_set1_epi8('0'));
  const __m256i nines = kept(_mm256_set1_epi8(9));
  const __m256i blanks = kept(_mm256_set1_epi8(' '));
  const __m256i tens = kept(_mm256_set1_epi16(0x010a));
  const __m256i hundreds = kept(_mm256_set1_epi32(0x00010064));
  const __m256i ten_thousands = kept(_mm256_set1_epi32(0x00012710));

  // The bytes of the 32 at text that are newlines, digits and blanks, a bit each.
  struct line_bits {
    std::uint32_t newline, digit, blank;
  };
  [[gnu::always_inline]] line_bits bits_of(const char* text) const {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
    const __m256i d = _mm256_sub_epi8(v, zeros);
    auto bits = [](__m256i m) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(m)); };
    return {bits(_mm256_cmpeq_epi8(v, newlines)),
            bits(_mm256_cmpeq_epi8(_mm256_min_epu8(d, nines), d)),
            bits(_mm256_cmpeq_epi8(v, blanks))};
  }

  [[gnu::always_inline]] std::size_t operator()(const char* text, rate_line& t,
                                                std::uint8_t& prefix) const;
  [[gnu::always_inline]] std::size_t exported(const char* text, const char* end, rate_line& t,
                                              std::uint8_t& prefix, bool& plain_shape) const;
  [[gnu::always_inline]] std::size_t long_decimals(const char* text, rate_line& t,
                                                   std::uint8_t& prefix, unsigned& decimals) const;
};

// The shape that most exported lines have, from the first 32 bytes alone (which must all be
// text of the file): "<from> <to> <whole>.<fraction>" and its newline, the states of up to 8
// digits, the whole part of one or two and the fraction of up to 16. As the plain reading, with
// the fraction in two runs of eight digits; the rate is the exact decimal rounded once. Returns
// 0 for any other line; `decimals` is the length of the fraction.
[[gnu::always_inline]] inline std::size_t plain_reading::long_decimals(const char* text,
                                                                       rate_line& t,
                                                                       std::uint8_t& prefix,
                                                                       unsigned& decimals) const {
  const line_bits b = bits_of(text);
  if (b.newline == 0) return 0;
  const std::uint32_t digit = b.digit, blank = b.blank;
  const unsigned length = _tzcnt_u32(b.newline);
  const std::uint32_t inside = _bzhi_u32(~0u, length);
  // Digits, two blanks, and one other byte after them: the point.
  const std::uint32_t blank_bits = blank & inside;
  const std::uint32_t second = _blsr_u32(blank_bits);
  const std::uint32_t other = inside & ~(digit | blank);
  if (second == 0 || _blsr_u32(second) != 0 || other == 0 || _blsr_u32(other) != 0 ||
      other < second)
    return 0;
  const unsigned from_length = _tzcnt_u32(blank_bits);
  const unsigned to_at = from_length + 1;
  const unsigned value_at = _tzcnt_u32(second) + 1;
  const unsigned to_length = value_at - 1 - to_at;
  const unsigned point_at = _tzcnt_u32(other);
  const unsigned whole = point_at - value_at;
  decimals = length - point_at - 1;
  if (from_length - 1 > 7 || to_length - 1 > 7 || whole - 1 > 1 || decimals - 1 > 15 ||
      text[point_at] != '.')
    return 0;
  const unsigned high = decimals < 8 ? decimals : 8, low = decimals - high;
  auto chunk = [text](unsigned at) {
    std::uint64_t c;
    std::memcpy(&c, text + at, sizeof c);
    return static_cast<long long>(c);
  };
  const __m256i counts = _mm256_set_epi64x(low, high, to_length, from_length);
  __m256i f = _mm256_sllv_epi64(
      _mm256_set_epi64x(chunk(point_at + 9), chunk(point_at + 1), chunk(to_at), chunk(0)),
      _mm256_sub_epi64(_mm256_set1_epi64x(64), _mm256_slli_epi64(counts, 3)));
  f = _mm256_subs_epu8(f, zeros);
  f = _mm256_maddubs_epi16(f, tens);
  f = _mm256_madd_epi16(f, hundreds);
  f = _mm256_packus_epi32(f, f);
  f = _mm256_madd_epi16(f, ten_thousands);
  const auto states = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(f)));
  const auto fraction =
      static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_extracti128_si256(f, 1)));
  std::uint64_t w = static_cast<unsigned char>(text[value_at]) - '0';
  if (whole == 2) w = w * 10 + (static_cast<unsigned char>(text[value_at + 1]) - '0');
  // At most 18 digits: no overflow.
  const std::uint64_t mantissa =
      (w * plain::powers_of_ten[high] + (fraction & 0xffffffff)) * plain::powers_of_ten[low] +
      (fraction >> 32);
  double value;
  if (!decimal_to_double(mantissa, -static_cast<int>(decimals), value)) return 0;
  t.from = static_cast<std::int32_t>(states & 0xffffffff);
  t.to = static_cast<std::int32_t>(states >> 32);
  t.value = value;
  const bool canonical = text[0] != '0' && text[to_at] != '0' && value_at <= 16;
  prefix = static_cast<std::uint8_t>(canonical ? value_at : 0);
  return length + 1;
}

[[gnu::always_inline]] inline std::size_t plain_reading::operator()(const char* text, rate_line& t,
                                                                    std::uint8_t& prefix) const {
  const line_bits b = bits_of(text);
  if (b.newline == 0) return 0;
  const std::uint32_t digit = b.digit, blank = b.blank;
  const unsigned length = _tzcnt_u32(b.newline);
  const std::uint32_t inside = _bzhi_u32(~0u, length);
  // Digits, two blanks, and at most one other byte after them: the point.
  const std::uint32_t blank_bits = blank & inside;
  const std::uint32_t second = _blsr_u32(blank_bits);  // the blanks but the first
  const std::uint32_t other = inside & ~(digit | blank);
  if (second == 0 || _blsr_u32(second) != 0 || _blsr_u32(other) != 0 || other - 1 < second)
    return 0;
  const int from_length = static_cast<int>(_tzcnt_u32(blank_bits));
  const int to_at = from_length + 1;
  const int value_at = static_cast<int>(_tzcnt_u32(second)) + 1;
  const int to_length = value_at - 1 - to_at;
  const int point_at = static_cast<int>(_tzcnt_u32(other | b.newline));  // or the line's end
  const int whole = point_at - value_at;
  const int decimals = other != 0 ? static_cast<int>(length) - point_at - 1 : 0;
  if (static_cast<unsigned>(from_length - 1) > 7 || static_cast<unsigned>(to_length - 1) > 7 ||
      static_cast<unsigned>(whole - 1) > 6 || decimals > 7 || (other != 0 && text[point_at] != '.'))
    return 0;
  // Each number's digits at the top of a 64-bit word with zero bytes below them (the decimals
  // at the bottom, with zero bytes above: as eight digits, the decimals times 10^8); then the
  // digit values by a saturating subtraction, which leaves the zero bytes alone.
  auto top = [text](int at, int n) {
    std::uint64_t chunk;
    std::memcpy(&chunk, text + at, sizeof chunk);
    return static_cast<long long>(chunk << (64 - 8 * n));
  };
  std::uint64_t fraction;
  std::memcpy(&fraction, text + point_at + 1, sizeof fraction);
  fraction = _bzhi_u64(fraction, static_cast<unsigned>(8 * decimals));
  __m256i f = _mm256_set_epi64x(static_cast<long long>(fraction), top(value_at, whole),
                                top(to_at, to_length), top(0, from_length));
  f = _mm256_subs_epu8(f, zeros);
  f = _mm256_maddubs_epi16(f, tens);   // pairs of digits
  f = _mm256_madd_epi16(f, hundreds);  // fours
  f = _mm256_packus_epi32(f, f);
  f = _mm256_madd_epi16(f, ten_thousands);  // eights
  const auto first_two = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(f)));
  const auto last_two =
      static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_extracti128_si256(f, 1)));
  // The rate times 10^8 has at most 15 digits: it is exact, and one division rounds the value
  // correctly.
  const std::uint64_t scaled = (last_two & 0xffffffff) * 100000000 + (last_two >> 32);
  t.from = static_cast<std::int32_t>(first_two & 0xffffffff);
  t.to = static_cast<std::int32_t>(first_two >> 32);
  if (other == 0)  // a whole number: no division to wait for
    t.value = static_cast<double>(static_cast<std::int64_t>(last_two & 0xffffffff));
  else
    t.value = static_cast<double>(static_cast<std::int64_t>(scaled)) / 1e8;
  // Copying "<from> <to> " is writing it when neither number has a leading zero.
  const bool canonical = text[0] != '0' && text[to_at] != '0' && value_at <= 16;
  prefix = static_cast<std::uint8_t>(canonical ? value_at : 0);
  return length + 1;
}

// parse_exported_line from the first 64 bytes in two registers: the ends of all fields found at
// once from masks of the digits and blanks, so that no field waits on the one before it, and the
// digits of all seven numbers (the states, the whole part, three runs of eight decimals and the
// exponent) worked out together. Takes what parse_exported_line takes, and also states of 8
// digits and rates of up to 8 digits before the point and 24 after it (at most 19 significant),
// but only a rate that ends at the line's end.
[[gnu::always_inline]] inline std::size_t plain_reading::exported(const char* text, const char* end,
                                                                  rate_line& t,
                                                                  std::uint8_t& prefix,
                                                                  bool& plain_shape) const {
  // (The common shape first: where the line has it, a fraction of up to seven digits is also
  // the plain reading's shape.)
  unsigned common_decimals = 0;
  if (end - text >= 32)
    if (const std::size_t length = long_decimals(text, t, prefix, common_decimals)) {
      plain_shape = common_decimals < 8;
      return length;
    }
  const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
  const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + 32));
  auto bits = [](__m256i low, __m256i high) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(low))) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
  };
  const std::uint64_t newline =
      bits(_mm256_cmpeq_epi8(v0, newlines), _mm256_cmpeq_epi8(v1, newlines));
  const __m256i d0 = _mm256_sub_epi8(v0, zeros);
  const __m256i d1 = _mm256_sub_epi8(v1, zeros);
  const std::uint64_t all_digits = bits(_mm256_cmpeq_epi8(_mm256_min_epu8(d0, nines), d0),
                                        _mm256_cmpeq_epi8(_mm256_min_epu8(d1, nines), d1));
  const std::uint64_t all_blanks =
      bits(_mm256_cmpeq_epi8(v0, blanks), _mm256_cmpeq_epi8(v1, blanks));
  const auto length = static_cast<std::size_t>(_tzcnt_u64(newline));  // 64 when none
  if (length >= 64 || length >= static_cast<std::size_t>(end - text)) return 0;
  const std::uint64_t blank = _bzhi_u64(all_blanks, static_cast<unsigned>(length));
  // The bytes of the line that are neither digits nor blanks: the point, the 'e' and the sign
  // of the exponent, or a line of another shape. Where everything stands follows from the first
  // three of them and the two blanks, each found at once from the masks, not one field after
  // the other; a tzcnt of nothing is 64, and the byte there is readable.
  const std::uint64_t other = _bzhi_u64(~(all_digits | all_blanks), static_cast<unsigned>(length));
  const std::uint64_t second_blank = _blsr_u64(blank);
  const auto from_length = static_cast<std::size_t>(_tzcnt_u64(blank));
  const std::size_t to_at = from_length + 1;
  const auto value_at = static_cast<std::size_t>(_tzcnt_u64(second_blank)) + 1;
  const std::size_t to_length = value_at - 1 - to_at;
  const std::uint64_t other2 = _blsr_u64(other);
  const auto o1 = static_cast<std::size_t>(_tzcnt_u64(other));
  const auto o2 = static_cast<std::size_t>(_tzcnt_u64(other2));
  const auto o3 = static_cast<std::size_t>(_tzcnt_u64(_blsr_u64(other2)));
  const char c1 = text[o1], c2 = text[o2], c3 = text[o3];
  // <whole>[.<fraction>][(e|E)[+|-]<exponent>]. (The branches that the compiler makes of some
  // of these choices are cheaper than none: taken on a guess, they keep the rest from waiting.)
  const bool point = o1 < length && c1 == '.';
  const std::size_t e_at = point ? o2 : o1;
  const bool e = e_at < length && ((point ? c2 : c1) | 0x20) == 'e';
  const std::size_t sign_at = e_at + 1;
  const char sign = point ? c3 : c2;
  const bool signed_exponent = e && (point ? o3 : o2) == sign_at && (sign == '-' || sign == '+');
  const bool minus = signed_exponent && sign == '-';
  // Those bytes must be all there is besides the digits and the blanks.
  const std::uint64_t known = (std::uint64_t{point} << (o1 & 63)) |
                              (std::uint64_t{e} << (e_at & 63)) |
                              (std::uint64_t{signed_exponent} << (sign_at & 63));
  const std::size_t mantissa_end = e ? e_at : length;
  const std::size_t whole = (point ? o1 : mantissa_end) - value_at;
  // (Where a part is missing, its place is one within the line: the words of its digits are
  // read, though nothing of them is taken, and must lie within the bytes that may be read.)
  const std::size_t fraction_at = point ? o1 + 1 : value_at;
  const std::size_t fraction = point ? mantissa_end - fraction_at : 0;
  const std::size_t exponent_at = e ? sign_at + signed_exponent : value_at;
  const std::size_t exponent = e ? length - exponent_at : 0;
  if (from_length - 1 > 7 || to_length - 1 > 7 || _blsr_u64(second_blank) != 0 || other != known ||
      o1 < value_at || whole > 8 || fraction > 24 || whole + fraction == 0 ||
      (e && exponent - 1 > 2))
    return 0;
  // Each number's digits at the top of a 64-bit word with zero bytes below them, or no bytes
  // at all for none (a shift by 64 leaves nothing); then the digit values by a saturating
  // subtraction, which leaves the zero bytes alone.
  const std::size_t n1 = fraction < 8 ? fraction : 8;
  const std::size_t n2 = (fraction < 16 ? fraction : 16) - n1;
  const std::size_t n3 = fraction - n1 - n2;
  auto chunks = [text](std::size_t a0, std::size_t a1, std::size_t a2, std::size_t a3) {
    auto at = [text](std::size_t k) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text + k, sizeof chunk);
      return static_cast<long long>(chunk);
    };
    return _mm256_set_epi64x(at(a3), at(a2), at(a1), at(a0));
  };
  auto shifts = [](std::size_t n0, std::size_t n1_, std::size_t n2_, std::size_t n3_) {
    const __m256i n = _mm256_set_epi64x(static_cast<long long>(n3_), static_cast<long long>(n2_),
                                        static_cast<long long>(n1_), static_cast<long long>(n0));
    return _mm256_sub_epi64(_mm256_set1_epi64x(64), _mm256_slli_epi64(n, 3));
  };
  __m256i a = _mm256_sllv_epi64(chunks(0, to_at, value_at, fraction_at),
                                shifts(from_length, to_length, whole, n1));
  __m256i b = _mm256_sllv_epi64(chunks(fraction_at + 8, fraction_at + 16, exponent_at, 0),
                                shifts(n2, n3, exponent, 0));
  a = _mm256_subs_epu8(a, zeros);
  b = _mm256_subs_epu8(b, zeros);
  a = _mm256_madd_epi16(_mm256_maddubs_epi16(a, tens), hundreds);
  b = _mm256_madd_epi16(_mm256_maddubs_epi16(b, tens), hundreds);
  // Eights: from, to, n2's, n3's in the low half; whole, n1's, the exponent, 0 in the high half.
  const __m256i f = _mm256_madd_epi16(_mm256_packus_epi32(a, b), ten_thousands);
  const __m128i low = _mm256_castsi256_si128(f);
  const __m128i high = _mm256_extracti128_si256(f, 1);
  const auto states = static_cast<std::uint64_t>(_mm_cvtsi128_si64(low));
  const auto decimals = static_cast<std::uint64_t>(_mm_extract_epi64(low, 1));
  const auto front = static_cast<std::uint64_t>(_mm_cvtsi128_si64(high));
  const auto x = static_cast<int>(_mm_extract_epi32(high, 2));
  const std::uint64_t w = front & 0xffffffff;
  std::uint64_t mantissa = ((front >> 32) * plain::powers_of_ten[n2] + (decimals & 0xffffffff)) *
                               plain::powers_of_ten[n3] +
                           (decimals >> 32);
  if (whole + fraction <= 19) {
    mantissa += w * plain::powers_of_ten[fraction];
  } else {
    // Too many digits for 64 bits, unless the leading ones are zeros: a whole part of 0 and the
    // zeros that begin the fraction (up to eight of them).
    std::uint64_t chunk;
    std::memcpy(&chunk, text + fraction_at, sizeof chunk);
    const auto zeros_first =
        static_cast<std::size_t>(_tzcnt_u64(chunk ^ plain::bytes_of('0')) >> 3);
    if (w != 0 || fraction - zeros_first > 19) return 0;
  }
  const int scale = (minus ? -x : x) - static_cast<int>(fraction);
  double value;
  if (!decimal_to_double(mantissa, scale, value) || value > 1.7976931348623157e308) return 0;
  t.from = static_cast<std::int32_t>(states & 0xffffffff);
  t.to = static_cast<std::int32_t>(states >> 32);
  t.value = value;
  // Copying "<from> <to> " is writing it when neither number has a leading zero.
  const bool canonical = text[0] != '0' && text[to_at] != '0' && value_at <= 16;
  prefix = static_cast<std::uint8_t>(canonical ? value_at : 0);
  plain_shape = !e && whole - 1 < 7 && fraction < 8 && length < 32;
  return length + 1;
}

}  // namespace
}  // namespace tra

#include "format/plain_lines_impl.hpp"

namespace tra {
namespace {

const plain_line_loops loops{"avx2",
                             measure_lines,
                             read_lines<const chain_tables>,
                             collect_lines,
                             read_lines<shared_tables>,
                             parse_line,
                             parse_exported};

}  // namespace

extern const plain_line_loops* const avx2_plain_loop_table = &loops;

}  // namespace tra

#else

namespace tra {
extern const plain_line_loops* const avx2_plain_loop_table = nullptr;
}

#endif
