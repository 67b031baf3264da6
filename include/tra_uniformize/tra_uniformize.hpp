// tra_uniformize: converts a continuous-time Markov chain kept in the tra text format
// (transition rates between numbered states) into the discrete-time chain that uniformization
// makes of it, P = I + Q/q, with q the largest exit rate plus 1 unless told otherwise.
//
//   tra::conversion_result r = tra::read_tra_file("in.tra", "out.tra");
//   if (!r.done) std::cerr << tra::to_string(*r.error) << '\n';
//
//   tra::uniformized_matrix m = tra::read_matrix("in.tra");  // CSR arrays, q, the summary
//
// What every function here promises:
// - No exception leaves it: a failure (a malformed file, a file that cannot be read or written,
//   memory that cannot be had, an exception thrown by a callback) is a value, the result's
//   error, which names the file and, where there is one, the line.
// - It keeps no global state, reads no environment variable and prints nothing: the callbacks of
//   the options are the only way it speaks while it runs. Calls on different files may run at
//   the same time in different threads.
// - The output file is replaced only when it is complete (see read_tra_file); a run that fails
//   leaves it as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <tra_uniformize/diagnostic.hpp>
#include <tra_uniformize/export.hpp>
#include <tra_uniformize/forms.hpp>
#include <tra_uniformize/version.hpp>

namespace tra {
inline namespace TRA_UNIFORMIZE_ABI {

// The version of the library, as TRA_UNIFORMIZE_VERSION gives it at compile time ("0.2.0").
TRA_UNIFORMIZE_API const char* version() noexcept;

// What this build reads and writes, by the names the options give them: the input formats
// ("tra", "explicit", "umb"), the output formats ("tra", "explicit", "mtx", "umb") and the
// compressions it decodes and encodes ("gzip", "zstd", "xz", "bzip2"); what it was built without
// is left out. (Empty lists if not even they can be had.)
struct build_formats {
  std::vector<std::string> inputs, outputs, decompresses, compresses;
};
TRA_UNIFORMIZE_API build_formats supported_formats() noexcept;

// How the values of an output are written: as "%.<digits>g" writes them (1 to 17), or, when
// `shortest`, as "%.Ng" writes them for the least N from 1 to 17 whose text reads back as the
// same double; digits 0 (without `shortest`) leaves it to the output's format: 12 digits for the
// tra and the explicit format, the shortest text for Matrix Market, which numerical code reads.
struct value_format {
  int digits = 0;
  bool shortest = false;
};
constexpr bool valid_digits(int digits) {
  return digits >= 1 && digits <= 17;
}

// How q is chosen: the largest exit rate plus a margin (1 by default), a given rate (at least
// every exit rate), or the largest exit rate times a factor (at least 1). Where the rule gives 0
// (no exit rate above 0), q is 1.
enum class rate_rule { margin, rate, factor };
struct uniformization_rate {
  rate_rule rule = rate_rule::margin;
  double value = 1.0;  // the margin, the rate or the factor
};
// What each rule takes (a conversion refuses anything else with failure::bad_option): a finite
// margin of at least 0, a positive finite rate, a finite factor of at least 1.
constexpr bool valid_margin(double margin) {
  return margin >= 0.0 && margin <= std::numeric_limits<double>::max();
}
constexpr bool valid_rate(double rate) {
  return rate > 0.0 && rate <= std::numeric_limits<double>::max();
}
constexpr bool valid_factor(double factor) {
  return factor >= 1.0 && factor <= std::numeric_limits<double>::max();
}

// Where a conversion stands: `pass` 1 or 2, the bytes of the input file or pipe read in this
// pass (before any decompression), and all there are (0 while a pipe's size is not known).
struct progress_report {
  int pass = 1;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_total = 0;
};

// What the first pass found out. The figures stand once `measured` is true, even when the run
// then fails (strict, a rate below an exit rate).
struct conversion_summary {
  bool measured = false;  // the first pass ran to the end
  std::int32_t states = 0;
  std::int32_t declared_transitions = 0;  // the input's TRANSITIONS count
  std::uint64_t transition_lines = 0;     // the transition lines read
  std::int64_t added_diagonals = 0;       // the diagonal lines the conversion adds
  std::int64_t absorbing_states = 0;      // states that are the source of no line (summarize)
  input_form input = input_form::detect;  // the input's format, once known
  std::int32_t first_state = 1;           // how the input numbers its states: from 1 or from 0
  std::int32_t max_exit_state = 0;        // the first state with the largest exit rate, in the
                                          // input's numbering (summarize; first_state - 1: none)
  double max_exit_rate = 0.0;
  bool q_chosen = false;
  double q = 0.0;
  // How the output's values are written (options.format, with the format's own default where it
  // leaves the digits to it; 17 digits for a format whose values are exact whatever the digits).
  // Set before the input is read; a check alone, which writes nothing, gives the tra format's.
  value_format values;
};

// What a conversion does besides the default; the defaults give the tool's own conversion, byte
// for byte. A value that no conversion takes (a margin below 0, digits outside 1..17 without
// `shortest`, threads above max_threads, ...) fails the run with failure::bad_option before any
// file is touched.
struct conversion_options {
  value_format format;
  input_form from = input_form::detect;
  output_form to = output_form::as_named;
  uniformization_rate rate;
  bool check = false;   // the first pass alone: nothing is written
  bool strict = false;  // a TRANSITIONS count that differs, or a last line without a newline,
                        // fails the run instead of being a warning
  bool sync = true;     // a file that replaces another reaches the disk before the rename
  // Where to keep q as well (as "%.17g" and a newline), once the run is done; empty for nowhere.
  // The file is prepared, and a path that cannot be written fails, before the input is read.
  std::string q_path;
  std::uint64_t memory_limit = 0;  // what zstd or xz input may ask for (0: a zstd window of
                                   // 128 MiB, no limit for xz)
  bool summarize = false;          // work out absorbing_states and max_exit_state (one more look at
                                   // each state)
  // Where the copy of an input that can be read only once (a pipe) is kept for the second pass,
  // and the text of a compressed file as it is decompressed; empty for /tmp.
  std::string temp_dir;
  // The threads a conversion may use: 1 for the calling thread alone; 0 for as many as there are
  // processors this process may run on. With more, both passes read and convert blocks of lines
  // on that many threads while the calling thread adds them up and writes them in file order
  // (or hands them to a sink, which is always called on the calling thread); a compressed file
  // is decompressed on a thread of its own, and a zstd or xz output is compressed on that many
  // of its own. The output, its bytes and every message are the same
  // for every number.
  unsigned threads = 0;
  static constexpr unsigned max_threads = 1024;
  // Called at the start of each pass and every 65,536 lines or so.
  std::function<void(const progress_report&)> progress;
  // Called once the first pass has measured the chain and q is chosen, before the second pass.
  std::function<void(const conversion_summary&)> measured;
  // Called with the directory (an open descriptor) and the name of a temporary file as soon as
  // one of the files the run writes (the output, the file of q) has one (exists true), and with
  // the same once it is gone (false: renamed or removed): a program that wants such files
  // removed when a signal ends it keeps them. (Most files have no name until they are complete,
  // just before they are renamed.) What it throws fails the run.
  std::function<void(int dir_fd, const char* name, bool exists)> temporary_file;
  // How the output is compressed: as_named as its name says (.gz, .zst, .xz or .bz2, in any
  // case; gzip for a UMB output whose name names none, none for any other), else in the format
  // named, whatever the name (standard output too); a name that asks for another format fails
  // the run with failure::bad_option.
  output_compression compress = output_compression::as_named;
  // The level of that compression, as the format's own tool numbers them (gzip 1 to 9, zstd 1 to
  // 19, xz 0 to 9, bzip2 1 to 9); without it, the format's default (gzip's 6, zstd's 3, xz's 6,
  // bzip2's 9; gzip 1 for a UMB output). A level outside the format's, or given for an output
  // that is not compressed, fails the run with failure::bad_option before any file is touched.
  std::optional<int> compression_level;
  // The initial states of a UMB output, in the input's numbering (for a UMB input, in place of
  // its own). Without them a UMB input's are kept, and an output from text has none (with a
  // note). A state that the input does not hold fails the run once the input is measured.
  std::optional<std::vector<std::int64_t>> initial_states;
  // The creation date (Unix time) that a UMB output's index gives; none without it, so that the
  // same input gives the same bytes on every run.
  std::optional<std::int64_t> creation_date;
  // Give each file written a name from the start (the name temporary_file hears), instead of
  // making it unnamed where the file system can, as for file systems that cannot.
  bool named_temporaries = false;
  // The bytes of input that a thread takes at a time (0: the library's choice, 256 KiB), and
  // of the lines' records (16 bytes each) that the second pass works out (0: 8192 records); a
  // line is never cut. Smaller blocks only cost time: for tests of where blocks meet.
  std::size_t block_bytes = 0;
};

struct conversion_result {
  bool done = false;  // the conversion (or the check) ran to the end; false exactly when `error`
                      // holds
  std::optional<diagnostic> error;
  std::vector<diagnostic> warnings;
  conversion_summary summary;
};

// Where the rates come from: a path ("-" for standard input), a descriptor open for reading, or
// bytes in memory. Each is read as a path is: in the tra or the explicit format, plain or
// compressed with gzip, zstd, xz or bzip2, twice (what can be read once is kept in temp_dir for
// the second pass). A descriptor is read from where it stands and is not closed; bytes in
// memory are copied once, when the call starts, into a file in memory that each pass reads (so
// they cost their size again while the call runs). `name` is the file that messages name.
struct input_source {
  enum class kind { path, descriptor, memory };
  kind what = kind::path;
  std::string name;
  int fd = -1;
  const void* data = nullptr;
  std::size_t size = 0;

  input_source(std::string path) : name(std::move(path)) {}  // NOLINT: a path is a source
  input_source(const char* path) : name(path) {}             // NOLINT
  static input_source descriptor(int fd, std::string name = "descriptor") {
    input_source s(std::move(name));
    s.what = kind::descriptor;
    s.fd = fd;
    return s;
  }
  static input_source memory(const void* data, std::size_t size, std::string name = "memory") {
    input_source s(std::move(name));
    s.what = kind::memory;
    s.data = data;
    s.size = size;
    return s;
  }
};

// Converts the rates of `in` into the file of probabilities at out_path (in the form
// options.to says): a new file, renamed over the path when complete (compressed when its name
// ends in .gz, .zst, .xz or .bz2, in any case), or standard output for "-". The output is prepared
// before the input is read, so that an output that cannot be written fails first. With
// options.check, only the first pass runs and out_path is not used.
TRA_UNIFORMIZE_API conversion_result read_tra_file(const input_source& in,
                                                   const std::string& out_path,
                                                   const conversion_options& options = {}) noexcept;

// One transition of the uniformized chain: the probability of going from `from` to `to` in one
// step, the states numbered from 0 whatever the input's numbering.
struct transition {
  std::int32_t from = 0;
  std::int32_t to = 0;
  double probability = 0.0;
};

// Receives a uniformized chain instead of a file.
class TRA_UNIFORMIZE_API transition_sink {
 public:
  virtual ~transition_sink();
  // After the first pass: the chain's figures and q. Returning false stops the run.
  virtual bool begin(const conversion_summary& chain) = 0;
  // The next `count` transitions of the output, in the order of the file that read_tra_file
  // writes (the added diagonal lines included), a batch of them at a time. Returning false stops
  // the run.
  virtual bool transitions(const transition* first, std::size_t count) = 0;
};

// Runs both passes over `in`, as read_tra_file does, and hands the chain to the sink instead of
// writing it. A run the sink stops fails with the code failure::stopped. (With options.check,
// only the first pass runs, and the sink hears nothing.)
TRA_UNIFORMIZE_API conversion_result uniformize_tra_file(const input_source& in,
                                                         const conversion_options& options,
                                                         transition_sink& sink) noexcept;

// A label of a UMB input's states (an atomic proposition, of the annotations' group "aps"): its
// alias, else its id, and the states that have it, numbered from 0, in order.
struct state_label {
  std::string name;
  std::vector<std::int64_t> states;
};

// The uniformized chain as a matrix in compressed sparse rows, numbered from 0: the entries of
// row i are column[k] and value[k] for k from row_start[i] to row_start[i + 1], in the order of
// the file read_tra_file writes. q and the figures are in result.summary; on failure the
// arrays are empty. Each row is placed where it belongs as it comes (the first pass counts
// them), so the arrays are all the memory the matrix takes, whatever the order of the input.
struct uniformized_matrix {
  conversion_result result;
  std::vector<std::int64_t> row_start;  // states + 1 entries
  std::vector<std::int32_t> column;
  std::vector<double> value;
  // The initial states, numbered from 0, in order: options.initial_states where given, else a
  // UMB input's own; none for a text input. The labels of a UMB input's states.
  std::vector<std::int64_t> initial_states;
  std::vector<state_label> labels;
};
TRA_UNIFORMIZE_API uniformized_matrix read_matrix(const input_source& in,
                                                  const conversion_options& options = {}) noexcept;

}  // namespace TRA_UNIFORMIZE_ABI
}  // namespace tra
