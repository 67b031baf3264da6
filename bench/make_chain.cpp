// Writes a deterministic tra file of rates for the benchmarks.
//
//   make_chain plain STATES LINES_PER_STATE > file
//   make_chain mixed STATES LINES_PER_STATE > file
//   make_chain g12 STATES LINES_PER_STATE > file
//   make_chain g17 STATES LINES_PER_STATE > file
//   make_chain tandem CAPACITY > file
//   make_chain umb STATES LINES_PER_STATE > file.umb
//
// plain: each state's lines in a row, to random other states, with rates of up to six decimals.
// mixed: the same chain with every number form the format allows (exponents, hexadecimal, a
// leading '+', integers), tabs and runs of blanks, CR LF endings, trailing text, a diagonal
// line for every third state, and the lines of neighbouring states interleaved.
// g12, g17: the rates that model checkers export, printed as "%.12g" or "%.17g": 70% log-uniform
// over 1e-6..1e3, 10% integers, 10% short ("1.5e-05", "0.25"), 10% ratios ("3.33333333333").
// umb: the g17 chain as a UMB file (an uncompressed tar) holding a CTMC: each state's exit rate
// the sum of its rates, each branch's probability its rate over that sum.
// tandem: two queues in a row, each of CAPACITY places, (CAPACITY + 1)^2 states numbered row by
// row, with small integer rates: arrivals at 4, the first server at 3 (into the second queue),
// the second server at 5, and, where the second queue holds an even number, a breakdown at 1
// that empties the first queue.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "splitmix.hpp"
#include "tar_writer.hpp"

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

// A rate as a model checker exports it, printed with `digits` significant digits.
std::string exported_rate(rng& r, int digits) {
  char buffer[64];
  const std::uint64_t kind = r.below(10);
  double v;
  if (kind < 7) {
    v = std::pow(10.0, -6.0 + 9.0 * r.unit());  // log-uniform over 1e-6..1e3
  } else if (kind == 7) {
    v = static_cast<double>(r.below(100) + 1);
  } else if (kind == 8) {
    static const double short_rates[] = {1.5e-05, 0.25, 0.5, 2.5, 0.125, 1e-3, 7.5, 0.01};
    v = short_rates[r.below(8)];
  } else {
    v = static_cast<double>(r.below(20) + 1) / static_cast<double>(r.below(8) + 3);
  }
  std::snprintf(buffer, sizeof buffer, "%.*g", digits, v);
  return buffer;
}

// The tandem queue: states (i, j) for 0 <= i, j <= c, numbered 1 + i * (c + 1) + j.
int tandem(std::uint64_t c) {
  const std::uint64_t side = c + 1, n = side * side;
  std::string out;
  out.reserve(1 << 22);
  std::uint64_t lines = 0;
  for (std::uint64_t i = 0; i <= c; ++i)
    for (std::uint64_t j = 0; j <= c; ++j)
      lines += (i < c) + (i > 0 && j < c) + (j > 0) + (i > 0 && j % 2 == 0);
  out += "STATES " + std::to_string(n) + "\nTRANSITIONS " + std::to_string(lines) + "\n";
  auto state = [side](std::uint64_t i, std::uint64_t j) { return 1 + i * side + j; };
  for (std::uint64_t i = 0; i <= c; ++i) {
    for (std::uint64_t j = 0; j <= c; ++j) {
      const std::string from = std::to_string(state(i, j)) + " ";
      if (i < c) out += from + std::to_string(state(i + 1, j)) + " 4\n";
      if (i > 0 && j < c) out += from + std::to_string(state(i - 1, j + 1)) + " 3\n";
      if (j > 0) out += from + std::to_string(state(i, j - 1)) + " 5\n";
      if (i > 0 && j % 2 == 0) out += from + std::to_string(state(0, j)) + " 1\n";
    }
    if (out.size() > (1 << 21)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

// A tar member: its ustar header, its data, the padding to a whole block.
void put_member(const std::string& name, const void* data, std::size_t size) {
  const std::string header = tra_test::tar_header_block(name, size),
                    pad = tra_test::tar_padding(size);
  std::fwrite(header.data(), 1, header.size(), stdout);
  std::fwrite(data, 1, size, stdout);
  std::fwrite(pad.data(), 1, pad.size(), stdout);
}

int umb(std::uint64_t n, std::uint64_t per_state) {
  rng r{42};
  std::vector<double> exit_rate(n), probability(n * per_state);
  std::vector<std::uint64_t> csr(n + 1), target(n * per_state);
  for (std::uint64_t s = 0; s < n; ++s) {
    double sum = 0.0;
    for (std::uint64_t k = 0; k < per_state; ++k) {
      // (The same draws as the g17 file's, states from 0.)
      std::uint64_t to = n == 1 ? 1 : 1 + r.below(n - 1);
      if (to >= s + 1 && n > 1) ++to;
      const double rate = std::strtod(exported_rate(r, 17).c_str(), nullptr);
      target[s * per_state + k] = to - 1;
      probability[s * per_state + k] = rate;
      sum += rate;
    }
    for (std::uint64_t k = 0; k < per_state; ++k) probability[s * per_state + k] /= sum;
    exit_rate[s] = sum;
    csr[s + 1] = (s + 1) * per_state;
  }
  const std::string index =
      "{\"format-version\": 1, \"format-revision\": 0, \"transition-system\": {\"time\": "
      "\"stochastic\", \"#players\": 0, \"#states\": " +
      std::to_string(n) + ", \"#initial-states\": 1, \"#choices\": " + std::to_string(n) +
      ", \"#branches\": " + std::to_string(n * per_state) +
      ", \"branch-probability-type\": {\"type\": \"double\", \"size\": 64}, "
      "\"exit-rate-type\": {\"type\": \"double\", \"size\": 64}}}";
  std::vector<std::uint64_t> initial((n + 63) / 64);
  if (n != 0) initial[0] = 1;
  put_member("index.json", index.data(), index.size());
  put_member("state-is-initial.bin", initial.data(), initial.size() * 8);
  put_member("state-to-exit-rate.bin", exit_rate.data(), n * 8);
  put_member("choice-to-branches.bin", csr.data(), (n + 1) * 8);
  put_member("branch-to-target.bin", target.data(), target.size() * 8);
  put_member("branch-to-probability.bin", probability.data(), probability.size() * 8);
  const std::string end(1024, '\0');
  std::fwrite(end.data(), 1, end.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "tandem") == 0)
    return tandem(std::strtoull(argv[2], nullptr, 10));
  if (argc == 4 && std::strcmp(argv[1], "umb") == 0)
    return umb(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
  const std::string kind = argc == 4 ? argv[1] : "";
  if (kind != "plain" && kind != "mixed" && kind != "g12" && kind != "g17") {
    std::fprintf(stderr,
                 "usage: make_chain plain|mixed|g12|g17 STATES LINES_PER_STATE\n"
                 "       make_chain tandem CAPACITY\n"
                 "       make_chain umb STATES LINES_PER_STATE\n");
    return 2;
  }
  const bool mixed = kind == "mixed";
  const int exported_digits = kind == "g12" ? 12 : kind == "g17" ? 17 : 0;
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
      if (exported_digits != 0) {
        out += std::to_string(s) + " " + std::to_string(to) + " " +
               exported_rate(r, exported_digits) + "\n";
        continue;
      }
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
