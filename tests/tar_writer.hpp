// Tar archives for the tests and the benchmarks, written here as the ustar format has them
// (independently of the library's own writer): a member's header block, and the zero bytes that
// pad its data to whole blocks.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace tra_test {

inline std::string tar_header_block(const std::string& name, std::size_t size) {
  char h[512] = {};
  std::snprintf(h, 100, "%s", name.c_str());
  std::snprintf(h + 100, 8, "%07o", 0644u);
  std::snprintf(h + 108, 8, "%07o", 0u);
  std::snprintf(h + 116, 8, "%07o", 0u);
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h + 136, 12, "%011o", 0u);
  h[156] = '0';
  std::memcpy(h + 257,
              "ustar\0"
              "00",
              8);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (const char c : h) sum += static_cast<unsigned char>(c);
  std::snprintf(h + 148, 8, "%06o", sum);
  return std::string(h, sizeof h);
}

inline std::string tar_padding(std::size_t size) {
  return std::string((512 - size % 512) % 512, '\0');
}

}  // namespace tra_test
