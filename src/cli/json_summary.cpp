#include "cli/json_summary.hpp"

#include "cli/number_text.hpp"
#include "text/quoting.hpp"

namespace tra {
namespace {

// A diagnostic as an object; a warning's message without its "warning: ", which the array that
// holds it says.
std::string diagnostic_object(const diagnostic& d) {
  std::string_view message = d.message;
  if (message.starts_with("warning: ")) message.remove_prefix(9);
  std::string s = "{\"file\": " + (d.file.empty() ? std::string("null") : json_string(d.file));
  s += ", \"line\": " + (d.line == 0 ? std::string("null") : std::to_string(d.line));
  s += ", \"message\": " + json_string(message);
  if (d.code != failure::none) s += ", \"code\": " + json_string(code_of(d));
  s += "}";
  return s;
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string s = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    const std::size_t n = utf8_length(p, end);
    if (n == 0) {
      s += "\\ufffd";
      ++p;
      continue;
    }
    if (n == 1) {
      const unsigned char c = *p;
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
      s.append(reinterpret_cast<const char*>(p), n);
    }
    p += n;
  }
  s += '"';
  return s;
}

const char* code_of(const diagnostic& d) {
  return d.code == failure::bad_option ? "usage" : code_name(d.code);
}

std::string json_usage_error(const std::string& message) {
  return "{\"error\": {\"file\": null, \"line\": null, \"message\": " + json_string(message) +
         ", \"code\": \"usage\"}}";
}

std::string json_summary(const std::string& in_path, const std::optional<std::string>& out_path,
                         const value_format& format, const conversion_result& result) {
  const conversion_summary& c = result.summary;
  auto figure = [&](bool known, const std::string& text) { return known ? text : "null"; };
  std::string s = "{";
  s += "\"input\": " + json_string(in_path);
  s += ", \"output\": " + (out_path ? json_string(*out_path) : std::string("null"));
  s += ", \"states\": " + figure(c.measured, std::to_string(c.states));
  s += ", \"declared_transitions\": " + figure(c.measured, std::to_string(c.declared_transitions));
  s += ", \"transition_lines\": " + figure(c.measured, std::to_string(c.transition_lines));
  s += ", \"added_diagonals\": " + figure(c.measured, std::to_string(c.added_diagonals));
  s += ", \"absorbing_states\": " + figure(c.measured, std::to_string(c.absorbing_states));
  s += ", \"max_exit_rate\": " + figure(c.measured, cli::format_shortest(c.max_exit_rate));
  s += ", \"max_exit_state\": " +
       figure(c.measured && c.max_exit_state >= c.first_state, std::to_string(c.max_exit_state));
  s += ", \"q\": " + figure(c.q_chosen, cli::format_shortest(c.q));
  s += ", \"digits\": " +
       (format.shortest ? std::string("\"shortest\"") : std::to_string(format.digits));
  s += ", \"done\": " + std::string(result.done ? "1" : "0");
  s += ", \"warnings\": [";
  for (std::size_t i = 0; i < result.warnings.size(); ++i)
    s += (i == 0 ? "" : ", ") + diagnostic_object(result.warnings[i]);
  s += "]";
  s += ", \"error\": " + (result.error ? diagnostic_object(*result.error) : std::string("null"));
  s += "}";
  return s;
}

}  // namespace tra
