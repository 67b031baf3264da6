// The command line: GNU-style options before, between or after the paths.
//
//   -d N, --digits N      significant digits of the values, 1 to 17, or "shortest"
//   --rate Q              q = Q
//   --margin M            q = largest exit rate + M (the default, M = 1)
//   --factor F            q = F x largest exit rate
//   --check               the first pass only; the input path alone
//   --json                a JSON summary instead of the "q" and "done" lines
//   --json=FILE           a JSON summary in FILE (replaced whole), besides those lines
//   -q, --quiet           no "q" and "done" lines
//   --strict              warnings about the input fail the run
//   --progress, --no-progress
//   --no-sync             no fsync where the output replaces a file
//   --memory SIZE         the most memory that zstd or xz data may ask for
//   -j N, --threads N     threads to use (default: TRA_UNIFORMIZE_THREADS, else the
//                         processors this process may use; hints.hpp reads the environment)
//   --q-file FILE         q kept in a file of its own
//   --level N             the output's compression level (the format's own range)
//   --temp-dir DIR        where copies of pipes and of compressed text are kept (else $TMPDIR)
//   --from FORM           the input's format: tra or explicit (default: as its first line says)
//   --to FORM             the output's: tra, explicit or mtx (default: mtx for a name *.mtx,
//                         else the input's)
//   -h, --help, --version
//
// A value follows its option as the next argument, after "=" ("--digits=17"), or, for a short
// option, in the same argument ("-d17"). Short options without values may be grouped ("-qd 17").
// "--" ends the options; "-" alone is a path.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <tra_uniformize/tra_uniformize.hpp>

#include "cli/progress.hpp"

namespace tra {

enum class command { convert, help, version };

struct command_line {
  command action = command::convert;
  std::vector<std::string> paths;  // the input, then the output (none with --check)
  conversion_options conversion;
  bool json = false;
  std::optional<std::string> json_file;  // --json=FILE
  bool quiet = false;
  progress_mode progress = progress_mode::automatic;
};

// The arguments after the program's name. Fails with a one-line message (lower case, no
// program name) for an unknown option, a missing or bad value, options that exclude each other,
// or a wrong number of paths; the message is empty for a wrong number of paths given without
// any option, which gets the usage line alone. --help and --version succeed whatever else is
// there, as long as the arguments before them parse.
struct command_line_result {
  command_line line;
  std::optional<std::string> error;
};
command_line_result parse_command_line(const std::vector<std::string>& arguments);

}  // namespace tra
