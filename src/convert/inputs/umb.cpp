// UMB as an input: a tar archive of binary members (index.json and the arrays of a CTMC), plain
// or compressed as a whole, told by the ustar mark of its first header; states numbered from 0.
// Its text counterpart is the tra format. Its passes are in convert/umb_passes.cpp.
#include "convert/input_format.hpp"

namespace tra {

extern const input_format umb_input_format;

namespace {

bool recognises(const line&) {
  return false;  // (told by its first bytes, before any line)
}

}  // namespace

const input_format umb_input_format{input_form::umb, "umb",   0,   output_form::tra,
                                    recognises,      nullptr, true};

}  // namespace tra
