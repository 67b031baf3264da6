// The forms an input is read in, each a row of one table (input_formats.cpp), defined in a file
// of its own (convert/inputs/): its name, how its first line is recognised, its header, how its
// lines number states, and the output form that writes as it reads. Every format's transition
// lines are "<from> <to> <rate>", read by the same parser and renumbered from 1 as they are read
// (1 - first_state added to each state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tra_uniformize/tra_uniformize.hpp>

#include "convert/line_checks.hpp"
#include "io/line_reader.hpp"

namespace tra {

// What reading a header found: the counts, or the problem and its line, or a failed read.
struct header_reading {
  enum class outcome { ok, bad, unreadable } result = outcome::ok;
  std::int32_t states = 0;
  std::int32_t transitions = 0;
  std::optional<diagnostic> failure;  // for bad and unreadable, naming its line
};

struct input_format {
  input_form form;
  const char* name;          // "tra"
  std::int32_t first_state;  // how its lines number states: 1 or 0
  output_form as_output;     // the output form that numbers states as it does
  // Whether the first line (its byte-order mark skipped) is this format's; detection tries the
  // formats in the table's order, the last taking what no other does.
  bool (*recognises)(const line& first);
  // Reads the header from its first line on (`first`, its byte-order mark skipped; the reader
  // stands after it and gives the header's other lines).
  header_reading (*read_header)(const std::string& path, const line& first, line_reader& reader);
  // A container of binary arrays (UMB), told by its first bytes before any line is read; its
  // passes are its own, and the two functions above are not used.
  bool container = false;
};

// The names of the input formats, in the order the documentation gives them; the container
// formats (UMB) only `with_containers`.
std::vector<std::string> input_format_names(bool with_containers);

// The format `from` names, or for detect the first whose recognises takes the first line.
const input_format& input_format_for(input_form from, const line& first);

}  // namespace tra
