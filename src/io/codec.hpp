// The compression formats that inputs and outputs may come in, each a row of one table
// (codecs.cpp), defined in a file of its own (io/codecs/): its name, the extensions of an output
// name that ask for it, how its first bytes are recognised, the zero bytes allowed after its
// data, its decoder and its encoder (none where this build lacks its library).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tra {

struct byte_source;
struct compressor;

struct codec {
  const char* name;                                  // "gzip"
  std::array<std::string_view, 2> extensions;        // in lower case, with the dot; empty: no more
  bool (*recognises)(std::string_view first_bytes);  // given magic_bytes of them (fewer at the end)
  unsigned padding_unit;  // zero bytes after a stream are padding in multiples of this (0: none)
  // nullptr where this build lacks the format's library. memory_limit bounds what the data may
  // ask for (0: the format's own limit); threads: the encoder's (at least 1), whose output is
  // the same for any number of them.
  std::unique_ptr<byte_source> (*decoder)(std::unique_ptr<byte_source> raw,
                                          std::uint64_t memory_limit);
  // level: one of the format's own, from least_level to most_level.
  std::unique_ptr<compressor> (*encoder)(unsigned threads, int level);
  int least_level, most_level, default_level;  // as the format's own tool numbers them
};

// A compression format, or nullptr (uncompressed) for plain text.
using compression = const codec*;
inline constexpr compression uncompressed = nullptr;

// The bytes at the start of a file that tell its format.
inline constexpr std::size_t magic_bytes = 6;

// The format that a file's first bytes show (magic_bytes of them, or all there are); uncompressed
// for plain text.
compression compression_of(std::string_view first_bytes);

// The names of the formats this build decodes, or with `encoders` encodes.
std::vector<std::string> codec_names(bool encoders);

// The format of that name ("gzip"); uncompressed for any other.
compression compression_called(std::string_view name);

// The format that an output path's extension asks for, in any case; uncompressed otherwise.
compression compression_for_name(std::string_view path);

// The path without the extension of a compression format (as compression_for_name finds it).
std::string_view without_compression_extension(std::string_view path);

// The format's name ("gzip"); "" for uncompressed.
inline const char* name_of(compression c) {
  return c != nullptr ? c->name : "";
}

// True when this build can decompress the format (plain text too).
inline bool can_decompress(compression c) {
  return c == nullptr || c->decoder != nullptr;
}

// The raw source's bytes decompressed (the raw source itself when uncompressed); nullptr when
// this build cannot decompress the format. Several streams one after another are one text, as
// the formats' own tools read them, and zero bytes after them are padding where the format
// allows it. memory_limit bounds what the data may ask for (0: the format's own limit); data
// that asks for more fails with a message that says how much it needs.
std::unique_ptr<byte_source> decompressing(compression c, std::unique_ptr<byte_source> raw,
                                           std::uint64_t memory_limit = 0);

// A compressor at the level given (one of the format's own), or at the format's default level
// for -1 (each format's file says which); nullptr when this build cannot write the format (or
// for uncompressed).
std::unique_ptr<compressor> make_compressor(compression c, unsigned threads = 1, int level = -1);

}  // namespace tra
