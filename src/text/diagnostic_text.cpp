/*
 * Turns a diagnostic into one line of text: the file name, shown safely for a terminal, then the
 * line number when it is not zero, then the message.
 */
#include <tra_uniformize/diagnostic.hpp>

#include "text/quoting.hpp"

namespace tra {
inline namespace TRA_UNIFORMIZE_ABI {

std::string to_string(const diagnostic& d) {
  // With neither a file nor a line, the message stands alone, with no ": " before it.
  if (d.file.empty() && d.line == 0) return d.message;
  std::string s = display_name(d.file);
  if (d.line != 0) {
    s += ':';
    s += std::to_string(d.line);
  }
  s += ": ";
  s += d.message;
  return s;
}

}  // namespace TRA_UNIFORMIZE_ABI
}  // namespace tra
