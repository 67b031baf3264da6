// The forms a chain is read and written in.
#pragma once

#include <tra_uniformize/version.hpp>

namespace tra {
inline namespace TRA_UNIFORMIZE_ABI {

// The form of the input: the tra format ("STATES n", "TRANSITIONS m", then "from to rate" lines
// with states 1..n), or the explicit format of other tools ("n m", then the same lines with
// states 0..n-1), or a UMB file holding a CTMC (a tar of binary arrays, plain or compressed with
// gzip or xz; states numbered from 0). detect: UMB for a tar archive, the explicit format when
// the first line is two integers and nothing else, else the tra format.
enum class input_form { detect, tra, explicit_list, umb };

// The form of the output: the tra format, the explicit format (both numbered as they number
// states), or a Matrix Market coordinate matrix (a header of comments, "n n entries", then the
// same lines as the tra format's, 1-based "i j value", in the same order), or a UMB file holding
// the DTMC (each state's branches those lines, its doubles exact; compressed with gzip unless
// told otherwise). as_named: Matrix Market for an output whose name ends in .mtx, UMB for one
// that ends in .umb (before the extension of any compression, in any case), else the input's
// form (the tra format for a UMB input).
enum class output_form { as_named, tra, mtx, explicit_list, umb };

// How an output is compressed: as its name says (.gz, .zst, .xz, .bz2; gzip for a UMB output
// that names none), or not at all, or in the format named, whatever its name (standard output
// too).
enum class output_compression { as_named, none, gzip, zstd, xz, bzip2 };

}  // namespace TRA_UNIFORMIZE_ABI
}  // namespace tra
