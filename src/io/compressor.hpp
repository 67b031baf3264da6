// Compressing an output on its way to the file, in one of the formats of io/codec.hpp.
#pragma once

#include <cstddef>
#include <string>

#include "io/codec.hpp"

namespace tra {

struct compressor {
  virtual ~compressor() = default;
  // Compresses n bytes and appends what is ready to out; with `finish`, ends the stream. Returns
  // the library's reason on failure (no_memory where it lacks memory or threads), else nullptr.
  virtual const char* put(const char* data, std::size_t n, bool finish, std::string& out) = 0;
  static constexpr char no_memory[] = "cannot get the memory or the threads it needs";
  // How much out grows by at a time.
  static constexpr std::size_t chunk = std::size_t{1} << 16;
};

}  // namespace tra
