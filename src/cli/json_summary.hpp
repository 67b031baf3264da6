// The summary of a run as one JSON object, for scripts: what --json prints when the run ends.
//
//   {"input": "in.tra", "output": "out.tra", "states": 3, "declared_transitions": 4,
//    "transition_lines": 4, "added_diagonals": 2, "absorbing_states": 1,
//    "max_exit_rate": 7.5, "max_exit_state": 2, "q": 8.5, "digits": 12, "done": 1,
//    "warnings": [], "error": null, "elapsed_seconds": 0.012}
//
// Figures that the run did not get to are null, as is the output of a run that only checks;
// "digits" is a number or "shortest", as the output's values are written (summary.values); a
// diagnostic is {"file", "line", "message", "code"}, its line null when it has none, its code a
// stable name of its kind ("malformed_line", "input_changed", ...). Numbers are written so that
// they read back exactly. "elapsed_seconds" is the run's wall time, to the millisecond (left out
// where none is given). A run ended by a signal has the error {"file": null, "line": null,
// "message": "interrupted by SIGINT", "code": "interrupted", "signal": 2}.
#pragma once

#include <optional>
#include <string>

#include <tra_uniformize/tra_uniformize.hpp>

namespace tra {

std::string json_summary(const std::string& in_path, const std::optional<std::string>& out_path,
                         const conversion_result& result,
                         std::optional<double> elapsed = std::nullopt);

// The summary up to its warnings: "{...", what follows them and the closing brace left out.
std::string json_summary_head(const std::string& in_path,
                              const std::optional<std::string>& out_path,
                              const conversion_result& result);

// A command line that was not understood: {"error": {...}} alone, with the code "usage", since
// none of the summary's figures has a meaning.
std::string json_usage_error(const std::string& message);

// The code that the summary gives a diagnostic: its code_name, but "usage" for options that the
// library refuses (the command line refuses every value itself, so what the library refuses is
// the paths given: a file of q that is the output).
const char* code_of(const diagnostic& d);

// The text as a JSON string, quotes included; bytes that are not valid UTF-8 become U+FFFD.
std::string json_string(std::string_view text);

}  // namespace tra
