// Micro-benchmarks of the line parser and the number writer, on lines and values like those of
// real chains, so that a regression in either shows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "format/plain_lines.hpp"
#include "format/tra_format.hpp"
#include "splitmix.hpp"

namespace {

using rng = tra_test::splitmix;

enum class line_kind { plain, mixed, exported };

// Lines of a chain of a million states: rates with up to six decimals (plain), in every form
// and spacing (mixed), or as model checkers export them, "%.12g" and "%.17g" (exported).
std::vector<std::string> sample_lines(line_kind kind) {
  const bool mixed = kind == line_kind::mixed;
  rng r{7};
  std::vector<std::string> lines;
  char buffer[128];
  for (int i = 0; i < 4096; ++i) {
    unsigned from = static_cast<unsigned>(r.next() % 1000000 + 1);
    unsigned to = static_cast<unsigned>(r.next() % 1000000 + 1);
    double rate = static_cast<double>(r.next() % 100000000) / 1e6;
    if (kind == line_kind::exported)
      std::snprintf(buffer, sizeof buffer, i % 2 ? "%u %u %.12g" : "%u %u %.17g", from, to,
                    std::pow(10.0, -6.0 + 9.0 * r.unit()));
    else if (!mixed)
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
void parse_lines(benchmark::State& state, line_kind kind) {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& l : sample_lines(kind)) {
    spans.emplace_back(text.size(), text.size() + l.size());
    text += l + "\n";
  }
  text.append(64, '\0');
  for (auto _ : state) {
    for (auto [first, last] : spans) {
      tra::rate_line t{};
      auto r = tra::parse_transition(text.data() + first, text.data() + last, t,
                                     text.data() + last + 64);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(t);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * spans.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (text.size() - 64)));
}

void BM_ParseTransition(benchmark::State& state) {
  parse_lines(state, line_kind::plain);
}
void BM_ParseTransitionMixedForms(benchmark::State& state) {
  parse_lines(state, line_kind::mixed);
}
void BM_ParseTransitionExported(benchmark::State& state) {
  parse_lines(state, line_kind::exported);
}

// The first pass over plain or exported lines with the loops that take many at a time where they
// stand (the build that suits this processor, or the portable one), as over a buffer of the file.
void measure_plain_lines(benchmark::State& state, const tra::plain_line_loops& loops,
                         bool exported) {
  // Ten lines a state, to other states, with rates of up to six decimals, or (exported) as
  // model checkers export them, "%.12g" and "%.17g" of rates log-uniform over 1e-6..1e3.
  rng r{13};
  std::string text;
  const std::size_t lines = 4096;
  for (std::size_t i = 0; i < lines; ++i) {
    const unsigned from = static_cast<unsigned>(i / 10 + 1);
    const unsigned to = from + 1 + static_cast<unsigned>(r.below(999000));
    char buffer[64];
    if (exported) {
      std::snprintf(buffer, sizeof buffer, i % 2 ? "%u %u %.12g\n" : "%u %u %.17g\n", from, to,
                    std::pow(10.0, -6.0 + 9.0 * r.unit()));
      text += buffer;
      continue;
    }
    const unsigned decimals = static_cast<unsigned>(r.below(7));
    std::snprintf(buffer, sizeof buffer, "%u %u %u", from, to, static_cast<unsigned>(r.below(100)));
    text += buffer;
    if (decimals > 0) text += "." + std::to_string(r.below(1000000) + 1000000).substr(7 - decimals);
    text += "\n";
  }
  std::vector<double> exit_rate(1000001);
  std::vector<std::uint8_t> marks(1000001);
  // What follows the last line is text of the file too (the next lines); the loop stops before
  // the first line that does not have 32 bytes of text at hand.
  const std::string file = text + text.substr(0, 64);
  for (auto _ : state) {
    tra::chain_sums sums{exit_rate.data(), marks.data(), 1000000, 0.0, 0};
    std::uint64_t count = 0;
    const char* stop =
        loops.measure(file.data(), file.data() + text.size() + 31, sums, count, nullptr, 0);
    if (count != lines) state.SkipWithError("a line was not taken");
    benchmark::DoNotOptimize(stop);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_MeasurePlainLines(benchmark::State& state) {
  state.SetLabel(tra::plain_loops().name);
  measure_plain_lines(state, tra::plain_loops(), false);
}
void BM_MeasurePlainLinesPortable(benchmark::State& state) {
  measure_plain_lines(state, tra::portable_plain_loops, false);
}
void BM_MeasureExportedLines(benchmark::State& state) {
  state.SetLabel(tra::plain_loops().name);
  measure_plain_lines(state, tra::plain_loops(), true);
}
void BM_MeasureExportedLinesPortable(benchmark::State& state) {
  measure_plain_lines(state, tra::portable_plain_loops, true);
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

// The argument: the digits, or 0 for the shortest that reads back.
void BM_WriteValue(benchmark::State& state) {
  auto values = sample_values();
  const int digits = static_cast<int>(state.range(0));
  const tra::value_format format{digits == 0 ? 17 : digits, digits == 0};
  state.SetLabel(digits == 0 ? "shortest" : std::to_string(digits) + " digits");
  char buffer[64];
  for (auto _ : state) {
    for (double v : values) {
      char* end = tra::write_value(buffer, v, format);
      benchmark::DoNotOptimize(end);
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

void BM_WriteValueWithPrintf(benchmark::State& state) {
  auto values = sample_values();
  const int digits = static_cast<int>(state.range(0));
  state.SetLabel(std::to_string(digits) + " digits");
  char buffer[64];
  for (auto _ : state) {
    for (double v : values) {
      int n = std::snprintf(buffer, sizeof buffer, "%.*g", digits, v);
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
BENCHMARK(BM_ParseTransitionExported);
BENCHMARK(BM_MeasurePlainLines);
BENCHMARK(BM_MeasurePlainLinesPortable);
BENCHMARK(BM_MeasureExportedLines);
BENCHMARK(BM_MeasureExportedLinesPortable);
BENCHMARK(BM_WriteValue)->Arg(12)->Arg(17)->Arg(6)->Arg(0);
BENCHMARK(BM_WriteValueWithPrintf)->Arg(12)->Arg(17);
BENCHMARK(BM_WriteTransition);
BENCHMARK_MAIN();
