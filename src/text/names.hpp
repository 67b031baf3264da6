// How file names are matched against the extensions of the formats.
#pragma once

#include <cstddef>
#include <string_view>

namespace tra {

// True when the name ends with the extension (given in lower case), in any case: x.GZ as x.gz.
// An empty extension matches nothing.
inline bool ends_with_extension(std::string_view name, std::string_view extension) {
  if (extension.empty() || name.size() < extension.size()) return false;
  const std::string_view tail = name.substr(name.size() - extension.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const char c =
        tail[i] >= 'A' && tail[i] <= 'Z' ? static_cast<char>(tail[i] - 'A' + 'a') : tail[i];
    if (c != extension[i]) return false;
  }
  return true;
}

}  // namespace tra
