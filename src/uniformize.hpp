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

#include "diagnostic.hpp"
#include "progress.hpp"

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

// What the first pass learns, and what the second pass needs.
struct chain_measure {
  std::int32_t n = 0;                  // STATES
  std::int32_t m = 0;                  // TRANSITIONS, as the input says
  std::uint64_t transition_lines = 0;  // transition lines read (blank lines left out)
  std::uint64_t lines = 0;             // lines read, all of them
  std::int64_t missing_diagonals = 0;  // states without a diagonal line in the input
  double q = 1.0;
  std::unique_ptr<double[], free_deleter> exit_rate;    // n entries
  std::unique_ptr<std::uint8_t[], free_deleter> marks;  // n entries
  // The input as the first pass saw it, to notice a change before the second pass.
  bool regular = false;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0;
  std::int64_t ctime_sec = 0, ctime_nsec = 0;  // changed by any write, even with mtime put back
};

// An input file, open for reading.
struct input_file {
  input_file() = default;
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;
  ~input_file();
  int fd = -1;
};

// Opens the input; fails for a directory, and for a pipe, which cannot be read twice.
std::optional<diagnostic> open_input(const std::string& path, input_file& in);

struct output_file;

// The first pass. Fails on the first line that is malformed or that breaks the rules of a
// chain (a state out of range, a negative or non-finite rate, a second diagonal line, an exit
// rate that overflows).
// An input that holds no line, or that ends before its TRANSITIONS line, is no chain and fails
// too. `in` is read from where it stands (its start, once opened).
std::optional<diagnostic> measure_chain(const std::string& in_path, input_file& in,
                                        chain_measure& chain, std::vector<diagnostic>& warnings,
                                        progress_meter* meter = nullptr);
// The same, opening the input itself.
std::optional<diagnostic> measure_chain(const std::string& in_path, chain_measure& chain,
                                        std::vector<diagnostic>& warnings,
                                        progress_meter* meter = nullptr);

// The second pass: reads the input again and writes the uniformized chain to `out`, prepared
// by open_output, and commits it.
std::optional<diagnostic> write_uniformized(const std::string& in_path, output_file& out,
                                            chain_measure& chain, progress_meter* meter = nullptr);
// The same, opening the output itself.
std::optional<diagnostic> write_uniformized(const std::string& in_path, const std::string& out_path,
                                            chain_measure& chain, progress_meter* meter = nullptr);

struct conversion_result {
  int done;  // 1 when the conversion ran to the end, 0 when it failed
  std::optional<diagnostic> error;
  std::vector<diagnostic> warnings;
};

// The whole conversion: opens the input, prepares the output (so that an output that cannot
// be written fails before the input is read), runs both passes, and prints the line "q = %lf"
// to `report` between them once the first pass has succeeded. A large conversion shows its
// progress on standard error when that is a terminal.
conversion_result read_tra_file(const std::string& in_path, const std::string& out_path,
                                std::FILE* report);

}  // namespace tra
