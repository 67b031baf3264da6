// The tra format as an output: "STATES n", "TRANSITIONS m" (the lines it holds), then the lines,
// states numbered from 1.
#include "format/output_format.hpp"
#include "format/tra_format.hpp"

namespace tra {

extern const output_format tra_output;
namespace {

std::string header(const header_facts& c) {
  char text[2 * max_line_chars];
  char* end = write_header(text, states_keyword, c.states);
  end = write_header(end, transitions_keyword,
                     std::int64_t{c.declared_transitions} + c.added_diagonals);
  return std::string(text, end);
}

}  // namespace

const output_format tra_output{output_form::tra, "tra", {}, 1, true, {12, false}, header, false};

}  // namespace tra
