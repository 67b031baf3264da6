/*
 * Builds a run's JSON summary by joining strings. json_summary_head writes the fields up to the
 * warnings array, turning each diagnostic into an object through diagnostic_object. json_summary
 * adds the error, the optional elapsed time and the closing brace. Every text value passes through
 * json_string, which walks the input one UTF-8 sequence at a time with well_formed_length. It
 * escapes quotes, backslashes and control bytes, and turns each ill-formed byte into U+FFFD.
 */
#include "cli/json_summary.hpp"

#include <cstdio>

#include "cli/number_text.hpp"

namespace tra {
namespace {

// A diagnostic as an object; a warning's message without its "warning: ", which the array that
// holds it says.
std::string diagnostic_object(const diagnostic& d) {
  std::string_view message = d.message;
  // 9 is the length of "warning: ".
  if (message.starts_with("warning: ")) message.remove_prefix(9);
  std::string s = "{\"file\": " + (d.file.empty() ? std::string("null") : json_string(d.file));
  // A line of 0 means the diagnostic has none, written as null.
  s += ", \"line\": " + (d.line == 0 ? std::string("null") : std::to_string(d.line));
  s += ", \"message\": " + json_string(message);
  // A diagnostic whose code is failure::none gets no "code" member.
  if (d.code != failure::none) s += ", \"code\": " + json_string(code_of(d));
  s += "}";
  return s;
}

// The length of the well-formed UTF-8 sequence at the start of text (Unicode's table of
// well-formed byte sequences: no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t well_formed_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The caller must pass non-empty text; json_string calls this only while text remains.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // For each lead byte: the length, and the range the second byte must lie in (the others lie
  // in 80..BF).
  struct form {
    unsigned char first_lead, last_lead;
    std::size_t length;
    unsigned char low, high;
  };
  // For example, C3 A9 matches the first form: C3 lies in C2..DF and A9 in 80..BF, so the length
  // is 2.
  static constexpr form forms[] = {
      {0xc2, 0xdf, 2, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0xa0, 0xbf}, {0xe1, 0xec, 3, 0x80, 0xbf},
      {0xed, 0xed, 3, 0x80, 0x9f}, {0xee, 0xef, 3, 0x80, 0xbf}, {0xf0, 0xf0, 4, 0x90, 0xbf},
      {0xf1, 0xf3, 4, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x80, 0x8f},
  };
  for (const form& f : forms) {
    if (lead < f.first_lead || lead > f.last_lead) continue;
    // A truncated sequence or a second byte outside its range makes the whole lead ill-formed.
    if (text.size() < f.length || byte(1) < f.low || byte(1) > f.high) return 0;
    for (std::size_t i = 2; i < f.length; ++i)
      if ((byte(i) & 0xc0) != 0x80) return 0;
    return f.length;
  }
  // Leads 80..C1 and F5..FF match no form.
  return 0;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string s = "\"";
  while (!text.empty()) {
    const std::size_t n = well_formed_length(text);
    if (n == 0) {
      s += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    if (n == 1) {
      const auto c = static_cast<unsigned char>(text[0]);
      if (c == '"' || c == '\\') {
        s += '\\';
        s += static_cast<char>(c);
      } else if (c == '\n') {
        s += "\\n";
      } else if (c == '\t') {
        s += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        constexpr char hex[] = "0123456789abcdef";
        s += "\\u00";
        s += hex[c >> 4];
        s += hex[c & 15];
      } else {
        s += static_cast<char>(c);
      }
    } else {
      // Multi-byte sequences are already valid and are copied without escaping.
      s.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  s += '"';
  return s;
}

const char* code_of(const diagnostic& d) {
  // Options the library refuses are reported as "usage".
  return d.code == failure::bad_option ? "usage" : code_name(d.code);
}

std::string json_usage_error(const std::string& message) {
  return "{\"error\": {\"file\": null, \"line\": null, \"message\": " + json_string(message) +
         ", \"code\": \"usage\"}}";
}

std::string json_summary(const std::string& in_path, const std::optional<std::string>& out_path,
                         const conversion_result& result, std::optional<double> elapsed) {
  std::string s = json_summary_head(in_path, out_path, result);
  s += ", \"error\": " + (result.error ? diagnostic_object(*result.error) : std::string("null"));
  if (elapsed) {
    char seconds[32];
    // A negative time is clamped to 0 and printed with three decimals, so 0.0124 gives "0.012".
    std::snprintf(seconds, sizeof seconds, "%.3f", *elapsed < 0.0 ? 0.0 : *elapsed);
    s += ", \"elapsed_seconds\": " + std::string(seconds);
  }
  s += "}";
  return s;
}

std::string json_summary_head(const std::string& in_path,
                              const std::optional<std::string>& out_path,
                              const conversion_result& result) {
  const value_format& format = result.summary.values;
  const conversion_summary& c = result.summary;
  // Any figure the run did not reach becomes null.
  auto figure = [&](bool known, const std::string& text) { return known ? text : "null"; };
  std::string s = "{";
  s += "\"input\": " + json_string(in_path);
  s += ", \"output\": " + (out_path ? json_string(*out_path) : std::string("null"));
  static constexpr const char* input_names[] = {"", "tra", "explicit", "umb"};
  const auto form = static_cast<std::size_t>(c.input);
  // Out-of-range enum values give null, and the index falls back to 0 so the string built before
  // figure decides never reads past the array.
  s += ", \"input_format\": " +
       figure(c.input != input_form::detect && form < std::size(input_names),
              std::string("\"") + input_names[form < std::size(input_names) ? form : 0] + "\"");
  s += ", \"states\": " + figure(c.measured, std::to_string(c.states));
  s += ", \"declared_transitions\": " + figure(c.measured, std::to_string(c.declared_transitions));
  s += ", \"transition_lines\": " + figure(c.measured, std::to_string(c.transition_lines));
  s += ", \"added_diagonals\": " + figure(c.measured, std::to_string(c.added_diagonals));
  s += ", \"absorbing_states\": " + figure(c.measured, std::to_string(c.absorbing_states));
  s += ", \"max_exit_rate\": " + figure(c.measured, cli::format_shortest(c.max_exit_rate));
  // A state number below first_state means none was recorded.
  s += ", \"max_exit_state\": " +
       figure(c.measured && c.max_exit_state >= c.first_state, std::to_string(c.max_exit_state));
  s += ", \"q\": " + figure(c.q_chosen, cli::format_shortest(c.q));
  // "shortest" takes precedence, and digits 0 means no output values were written.
  s += ", \"digits\": " + (format.shortest      ? std::string("\"shortest\"")
                           : format.digits == 0 ? std::string("null")
                                                : std::to_string(format.digits));
  s += ", \"done\": " + std::string(result.done ? "1" : "0");
  s += ", \"warnings\": [";
  for (std::size_t i = 0; i < result.warnings.size(); ++i)
    s += (i == 0 ? "" : ", ") + diagnostic_object(result.warnings[i]);
  s += "]";
  return s;
}

}  // namespace tra
