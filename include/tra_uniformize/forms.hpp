// The forms a chain is read and written in.
#pragma once

#include <tra_uniformize/version.hpp>

namespace tra {
inline namespace TRA_UNIFORMIZE_ABI {

// The form of the input: the tra format ("STATES n", "TRANSITIONS m", then "from to rate" lines
// with states 1..n), or the explicit format of other tools ("n m", then the same lines with
// states 0..n-1). detect: the explicit format when the first line is two integers and nothing
// else, else the tra format.
enum class input_form { detect, tra, explicit_list };

// The form of the output: the tra format, the explicit format (both numbered as they number
// states), or a Matrix Market coordinate matrix (a header of comments, "n n entries", then the
// same lines as the tra format's, 1-based "i j value", in the same order). as_named: Matrix
// Market for an output whose name ends in .mtx (before the extension of any compression, in any
// case), else the input's form.
enum class output_form { as_named, tra, mtx, explicit_list };

}  // namespace TRA_UNIFORMIZE_ABI
}  // namespace tra
