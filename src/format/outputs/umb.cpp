// UMB as an output: the uniformized chain as a DTMC in a tar of binary arrays, its probabilities
// the doubles the conversion computed, bit for bit (so no number of digits applies), states
// numbered from 0. Asked for by a name that ends in .umb. Written by format/umb/umb_writer.
#include "format/output_format.hpp"

namespace tra {

extern const output_format umb_output;

const output_format umb_output{output_form::umb, "umb",   {".umb"}, 0, false,
                               {17, false},      nullptr, true};

}  // namespace tra
