// Checks that a converted file is a well-formed discrete-time chain: its header, one diagonal
// line per state, every probability in [0, 1], every state's probabilities summing to 1.
// Shared by the property tests and the fuzzers.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace tra_test {

struct chain_summary {
  long long states = -1;
  long long count = -1;  // the TRANSITIONS line
  long long lines = 0;   // transition lines written
};

// Returns "" when `text` is a stochastic chain, or what is wrong with it.
inline std::string check_stochastic(const std::string& text, chain_summary& summary) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || std::sscanf(line.c_str(), "STATES %lld", &summary.states) != 1)
    return "no STATES line";
  if (!std::getline(in, line)) return "";  // a file that ends after its first line
  if (std::sscanf(line.c_str(), "TRANSITIONS %lld", &summary.count) != 1)
    return "no TRANSITIONS line";
  const auto n = static_cast<std::size_t>(summary.states);
  std::vector<double> sum(n, 0.0);
  std::vector<int> diagonals(n, 0);
  while (std::getline(in, line)) {
    long long from = 0, to = 0;
    double p = 0;
    char extra = 0;
    if (std::sscanf(line.c_str(), "%lld %lld %lg%c", &from, &to, &p, &extra) != 3)
      return "bad line: " + line;
    if (from < 1 || from > summary.states || to < 1 || to > summary.states)
      return "state out of range: " + line;
    if (!(p >= 0.0 && p <= 1.0)) return "probability outside [0, 1]: " + line;
    sum[static_cast<std::size_t>(from - 1)] += p;
    if (from == to) ++diagonals[static_cast<std::size_t>(from - 1)];
    ++summary.lines;
  }
  for (std::size_t s = 0; s < n; ++s) {
    if (diagonals[s] != 1)
      return "state " + std::to_string(s + 1) + " has " + std::to_string(diagonals[s]) +
             " diagonal lines";
    if (std::fabs(sum[s] - 1.0) > 1e-9)
      return "state " + std::to_string(s + 1) + " sums to " + std::to_string(sum[s]);
  }
  return "";
}

}  // namespace tra_test
