// The explicit format of other tools as an input: "<states> <transitions>", then lines whose
// states are numbered from 0. Recognised by a first line of two integers and nothing else.
#include "convert/input_format.hpp"

namespace tra {

extern const input_format explicit_input;

namespace {

header_reading read_header(const std::string& path, const line& first, line_reader&) {
  header_reading h;
  std::optional<problem> p = check_explicit_header(first, h.states, h.transitions);
  // (Text after a carriage return in the header line is the next lines run into it.)
  if (!p && holds_cr_line_ends(first)) p = cr_line_ends_problem();
  if (p) {
    h.result = header_reading::outcome::bad;
    h.failure = failure_at(path, 1, std::move(*p));
  }
  return h;
}

}  // namespace

const input_format explicit_input{input_form::explicit_list,
                                  "explicit",
                                  0,
                                  output_form::explicit_list,
                                  looks_explicit,
                                  read_header,
                                  false};

}  // namespace tra
