// Compressing an output on its way to the file: gzip, zstd, xz or bzip2, chosen by the output
// name's extension.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "io/compression.hpp"

namespace tra {

struct compressor {
  virtual ~compressor() = default;
  // Compresses n bytes and appends what is ready to out; with `finish`, ends the stream. Returns
  // the library's reason on failure (no_memory where it lacks memory or threads), else nullptr.
  virtual const char* put(const char* data, std::size_t n, bool finish, std::string& out) = 0;
  static constexpr char no_memory[] = "cannot get the memory or the threads it needs";
};

// The format that an output path's extension asks for, in any case: .gz, .zst, .xz or .bz2;
// none otherwise.
compression compression_for_name(const std::string& path);

// True when the path's name ends in .mtx, in any case, before any compression's extension.
bool names_matrix_market(const std::string& path);

// A compressor at the format's default level (gzip 6, zstd 3, xz 6, bzip2 9), or nullptr when this
// build cannot write the format. zstd and xz compress on `threads` threads of their own (at
// least one), in a form that is the same for any number of them.
std::unique_ptr<compressor> make_compressor(compression c, unsigned threads = 1);

}  // namespace tra
