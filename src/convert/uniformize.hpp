// The conversion: reads a tra file of transition rates twice and writes the tra file of the
// uniformized chain, P = I + Q/q with q the largest exit rate plus 1.
//
// The first pass checks every line and measures the chain: each state's exit rate, which states
// have a diagonal line and which have any line at all. The second pass writes every line
// converted, in input order, adding a diagonal line just before the first line of a state that
// has none, and a line "s s 1" at the end for every state that has no line at all. The
// transitions are never held in memory: the tables hold nine bytes per state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/byte_source.hpp"
#include <tra_uniformize/diagnostic.hpp>
#include "io/progress.hpp"
#include "format/tra_format.hpp"

namespace tra {

struct free_deleter {
  void operator()(void* p) const { std::free(p); }
};

// Per-state marks.
enum : std::uint8_t {
  has_line = 1,       // the state is the `from` of some line
  has_diagonal = 2,   // the input holds the state's diagonal line
  added_diagonal = 4  // the second pass has written a diagonal line for it
};

// How q is chosen: the largest exit rate plus a margin (1 by default), a given rate, or the
// largest exit rate times a factor.
enum class rate_rule { margin, rate, factor };
struct uniformization_rate {
  rate_rule rule = rate_rule::margin;
  double value = 1.0;  // the margin, the rate or the factor
};

// What a run does besides the default conversion.
struct conversion_options {
  value_format format;
  uniformization_rate rate;
  bool check = false;   // the first pass alone: nothing is written
  bool strict = false;  // what is otherwise a warning about the input fails the run
  progress_mode progress = progress_mode::automatic;
  bool summarize = false;  // work out the figures of the summary (one more look at each state)
  bool sync = true;        // an output that replaces a file reaches the disk before the rename
  std::uint64_t memory_limit = 0;  // for zstd and xz inputs; 0 for their tools' defaults
};

// What the first pass learns, and what the second pass needs.
struct chain_measure {
  std::int32_t n = 0;                  // STATES
  std::int32_t m = 0;                  // TRANSITIONS, as the input says
  std::uint64_t transition_lines = 0;  // transition lines read (blank lines left out)
  std::uint64_t lines = 0;             // lines read, all of them
  std::int64_t missing_diagonals = 0;  // states without a diagonal line in the input
  bool unterminated = false;           // the last line has no newline
  std::uint64_t raw_bytes = 0;         // bytes of the file or pipe itself (compressed or not)
  compression format = compression::none;
  double max_exit_rate = 0.0;
  double q = 1.0;
  std::unique_ptr<double[], free_deleter> exit_rate;    // n entries
  std::unique_ptr<std::uint8_t[], free_deleter> marks;  // n entries
  // The input as the first pass saw it, to notice a change before the second pass.
  bool regular = false;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0;
  std::int64_t ctime_sec = 0, ctime_nsec = 0;  // changed by any write, even with mtime put back
};

// An input, open for reading: a file, read once in each pass, or a stream (a pipe, a socket, a
// device, standard input), read once and kept in an unlinked spool file for the second pass.
struct input_file {
  input_file() = default;
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;
  ~input_file();
  int fd = -1;
  bool owned = true;       // false for standard input, which is not closed
  bool stream = false;     // read once: the second pass reads the spool
  std::int64_t start = 0;  // where a file given as standard input stood when it was opened
  int spool_fd = -1;       // the copy of a stream, in spool_dir, with no name
  std::string spool_dir;
  compression format = compression::none;  // found when the first pass starts
  std::uint64_t memory_limit = 0;          // what a decompressor may take (0: its default)
};

// Opens the input ("-" is standard input); fails for a directory. A stream that is to be read
// twice (keep_copy) gets its spool file in $TMPDIR (or /tmp). Standard input that is a file is
// read in both passes from where it stood.
std::optional<diagnostic> open_input(const std::string& path, input_file& in,
                                     bool keep_copy = true);

struct output_file;

// The first pass. Fails on the first line that is malformed or that breaks the rules of a
// chain (a state out of range, a negative or non-finite rate, a second diagonal line, an exit
// rate that overflows).
// An input that holds no line, or that ends before its TRANSITIONS line, is no chain and fails
// too. `in` is read from where it stands (its start, once opened).
// A TRANSITIONS count that differs from the lines read is a warning, or with `strict` an error,
// as is a last line without a newline. q is set by the default rule.
std::optional<diagnostic> measure_chain(const std::string& in_path, input_file& in,
                                        chain_measure& chain, std::vector<diagnostic>& warnings,
                                        progress_meter* meter = nullptr, bool strict = false);
// The same, opening the input itself.
std::optional<diagnostic> measure_chain(const std::string& in_path, chain_measure& chain,
                                        std::vector<diagnostic>& warnings,
                                        progress_meter* meter = nullptr, bool strict = false);

// Sets chain.q by the rule, from chain.max_exit_rate: fails, naming the state of the largest
// exit rate, when a given rate is below it, and when q would not be finite. Where the rule
// gives 0 (no exit rate above 0, and a margin of 0), q is 1.
std::optional<diagnostic> choose_q(const std::string& in_path, chain_measure& chain,
                                   const uniformization_rate& rate);

// Figures of a measured chain that the conversion itself does not need.
struct chain_figures {
  std::int32_t max_exit_state = 0;  // the first state with the largest exit rate; 0 when none
  std::int64_t absorbing = 0;       // states that are the source of no line
};
chain_figures figures_of(const chain_measure& chain);

// The second pass: reads the input again (a file by its path, a stream from `in`'s spool) and
// writes the uniformized chain to `out`, prepared by open_output, and commits it.
std::optional<diagnostic> write_uniformized(const std::string& in_path, input_file& in,
                                            output_file& out, chain_measure& chain,
                                            progress_meter* meter = nullptr,
                                            const value_format& format = {});
// The same for an input file, opened again by its path.
std::optional<diagnostic> write_uniformized(const std::string& in_path, output_file& out,
                                            chain_measure& chain, progress_meter* meter = nullptr,
                                            const value_format& format = {});
// The same, opening the output itself.
std::optional<diagnostic> write_uniformized(const std::string& in_path, const std::string& out_path,
                                            chain_measure& chain, progress_meter* meter = nullptr,
                                            const value_format& format = {});

// What a run found out, for a report: the figures are those of the first pass once it has run.
struct conversion_summary {
  bool measured = false;  // the first pass ran to the end
  std::int32_t states = 0;
  std::int32_t declared_transitions = 0;
  std::uint64_t transition_lines = 0;
  std::int64_t added_diagonals = 0;  // the diagonal lines that the conversion adds
  chain_figures figures;             // with conversion_options::summarize
  double max_exit_rate = 0.0;
  bool q_chosen = false;
  double q = 0.0;
};

struct conversion_result {
  int done;  // 1 when the conversion ran to the end, 0 when it failed
  std::optional<diagnostic> error;
  std::vector<diagnostic> warnings;
  conversion_summary summary;
};

// The whole conversion: opens the input, prepares the output (so that an output that cannot
// be written fails before the input is read), runs both passes, and prints the line "q = %lf"
// to `report` between them once the first pass has succeeded (unless `report` is null). A
// large conversion shows its progress on standard error when that is a terminal. With
// options.check, only the first pass runs, and out_path is not used.
conversion_result read_tra_file(const std::string& in_path, const std::string& out_path,
                                std::FILE* report, const conversion_options& options = {});

}  // namespace tra
