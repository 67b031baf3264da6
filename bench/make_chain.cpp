// Writes a deterministic tra file of rates for the benchmarks.
//
//   make_chain plain STATES LINES_PER_STATE > file
//   make_chain mixed STATES LINES_PER_STATE > file
//
// plain: each state's lines in a row, to random other states, with rates of up to six decimals.
// mixed: the same chain with every number form the format allows (exponents, hexadecimal, a
// leading '+', integers), tabs and runs of blanks, CR LF endings, trailing text, a diagonal
// line for every third state, and the lines of neighbouring states interleaved.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "splitmix.hpp"

namespace {

using rng = tra_test::splitmix;

// A rate of up to six decimals: 0.000001 to 99.999999, with fewer decimals at times.
std::string decimal_rate(rng& r) {
  std::uint64_t units = r.below(100);
  unsigned decimals = static_cast<unsigned>(r.below(7));
  std::uint64_t scale = 1;
  for (unsigned i = 0; i < decimals; ++i) scale *= 10;
  std::uint64_t fraction = r.below(scale);
  if (units == 0 && fraction == 0) units = 1;
  std::string s = std::to_string(units);
  if (decimals > 0) {
    std::string f = std::to_string(fraction);
    s += "." + std::string(decimals - f.size(), '0') + f;
  }
  return s;
}

std::string mixed_rate(rng& r) {
  char buffer[64];
  double v = static_cast<double>(r.below(1000000) + 1) / 1000.0;
  switch (r.below(6)) {
    case 0:
      std::snprintf(buffer, sizeof buffer, "%.6e", v);
      return buffer;
    case 1:
      std::snprintf(buffer, sizeof buffer, "%a", v);
      return buffer;
    case 2:
      return "+" + decimal_rate(r);
    case 3:
      return std::to_string(r.below(50) + 1);
    case 4:
      std::snprintf(buffer, sizeof buffer, "%.17g", v / 7.0);
      return buffer;
    default:
      return decimal_rate(r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "plain") != 0 && std::strcmp(argv[1], "mixed") != 0)) {
    std::fprintf(stderr, "usage: make_chain plain|mixed STATES LINES_PER_STATE\n");
    return 2;
  }
  const bool mixed = std::strcmp(argv[1], "mixed") == 0;
  const std::uint64_t n = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t per_state = std::strtoull(argv[3], nullptr, 10);
  rng r{42};
  std::string out;
  out.reserve(1 << 22);
  auto emit = [&](bool flush) {
    if (flush || out.size() > (1 << 21)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  };
  out += "STATES " + std::to_string(n) + "\nTRANSITIONS " + std::to_string(n * per_state) + "\n";
  std::vector<std::string> pending;  // lines held back to interleave them
  for (std::uint64_t s = 1; s <= n; ++s) {
    for (std::uint64_t k = 0; k < per_state; ++k) {
      std::uint64_t to = n == 1 ? 1 : 1 + r.below(n - 1);
      if (to >= s && n > 1) ++to;  // never the state itself
      std::string line;
      if (!mixed) {
        line = std::to_string(s) + " " + std::to_string(to) + " " + decimal_rate(r) + "\n";
        out += line;
        continue;
      }
      if (k == 0 && s % 3 == 0) to = s;  // a diagonal line
      const char* separators[] = {" ", "\t", "  ", " \t "};
      line = std::to_string(s) + separators[r.below(4)] + std::to_string(to) +
             separators[r.below(4)] + mixed_rate(r);
      if (r.below(10) == 0) line += " trailing text";
      line += r.below(4) == 0 ? "\r\n" : "\n";
      if (r.below(3) == 0) {
        pending.push_back(line);
      } else {
        out += line;
      }
      if (pending.size() > 8) {
        for (const auto& p : pending) out += p;
        pending.clear();
      }
    }
    emit(false);
  }
  for (const auto& p : pending) out += p;
  emit(true);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
