// The tra format as an input: "STATES n", "TRANSITIONS m", then lines whose states are numbered
// from 1. The format of any first line that no other format recognises.
#include "convert/input_format.hpp"

namespace tra {

extern const input_format tra_input;

namespace {

bool recognises(const line&) {
  return true;
}

header_reading read_header(const std::string& path, const line& first, line_reader& reader) {
  header_reading h;
  auto bad = [&](std::uint64_t at, problem p) {
    h.result = header_reading::outcome::bad;
    h.failure = failure_at(path, at, std::move(p));
    return h;
  };
  if (auto p = check_header(first, states_keyword, h.states)) return bad(1, std::move(*p));
  line l{};
  const read_status rs = reader.next(l);
  if (rs == read_status::error) {
    h.result = header_reading::outcome::unreadable;
    h.failure = read_failure(path, reader);
    return h;
  }
  if (rs == read_status::end) {
    // (Text after a carriage return in the first line is the next lines run into it.)
    if (holds_cr_line_ends(first)) return bad(1, cr_line_ends_problem());
    return bad(2, {failure::malformed_header, "expected \"TRANSITIONS <count>\""});
  }
  if (auto p = check_header(l, transitions_keyword, h.transitions)) return bad(2, std::move(*p));
  return h;
}

}  // namespace

const input_format tra_input{input_form::tra, "tra",       1,    output_form::tra,
                             recognises,      read_header, false};

}  // namespace tra
