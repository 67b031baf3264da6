// Randomized proof that the tool reads and writes numbers exactly as the C library does:
// every value written is compared with snprintf("%.12g") and with snprintf("%.Ng") for one
// other N (1 to 17 in turn), its shortest text with the least N whose "%.Ng" strtod reads back
// as it, and every text read with strtod.
//
//   number_check [COUNT]     COUNT doubles of each direction (default 100,000,000)
//
// The doubles come in kinds: random bit patterns (every magnitude, subnormals included),
// integers, short and long decimals, values exactly halfway between two 12-digit decimals and
// their neighbours, values on both sides of the switch between fixed and exponent notation, and
// probabilities as the conversion computes them, and rates as model checkers export them
// ("%.12g" and "%.17g"). Exits 1 on the first few mismatches.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "format/plain_lines.hpp"
#include "format/tra_format.hpp"
#include "splitmix.hpp"

namespace {

using rng = tra_test::splitmix;

constexpr int kinds = 12;
const char* kind_names[kinds] = {"bit patterns",
                                 "integers",
                                 "short decimals",
                                 "long decimals",
                                 "midpoints",
                                 "notation switch",
                                 "subnormals",
                                 "probabilities",
                                 "diagonal probabilities",
                                 "hexadecimal",
                                 "short with exponent",
                                 "exported rates"};

// A double of the given kind, and (for the reading check) a text for it.
double make(rng& r, int kind, std::string& text) {
  char buffer[80];
  text.clear();
  switch (kind) {
    case 0: {
      double v;
      std::uint64_t bits = r.next();
      std::memcpy(&v, &bits, sizeof v);
      if (!std::isfinite(v)) v = 1.5;
      std::snprintf(buffer, sizeof buffer, "%.17g", v);
      text = buffer;
      return v;
    }
    case 1: {
      std::uint64_t n = r.below(4) == 0 ? r.below(1000) : r.next() >> r.below(64);
      text = std::to_string(n);
      return static_cast<double>(n);
    }
    case 2: {  // 1 to 7 digits before the point and 0 to 7 after it, as rates usually are
      const int whole = 1 + static_cast<int>(r.below(7));
      const int decimals = static_cast<int>(r.below(8));
      for (int i = 0; i < whole; ++i) text += static_cast<char>('0' + r.below(10));
      if (decimals > 0 || r.below(8) == 0) text += ".";
      for (int i = 0; i < decimals; ++i) text += static_cast<char>('0' + r.below(10));
      break;
    }
    case 3: {  // 15 to 30 significant digits, any exponent
      int digits = 15 + static_cast<int>(r.below(16));
      text = std::to_string(1 + r.below(9)) + ".";
      for (int i = 1; i < digits; ++i) text += static_cast<char>('0' + r.below(10));
      text += "e" + std::to_string(static_cast<int>(r.below(640)) - 320);
      break;
    }
    case 4: {  // R * 2^-j written with 13 digits ending in 5: exactly halfway
      int j = static_cast<int>(r.below(21));
      double five_j = std::pow(5.0, j);
      std::uint64_t lo = static_cast<std::uint64_t>(std::ceil(1e12 / five_j));
      std::uint64_t hi = static_cast<std::uint64_t>(1e13 / five_j);
      std::uint64_t R = lo + r.below(hi - lo);
      R |= 1;
      // Times 1, 10 or 100: still exact, and still 13 digits ending in 5.
      double v = std::ldexp(static_cast<double>(R), -j) * std::pow(10.0, r.below(3));
      if (r.below(3) == 0) v = std::nextafter(v, r.below(2) ? 0.0 : 1e300);
      std::snprintf(buffer, sizeof buffer, "%.17g", v);
      text = buffer;
      return v;
    }
    case 5: {  // around 10^k, where the notation and the digit count change
      int k = static_cast<int>(r.below(24)) - 8;
      double v = std::pow(10.0, k);
      double step = r.unit() * 1e-11 * v;
      v = r.below(2) ? v - step : v + step;
      for (std::uint64_t i = r.below(4); i > 0; --i) v = std::nextafter(v, 0.0);
      if (r.below(4) == 0) v = 999999999999.5 * std::pow(10.0, static_cast<int>(r.below(30)) - 20);
      std::snprintf(buffer, sizeof buffer, "%.17g", v);
      text = buffer;
      return v;
    }
    case 6: {
      double v = std::ldexp(static_cast<double>(r.next() >> 12), -1074);
      std::snprintf(buffer, sizeof buffer, "%.17g", v);
      text = buffer;
      return v;
    }
    case 7: {  // rate / q
      double rate = static_cast<double>(r.below(100000000)) / 1e6;
      double q = static_cast<double>(r.below(100000000)) / 1e6 + rate + 1.0;
      std::snprintf(buffer, sizeof buffer, "%.6f", rate);
      text = buffer;
      return rate / q;
    }
    case 9: {  // hexadecimal, from exact to more bits than a double holds, every magnitude
      double v;
      std::uint64_t bits = r.next();
      std::memcpy(&v, &bits, sizeof v);
      if (!std::isfinite(v)) v = 0.75;
      std::snprintf(buffer, sizeof buffer, r.below(2) ? "%a" : "%A", std::fabs(v));
      text = buffer;
      if (r.below(3) == 0) {  // extra digits that need rounding
        auto point = text.find_first_of("pP");
        text.insert(point, std::to_string(r.below(1000)));
      }
      break;
    }
    case 10: {  // a few digits, a point somewhere, an exponent of either case and sign
      const int digits = 1 + static_cast<int>(r.below(12));
      text = r.below(3) == 0 ? "+" : "";
      const int point = static_cast<int>(r.below(static_cast<std::uint64_t>(digits) + 1));
      for (int i = 0; i < digits; ++i) {
        if (i == point) text += ".";
        text += static_cast<char>('0' + r.below(10));
      }
      text += r.below(2) ? "e" : "E";
      const int exponent = static_cast<int>(r.below(61)) - 30;
      text += exponent < 0 ? "-" : (r.below(2) ? "+" : "");
      text += std::to_string(exponent < 0 ? -exponent : exponent);
      break;
    }
    case 11: {  // rates as model checkers export them: "%.12g" or "%.17g", 1e-6 to 1e3 and beyond
      const double v = std::pow(10.0, -8.0 + 13.0 * r.unit());
      std::snprintf(buffer, sizeof buffer, r.below(2) ? "%.12g" : "%.17g", v);
      text = buffer;
      break;
    }
    default: {  // (0 - exit rate) / q + 1
      double e = static_cast<double>(r.below(100000000)) / 1e6;
      double q = e + static_cast<double>(r.below(100000000)) / 1e6 + 1.0;
      std::snprintf(buffer, sizeof buffer, "+%.9e", e);
      text = buffer;
      return (0.0 - e) / q + 1.0;
    }
  }
  return std::strtod(text.c_str(), nullptr);
}

std::atomic<int> failures{0};

// The significant digits of a "%g" text: its digits before any exponent, less the leading zeros
// (1 for a zero).
int significant_digits(const char* text) {
  int n = 0;
  bool started = false;
  for (const char* p = text; *p != 0 && *p != 'e'; ++p) {
    if (*p < '0' || *p > '9') continue;
    started = started || *p != '0';
    n += started;
  }
  return n == 0 ? 1 : n;
}

// True when "%.Ng" of v reads back as v.
bool reads_back(double v, int n) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*g", n, v);
  return std::strtod(text, nullptr) == v;
}

// Checks write_value with `digits` and write_value_shortest against their definitions.
void check_digits(double v, int digits, const char* kind) {
  char mine[64], theirs[64];
  *tra::write_value(mine, v, digits) = 0;
  std::snprintf(theirs, sizeof theirs, "%.*g", digits, v);
  if (std::strcmp(mine, theirs) != 0 && failures++ < 10)
    std::printf("write %.17g (%s) with %d digits: %s, printf %s\n", v, kind, digits, mine, theirs);
  // The shortest: "%.Ng" for its N, reading back, and no smaller N that does. Below N, the texts
  // come nearer v as N grows, except at a power of two, where all are tried.
  *tra::write_value_shortest(mine, v) = 0;
  const int n = significant_digits(mine);
  std::snprintf(theirs, sizeof theirs, "%.*g", n, v);
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const bool power_of_two = (bits & ((std::uint64_t{1} << 52) - 1)) == 0;
  bool least = true;
  for (int k = n - 1; k >= 1 && least; --k) {
    least = !reads_back(v, k);
    if (!power_of_two) break;
  }
  if ((std::strcmp(mine, theirs) != 0 || std::strtod(mine, nullptr) != v || !least) &&
      failures++ < 10)
    std::printf("shortest %.17g (%s): %s, printf %s, least %d\n", v, kind, mine, theirs, least);
}
std::atomic<std::uint64_t> plain_reads{0};     // texts read as whole plain lines, by either build
std::atomic<std::uint64_t> exported_reads{0};  // and as whole exported lines

void check(std::uint64_t seed, std::uint64_t count, std::uint64_t (&per_kind)[kinds]) {
  rng r{seed};
  std::string text;
  char mine[64], theirs[64];
  for (std::uint64_t i = 0; i < count; ++i) {
    int kind = static_cast<int>(i % kinds);
    double v = make(r, kind, text);
    if (r.below(2)) v = -v;
    // Writing.
    *tra::write_value(mine, v) = 0;
    std::snprintf(theirs, sizeof theirs, "%.12g", v);
    if (std::strcmp(mine, theirs) != 0 && failures++ < 10)
      std::printf("write %.17g (%s): %s, printf %s\n", v, kind_names[kind], mine, theirs);
    check_digits(v, 1 + static_cast<int>((i / kinds) % 17), kind_names[kind]);
    // Reading, as a line alone and as a line followed by other text (the next line in the
    // reader's buffer), which must be left alone.
    // Single blanks, or other white space between the fields.
    std::string line = (i % 3 == 0 ? "1\t 2  " : "1 2 ") + text;
    const std::size_t size = line.size();
    const double want = std::strtod(text.c_str(), nullptr);
    // Enough bytes after the line for the chunked reading, then for the vector reading.
    line += "\n9.75e+3x 1 2 3.5 0x1p3 12345678901234567890";
    const char* start = line.data();
    for (const char* readable_end :
         {static_cast<const char*>(nullptr), start + size + 20, start + size + 40}) {
      tra::rate_line t{};
      tra::parse_transition(line.data(), line.data() + size, t, readable_end);
      if (std::memcmp(&want, &t.value, sizeof want) != 0 && failures++ < 10)
        std::printf("read %s (%s): %.17g, strtod %.17g\n", text.c_str(), kind_names[kind], t.value,
                    want);
    }
    // Read as a whole plain line by each build of the loops that take such lines, where they
    // take it.
    const std::string plain = "1 2 " + text + "\n" + std::string(40, '7');
    for (const tra::plain_line_loops* loops :
         {&tra::portable_plain_loops, tra::avx2_plain_loops()}) {
      if (loops == nullptr) continue;
      tra::rate_line t{};
      std::uint8_t prefix = 0;
      if (loops->parse(plain.data(), t, prefix) == 0) continue;
      ++plain_reads;
      if (std::memcmp(&want, &t.value, sizeof want) != 0 && failures++ < 10)
        std::printf("read %s whole (%s, %s): %.17g, strtod %.17g\n", text.c_str(), kind_names[kind],
                    loops->name, t.value, want);
    }
    // And as a whole exported line, where a build takes it.
    const std::string exported = "1 2 " + text + "\n" + std::string(64, '7');
    for (const tra::plain_line_loops* loops :
         {&tra::portable_plain_loops, tra::avx2_plain_loops()}) {
      if (loops == nullptr) continue;
      tra::rate_line t{};
      std::uint8_t prefix = 0;
      const char* start = exported.data();
      if (loops->parse_exported(start, start + exported.size() - 64, t, prefix) == 0) continue;
      ++exported_reads;
      if (std::memcmp(&want, &t.value, sizeof want) != 0 && failures++ < 10)
        std::printf("read %s as an exported line (%s, %s): %.17g, strtod %.17g\n", text.c_str(),
                    kind_names[kind], loops->name, t.value, want);
    }
    ++per_kind[kind];
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000000;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  std::vector<std::uint64_t[kinds]> counts(threads);
  for (auto& c : counts) std::fill(std::begin(c), std::end(c), 0);
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] { check(0x5eed + t, count / threads, counts[t]); });
  for (auto& th : pool) th.join();
  std::uint64_t total = 0;
  for (int k = 0; k < kinds; ++k) {
    std::uint64_t n = 0;
    for (auto& c : counts) n += c[k];
    total += n;
    std::printf("  %-24s %llu\n", kind_names[k], static_cast<unsigned long long>(n));
  }
  std::printf(
      "  (%llu readings of the texts as whole plain lines and %llu as whole exported "
      "lines, by the builds:",
      static_cast<unsigned long long>(plain_reads.load()),
      static_cast<unsigned long long>(exported_reads.load()));
  for (const tra::plain_line_loops* loops : {&tra::portable_plain_loops, tra::avx2_plain_loops()})
    if (loops != nullptr) std::printf(" %s", loops->name);
  std::printf(")\n");
  std::printf(
      "number check: %llu doubles written (with 12 digits, with 1 to 17 in turn, and "
      "shortest) and read, %d mismatches\n",
      static_cast<unsigned long long>(total), failures.load());
  return failures == 0 ? 0 : 1;
}
