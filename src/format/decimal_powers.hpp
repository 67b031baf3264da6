// The powers of ten that the value writers multiply by, worked out when compiling: 10^0 to
// 10^22 in 128 bits, and for each binary exponent of the common values the exact integers that
// give twelve significant digits with one 64 x 64-bit multiplication.
#pragma once

#include <cstdint>

namespace tra::decimal {

__extension__ typedef unsigned __int128 uint128;

constexpr std::uint64_t pow10_64(int k) {
  std::uint64_t p = 1;
  for (int i = 0; i < k; ++i) p *= 10;
  return p;
}

constexpr uint128 pow10_128(int k) {
  uint128 p = 1;
  for (int i = 0; i < k; ++i) p *= 10;
  return p;
}

// 10^0 .. 10^22: every power that, times a 53-bit mantissa, still fits in 128 bits.
inline constexpr auto powers_of_ten = [] {
  struct table {
    uint128 p[23];
  } t{};
  for (int k = 0; k <= 22; ++k) t.p[k] = pow10_128(k);
  return t;
}();

// For each binary exponent e of the common values, 2^e <= |value| < 2^(e+1), what finds N, the
// value rounded to twelve significant digits, N * 10^(X-11): X is g, or g + 1 when the 53-bit
// mantissa is at least `threshold` (the value at least 10^(g+1)), and value * 10^(11-X) is the
// mantissa times `lower` (or `upper`) over 2^64. Each of these is 10^(11-X) * 2^(12+e), an exact
// integer below 2^64 for these exponents.
struct decade {
  std::uint64_t threshold;
  std::uint64_t lower;
  std::uint64_t upper;
  int g;
};

inline constexpr int lowest_decade = -32, highest_decade = 38;

struct decade_table {
  decade of[highest_decade - lowest_decade + 1];
  bool exact = true;  // every power an exact integer below 2^64
};

// a * 2^b as a fraction num / den (b may be negative).
struct fraction {
  uint128 num, den;
};

constexpr fraction power_of_ten(int j) {
  return j >= 0 ? fraction{pow10_128(j), 1} : fraction{1, pow10_128(-j)};
}

constexpr fraction times_two_to(fraction f, int b) {
  return b >= 0 ? fraction{f.num << b, f.den} : fraction{f.num, f.den << -b};
}

constexpr bool at_most(fraction a, fraction b) {
  return a.num * b.den <= b.num * a.den;
}

// 10^k * 2^b as an integer, or 0 when it is not one below 2^64.
constexpr std::uint64_t scaled_power(int k, int b) {
  if (k < 0) return 0;
  uint128 p = pow10_128(k);
  if (b >= 0) {
    if (b >= 64 || (p >> (64 - b)) != 0) return 0;
    p <<= b;
  } else {
    if ((p & ((uint128{1} << -b) - 1)) != 0) return 0;
    p >>= -b;
  }
  return (p >> 64) == 0 ? static_cast<std::uint64_t>(p) : 0;
}

inline constexpr decade_table decades = [] {
  decade_table t{};
  for (int e = lowest_decade; e <= highest_decade; ++e) {
    const fraction two_to_e = times_two_to(fraction{1, 1}, e);
    int g = -20;
    while (at_most(power_of_ten(g + 1), two_to_e)) ++g;
    // The least mantissa m with m * 2^(e-52) >= 10^(g+1), or 2^53 (none) when X = g + 1 cannot
    // be written with these tables.
    const fraction bound = times_two_to(power_of_ten(g + 1), 52 - e);
    const uint128 least = (bound.num + bound.den - 1) / bound.den;
    const std::uint64_t upper = scaled_power(10 - g, 12 + e);
    decade& d = t.of[e - lowest_decade];
    d.g = g;
    d.lower = scaled_power(11 - g, 12 + e);
    d.upper = upper;
    const bool crosses = least < (uint128{1} << 53);  // some values of 2^e.. reach 10^(g+1)
    d.threshold = crosses ? static_cast<std::uint64_t>(least) : std::uint64_t{1} << 53;
    if (d.lower == 0 || (crosses && upper == 0) || least <= (uint128{1} << 52)) t.exact = false;
  }
  return t;
}();

constexpr bool decades_are_exact() {
  return decades.exact;
}
static_assert(decades_are_exact(), "a power in the decade table is not an exact integer");

}  // namespace tra::decimal
