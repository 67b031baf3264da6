// tra-uniformize: converts a continuous-time Markov chain in the tra format into the
// discrete-time chain that uniformization makes of it.
//
// main only reads the arguments, runs the conversion and turns its outcome into lines and an
// exit status: 0 after "done: 1", 1 after "done: 0", 2 after the usage line. When the output is
// standard output, the "q" and "done" lines go to standard error, so that standard output holds
// the converted file alone; if its reader goes away, the run ends at once, quietly, as if by
// SIGPIPE.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "diagnostic.hpp"
#include "output_file.hpp"
#include "signal_cleanup.hpp"
#include "uniformize.hpp"

namespace {

constexpr const char* program = "tra-uniformize";
constexpr const char* usage = "FORMAT: <infile> <outfile> ";

constexpr const char* help_text =
    "Converts a continuous-time Markov chain in the tra format (transition rates) into the\n"
    "discrete-time chain that uniformization makes of it (transition probabilities),\n"
    "P = I + Q/q, with q the largest exit rate plus 1.\n"
    "\n"
    "  <infile>   the tra file of rates to read (it is read twice)\n"
    "  <outfile>  the tra file of probabilities to write; it is replaced only when complete\n"
    "             (- writes to standard output)\n"
    "\n"
    "Standard output: the line \"q = <rate>\" once the input has been checked, then\n"
    "\"done: 1\" when the conversion ran to the end or \"done: 0\" when it failed; both go to\n"
    "standard error when the output is standard output.\n"
    "Errors go to standard error as \"tra-uniformize: FILE:LINE: message\".\n"
    "\n"
    "Exit status: 0 after done: 1, 1 after done: 0, 2 after the usage line.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "More: man tra-uniformize\n";

void print_diagnostic(const tra::diagnostic& d) {
  std::fprintf(stderr, "%s: %s\n", program, tra::to_string(d).c_str());
}

// Flushes standard output; a reader that has gone away (EPIPE) is no failure of the conversion.
bool flush_stdout() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  if (errno == EPIPE) return true;
  std::fprintf(stderr, "%s: standard output: %s\n", program, std::strerror(errno));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed pipe fail with EPIPE instead of ending the process, so that the
  // conversion goes on when whoever reads standard output stops early.
  std::signal(SIGPIPE, SIG_IGN);

  if (argc == 2) {
    const std::string_view arg = argv[1];
    if (arg == "--help" || arg == "-h") {
      std::printf("%s\n%s", usage, help_text);
      return flush_stdout() ? 0 : 1;
    }
    if (arg == "--version") {
      std::printf("%s %s\n", program, TRA_VERSION);
      return flush_stdout() ? 0 : 1;
    }
  }
  if (argc != 3) {
    std::puts(usage);
    flush_stdout();
    return 2;
  }
  tra::install_signal_cleanup();
  std::FILE* const report = tra::names_standard_output(argv[2]) ? stderr : stdout;
  tra::conversion_result result{0, std::nullopt, {}};
  try {
    result = tra::read_tra_file(argv[1], argv[2], report);
  } catch (const std::bad_alloc&) {
    // The per-state tables are checked where they are made; this is any other buffer.
    result.error = tra::diagnostic{argv[1], 0, "out of memory"};
  }
  if (result.error && result.error->quiet) {
    // Whoever read the output has gone: end as a program that did not ignore SIGPIPE would.
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    return 128 + SIGPIPE;
  }
  for (const tra::diagnostic& w : result.warnings) print_diagnostic(w);
  if (result.error) print_diagnostic(*result.error);
  std::fprintf(report, "done: %d\n", result.done);
  if (!flush_stdout()) return 1;
  return result.done == 1 ? 0 : 1;
}
