// Uses the tra_uniformize library as another program would: converts a chain into a file with
// read_tra_file, then gets the uniformized matrix itself (compressed sparse rows, numbered from
// 0) with read_matrix, checks that each row sums to 1, and prints the matrix row by row.
//
//   consumer IN OUT     prints "q <q>", then "<from> <to> <probability>" by rows, the states
//                       numbered as IN numbers them (from 1 in a tra file, from 0 in an
//                       explicit one)
#include <tra_uniformize/tra_uniformize.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: consumer IN OUT\n");
    return 2;
  }
  const tra::conversion_result r = tra::read_tra_file(argv[1], argv[2]);
  if (!r.done) {
    std::fprintf(stderr, "consumer: %s\n", tra::to_string(*r.error).c_str());
    return 1;
  }
  const tra::uniformized_matrix m = tra::read_matrix(argv[1]);
  if (!m.result.done) {
    std::fprintf(stderr, "consumer: %s\n", tra::to_string(*m.result.error).c_str());
    return 1;
  }
  const tra::conversion_summary& chain = m.result.summary;
  std::printf("q %.17g\n", chain.q);
  const std::int64_t first = chain.first_state;
  for (std::size_t i = 0; i + 1 < m.row_start.size(); ++i) {
    double sum = 0;
    for (auto k = static_cast<std::size_t>(m.row_start[i]);
         k < static_cast<std::size_t>(m.row_start[i + 1]); ++k) {
      std::printf("%lld %lld %.17g\n", static_cast<long long>(static_cast<std::int64_t>(i) + first),
                  static_cast<long long>(m.column[k] + first), m.value[k]);
      sum += m.value[k];
    }
    if (std::fabs(sum - 1.0) > 1e-9) {
      std::fprintf(stderr, "consumer: row %zu sums to %.17g\n", i, sum);
      return 1;
    }
  }
  std::fprintf(stderr, "consumer: tra_uniformize %s\n", tra::version());
  return 0;
}
