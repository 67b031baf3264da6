// tra-uniformize: converts a continuous-time Markov chain in the tra format into the
// discrete-time chain that uniformization makes of it.
//
// main only checks the arguments, runs the conversion and turns its outcome into lines and an
// exit status: 0 after "done: 1", 1 after "done: 0", 2 after the usage line.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diagnostic.hpp"
#include "uniformize.hpp"

namespace {

constexpr const char* program = "tra-uniformize";

void print_diagnostic(const tra::diagnostic& d) {
  std::fprintf(stderr, "%s: %s\n", program, tra::to_string(d).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::puts("FORMAT: <infile> <outfile> ");
    return 2;
  }
  tra::conversion_result result = tra::read_tra_file(argv[1], argv[2], stdout);
  for (const tra::diagnostic& w : result.warnings) print_diagnostic(w);
  if (result.error) print_diagnostic(*result.error);
  std::printf("done: %d\n", result.done);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: standard output: %s\n", program, std::strerror(errno));
    return 1;
  }
  return result.done == 1 ? 0 : 1;
}
