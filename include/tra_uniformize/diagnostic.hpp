// What went wrong and where: the value that a failed conversion returns (and each warning),
// which to_string formats as "FILE:LINE: message".
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include <tra_uniformize/export.hpp>
#include <tra_uniformize/forms.hpp>
#include <tra_uniformize/version.hpp>

namespace tra {
inline namespace TRA_UNIFORMIZE_ABI {

// What kind of failure (or warning) a diagnostic tells, for scripts: each has a stable name
// (code_name) that the JSON summary gives as its "code". The values are fixed: a new kind is
// given the next number, and a number once given is never given again (1 is no longer used).
enum class failure : std::uint8_t {
  none = 0,                    // (no code given)
  input_unreadable = 2,        // the input cannot be opened or read
  input_empty = 3,             // the input holds no line
  input_changed = 4,           // the input changed between the passes
  spool_unwritable = 5,        // what the second pass needs of a pipe cannot be kept
  compressed_unsupported = 6,  // compressed in a format this build cannot read or write
  compressed_corrupt = 7,      // compressed data that cannot be decoded, or other data after it
  compressed_truncated = 8,    // compressed data that ends within a stream
  compressed_twice = 9,        // decompressed text that is compressed again
  memory_limit = 10,           // compressed data that needs more memory than allowed
  malformed_header = 11,       // a STATES or TRANSITIONS line that does not parse
  malformed_line = 12,         // a transition line that does not parse
  line_too_long = 13,          // a field past the first mebibyte of a line
  state_out_of_range = 14,     // a state outside 1..n
  bad_rate = 15,               // a negative, infinite or NaN rate
  second_diagonal = 16,        // a state with two diagonal lines
  exit_rate_overflow = 17,     // an exit rate that is not finite
  count_mismatch = 18,         // a TRANSITIONS count that differs from the lines read
  count_out_of_range = 19,     // a TRANSITIONS count that the added lines take past 32 bits
  unterminated_line = 20,      // a last line without a newline (when strict)
  rate_too_small = 21,         // a given rate below the largest exit rate
  q_not_finite = 22,           // a q that would not be finite
  out_of_memory = 23,          // tables or buffers that cannot be allocated
  output_unwritable = 24,      // the output cannot be made or written
  output_is_input = 25,        // the output is the input, which cannot be written in place
  output_in_place = 26,        // (warning) the output is rewritten in place
  stopped = 27,                // a callback of the caller stopped the run
  internal = 28,               // an exception met inside (a fault of the library)
  margin_dominates = 29,       // (note) the default margin makes q more than twice the largest
                               // exit rate
  bad_option = 30,           // options that no conversion takes (a negative margin, digits outside
                             // 1..17, a file of q that is the output, ...)
  rounded_to_one = 31,       // (warning) probabilities below 1 written as 1 beside others in their
                             // rows, whose texts then sum past 1
  model_unsupported = 32,    // a model that is no continuous-time Markov chain (a DTMC, a
                             // nondeterministic model, values that are not doubles), or a UMB
                             // file that this build cannot read
  malformed_container = 33,  // a UMB file whose archive, index or members do not hold together
  no_initial_states = 34,    // (note) a UMB output without initial states
  member_left_out = 35,      // (warning) a member of a UMB input that its output cannot carry
};

// The stable name of a kind of failure ("malformed_line"); "" for none and for a number no kind
// has.
inline const char* code_name(failure f) {
  constexpr const char* names[] = {
      "",
      "",
      "input_unreadable",
      "input_empty",
      "input_changed",
      "spool_unwritable",
      "compressed_unsupported",
      "compressed_corrupt",
      "compressed_truncated",
      "compressed_twice",
      "memory_limit",
      "malformed_header",
      "malformed_line",
      "line_too_long",
      "state_out_of_range",
      "bad_rate",
      "second_diagonal",
      "exit_rate_overflow",
      "count_mismatch",
      "count_out_of_range",
      "unterminated_line",
      "rate_too_small",
      "q_not_finite",
      "out_of_memory",
      "output_unwritable",
      "output_is_input",
      "output_in_place",
      "stopped",
      "internal",
      "margin_dominates",
      "bad_option",
      "rounded_to_one",
      "model_unsupported",
      "malformed_container",
      "no_initial_states",
      "member_left_out",
  };
  static_assert(std::size(names) == static_cast<std::size_t>(failure::member_left_out) + 1,
                "a name for every failure, at its number");
  const auto i = static_cast<std::size_t>(f);
  return i < std::size(names) ? names[i] : "";
}

struct diagnostic {
  std::string file;        // the path as the user gave it
  std::uint64_t line = 0;  // counted from 1; 0 when the problem has no line
  std::string message;     // lower case, no trailing period
  failure code = failure::none;
  // Where the system refused something (a file that cannot be opened, read or written, memory
  // or a thread that cannot be had): its error number (ENOENT, ENOSPC, EPIPE, ...), else 0.
  int error_number = 0;
  // memory_limit: the bytes that the compressed data needs (a limit at least this large lets
  // it be read), else 0.
  std::uint64_t memory_needed = 0;
  // malformed_header: the form that the first line looks like when it is not the one read
  // (explicit_list for "<states> <transitions>" read as the tra format), else detect.
  input_form looks_like = input_form::detect;
};

// "FILE:LINE: message", "FILE: message" when there is no line, or the message alone when there
// is no file.
TRA_UNIFORMIZE_API std::string to_string(const diagnostic& d);

}  // namespace TRA_UNIFORMIZE_ABI
}  // namespace tra
