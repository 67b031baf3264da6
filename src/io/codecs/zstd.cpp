// The zstd format: how its data is recognised, decoded and encoded, and its row of the table
// of compression formats (codecs.cpp). Without its library the row stays, with no decoder and no
// encoder: inputs in the format are then refused by name.
// Several frames (skippable ones too) are one text. The data may ask for a window of at most
// 128 MiB unless the memory limit says otherwise. Written at level 3, on the threads given (one
// worker at least, so that the bytes are the same for any number).
#include "io/codec.hpp"

#include <cstddef>

#ifdef TRA_HAVE_ZSTD
#include <zstd.h>
#include <zstd_errors.h>

#include "io/compressor.hpp"
#include "io/decompressor.hpp"
#endif

namespace tra {

extern const codec zstd_codec;
namespace {

bool recognises(std::string_view first_bytes) {
  if (first_bytes.starts_with("\x28\xb5\x2f\xfd")) return true;
  // A skippable frame, as pzstd writes one first: only zstd has them.
  return first_bytes.size() >= 4 && (first_bytes[0] & 0xf0) == 0x50 &&
         first_bytes.substr(1, 3) == "\x2a\x4d\x18";
}

#ifdef TRA_HAVE_ZSTD
// The window that a zstd frame's header asks for, or 0 when the header is not all there (or is
// no frame's).
std::uint64_t zstd_window(const unsigned char* p, std::size_t n) {
  if (n < 6 || p[0] != 0x28 || p[1] != 0xb5 || p[2] != 0x2f || p[3] != 0xfd) return 0;
  const unsigned descriptor = p[4];
  if (!(descriptor & 0x20)) {  // a window descriptor follows
    const unsigned exponent = p[5] >> 3, mantissa = p[5] & 7;
    const std::uint64_t base = std::uint64_t{1} << (10 + exponent);
    return base + base / 8 * mantissa;
  }
  // A single segment: the window is the frame's content size.
  static constexpr std::size_t id_bytes[] = {0, 1, 2, 4};
  static constexpr std::size_t size_bytes[] = {1, 2, 4, 8};
  const std::size_t at = 5 + id_bytes[descriptor & 3], k = size_bytes[descriptor >> 6];
  if (n < at + k) return 0;
  std::uint64_t size = 0;
  for (std::size_t i = k; i-- > 0;) size = size << 8 | p[at + i];
  return k == 2 ? size + 256 : size;
}

class zstd_source final : public decompressor {
 public:
  zstd_source(std::unique_ptr<byte_source> raw, std::uint64_t memory_limit)
      : decompressor(zstd_codec, std::move(raw)), d_(ZSTD_createDStream()) {
    // The library's own limit unless told otherwise: a window of 2^27 bytes.
    int log = 27;
    if (memory_limit != 0) {
      for (log = 10; log < 31 && (std::uint64_t{1} << (log + 1)) <= memory_limit;) ++log;
      if (d_ != nullptr) ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, log);
    }
    window_limit_ = std::uint64_t{1} << log;
  }
  ~zstd_source() override { ZSTD_freeDStream(d_); }

 private:
  const char* step(char* buffer, std::size_t n, std::size_t& produced) override {
    if (d_ == nullptr) return no_memory;
    if (frame_start_ || restart_) {
      // What the frame asks for, to say so if it is too much.
      window_ = zstd_window(reinterpret_cast<const unsigned char*>(first_),
                            static_cast<std::size_t>(last_ - first_));
      frame_start_ = restart_ = false;
    }
    ZSTD_inBuffer in{first_, static_cast<std::size_t>(last_ - first_), 0};
    ZSTD_outBuffer out{buffer, n, 0};
    const std::size_t rc = ZSTD_decompressStream(d_, &out, &in);
    first_ += in.pos;
    produced = out.pos;
    if (ZSTD_isError(rc)) {
      if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation) return no_memory;
      if (ZSTD_getErrorCode(rc) != ZSTD_error_frameParameter_windowTooLarge)
        return ZSTD_getErrorName(rc);
      memory_problem(window_ > window_limit_ ? window_ : window_limit_ * 2, window_limit_);
      return needs_memory;
    }
    // 0: a frame has ended, and the next one (if any) starts afresh.
    between_streams_ = rc == 0;
    return nullptr;
  }
  ZSTD_DStream* d_;
  bool frame_start_ = true;
  std::uint64_t window_ = 0;
  std::uint64_t window_limit_ = 0;
};

class zstd_compressor final : public compressor {
 public:
  // The frames that workers make differ from those of the one-thread compressor, and are the
  // same for any number of workers: there is always one at least, so that the bytes do not
  // depend on the threads.
  zstd_compressor(unsigned threads, int level) : c_(ZSTD_createCCtx()) {
    if (c_ == nullptr) return;
    ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c_, ZSTD_c_nbWorkers, static_cast<int>(threads));
  }
  ~zstd_compressor() override { ZSTD_freeCCtx(c_); }
  const char* put(const char* data, std::size_t n, bool finish, std::string& out) override {
    if (c_ == nullptr) return no_memory;
    ZSTD_inBuffer in{data, n, 0};
    for (;;) {
      const std::size_t at = out.size();
      out.resize(at + chunk);
      ZSTD_outBuffer o{out.data() + at, chunk, 0};
      const std::size_t rc =
          ZSTD_compressStream2(c_, &o, &in, finish ? ZSTD_e_end : ZSTD_e_continue);
      out.resize(at + o.pos);
      if (ZSTD_isError(rc))
        return ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation ? no_memory
                                                                     : ZSTD_getErrorName(rc);
      if (finish ? rc == 0 : in.pos == in.size) return nullptr;
    }
  }

 private:
  ZSTD_CCtx* c_;
};

std::unique_ptr<byte_source> decoder(std::unique_ptr<byte_source> raw, std::uint64_t memory_limit) {
  return std::make_unique<zstd_source>(std::move(raw), memory_limit);
}

std::unique_ptr<compressor> encoder(unsigned threads, int level) {
  return std::make_unique<zstd_compressor>(threads, level);
}
#else
// Without the library: neither.
constexpr std::nullptr_t decoder = nullptr;
constexpr std::nullptr_t encoder = nullptr;
#endif

}  // namespace

const codec zstd_codec{"zstd", {".zst"}, recognises, 0, decoder, encoder, 1, 19, 3};

}  // namespace tra
