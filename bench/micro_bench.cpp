// Micro-benchmarks of the line parser and the number writer, on lines and values like those of
// real chains, so that a regression in either shows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "splitmix.hpp"
#include "tra_format.hpp"

namespace {

using rng = tra_test::splitmix;

// Lines of a chain of a million states, rates with up to six decimals.
std::vector<std::string> sample_lines(bool mixed) {
  rng r{7};
  std::vector<std::string> lines;
  char buffer[128];
  for (int i = 0; i < 4096; ++i) {
    unsigned from = static_cast<unsigned>(r.next() % 1000000 + 1);
    unsigned to = static_cast<unsigned>(r.next() % 1000000 + 1);
    double rate = static_cast<double>(r.next() % 100000000) / 1e6;
    if (!mixed)
      std::snprintf(buffer, sizeof buffer, "%u %u %.6g", from, to, rate);
    else if (i % 3 == 0)
      std::snprintf(buffer, sizeof buffer, "%u\t%u  %.6e\r", from, to, rate);
    else if (i % 3 == 1)
      std::snprintf(buffer, sizeof buffer, "%u %u %a", from, to, rate);
    else
      std::snprintf(buffer, sizeof buffer, " %u %u +%.17g trailing", from, to, rate / 7);
    lines.push_back(buffer);
  }
  return lines;
}

// The lines one after the other, each with its newline, as the line reader holds them.
void parse_lines(benchmark::State& state, bool mixed) {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& l : sample_lines(mixed)) {
    spans.emplace_back(text.size(), text.size() + l.size());
    text += l + "\n";
  }
  text.append(32, '\0');
  for (auto _ : state) {
    for (auto [first, last] : spans) {
      tra::transition t{};
      auto r = tra::parse_transition(text.data() + first, text.data() + last, t,
                                     text.data() + last + 32);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(t);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * spans.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (text.size() - 32)));
}

void BM_ParseTransition(benchmark::State& state) {
  parse_lines(state, false);
}
void BM_ParseTransitionMixedForms(benchmark::State& state) {
  parse_lines(state, true);
}

// Probabilities as the conversion writes them: rate / q and 1 - exit / q.
std::vector<double> sample_values() {
  rng r{11};
  std::vector<double> values;
  for (int i = 0; i < 4096; ++i) {
    double rate = static_cast<double>(r.next() % 100000000) / 1e6;
    double q = 907.05433;
    values.push_back(i % 10 == 0 ? (0.0 - rate * 10) / q + 1.0 : rate / q);
  }
  return values;
}

void BM_WriteValue(benchmark::State& state) {
  auto values = sample_values();
  char buffer[64];
  for (auto _ : state) {
    for (double v : values) {
      char* end = tra::write_value(buffer, v);
      benchmark::DoNotOptimize(end);
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

void BM_WriteValueWithPrintf(benchmark::State& state) {
  auto values = sample_values();
  char buffer[64];
  for (auto _ : state) {
    for (double v : values) {
      int n = std::snprintf(buffer, sizeof buffer, "%.12g", v);
      benchmark::DoNotOptimize(n);
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

void BM_WriteTransition(benchmark::State& state) {
  auto values = sample_values();
  std::vector<char> buffer(values.size() * tra::max_line_chars);
  for (auto _ : state) {
    char* p = buffer.data();
    std::int32_t from = 1;
    for (double v : values) p = tra::write_transition(p, from++ * 97, 999983 - from, v);
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

}  // namespace

BENCHMARK(BM_ParseTransition);
BENCHMARK(BM_ParseTransitionMixedForms);
BENCHMARK(BM_WriteValue);
BENCHMARK(BM_WriteValueWithPrintf);
BENCHMARK(BM_WriteTransition);
BENCHMARK_MAIN();
