// The bzip2 format: how its data is recognised, decoded and encoded, and its row of the table
// of compression formats (codecs.cpp). Without its library the row stays, with no decoder and no
// encoder: inputs in the format are then refused by name.
// Several streams are one text. Written at level 9.
#include "io/codec.hpp"

#include <cstddef>

#ifdef TRA_HAVE_BZIP2
#include <bzlib.h>

#include "io/compressor.hpp"
#include "io/decompressor.hpp"
#endif

namespace tra {

extern const codec bzip2_codec;
namespace {

bool recognises(std::string_view first_bytes) {
  return first_bytes.starts_with("BZh");
}

#ifdef TRA_HAVE_BZIP2
class bzip2_source final : public decompressor {
 public:
  explicit bzip2_source(std::unique_ptr<byte_source> raw)
      : decompressor(bzip2_codec, std::move(raw)) {
    start_ = BZ2_bzDecompressInit(&s_, 0, 0);
  }
  ~bzip2_source() override {
    if (start_ == BZ_OK) BZ2_bzDecompressEnd(&s_);
  }

 private:
  const char* step(char* buffer, std::size_t n, std::size_t& produced) override {
    if (restart_) {  // another stream follows
      if (start_ == BZ_OK) BZ2_bzDecompressEnd(&s_);
      start_ = BZ2_bzDecompressInit(&s_, 0, 0);
      restart_ = false;
    }
    if (start_ != BZ_OK) return start_ == BZ_MEM_ERROR ? no_memory : "cannot start libbz2";
    s_.next_in = const_cast<char*>(first_);
    s_.avail_in = static_cast<unsigned>(last_ - first_);
    s_.next_out = buffer;
    s_.avail_out = static_cast<unsigned>(n < (1u << 30) ? n : (1u << 30));
    const unsigned room = s_.avail_out;
    const int rc = BZ2_bzDecompress(&s_);
    first_ = s_.next_in;
    produced = room - s_.avail_out;
    if (rc == BZ_STREAM_END) {
      between_streams_ = true;
      return nullptr;
    }
    if (rc == BZ_OK) return nullptr;
    if (rc == BZ_MEM_ERROR) return no_memory;
    return rc == BZ_DATA_ERROR_MAGIC ? "not in the bzip2 format" : "bad data";
  }
  bz_stream s_{};
  int start_ = BZ_PARAM_ERROR;
};

class bzip2_compressor final : public compressor {
 public:
  explicit bzip2_compressor(int level) { start_ = BZ2_bzCompressInit(&s_, level, 0, 0); }
  ~bzip2_compressor() override {
    if (start_ == BZ_OK) BZ2_bzCompressEnd(&s_);
  }
  const char* put(const char* data, std::size_t n, bool finish, std::string& out) override {
    if (start_ != BZ_OK) return start_ == BZ_MEM_ERROR ? no_memory : "cannot start libbz2";
    // libbz2 counts in unsigned ints: a larger piece goes in parts.
    constexpr std::size_t most = std::size_t{1} << 30;
    for (;;) {
      const std::size_t part = n < most ? n : most;
      const bool last = finish && part == n;
      s_.next_in = const_cast<char*>(data);
      s_.avail_in = static_cast<unsigned>(part);
      for (;;) {
        const std::size_t at = out.size();
        out.resize(at + chunk);
        s_.next_out = out.data() + at;
        s_.avail_out = static_cast<unsigned>(chunk);
        const int rc = BZ2_bzCompress(&s_, last ? BZ_FINISH : BZ_RUN);
        out.resize(at + chunk - s_.avail_out);
        if (rc == BZ_STREAM_END) return nullptr;
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) return "libbz2 error";
        if (!last && s_.avail_in == 0) break;
      }
      data += part;
      n -= part;
      if (n == 0 && !finish) return nullptr;
    }
  }

 private:
  bz_stream s_{};
  int start_ = BZ_PARAM_ERROR;
};

std::unique_ptr<byte_source> decoder(std::unique_ptr<byte_source> raw, std::uint64_t) {
  return std::make_unique<bzip2_source>(std::move(raw));
}

std::unique_ptr<compressor> encoder(unsigned, int level) {
  return std::make_unique<bzip2_compressor>(level);
}
#else
// Without the library: neither.
constexpr std::nullptr_t decoder = nullptr;
constexpr std::nullptr_t encoder = nullptr;
#endif

}  // namespace

const codec bzip2_codec{"bzip2", {".bz2"}, recognises, 0, decoder, encoder, 1, 9, 9};

}  // namespace tra
