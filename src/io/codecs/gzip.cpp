// The gzip format: how its data is recognised, decoded and encoded, and its row of the table
// of compression formats (codecs.cpp). Without its library the row stays, with no decoder and no
// encoder: inputs in the format are then refused by name.
// Several members one after another are one text, and zero bytes after them are padding, as
// gzip reads them. Written at level 6.
#include "io/codec.hpp"

#include <cstddef>

#ifdef TRA_HAVE_ZLIB
#include <zlib.h>

#include "io/compressor.hpp"
#include "io/decompressor.hpp"
#endif

namespace tra {

extern const codec gzip_codec;
namespace {

bool recognises(std::string_view first_bytes) {
  return first_bytes.starts_with("\x1f\x8b");
}

#ifdef TRA_HAVE_ZLIB
class gzip_source final : public decompressor {
 public:
  explicit gzip_source(std::unique_ptr<byte_source> raw)
      : decompressor(gzip_codec, std::move(raw)) {
    start_ = inflateInit2(&z_, 15 + 16);  // gzip wrapping only
  }
  ~gzip_source() override {
    if (start_ == Z_OK) inflateEnd(&z_);
  }

 private:
  const char* step(char* buffer, std::size_t n, std::size_t& produced) override {
    if (start_ != Z_OK) return start_ == Z_MEM_ERROR ? no_memory : "cannot start zlib";
    if (restart_) {  // another member follows the one that ended
      inflateReset(&z_);
      restart_ = false;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(first_));
    z_.avail_in = static_cast<uInt>(last_ - first_);
    z_.next_out = reinterpret_cast<Bytef*>(buffer);
    z_.avail_out = static_cast<uInt>(n < (1u << 30) ? n : (1u << 30));
    const uInt room = z_.avail_out;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    first_ = reinterpret_cast<const char*>(z_.next_in);
    produced = room - z_.avail_out;
    if (rc == Z_STREAM_END) {
      between_streams_ = true;
      return nullptr;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) return nullptr;
    if (rc == Z_MEM_ERROR) return no_memory;
    return z_.msg != nullptr ? z_.msg : "zlib error";
  }
  z_stream z_{};
  int start_ = Z_STREAM_ERROR;
};

class gzip_compressor final : public compressor {
 public:
  explicit gzip_compressor(int level) {
    start_ = deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  }
  ~gzip_compressor() override {
    if (start_ == Z_OK) deflateEnd(&z_);
  }
  const char* put(const char* data, std::size_t n, bool finish, std::string& out) override {
    if (start_ != Z_OK) return start_ == Z_MEM_ERROR ? no_memory : "cannot start zlib";
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(n);
    for (;;) {
      const std::size_t at = out.size();
      out.resize(at + chunk);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z_.avail_out = static_cast<uInt>(chunk);
      const int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      out.resize(at + chunk - z_.avail_out);
      if (rc == Z_STREAM_END) return nullptr;
      if (rc == Z_MEM_ERROR) return no_memory;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return z_.msg != nullptr ? z_.msg : "zlib error";
      if (!finish && z_.avail_in == 0 && z_.avail_out != 0) return nullptr;
    }
  }

 private:
  z_stream z_{};
  int start_ = Z_STREAM_ERROR;
};

std::unique_ptr<byte_source> decoder(std::unique_ptr<byte_source> raw, std::uint64_t) {
  return std::make_unique<gzip_source>(std::move(raw));
}

std::unique_ptr<compressor> encoder(unsigned, int level) {
  return std::make_unique<gzip_compressor>(level);
}
#else
// Without the library: neither.
constexpr std::nullptr_t decoder = nullptr;
constexpr std::nullptr_t encoder = nullptr;
#endif

}  // namespace

const codec gzip_codec{"gzip", {".gz"}, recognises, 1, decoder, encoder, 1, 9, 6};

}  // namespace tra
