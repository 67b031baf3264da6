/*
 * Supplies the byte sources that input is read through: fd_source reads a descriptor, lets the
 * caller look at its first bytes without losing them, and copies every byte it reads into a spool
 * descriptor when one is set, so that a second pass can read the same bytes again. compression_of
 * picks a format from those first bytes, and decompressing wraps the raw source in that format's
 * decoder. Each decoder shares the decompressor loop: it refills a 256 KiB buffer from the raw
 * source, lets the library's step turn it into text, and tells an end between streams from data
 * that stops inside one. A failure is returned as -1, with its reason kept for error().
 */
#include "byte_source.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#ifdef TRA_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef TRA_HAVE_ZSTD
#include <zstd.h>
#endif
#ifdef TRA_HAVE_LZMA
#include <lzma.h>
#endif
#ifdef TRA_HAVE_BZIP2
#include <bzlib.h>
#endif

namespace tra {

// Returns what one read gives (0 at the end), retrying only when a signal interrupts it; every
// byte it returns has already been counted in bytes_ and written to the spool.
std::ptrdiff_t fd_source::read_fd(char* buffer, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, n);
    if (got >= 0) {
      bytes_ += static_cast<std::uint64_t>(got);
      // The spool keeps every byte, so that the second pass reads what the first one did.
      for (std::size_t done = 0; spool_fd_ >= 0 && done < static_cast<std::size_t>(got);) {
        // write may take fewer bytes than asked, so done advances until all got bytes are in the
        // spool.
        const ssize_t put = ::write(spool_fd_, buffer + done, static_cast<std::size_t>(got) - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
          error_ =
              "cannot keep a copy of the input in " + spool_place_ + ": " + std::strerror(errno);
          return -1;
        }
        done += static_cast<std::size_t>(put);
      }
      return got;
    }
    // Any error but EINTR ends the read, with strerror's text as the reason.
    if (errno != EINTR) {
      error_ = std::strerror(errno);
      return -1;
    }
  }
}

// Bytes that peek took are given out first, and such a call never reaches the descriptor, so it
// may return fewer than n: with 6 bytes ahead and n 4096 it returns those 6.
std::ptrdiff_t fd_source::read(char* buffer, std::size_t n) {
  if (!ahead_.empty()) {
    const std::size_t k = n < ahead_.size() ? n : ahead_.size();
    std::memcpy(buffer, ahead_.data(), k);
    ahead_.erase(0, k);
    return static_cast<std::ptrdiff_t>(k);
  }
  return read_fd(buffer, n);
}

// Reads through read_fd, so peeked bytes are counted and spooled like any others; the result is
// shorter than n only when the input ends or a read fails first.
std::string fd_source::peek(std::size_t n) {
  while (ahead_.size() < n) {
    char chunk[64];
    const std::size_t want = n - ahead_.size() < sizeof chunk ? n - ahead_.size() : sizeof chunk;
    const std::ptrdiff_t got = read_fd(chunk, want);
    // The failure's reason stays in error_, and the next read of the descriptor meets it again.
    if (got <= 0) break;  // the end, or a failure that the next read reports again
    ahead_.append(chunk, static_cast<std::size_t>(got));
  }
  return ahead_;
}

// A string shorter than a magic number matches none of them and gives compression::none.
compression compression_of(const std::string& first_bytes) {
  const std::string_view b = first_bytes;
  if (b.starts_with("\x1f\x8b")) return compression::gzip;
  if (b.starts_with("\x28\xb5\x2f\xfd")) return compression::zstd;
  // The literal is split because "\xfd7" would read as a single hex escape; the explicit length 6
  // keeps the NUL that ends xz's magic, which a plain literal would drop.
  if (b.starts_with(std::string_view("\xfd"
                                     "7zXZ\0",
                                     6)))
    return compression::xz;
  if (b.starts_with("BZh")) return compression::bzip2;
  return compression::none;
}

const char* name_of(compression c) {
  switch (c) {
    case compression::gzip:
      return "gzip";
    case compression::zstd:
      return "zstd";
    case compression::xz:
      return "xz";
    case compression::bzip2:
      return "bzip2";
    case compression::none:
      break;
  }
  // compression::none has no name, so it gets "".
  return "";
}

#ifdef TRA_HAVE_ZLIB
constexpr bool have_zlib = true;
#else
constexpr bool have_zlib = false;
#endif
#ifdef TRA_HAVE_ZSTD
constexpr bool have_zstd = true;
#else
constexpr bool have_zstd = false;
#endif
#ifdef TRA_HAVE_LZMA
constexpr bool have_lzma = true;
#else
constexpr bool have_lzma = false;
#endif
#ifdef TRA_HAVE_BZIP2
constexpr bool have_bzip2 = true;
#else
constexpr bool have_bzip2 = false;
#endif

bool can_decompress(compression c) {
  switch (c) {
    case compression::gzip:
      return have_zlib;
    case compression::zstd:
      return have_zstd;
    case compression::xz:
      return have_lzma;
    case compression::bzip2:
      return have_bzip2;
    case compression::none:
      break;
  }
  // Uncompressed input needs no decoder, so none is always readable.
  return true;
}

namespace {

// What every decompressor shares: the compressed bytes come through an input buffer from the
// raw source; `step` turns some of them into text, and says when a stream has ended.
class decompressor : public byte_source {
 public:
  explicit decompressor(std::unique_ptr<byte_source> raw) : raw_(std::move(raw)), in_(1 << 18) {}
  std::string error() const override { return error_; }
  std::uint64_t raw_bytes() const override { return raw_->raw_bytes(); }

  // Once a call has failed, every later call returns -1 at once, keeping the first reason.
  std::ptrdiff_t read(char* buffer, std::size_t n) override {
    if (failed_) return -1;
    for (;;) {
      // The buffer is refilled only after step has taken all of it; a raw read of 0 marks the end
      // of the compressed bytes.
      if (first_ == last_ && !raw_end_) {
        const std::ptrdiff_t got = raw_->read(in_.data(), in_.size());
        if (got < 0) return fail(raw_->error());
        first_ = in_.data();
        last_ = first_ + got;
        raw_end_ = got == 0;
      }
      // Returning here keeps the gzip and bzip2 decoders from being reset for a stream that will
      // not come.
      if (first_ == last_ && raw_end_ && between_streams_) return 0;
      // Even without more input, a decompressor may hold text still to give.
      std::size_t produced = 0;
      const char* problem = step(buffer, n, produced);
      if (problem != nullptr)
        return fail(std::string("the compressed data is corrupt: ") + problem);
      // When nothing is produced but input remains, the loop calls step again.
      if (produced != 0) return static_cast<std::ptrdiff_t>(produced);
      if (first_ == last_ && raw_end_) {
        // The input ends between streams, or within one.
        if (between_streams_) return 0;
        // The raw bytes ended inside a stream, so the text is incomplete.
        return fail("the compressed data is truncated");
      }
    }
  }

 protected:
  // Decompresses from [first_, last_) into buffer, advancing first_; sets produced and
  // between_streams_ (true once a stream has ended and no byte of another has been taken).
  // Returns the library's reason when the data is corrupt, else nullptr.
  virtual const char* step(char* buffer, std::size_t n, std::size_t& produced) = 0;

  std::ptrdiff_t fail(std::string message) {
    failed_ = true;
    error_ = std::move(message);
    return -1;
  }

  std::unique_ptr<byte_source> raw_;
  std::vector<char> in_;
  const char* first_ = nullptr;
  const char* last_ = nullptr;
  bool raw_end_ = false;
  bool between_streams_ = false;
  bool failed_ = false;
  std::string error_;
};

#ifdef TRA_HAVE_ZLIB
class gzip_source final : public decompressor {
 public:
  explicit gzip_source(std::unique_ptr<byte_source> raw) : decompressor(std::move(raw)) {
    // zlib reads window bits 15 plus 16 as gzip framing with the largest window.
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;  // gzip wrapping only
  }
  ~gzip_source() override { inflateEnd(&z_); }

 private:
  const char* step(char* buffer, std::size_t n, std::size_t& produced) override {
    if (!ok_) return "cannot start zlib";
    if (between_streams_) {
      // Another member follows the one that ended.
      inflateReset(&z_);
      between_streams_ = false;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(first_));
    z_.avail_in = static_cast<uInt>(last_ - first_);
    z_.next_out = reinterpret_cast<Bytef*>(buffer);
    // avail_out is a uInt, so a larger n is cut to 1 GiB; produced is counted against room, the
    // amount offered.
    z_.avail_out = static_cast<uInt>(n < (1u << 30) ? n : (1u << 30));
    const uInt room = z_.avail_out;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    first_ = reinterpret_cast<const char*>(z_.next_in);
    produced = room - z_.avail_out;
    if (rc == Z_STREAM_END) {
      between_streams_ = true;
      return nullptr;
    }
    // Z_BUF_ERROR means no progress was possible, which is not corruption; read reports truncation
    // if the raw input has ended.
    if (rc == Z_OK || rc == Z_BUF_ERROR) return nullptr;
    return z_.msg != nullptr ? z_.msg : "zlib error";
  }
  z_stream z_{};
  bool ok_ = false;
};
#endif

#ifdef TRA_HAVE_ZSTD
class zstd_source final : public decompressor {
 public:
  explicit zstd_source(std::unique_ptr<byte_source> raw)
      : decompressor(std::move(raw)), d_(ZSTD_createDStream()) {
    between_streams_ = false;
  }
  ~zstd_source() override { ZSTD_freeDStream(d_); }

 private:
  const char* step(char* buffer, std::size_t n, std::size_t& produced) override {
    if (d_ == nullptr) return "cannot start zstd";
    ZSTD_inBuffer in{first_, static_cast<std::size_t>(last_ - first_), 0};
    ZSTD_outBuffer out{buffer, n, 0};
    // A return of 0 means a frame has been completed and flushed.
    const std::size_t rc = ZSTD_decompressStream(d_, &out, &in);
    first_ += in.pos;
    produced = out.pos;
    if (ZSTD_isError(rc)) return ZSTD_getErrorName(rc);
    // 0: a frame has ended, and the next one (if any) starts afresh.
    between_streams_ = rc == 0;
    return nullptr;
  }
  ZSTD_DStream* d_;
};
#endif

#ifdef TRA_HAVE_LZMA
class xz_source final : public decompressor {
 public:
  explicit xz_source(std::unique_ptr<byte_source> raw) : decompressor(std::move(raw)) {
    // UINT64_MAX sets no memory limit; LZMA_CONCATENATED decodes streams one after another as one
    // text.
    ok_ = lzma_stream_decoder(&s_, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK;
  }
  ~xz_source() override { lzma_end(&s_); }

 private:
  const char* step(char* buffer, std::size_t n, std::size_t& produced) override {
    if (!ok_) return "cannot start liblzma";
    s_.next_in = reinterpret_cast<const std::uint8_t*>(first_);
    s_.avail_in = static_cast<std::size_t>(last_ - first_);
    s_.next_out = reinterpret_cast<std::uint8_t*>(buffer);
    s_.avail_out = n;
    // Told that the input has ended, liblzma finds the end of the last stream itself.
    const lzma_ret rc = lzma_code(&s_, raw_end_ ? LZMA_FINISH : LZMA_RUN);
    first_ = reinterpret_cast<const char*>(s_.next_in);
    produced = n - s_.avail_out;
    switch (rc) {
      case LZMA_OK:
      case LZMA_BUF_ERROR:  // no progress: at the end of the input, a truncated stream
        return nullptr;
      // Under LZMA_CONCATENATED this comes only after LZMA_FINISH at the end of the last stream,
      // so read then returns 0.
      case LZMA_STREAM_END:
        between_streams_ = true;
        return nullptr;
      case LZMA_FORMAT_ERROR:
        return "not in the xz format";
      case LZMA_OPTIONS_ERROR:
        return "unsupported options";
      case LZMA_DATA_ERROR:
        return "bad data";
      case LZMA_MEM_ERROR:
        return "out of memory";
      default:
        return "liblzma error";
    }
  }
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool ok_ = false;
};
#endif

#ifdef TRA_HAVE_BZIP2
class bzip2_source final : public decompressor {
 public:
  explicit bzip2_source(std::unique_ptr<byte_source> raw) : decompressor(std::move(raw)) {
    // Verbosity 0, and small 0, which keeps libbz2's faster and larger decoding mode.
    ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
  }
  ~bzip2_source() override {
    if (ok_) BZ2_bzDecompressEnd(&s_);
  }

 private:
  const char* step(char* buffer, std::size_t n, std::size_t& produced) override {
    if (!ok_) return "cannot start libbz2";
    if (between_streams_) {  // another stream follows
      // libbz2 has no reset, so the finished stream is ended and decoding starts again for the
      // next one.
      BZ2_bzDecompressEnd(&s_);
      ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
      if (!ok_) return "cannot start libbz2";
      between_streams_ = false;
    }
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
    // BZ_DATA_ERROR_MAGIC means the stream does not begin with a bzip2 header; every other error
    // code is reported as bad data.
    return rc == BZ_DATA_ERROR_MAGIC ? "not in the bzip2 format" : "bad data";
  }
  bz_stream s_{};
  bool ok_ = false;
};
#endif

}  // namespace

// none gives back the raw source itself; a format this build lacks (where can_decompress is false)
// falls through to nullptr.
std::unique_ptr<byte_source> decompressing(compression c, std::unique_ptr<byte_source> raw) {
  switch (c) {
    case compression::none:
      return raw;
    case compression::gzip:
#ifdef TRA_HAVE_ZLIB
      return std::make_unique<gzip_source>(std::move(raw));
#else
      break;
#endif
    case compression::zstd:
#ifdef TRA_HAVE_ZSTD
      return std::make_unique<zstd_source>(std::move(raw));
#else
      break;
#endif
    case compression::xz:
#ifdef TRA_HAVE_LZMA
      return std::make_unique<xz_source>(std::move(raw));
#else
      break;
#endif
    case compression::bzip2:
#ifdef TRA_HAVE_BZIP2
      return std::make_unique<bzip2_source>(std::move(raw));
#else
      break;
#endif
  }
  return nullptr;
}

}  // namespace tra
