// The xz format: how its data is recognised, decoded and encoded, and its row of the table
// of compression formats (codecs.cpp). Without its library the row stays, with no decoder and no
// encoder: inputs in the format are then refused by name.
// Several streams are one text, and zero bytes after them are padding in multiples of 4. The
// data may ask for any memory unless the memory limit says otherwise. Written at preset 6 by the
// multi-threaded encoder, whose bytes are the same for any number of threads.
#include "io/codec.hpp"

#include <cstddef>

#ifdef TRA_HAVE_LZMA
#include <lzma.h>

#include "io/compressor.hpp"
#include "io/decompressor.hpp"
#endif

namespace tra {

extern const codec xz_codec;
namespace {

bool recognises(std::string_view first_bytes) {
  return first_bytes.starts_with(
      std::string_view("\xfd"
                       "7zXZ\0",
                       6));
}

#ifdef TRA_HAVE_LZMA
class xz_source final : public decompressor {
 public:
  xz_source(std::unique_ptr<byte_source> raw, std::uint64_t memory_limit)
      : decompressor(xz_codec, std::move(raw)),
        limit_(memory_limit != 0 ? memory_limit : UINT64_MAX) {
    start_ = lzma_stream_decoder(&s_, limit_, 0);
  }
  ~xz_source() override { lzma_end(&s_); }

 private:
  const char* step(char* buffer, std::size_t n, std::size_t& produced) override {
    if (restart_) {  // another stream follows
      start_ = lzma_stream_decoder(&s_, limit_, 0);
      restart_ = false;
    }
    if (start_ != LZMA_OK) return start_ == LZMA_MEM_ERROR ? no_memory : "cannot start liblzma";
    s_.next_in = reinterpret_cast<const std::uint8_t*>(first_);
    s_.avail_in = static_cast<std::size_t>(last_ - first_);
    s_.next_out = reinterpret_cast<std::uint8_t*>(buffer);
    s_.avail_out = n;
    const lzma_ret rc = lzma_code(&s_, raw_end_ ? LZMA_FINISH : LZMA_RUN);
    first_ = reinterpret_cast<const char*>(s_.next_in);
    produced = n - s_.avail_out;
    switch (rc) {
      case LZMA_OK:
      case LZMA_BUF_ERROR:  // no progress: at the end of the input, a truncated stream
        return nullptr;
      case LZMA_STREAM_END:
        between_streams_ = true;
        return nullptr;
      case LZMA_MEMLIMIT_ERROR:
        memory_problem(lzma_memusage(&s_), limit_);
        return needs_memory;
      case LZMA_FORMAT_ERROR:
        return "not in the xz format";
      case LZMA_OPTIONS_ERROR:
        return "unsupported options";
      case LZMA_DATA_ERROR:
        return "bad data";
      case LZMA_MEM_ERROR:
        return no_memory;
      default:
        return "liblzma error";
    }
  }
  lzma_stream s_ = LZMA_STREAM_INIT;
  std::uint64_t limit_;
  lzma_ret start_ = LZMA_PROG_ERROR;
};

class xz_compressor final : public compressor {
 public:
  // The blocks of the multi-threaded encoder (of a size that does not depend on the threads)
  // make the same bytes for any number of threads: it serves one thread too.
  xz_compressor(unsigned threads, int level) {
    lzma_mt mt{};
    mt.threads = threads;
    mt.preset = static_cast<std::uint32_t>(level);
    mt.check = LZMA_CHECK_CRC64;
    start_ = lzma_stream_encoder_mt(&s_, &mt);
  }
  ~xz_compressor() override { lzma_end(&s_); }
  const char* put(const char* data, std::size_t n, bool finish, std::string& out) override {
    if (start_ != LZMA_OK) return start_ == LZMA_MEM_ERROR ? no_memory : "cannot start liblzma";
    s_.next_in = reinterpret_cast<const std::uint8_t*>(data);
    s_.avail_in = n;
    for (;;) {
      const std::size_t at = out.size();
      out.resize(at + chunk);
      s_.next_out = reinterpret_cast<std::uint8_t*>(out.data() + at);
      s_.avail_out = chunk;
      const lzma_ret rc = lzma_code(&s_, finish ? LZMA_FINISH : LZMA_RUN);
      out.resize(at + chunk - s_.avail_out);
      if (rc == LZMA_STREAM_END) return nullptr;
      if (rc != LZMA_OK) return rc == LZMA_MEM_ERROR ? no_memory : "liblzma error";
      if (!finish && s_.avail_in == 0) return nullptr;
    }
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  lzma_ret start_ = LZMA_PROG_ERROR;
};

std::unique_ptr<byte_source> decoder(std::unique_ptr<byte_source> raw, std::uint64_t memory_limit) {
  return std::make_unique<xz_source>(std::move(raw), memory_limit);
}

std::unique_ptr<compressor> encoder(unsigned threads, int level) {
  return std::make_unique<xz_compressor>(threads, level);
}
#else
// Without the library: neither.
constexpr std::nullptr_t decoder = nullptr;
constexpr std::nullptr_t encoder = nullptr;
#endif

}  // namespace

const codec xz_codec{"xz", {".xz"}, recognises, 4, decoder, encoder, 0, 9, 6};

}  // namespace tra
