// The plain line loops for x86-64 processors with AVX2, BMI1 and BMI2. This file is compiled
// with -mavx2 -mbmi -mbmi2 where the processor family has them, and nothing in it runs unless
// plain_lines.cpp has found them on the processor: it only provides the table of the loops.
#include "plain_lines.hpp"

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

  [[gnu::always_inline]] std::size_t operator()(const char* text, transition& t,
                                                std::uint8_t& prefix) const;
};

[[gnu::always_inline]] inline std::size_t plain_reading::operator()(const char* text, transition& t,
                                                                    std::uint8_t& prefix) const {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
  const auto newline =
      static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, newlines)));
  const __m256i d = _mm256_sub_epi8(v, zeros);
  const auto digit = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(d, nines), d)));
  const auto blank = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, blanks)));
  if (newline == 0) return 0;
  const unsigned length = _tzcnt_u32(newline);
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
  const int point_at = static_cast<int>(_tzcnt_u32(other | newline));  // or the line's end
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
  t.value = static_cast<double>(static_cast<std::int64_t>(scaled)) / 1e8;
  // Copying "<from> <to> " is writing it when neither number has a leading zero.
  const bool canonical = text[0] != '0' && text[to_at] != '0' && value_at <= 16;
  prefix = static_cast<std::uint8_t>(canonical ? value_at : 0);
  return length + 1;
}

}  // namespace
}  // namespace tra

#include "plain_lines_impl.hpp"

namespace tra {
namespace {

const plain_line_loops loops{"avx2", measure_lines, read_lines, parse_line};

}  // namespace

extern const plain_line_loops* const avx2_plain_loop_table = &loops;

}  // namespace tra

#else

namespace tra {
extern const plain_line_loops* const avx2_plain_loop_table = nullptr;
}

#endif
