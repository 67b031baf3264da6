// The double nearest to a decimal w * 10^q, for a w of at most 19 digits: the step from the
// digits, read once by the parser, to the value.
//
// Exact when w fits in 53 bits and |q| <= 22 (one correctly rounded multiplication or
// division). Otherwise, where the build has fast_float (Debian's libfast-float-dev), its
// Eisel-Lemire computation, which is what std::from_chars does after reading the text again.
// Without fast_float, or in the rare cases that computation cannot decide, false: the caller
// then converts the text with std::from_chars.
#pragma once

#include <cstdint>

#ifdef TRA_HAVE_FAST_FLOAT
#include <fast_float/fast_float.h>
#endif

namespace tra {

// 10^0 .. 10^22: every power of ten that is an exact double.
inline constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

[[gnu::always_inline]] inline bool decimal_to_double(std::uint64_t w, int q, double& out) {
  if (w <= (std::uint64_t{1} << 53) && q >= -22 && q <= 22) {
    const double v = static_cast<double>(w);
    out = q < 0 ? v / exact_powers_of_ten[-q] : v * exact_powers_of_ten[q];
    return true;
  }
#ifdef TRA_HAVE_FAST_FLOAT
  const fast_float::adjusted_mantissa am =
      fast_float::compute_float<fast_float::binary_format<double>>(q, w);
  if (am.power2 < 0) return false;
  fast_float::to_float(false, am, out);
  return true;
#else
  return false;
#endif
}

}  // namespace tra
