// The conversion: reads a tra file of transition rates twice and writes the tra file of the
// uniformized chain, P = I + Q/q with q the largest exit rate plus 1.
//
// The first pass checks every line and measures the chain: each state's exit rate, which states
// have a diagonal line and which have any line at all. The second pass writes every line
// converted, in input order, adding a diagonal line just before the first line of a state that
// has none, and a line "s s 1" at the end for every state that has no line at all. The
// transitions are never held in memory: the tables hold nine bytes per state.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <tra_uniformize/diagnostic.hpp>
#include <tra_uniformize/tra_uniformize.hpp>

#include "convert/record_spool.hpp"
#include "format/output_format.hpp"
#include "format/plain_lines.hpp"
#include "format/tra_format.hpp"
#include "io/byte_source.hpp"
#include "io/input_file.hpp"
#include "io/thrown.hpp"

namespace tra {

struct input_format;
struct umb_input;

struct free_deleter {
  void operator()(void* p) const { std::free(p); }
};

// A table of n + 1 entries, all 0, or null when the memory cannot be had. (calloc leaves
// untouched pages unmapped, so a table costs only what is used.)
template <typename T>
std::unique_ptr<T[], free_deleter> zeroed_table(std::uint64_t n) {
  void* p = std::calloc(static_cast<std::size_t>(n) + 1, sizeof(T));
  return std::unique_ptr<T[], free_deleter>(static_cast<T*>(p));
}

// Maps the whole pages among entries [first, last) of a zeroed table writable now, as a write
// would. A table's first access to a page is often a read (adding to an entry), which maps the
// shared zero page and then copies it at the write; with other threads running, each such copy
// also interrupts them to flush their view of the page. Only a hint: where the system cannot,
// nothing changes.
void populate_entries(void* table, std::size_t entry_size, std::uint64_t first, std::uint64_t last);

// Writes zeros to the entries [first, last) of a zeroed table, before any read of them: the whole
// pages among them mapped writable by the system where it can (as populate_entries), the rest
// written here.
void write_entries(void* table, std::size_t entry_size, std::uint64_t first, std::uint64_t last);

// What a callback of the caller threw, carried out of the passes to fail the run with.
struct caller_exception {
  std::string message;  // "the <name> callback threw: <what it said>"
};

// Calls a callback of the caller: what it throws comes out as a caller_exception (but for
// memory that cannot be had, which is out of memory wherever it is found).
template <typename Call>
void call_back(const char* name, Call&& call) {
  try {
    call();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    throw caller_exception{std::string("the ") + name + " callback threw: " + what_was_thrown()};
  }
}

// Where a pass stands, told to the caller's progress callback (if any).
struct progress_sink {
  const std::function<void(const progress_report&)>* callback = nullptr;
  progress_report report;
  void begin_pass(int pass, std::uint64_t total) {
    report = {pass, 0, total};
    update(0);
  }
  void update(std::uint64_t bytes) {
    report.bytes_read = bytes;
    if (callback != nullptr && *callback) call_back("progress", [&] { (*callback)(report); });
  }
};

// What the first pass learns, and what the second pass needs.
struct chain_measure {
  std::int32_t n = 0;                   // STATES
  std::int32_t m = 0;                   // TRANSITIONS, as the input says
  const input_format* input = nullptr;  // the input's format
  std::int32_t shift = 0;               // the input numbers its states from 1 - shift
  std::uint64_t transition_lines = 0;   // transition lines read (blank lines left out)
  std::uint64_t lines = 0;              // lines read, all of them
  std::int64_t missing_diagonals = 0;   // states without a diagonal line in the input
  bool unterminated = false;            // the last line has no newline
  std::uint64_t raw_bytes = 0;          // bytes of the file or pipe itself (compressed or not)
  compression format = uncompressed;
  double max_exit_rate = 0.0;
  double q = 0.0;                                       // chosen by choose_q
  std::unique_ptr<double[], free_deleter> exit_rate;    // n entries
  std::unique_ptr<std::uint8_t[], free_deleter> marks;  // n entries
  // Where asked (count_rows, for an output that places each state's row), rows[s] counts the
  // lines of state s (from 1), n + 1 entries.
  bool count_rows = false;
  std::unique_ptr<std::uint64_t[], free_deleter> rows;
  // A text input's lines as records (their states renumbered), kept by the first pass for a
  // second where the spool could keep them all (else null: the second pass reads the text
  // again).
  std::unique_ptr<record_spool> records;
  // Each state's transition lines come one after the other (as far as the first pass on several
  // threads tells; false where it was not asked).
  bool grouped = false;
  std::uint64_t second_pass_bytes = 0;  // what reading the input again would read (progress)
  // A UMB input: its archive and index, which the second pass reads again (null for text).
  std::shared_ptr<umb_input> umb;
  // The input as the first pass saw it, to notice a change before the second pass.
  bool regular = false;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0;
  std::int64_t ctime_sec = 0, ctime_nsec = 0;  // changed by any write, even with mtime put back
};

struct output_file;
class umb_writer;

// The first pass. Fails on the first line that is malformed or that breaks the rules of a
// chain (a state out of range, a negative or non-finite rate, a second diagonal line, an exit
// rate that overflows).
// An input that holds no line, or that ends before its TRANSITIONS line, is no chain and fails
// too. `in` is read from where it stands (its start, once opened).
// A TRANSITIONS count that differs from the lines read is a warning, or with `strict` an error,
// as is a last line without a newline. (q is choose_q's.) The input is in the tra
// format or in the explicit one (`from`, or as its first line tells).
std::optional<diagnostic> measure_chain(const std::string& in_path, input_file& in,
                                        chain_measure& chain, std::vector<diagnostic>& warnings,
                                        progress_sink* meter = nullptr, bool strict = false,
                                        input_form from = input_form::detect);
// The same, opening the input itself.
std::optional<diagnostic> measure_chain(const std::string& in_path, chain_measure& chain,
                                        std::vector<diagnostic>& warnings,
                                        progress_sink* meter = nullptr, bool strict = false,
                                        input_form from = input_form::detect);

// The table of rows, where the chain asks for it (count_rows), once n is known.
std::optional<diagnostic> allocate_rows(const std::string& in_path, chain_measure& chain);

// Lays each state's row out from the first pass's counts (count_rows): rows[s] becomes where the
// row of state s (from 0) begins in the output, each row its lines and its added diagonal line,
// if any, and rows[n] the number of entries.
void lay_out_rows(chain_measure& chain);

// read_matrix's sink: the matrix that it fills, each transition placed in its row as it comes.
// The conversion sees such a sink for what it is: it counts the rows in the first pass and lays
// the matrix out (lay_out), with the initial states and the labels, before the transitions come.
class matrix_sink final : public transition_sink {
 public:
  explicit matrix_sink(uniformized_matrix& m) : m_(m) {}
  // Sizes the arrays from the laid-out rows (chain.rows); row_start[s + 1] is then where the
  // next entry of state s goes, and the start of row s + 1 once all have come.
  void lay_out(const std::uint64_t* rows, std::uint64_t states);
  bool begin(const conversion_summary&) override { return true; }
  bool transitions(const transition* t, std::size_t count) override;
  uniformized_matrix& matrix() { return m_; }
  bool overflowed = false;  // a row got more entries than the first pass counted

 private:
  uniformized_matrix& m_;
  const std::uint64_t* rows_ = nullptr;  // where each row begins (the last: the entries)
};

// The failure of a second pass that does not find the input as the first pass left it.
diagnostic input_changed(const std::string& in_path);

// The input as the first pass saw it (device, inode, size, times), and whether st is still that.
void note_identity(chain_measure& chain, const struct stat& st);
bool same_identity(const chain_measure& chain, const struct stat& st);

// Sets chain.q by the rule, from chain.max_exit_rate: fails, naming the state of the largest
// exit rate, when a given rate is below it, and when q would not be finite. Where the rule
// gives 0 (no exit rate above 0, and a margin of 0), q is 1.
std::optional<diagnostic> choose_q(const std::string& in_path, chain_measure& chain,
                                   const uniformization_rate& rate);

// Figures of a measured chain that the conversion itself does not need.
struct chain_figures {
  std::int32_t max_exit_state = 0;  // the first state with the largest exit rate, numbered from
                                    // 1 (0 when none)
  std::int64_t absorbing = 0;       // states that are the source of no line
};
chain_figures figures_of(const chain_measure& chain);

// The second pass: reads the input again (a file by its path, a stream from `in`'s spool) and
// writes the uniformized chain to `out`, prepared by open_output; committing it is the caller's
// (with the run's other files).
// The output is in the format `to` (its header, then the lines numbered as it numbers states;
// nullptr: the tra format), its values as `format` asks (values_of). `rounded`, where given,
// tells of the probabilities below 1 that the text writes as 1 (their rows then sum past 1): how
// many, and the first one's state (numbered from 1).
std::optional<diagnostic> write_uniformized(const std::string& in_path, input_file& in,
                                            output_file& out, chain_measure& chain,
                                            progress_sink* meter = nullptr,
                                            const value_format& format = {},
                                            const output_format* to = nullptr,
                                            rounding_count* rounded = nullptr);
// The same for an input file, opened again by its path, and the output committed.
std::optional<diagnostic> write_uniformized(const std::string& in_path, output_file& out,
                                            chain_measure& chain, progress_sink* meter = nullptr,
                                            const value_format& format = {});
// The same, opening the output itself.
std::optional<diagnostic> write_uniformized(const std::string& in_path, const std::string& out_path,
                                            chain_measure& chain, progress_sink* meter = nullptr,
                                            const value_format& format = {});

// The second pass into a UMB output, whose writer has begun: each line placed in its state's row,
// then each state that is the source of no line given its row "s s 1".
std::optional<diagnostic> write_umb_uniformized(const std::string& in_path, input_file& first,
                                                chain_measure& chain, progress_sink* meter,
                                                umb_writer& writer);

// The second pass for a caller that wants the transitions themselves: the same lines, in the
// same order, handed to the sink. A sink that stops the run fails it with failure::stopped.
std::optional<diagnostic> emit_uniformized(const std::string& in_path, input_file& first,
                                           chain_measure& chain, progress_sink& meter,
                                           transition_sink& sink);

}  // namespace tra
