// The table of compression formats: each is defined in its own file (io/codecs/), and named here
// once. Everything that tells, reads or writes a format goes through this table.
#include "io/codec.hpp"

#include "io/byte_source.hpp"
#include "io/compressor.hpp"
#include "text/names.hpp"

namespace tra {

extern const codec gzip_codec, zstd_codec, xz_codec, bzip2_codec;

namespace {

constexpr const codec* codecs[] = {&gzip_codec, &zstd_codec, &xz_codec, &bzip2_codec};

// The length of the extension of a compression format that the path ends with, in any case, and
// that format; 0 and uncompressed when none.
std::pair<std::size_t, compression> extension_of(std::string_view path) {
  for (const codec* c : codecs)
    for (const std::string_view extension : c->extensions)
      if (ends_with_extension(path, extension)) return {extension.size(), c};
  return {0, uncompressed};
}

}  // namespace

std::vector<std::string> codec_names(bool encoders) {
  std::vector<std::string> names;
  for (const codec* c : codecs)
    if ((encoders ? c->encoder != nullptr : c->decoder != nullptr)) names.emplace_back(c->name);
  return names;
}

compression compression_of(std::string_view first_bytes) {
  first_bytes = first_bytes.substr(0, magic_bytes);
  for (const codec* c : codecs)
    if (c->recognises(first_bytes)) return c;
  return uncompressed;
}

compression compression_called(std::string_view name) {
  for (const codec* c : codecs)
    if (name == c->name) return c;
  return uncompressed;
}

compression compression_for_name(std::string_view path) {
  return extension_of(path).second;
}

std::string_view without_compression_extension(std::string_view path) {
  return path.substr(0, path.size() - extension_of(path).first);
}

std::unique_ptr<byte_source> decompressing(compression c, std::unique_ptr<byte_source> raw,
                                           std::uint64_t memory_limit) {
  if (c == uncompressed) return raw;
  if (c->decoder == nullptr) return nullptr;
  return c->decoder(std::move(raw), memory_limit);
}

std::unique_ptr<compressor> make_compressor(compression c, unsigned threads, int level) {
  if (c == uncompressed || c->encoder == nullptr) return nullptr;
  if (level < c->least_level || level > c->most_level) level = c->default_level;
  return c->encoder(threads < 1 ? 1 : threads, level);
}

}  // namespace tra
