// tra-uniformize: converts a continuous-time Markov chain in the tra format into the
// discrete-time chain that uniformization makes of it.
//
// main only reads the arguments, runs the conversion and turns its outcome into lines (or a JSON
// summary) and an exit status: 0 on success ("done: 1"), 1 on failure ("done: 0"), 2 after the
// usage line. When the output is
// standard output, the "q" and "done" lines go to standard error, so that standard output holds
// the converted file alone; if its reader goes away, the run ends at once, quietly, as if by
// SIGPIPE.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tra_uniformize/tra_uniformize.hpp>

#include "cli/hints.hpp"
#include "cli/json_summary.hpp"
#include "cli/number_text.hpp"
#include "cli/options.hpp"
#include "cli/progress.hpp"
#include "cli/signal_cleanup.hpp"
#include "cli/summary_output.hpp"

namespace {

constexpr const char* program = "tra-uniformize";
constexpr const char* usage = "FORMAT: <infile> <outfile> ";
constexpr const char* help_usage = "Usage: tra-uniformize [OPTION]... <infile> <outfile>";

constexpr const char* help_text =
    "Converts a continuous-time Markov chain in the tra format (transition rates) into the\n"
    "discrete-time chain that uniformization makes of it (transition probabilities),\n"
    "P = I + Q/q, with q the largest exit rate plus 1.\n"
    "\n"
    "  <infile>   the file of rates to read, tra, explicit or a UMB file holding a CTMC\n"
    "             (- reads standard input); a gzip, zstd, xz or bzip2 file is read as\n"
    "             what it holds\n"
    "  <outfile>  the file of probabilities to write, in the same format unless --to says\n"
    "             otherwise (tra for a UMB input); it is replaced only when complete\n"
    "             (- writes to standard output); a name ending in .gz, .zst, .xz or .bz2\n"
    "             is compressed, and one ending in .umb is a UMB file (gzip-compressed)\n"
    "\n"
    "Options (before or after the paths; -- ends them):\n"
    "  -d, --digits N     write values with N significant digits, 1 to 17, as\n"
    "                     printf(\"%.Ng\") writes them (default 12; for Matrix Market, the\n"
    "                     shortest text that reads back exactly)\n"
    "      --digits shortest\n"
    "                     the fewest digits (1 to 17) that read back as the same value\n"
    "      --rate Q       use q = Q; Q must be at least every exit rate\n"
    "      --margin M     q = largest exit rate + M (M >= 0; default 1)\n"
    "      --factor F     q = F x largest exit rate (F >= 1)\n"
    "                     (--rate, --margin and --factor exclude each other)\n"
    "      --check        check and measure <infile> only (no <outfile>); print the q line\n"
    "      --json         print a JSON summary of the run instead of the q and done lines\n"
    "                     (on standard error when the output is standard output, and\n"
    "                     then alone there)\n"
    "      --json=FILE    also write the JSON summary to FILE (replaced whole)\n"
    "  -q, --quiet        print no q and done lines (the exit status tells the outcome)\n"
    "      --strict       fail on what is otherwise a warning: a TRANSITIONS count that\n"
    "                     differs from the lines, a last line without a newline\n"
    "  -j, --threads N    use N threads (default: TRA_UNIFORMIZE_THREADS, else as many\n"
    "                     as there are processors); the output is the same for every N\n"
    "      --q-file FILE  also write q (17 digits and a newline) to FILE\n"
    "      --from FORM    read <infile> as tra (\"STATES n\", \"TRANSITIONS m\", states\n"
    "                     1..n), explicit (\"n m\", states 0..n-1) or umb; default: as\n"
    "                     its first bytes say\n"
    "      --to FORM      write the output as tra, explicit, mtx (Matrix Market) or umb;\n"
    "                     default: mtx for an output named *.mtx, umb for *.umb\n"
    "                     (compressed or not), else the format of <infile>\n"
    "      --compress C   compress the output with C: none, gzip, zstd, xz or bzip2,\n"
    "                     whatever its name (standard output too); default: as its name\n"
    "                     says, gzip for a UMB output\n"
    "      --level N      the output's compression level, in its format's own range (gzip\n"
    "                     1-9, zstd 1-19, xz 0-9, bzip2 1-9); default: the format's own\n"
    "                     (gzip 1 for a UMB output)\n"
    "      --temp-dir DIR keep the records of the input's lines (16 bytes a line) and the\n"
    "                     copies of UMB input in DIR (default: $TMPDIR, else /tmp)\n"
    "      --initial LIST the initial states of a UMB output, such as 1,5 (in the input's\n"
    "                     numbering); default: those of a UMB input, else none\n"
    "      --no-sync      do not sync a file that replaces another (faster; a crash of the\n"
    "                     machine may then leave it empty)\n"
    "      --memory SIZE  the most memory that zstd or xz input may ask for, such as 2GiB\n"
    "                     (default: a zstd window of 128 MiB, no limit for xz)\n"
    "      --progress     always show the status line on standard error\n"
    "      --no-progress  never show it (default: on a terminal, for large inputs)\n"
    "  -h, --help         show this help and exit\n"
    "      --version      show the version and exit\n"
    "\n"
    "Standard output: the line \"q = <rate>\" once the input has been checked, then\n"
    "\"done: 1\" when the conversion ran to the end or \"done: 0\" when it failed; both go to\n"
    "standard error when the output is standard output.\n"
    "Errors go to standard error as \"tra-uniformize: FILE:LINE: message\".\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 after the usage line (a bad command line).\n"
    "\n"
    "More: man tra-uniformize\n";

// The names in a list, "a, b, c" ("none" for none).
std::string listed(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
  return s.empty() ? "none" : s;
}

// True when the two paths name the same file: the same text, or the same file of the system.
bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

void print_diagnostic(const tra::diagnostic& d) {
  std::fprintf(stderr, "%s: %s\n", program, tra::to_string(d).c_str());
}

// True when the output path names standard output: "-", or any name of the file that
// descriptor 1 has open (/dev/stdout, /proc/self/fd/1, its own path), which the library writes
// to directly.
bool is_standard_output(const std::string& path) {
  if (path == "-") return true;
  struct stat named {
  }, standard{};
  return ::fstat(STDOUT_FILENO, &standard) == 0 && ::stat(path.c_str(), &named) == 0 &&
         named.st_dev == standard.st_dev && named.st_ino == standard.st_ino;
}

// A failed write to standard output whose reader has gone away: nothing to tell.
bool reader_gone(const tra::diagnostic& d) {
  return d.code == tra::failure::output_unwritable && d.error_number == EPIPE;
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
  // A write past the file size limit (ulimit -f) fails with EFBIG, reported as any failed write,
  // instead of ending the process without a word.
  std::signal(SIGXFSZ, SIG_IGN);

  const double started = tra::cli::monotonic_seconds();
  tra::cli::set_start_time(started);
  const tra::command_line_result parsed =
      tra::parse_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.error) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program,
                 parsed.error->c_str(), program);
    if (parsed.line.json_file && !tra::cli::summary_to_file(*parsed.line.json_file)) {
      // The script reads its file: the failure is there.
      tra::cli::write_summary(tra::json_usage_error(*parsed.error));
      std::puts(usage);
    } else if (parsed.line.json) {
      // A script's parser meets JSON alone, whatever went wrong.
      std::printf("%s\n", tra::json_usage_error(*parsed.error).c_str());
    } else {
      std::puts(usage);
    }
    flush_stdout();
    return 2;
  }
  const tra::command_line& c = parsed.line;
  if (c.action == tra::command::help) {
    std::printf("%s\n%s", help_usage, help_text);
    return flush_stdout() ? 0 : 1;
  }
  if (c.action == tra::command::version) {
    const tra::build_formats f = tra::supported_formats();
    std::printf(
        "%s %s\nformats read: %s\nformats written: %s\ncompressions read: %s\n"
        "compressions written: %s\n",
        program, tra::version(), listed(f.inputs).c_str(), listed(f.outputs).c_str(),
        listed(f.decompresses).c_str(), listed(f.compresses).c_str());
    return flush_stdout() ? 0 : 1;
  }
  // A summary file that is another file of the run would be lost.
  if (c.json_file)
    for (const std::string& other :
         {c.paths[0], c.paths.size() > 1 ? c.paths[1] : std::string(), c.conversion.q_path})
      if (!other.empty() && other != "-" && same_file(*c.json_file, other)) {
        std::fprintf(stderr,
                     "%s: the summary file %s is also %s\nTry '%s --help' for more "
                     "information.\n",
                     program, c.json_file->c_str(),
                     other == c.paths[0]            ? "the input"
                     : other == c.conversion.q_path ? "the file of q"
                                                    : "the output",
                     program);
        std::puts(usage);
        flush_stdout();
        return 2;
      }
  tra::install_signal_cleanup();
  tra::conversion_options options = c.conversion;
  tra::take_environment(options);
  options.summarize = c.json;
  const std::string& in_path = c.paths[0];
  const std::optional<std::string> out_path =
      options.check ? std::nullopt : std::optional<std::string>(c.paths[1]);
  std::FILE* const report = out_path && is_standard_output(*out_path) ? stderr : stdout;
  // With --json=FILE the summary is in the file, and the run shows what it shows without it.
  const bool json_here = c.json && !c.json_file;
  // The summary alone on standard error, where it shares it with nothing else.
  const bool json_alone = json_here && report == stderr;
  const bool lines = !json_here && !c.quiet;  // the "q" and "done" lines
  if (c.json_file) {
    if (const auto message = tra::cli::summary_to_file(*c.json_file, c.conversion.sync)) {
      std::fprintf(stderr, "%s: %s\n", program, message->c_str());
      return 1;
    }
  } else if (c.json) {
    tra::cli::summary_to_descriptor(report == stderr ? STDERR_FILENO : STDOUT_FILENO);
  }
  // What a signal's summary says, until the first pass tells more.
  if (c.json) tra::cli::set_interrupted_head(tra::json_summary_head(in_path, out_path, {}));
  tra::progress_meter meter;
  meter.mode = json_alone ? tra::progress_mode::never : c.progress;
  meter.passes = options.check ? 1 : 2;
  options.progress = [&](const tra::progress_report& r) { meter.report(r); };
  options.measured = [&](const tra::conversion_summary& s) {
    if (c.json) {
      tra::conversion_result so_far;
      so_far.summary = s;
      tra::cli::set_interrupted_head(tra::json_summary_head(in_path, out_path, so_far));
    }
    meter.erase();
    if (lines) {
      std::fprintf(report, "q = %s\n", tra::cli::format_q(s.q).c_str());
      std::fflush(report);
    }
  };
  // Named temporary files are removed if a signal ends the run.
  options.temporary_file = [](int dir_fd, const char* name, bool exists) {
    if (exists)
      tra::remove_on_signal(dir_fd, name);
    else
      tra::forget_on_signal(dir_fd, name);
  };
  tra::conversion_result result = tra::read_tra_file(in_path, out_path.value_or(""), options);
  meter.erase();
  tra::add_option_hints(result);
  if (result.error && reader_gone(*result.error)) {
    // Whoever read the output has gone: end as a program that did not ignore SIGPIPE would
    // (and as it would, with its summary).
    tra::cli::write_interrupted_summary(SIGPIPE);
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    return 128 + SIGPIPE;
  }
  // With --json the warnings are in the summary alone; the note on q is left out with --quiet.
  // Where the summary has standard error to itself, so is the error.
  if (!json_here)
    for (const tra::diagnostic& w : result.warnings)
      if (!c.quiet || w.code != tra::failure::margin_dominates) print_diagnostic(w);
  if (result.error && !json_alone) print_diagnostic(*result.error);
  if (lines && !options.check) std::fprintf(report, "done: %d\n", result.done ? 1 : 0);
  if (!flush_stdout()) return 1;
  if (c.json) {
    std::fflush(stderr);
    const std::string summary =
        tra::json_summary(in_path, out_path, result, tra::cli::monotonic_seconds() - started);
    if (const int error = tra::cli::write_summary(summary); error != 0) {
      std::fprintf(stderr, "%s: %s: %s\n", program,
                   c.json_file ? c.json_file->c_str() : "the summary", std::strerror(error));
      return 1;
    }
  }
  return result.done ? 0 : 1;
}
