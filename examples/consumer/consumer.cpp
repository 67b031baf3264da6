// Uses the tra_uniformize library as another program would: converts a chain into a file with
// read_tra_file, then reads the uniformized chain into a sparse matrix of its own (compressed
// sparse rows) with uniformize_tra_file, and prints that matrix row by row.
//
//   consumer IN.tra OUT.tra     prints "q <q>", then "<from> <to> <probability>" by rows
#include <tra_uniformize/tra_uniformize.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// The transitions as they come (in the order of the converted file), then sorted into rows.
// The sink hears the states as the input numbers them (from 1 in a tra file, from 0 in an
// explicit one); the matrix numbers its rows and columns from 0.
struct csr_builder final : tra::transition_sink {
  std::int32_t states = 0;
  std::int32_t first_state = 1;
  double q = 0;
  std::vector<std::int32_t> from, to;  // from 0
  std::vector<double> probability;

  bool begin(const tra::conversion_summary& chain) override {
    states = chain.states;
    first_state = chain.first_state;
    q = chain.q;
    const auto lines = static_cast<std::size_t>(chain.transition_lines) +
                       static_cast<std::size_t>(chain.added_diagonals);
    from.reserve(lines);
    to.reserve(lines);
    probability.reserve(lines);
    return true;
  }
  bool transition(std::int32_t f, std::int32_t t, double p) override {
    from.push_back(f - first_state);
    to.push_back(t - first_state);
    probability.push_back(p);
    return true;
  }
};

struct csr {
  std::vector<std::size_t> row_start;  // states + 1 entries
  std::vector<std::int32_t> column;
  std::vector<double> value;
};

// A counting sort by row, which keeps each row's entries in the order they came.
csr rows_of(const csr_builder& b) {
  csr m;
  const auto n = static_cast<std::size_t>(b.states);
  m.row_start.assign(n + 1, 0);
  for (std::int32_t f : b.from) ++m.row_start[static_cast<std::size_t>(f) + 1];
  for (std::size_t i = 0; i < n; ++i) m.row_start[i + 1] += m.row_start[i];
  std::vector<std::size_t> next(m.row_start.begin(), m.row_start.end() - 1);
  m.column.resize(b.from.size());
  m.value.resize(b.from.size());
  for (std::size_t k = 0; k < b.from.size(); ++k) {
    const std::size_t at = next[static_cast<std::size_t>(b.from[k])]++;
    m.column[at] = b.to[k];
    m.value[at] = b.probability[k];
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: consumer IN.tra OUT.tra\n");
    return 2;
  }
  tra::conversion_result r = tra::read_tra_file(argv[1], argv[2]);
  if (!r.done) {
    std::fprintf(stderr, "consumer: %s\n", tra::to_string(*r.error).c_str());
    return 1;
  }
  csr_builder builder;
  r = tra::uniformize_tra_file(argv[1], {}, builder);
  if (!r.done) {
    std::fprintf(stderr, "consumer: %s\n", tra::to_string(*r.error).c_str());
    return 1;
  }
  const csr m = rows_of(builder);
  std::printf("q %.17g\n", builder.q);
  // Printed as the input numbers its states.
  const auto first = static_cast<std::size_t>(builder.first_state);
  for (std::size_t i = 0; i + 1 < m.row_start.size(); ++i) {
    double sum = 0;
    for (std::size_t k = m.row_start[i]; k < m.row_start[i + 1]; ++k) {
      std::printf("%zu %d %.17g\n", i + first, m.column[k] + builder.first_state, m.value[k]);
      sum += m.value[k];
    }
    if (std::fabs(sum - 1.0) > 1e-9) {
      std::fprintf(stderr, "consumer: row %zu sums to %.17g\n", i + first, sum);
      return 1;
    }
  }
  std::fprintf(stderr, "consumer: tra_uniformize %s\n", tra::version());
  return 0;
}
