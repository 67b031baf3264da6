// Matrix Market as an output: a coordinate matrix, its banner, comments that keep where it comes
// from, q and the digits, and the size line "n n entries" (the lines written), then the lines,
// states numbered from 1. Chosen for an output named *.mtx.
#include <tra_uniformize/version.hpp>

#include "format/output_format.hpp"
#include "format/tra_format.hpp"
#include "text/quoting.hpp"

namespace tra {

extern const output_format matrix_market_output;
namespace {

std::string header(const header_facts& c) {
  char q[32];
  *write_value(q, c.q, 17) = '\0';
  const std::string digits = c.format.shortest ? "shortest" : std::to_string(c.format.digits);
  const std::string n = std::to_string(c.states);
  const std::string input(c.input_name == "-" ? std::string_view("standard input") : c.input_name);
  return "%%MatrixMarket matrix coordinate real general\n"
         "% the uniformized chain of " +
         display_name(input) + ", by tra-uniformize " + TRA_UNIFORMIZE_VERSION + "\n% q = " + q +
         "\n% digits: " + digits + "\n" + n + " " + n + " " +
         std::to_string(c.transition_lines + static_cast<std::uint64_t>(c.added_diagonals)) + "\n";
}

}  // namespace

const output_format matrix_market_output{output_form::mtx, "mtx",  {".mtx"}, 1, true,
                                         {17, true},       header, false};

}  // namespace tra
