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

// The same text in the explicit format, written by hand: the header lines "STATES n" and
// "TRANSITIONS m" (the first two lines, when they are these) become "n m", and in every other
// line each of the first two fields that is a run of digits is one less. Everything else (the
// blanks, the values, the text after them, lines that are not transitions) stays as it was.
inline std::string explicit_of(const std::string& tra_text) {
  std::string out;
  std::size_t at = 0;
  long long n = 0, m = 0;
  const std::size_t first_end = tra_text.find('\n');
  const std::size_t second_end =
      first_end == std::string::npos ? first_end : tra_text.find('\n', first_end + 1);
  if (second_end != std::string::npos && std::sscanf(tra_text.c_str(), "STATES %lld", &n) == 1 &&
      std::sscanf(tra_text.c_str() + first_end + 1, "TRANSITIONS %lld", &m) == 1) {
    out = std::to_string(n) + " " + std::to_string(m) + "\n";
    at = second_end + 1;
  }
  while (at < tra_text.size()) {
    std::size_t end = tra_text.find('\n', at);
    if (end == std::string::npos) end = tra_text.size();
    std::size_t p = at;
    for (int field = 0; field < 2; ++field) {
      while (p < end && (tra_text[p] == ' ' || tra_text[p] == '\t')) out += tra_text[p++];
      std::size_t q = p;
      while (q < end && tra_text[q] >= '0' && tra_text[q] <= '9') ++q;
      const bool number =
          q > p && q - p < 18 &&
          (q == end || tra_text[q] == ' ' || tra_text[q] == '\t' || tra_text[q] == '\r');
      if (!number) break;
      out += std::to_string(std::stoll(tra_text.substr(p, q - p)) - 1);
      p = q;
    }
    out.append(tra_text, p, end - p);
    if (end < tra_text.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

}  // namespace tra_test
