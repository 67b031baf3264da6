// The explicit format as an output: "<states> <transitions>" (the lines it holds), then the
// lines, states numbered from 0.
#include "format/output_format.hpp"

namespace tra {

extern const output_format explicit_output;
namespace {

std::string header(const header_facts& c) {
  return std::to_string(c.states) + " " +
         std::to_string(std::int64_t{c.declared_transitions} + c.added_diagonals) + "\n";
}

}  // namespace

const output_format explicit_output{
    output_form::explicit_list, "explicit", {}, 0, true, {12, false}, header, false};

}  // namespace tra
