// The forms an output is written in, each a row of one table (output_formats.cpp), defined in a
// file of its own (format/outputs/): its name, the extensions of an output name that ask for it,
// how it numbers states, whether the number of digits applies to it, and its header. Every
// format writes the same lines after its header ("<from> <to> <value>", as tra_format.hpp
// writes them), numbered from its first state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tra_uniformize/tra_uniformize.hpp>

namespace tra {

// What a header may tell of the chain and the run.
struct header_facts {
  std::string_view input_name;            // as the user gave it ("-" for standard input)
  std::int32_t states = 0;                // n
  std::int32_t declared_transitions = 0;  // the input's own count
  std::uint64_t transition_lines = 0;     // the transition lines read
  std::int64_t added_diagonals = 0;       // the lines the conversion adds
  double q = 0.0;
  value_format format;
};

struct output_format {
  output_form form;
  const char* name;                            // "tra"
  std::array<std::string_view, 2> extensions;  // in lower case, with the dot; empty: no more
  std::int32_t first_state;                    // how its lines number states: 1 or 0
  bool digits_apply;                           // its values are written with format's digits
  value_format default_values;                 // where the options leave the digits to it
  std::string (*header)(const header_facts& facts);
  // A container of binary arrays (UMB), written by its own writer: the header and the lines
  // above are not used.
  bool container = false;
};

// How an output in the format writes its values, as the options ask.
value_format values_of(const output_format& form, const value_format& asked);

// The names of the output formats, in the order the documentation gives them; the container
// formats (UMB) only `with_containers`.
std::vector<std::string> output_format_names(bool with_containers);

// The format of an output: `to`, or for as_named the one whose extension the name ends with, in
// any case (the name without the extension of its compression), else `otherwise`.
const output_format& output_format_for(output_form to, std::string_view name,
                                       output_form otherwise);

}  // namespace tra
