#include "io/byte_source.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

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

std::ptrdiff_t fd_source::read_fd(char* buffer, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, n);
    if (got >= 0) {
      bytes_ += static_cast<std::uint64_t>(got);
      // The spool keeps every byte, so that the second pass reads what the first one did.
      for (std::size_t done = 0; spool_fd_ >= 0 && done < static_cast<std::size_t>(got);) {
        const ssize_t put = ::write(spool_fd_, buffer + done, static_cast<std::size_t>(got) - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
          error_ =
              "cannot keep a copy of the input in " + spool_place_ + ": " + std::strerror(errno);
          code_ = failure::spool_unwritable;
          return -1;
        }
        done += static_cast<std::size_t>(put);
      }
      return got;
    }
    if (errno != EINTR) {
      error_ = std::strerror(errno);
      return -1;
    }
  }
}

std::ptrdiff_t fd_source::read(char* buffer, std::size_t n) {
  if (!ahead_.empty()) {
    const std::size_t k = n < ahead_.size() ? n : ahead_.size();
    std::memcpy(buffer, ahead_.data(), k);
    ahead_.erase(0, k);
    return static_cast<std::ptrdiff_t>(k);
  }
  return read_fd(buffer, n);
}

std::string fd_source::peek(std::size_t n) {
  while (ahead_.size() < n) {
    char chunk[64];
    const std::size_t want = n - ahead_.size() < sizeof chunk ? n - ahead_.size() : sizeof chunk;
    const std::ptrdiff_t got = read_fd(chunk, want);
    if (got <= 0) break;  // the end, or a failure that the next read reports again
    ahead_.append(chunk, static_cast<std::size_t>(got));
  }
  return ahead_;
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
  return true;
}

namespace {

// What every decompressor shares: the compressed bytes come through an input buffer from the
// raw source; `step` turns some of them into text, and says when a stream has ended. After a
// stream, the next bytes must start another stream of the same format (or, for gzip and xz, be
// zero bytes of padding to the end, as their tools take them): other data there is an error,
// not text to drop or to read as compressed.
class decompressor : public byte_source {
 public:
  decompressor(compression format, std::unique_ptr<byte_source> raw)
      : format_(format), raw_(std::move(raw)), in_(1 << 18) {}
  std::string error() const override { return error_; }
  failure error_code() const override { return code_; }
  std::uint64_t raw_bytes() const override { return raw_->raw_bytes(); }
  std::uint64_t memory_needed() const override { return memory_needed_; }

  std::ptrdiff_t read(char* buffer, std::size_t n) override {
    if (failed_) return -1;
    for (;;) {
      if (first_ == last_ && !raw_end_ && !refill()) return -1;
      if (between_streams_) {
        // Zero bytes of padding, where the format allows them (xz: in multiples of 4 bytes).
        if (format_ == compression::gzip || format_ == compression::xz)
          for (; first_ != last_ && *first_ == 0; ++first_) ++padding_;
        if (first_ == last_ && !raw_end_) continue;
        if (format_ == compression::xz && padding_ % 4 != 0)
          return fail("the padding after the xz-compressed data is not a multiple of 4 bytes",
                      failure::compressed_corrupt);
        if (first_ == last_) return 0;
        // The magic bytes of the next stream, whole.
        if (last_ - first_ < 6 && !raw_end_) {
          if (!refill()) return -1;
          continue;
        }
        const std::size_t k = static_cast<std::size_t>(last_ - first_) < 6
                                  ? static_cast<std::size_t>(last_ - first_)
                                  : 6;
        if (compression_of(std::string(first_, k)) != format_)
          return fail(
              std::string("other data follows the ") + name_of(format_) + "-compressed data",
              failure::compressed_corrupt);
        between_streams_ = false;
        restart_ = true;
        padding_ = 0;
      }
      // Even without more input, a decompressor may hold text still to give.
      std::size_t produced = 0;
      const char* problem = step(buffer, n, produced);
      if (problem != nullptr) {
        // (What came out with the fault is not given: it may be garbled.)
        if (problem == needs_memory) return fail(std::move(memory_message_), failure::memory_limit);
        if (problem == no_memory)
          return fail(
              std::string("the ") + name_of(format_) + " decoder cannot get the memory it needs",
              failure::out_of_memory);
        return fail(std::string("the compressed data is corrupt: ") + problem,
                    failure::compressed_corrupt);
      }
      if (produced != 0) return static_cast<std::ptrdiff_t>(produced);
      if (first_ == last_ && raw_end_) {
        // The input ends between streams, or within one.
        if (between_streams_) return 0;
        return fail("the compressed data is truncated", failure::compressed_truncated);
      }
    }
  }

 protected:
  // Decompresses from [first_, last_) into buffer, advancing first_; sets produced and
  // between_streams_ (true once a stream has ended and no byte of another has been taken).
  // restart_ says that a new stream starts after one that ended. Returns the library's reason
  // when the data is corrupt, needs_memory with memory_message_ set when it needs more memory
  // than allowed, else nullptr.
  virtual const char* step(char* buffer, std::size_t n, std::size_t& produced) = 0;

  static constexpr char needs_memory[] = "needs more memory than allowed";
  // What step returns when the library cannot get the memory that the data asks for.
  static constexpr char no_memory[] = "cannot get memory";

  // The message for data that needs `needed` bytes where `allowed` are allowed.
  void memory_problem(std::uint64_t needed, std::uint64_t allowed) {
    auto mib = [](std::uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20); };
    memory_message_ = "the compressed data needs more memory than allowed: " + mib(needed) +
                      " MiB, where " + mib(allowed) + " MiB are allowed";
    memory_needed_ = needed;
  }

  std::ptrdiff_t fail(std::string message, failure code) {
    failed_ = true;
    error_ = std::move(message);
    code_ = code;
    return -1;
  }

  // Moves the bytes not yet taken to the start of the buffer, and reads more after them.
  bool refill() {
    const std::size_t left = static_cast<std::size_t>(last_ - first_);
    if (left != 0) std::memmove(in_.data(), first_, left);
    const std::ptrdiff_t got = raw_->read(in_.data() + left, in_.size() - left);
    if (got < 0) {
      fail(raw_->error(), raw_->error_code());
      return false;
    }
    first_ = in_.data();
    last_ = first_ + left + got;
    raw_end_ = got == 0;
    return true;
  }

  compression format_;
  std::unique_ptr<byte_source> raw_;
  std::vector<char> in_;
  const char* first_ = nullptr;
  const char* last_ = nullptr;
  bool raw_end_ = false;
  bool between_streams_ = false;
  bool restart_ = false;
  std::uint64_t padding_ = 0;  // zero bytes after the stream that ended
  bool failed_ = false;
  std::string error_;
  failure code_ = failure::none;
  std::string memory_message_;
  std::uint64_t memory_needed_ = 0;
};

#ifdef TRA_HAVE_ZLIB
class gzip_source final : public decompressor {
 public:
  explicit gzip_source(std::unique_ptr<byte_source> raw)
      : decompressor(compression::gzip, std::move(raw)) {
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
#endif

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
      : decompressor(compression::zstd, std::move(raw)), d_(ZSTD_createDStream()) {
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
#endif

#ifdef TRA_HAVE_LZMA
class xz_source final : public decompressor {
 public:
  xz_source(std::unique_ptr<byte_source> raw, std::uint64_t memory_limit)
      : decompressor(compression::xz, std::move(raw)),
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
#endif

#ifdef TRA_HAVE_BZIP2
class bzip2_source final : public decompressor {
 public:
  explicit bzip2_source(std::unique_ptr<byte_source> raw)
      : decompressor(compression::bzip2, std::move(raw)) {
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
#endif

}  // namespace

std::unique_ptr<byte_source> decompressing(compression c, std::unique_ptr<byte_source> raw,
                                           std::uint64_t memory_limit) {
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
      return std::make_unique<zstd_source>(std::move(raw), memory_limit);
#else
      break;
#endif
    case compression::xz:
#ifdef TRA_HAVE_LZMA
      return std::make_unique<xz_source>(std::move(raw), memory_limit);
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

namespace {

class read_ahead_source final : public byte_source {
 public:
  explicit read_ahead_source(std::unique_ptr<byte_source> inner) : inner_(std::move(inner)) {
    for (block& b : blocks_) b.data = std::make_unique_for_overwrite<char[]>(block_size);
  }
  // Starts the thread; false when the system gives none (the source is then to be read as it is:
  // take it back with release()).
  bool start() {
    try {
      worker_ = std::thread([this] { run(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  std::unique_ptr<byte_source> release() { return std::move(inner_); }
  ~read_ahead_source() override {
    if (!worker_.joinable()) return;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  std::ptrdiff_t read(char* buffer, std::size_t n) override {
    for (;;) {
      if (current_ != nullptr) {
        if (taken_ < current_->size) {
          const std::size_t k = std::min(n, current_->size - taken_);
          std::memcpy(buffer, current_->data.get() + taken_, k);
          taken_ += k;
          return static_cast<std::ptrdiff_t>(k);
        }
        if (current_->last) {
          // The end, or the source's failure, after all it made before it.
          error_ = current_->error;
          code_ = current_->code;
          memory_needed_ = current_->memory_needed;
          return current_->status;
        }
        {
          const std::lock_guard<std::mutex> lock(mutex_);
          ++released_;
        }
        changed_.notify_all();
        current_ = nullptr;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return filled_ > released_; });
      current_ = &blocks_[released_ % blocks];
      taken_ = 0;
      raw_ = current_->raw;
    }
  }
  std::string error() const override { return error_; }
  failure error_code() const override { return code_; }
  std::uint64_t raw_bytes() const override { return raw_; }
  std::uint64_t memory_needed() const override { return memory_needed_; }

 private:
  static constexpr std::size_t blocks = 3;
  static constexpr std::size_t block_size = std::size_t{1} << 20;
  struct block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    bool last = false;          // the end of the source, or its failure
    std::ptrdiff_t status = 0;  // for the last: 0 at the end, -1 on failure
    std::string error;
    failure code = failure::none;
    std::uint64_t memory_needed = 0;
    std::uint64_t raw = 0;  // the source's raw_bytes() once the block was made
  };

  // The thread: fills the blocks in turn, each while the reader has not yet taken it.
  void run() {
    for (std::uint64_t k = 0;; ++k) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || k - released_ < blocks; });
        if (stop_) return;
      }
      block& b = blocks_[k % blocks];
      fill(b);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        filled_ = k + 1;
      }
      changed_.notify_all();
      if (b.last) return;
    }
  }

  void fill(block& b) {
    b.size = 0;
    try {
      while (b.size < block_size) {
        const std::ptrdiff_t got = inner_->read(b.data.get() + b.size, block_size - b.size);
        if (got <= 0) {
          b.last = true;
          b.status = got < 0 ? -1 : 0;
          if (got < 0) {
            b.error = inner_->error();
            b.code = inner_->error_code();
            b.memory_needed = inner_->memory_needed();
          }
          break;
        }
        b.size += static_cast<std::size_t>(got);
      }
      b.raw = inner_->raw_bytes();
    } catch (...) {  // a string that cannot be had: the read fails all the same
      b.last = true;
      b.status = -1;
      b.code = failure::out_of_memory;
    }
  }

  std::unique_ptr<byte_source> inner_;  // used by the thread alone
  block blocks_[blocks];
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t filled_ = 0;    // blocks made (under mutex_)
  std::uint64_t released_ = 0;  // blocks the reader has done with (under mutex_)
  bool stop_ = false;           // (under mutex_)
  std::thread worker_;
  // The reader's side.
  block* current_ = nullptr;
  std::size_t taken_ = 0;
  std::uint64_t raw_ = 0;
  std::string error_;
  failure code_ = failure::none;
  std::uint64_t memory_needed_ = 0;
};

}  // namespace

std::unique_ptr<byte_source> reading_ahead(std::unique_ptr<byte_source> source) {
  auto ahead = std::make_unique<read_ahead_source>(std::move(source));
  if (!ahead->start()) return ahead->release();  // read on the caller's thread
  return ahead;
}

}  // namespace tra
