/*
 * Chooses an output's compression from its file name, tells whether a name is a Matrix Market file
 * with or without a compression extension, and builds a compressor for each format whose library
 * is in the build. Each compressor's put hands its input to the library and grows out by chunk
 * bytes at a time, cutting off the unused part after every library call. put returns once all the
 * input is taken or, with finish, once the stream has ended. make_compressor gives nullptr for
 * formats it cannot write.
 */
#include "io/compressor.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

#ifdef TRA_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef TRA_HAVE_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif
#ifdef TRA_HAVE_LZMA
#include <lzma.h>
#endif
#ifdef TRA_HAVE_BZIP2
#include <bzlib.h>
#endif

namespace tra {

namespace {

// The compressed formats' extensions.
constexpr std::pair<std::string_view, compression> extensions[] = {
    {".gz", compression::gzip},
    {".zst", compression::zstd},
    {".xz", compression::xz},
    {".bz2", compression::bzip2},
};

// The last n characters of the path (or all of it), in lower case: x.GZ is named as x.gz is.
std::string lower_tail(const std::string& path, std::size_t n) {
  // A path shorter than n is taken whole. For example, "A.MTX.GZ" with n = 4 keeps "X.GZ", which
  // becomes "x.gz".
  std::string p = path.substr(path.size() > n ? path.size() - n : 0);
  // Only ASCII letters change, whatever the locale.
  for (char& c : p) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return p;
}

}  // namespace

compression compression_for_name(const std::string& path) {
  // Four characters hold the longest extensions, ".zst" and ".bz2": "data.ZST" gives ".zst", so
  // zstd.
  const std::string tail = lower_tail(path, 4);
  for (const auto& [extension, format] : extensions)
    if (std::string_view(tail).ends_with(extension)) return format;
  return compression::none;
}

bool names_matrix_market(const std::string& path) {
  std::string tail = lower_tail(path, 8);  // ".mtx" and the longest compression's extension
  for (const auto& [extension, format] : extensions)
    if (std::string_view(tail).ends_with(extension)) {
      // Only the first matching extension is cut. "m.MTX.BZ2" keeps ".mtx.bz2", which becomes
      // ".mtx" and so names Matrix Market.
      tail.resize(tail.size() - extension.size());
      break;
    }
  return std::string_view(tail).ends_with(".mtx");
}

namespace {

constexpr std::size_t chunk = std::size_t{1} << 16;

#ifdef TRA_HAVE_ZLIB
class gzip_compressor final : public compressor {
 public:
  // windowBits 15 + 16 makes deflate write a gzip header and trailer, not a zlib one; level 6 and
  // memLevel 8.
  gzip_compressor() { start_ = deflateInit2(&z_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); }
  ~gzip_compressor() override {
    // deflateEnd is called only when deflateInit2 succeeded.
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
      // Z_FINISH is asked for on every pass until Z_STREAM_END, so a finishing call keeps emptying
      // the encoder into out.
      const int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      out.resize(at + chunk - z_.avail_out);
      if (rc == Z_STREAM_END) return nullptr;
      if (rc == Z_MEM_ERROR) return no_memory;
      // Z_BUF_ERROR only means that no progress was possible, so it does not end the call.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return z_.msg != nullptr ? z_.msg : "zlib error";
      // Without finish, the call ends once all input is taken and deflate left output room unused,
      // so it has nothing ready to write.
      if (!finish && z_.avail_in == 0 && z_.avail_out != 0) return nullptr;
    }
  }

 private:
  z_stream z_{};
  int start_ = Z_STREAM_ERROR;
};
#endif

#ifdef TRA_HAVE_ZSTD
class zstd_compressor final : public compressor {
 public:
  // The frames that workers make differ from those of the one-thread compressor, and are the
  // same for any number of workers: there is always one at least, so that the bytes do not
  // depend on the threads.
  explicit zstd_compressor(unsigned threads) : c_(ZSTD_createCCtx()) {
    if (c_ == nullptr) return;
    // The level here is always 3, whatever the caller wants.
    ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, 3);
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
      // With ZSTD_e_end, 0 means that the frame is closed and flushed. Otherwise the call returns
      // once all input is taken, and whatever zstd still holds comes out in later calls.
      if (finish ? rc == 0 : in.pos == in.size) return nullptr;
    }
  }

 private:
  ZSTD_CCtx* c_;
};
#endif

#ifdef TRA_HAVE_LZMA
class xz_compressor final : public compressor {
 public:
  // The blocks of the multi-threaded encoder (of a size that does not depend on the threads)
  // make the same bytes for any number of threads: it serves one thread too.
  explicit xz_compressor(unsigned threads) {
    lzma_mt mt{};
    mt.threads = threads;
    // The preset is always 6, with a CRC64 check on the data.
    mt.preset = 6;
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
      // Under LZMA_RUN, the call returns as soon as the input is used up; the encoder keeps what
      // it has not yet written.
      if (!finish && s_.avail_in == 0) return nullptr;
    }
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  lzma_ret start_ = LZMA_PROG_ERROR;
};
#endif

#ifdef TRA_HAVE_BZIP2
class bzip2_compressor final : public compressor {
 public:
  // Block size 9 (the largest), no verbosity, default work factor.
  bzip2_compressor() { start_ = BZ2_bzCompressInit(&s_, 9, 0, 0); }
  ~bzip2_compressor() override {
    if (start_ == BZ_OK) BZ2_bzCompressEnd(&s_);
  }
  const char* put(const char* data, std::size_t n, bool finish, std::string& out) override {
    if (start_ != BZ_OK) return start_ == BZ_MEM_ERROR ? no_memory : "cannot start libbz2";
    // libbz2 counts in unsigned ints: a larger piece goes in parts.
    constexpr std::size_t most = std::size_t{1} << 30;
    for (;;) {
      const std::size_t part = n < most ? n : most;
      // BZ_FINISH is given only with the final part. For n = 2^30 + 5 with finish, the first 2^30
      // bytes go under BZ_RUN, and the remaining 5 finish the stream.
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
        // Under BZ_RUN, this part is done once libbz2 has taken all of it.
        if (!last && s_.avail_in == 0) break;
      }
      data += part;
      n -= part;
      // With finish, the loop goes on until the last part reaches BZ_STREAM_END, even when n is 0
      // from the start.
      if (n == 0 && !finish) return nullptr;
    }
  }

 private:
  bz_stream s_{};
  int start_ = BZ_PARAM_ERROR;
};
#endif

}  // namespace

// threads matters only to zstd and xz. gzip and bzip2 always use one.
std::unique_ptr<compressor> make_compressor(compression c, unsigned threads) {
  switch (c) {
#ifdef TRA_HAVE_ZLIB
    case compression::gzip:
      return std::make_unique<gzip_compressor>();
#endif
#ifdef TRA_HAVE_ZSTD
    case compression::zstd:
      return std::make_unique<zstd_compressor>(threads);
#endif
#ifdef TRA_HAVE_LZMA
    case compression::xz:
      return std::make_unique<xz_compressor>(threads);
#endif
#ifdef TRA_HAVE_BZIP2
    case compression::bzip2:
      return std::make_unique<bzip2_compressor>();
#endif
    default:
      break;
  }
  // Reached for none, and for any format whose library this build lacks.
  return nullptr;
}

}  // namespace tra
