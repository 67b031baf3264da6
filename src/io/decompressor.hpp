// What every decompressor shares, for the formats' own files (io/codecs/).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/byte_source.hpp"
#include "io/codec.hpp"

namespace tra {

// What every decompressor shares: the compressed bytes come through an input buffer from the
// raw source; `step` turns some of them into text, and says when a stream has ended. After a
// stream, the next bytes must start another stream of the same format (or, for gzip and xz, be
// zero bytes of padding to the end, as their tools take them): other data there is an error,
// not text to drop or to read as compressed.
class decompressor : public byte_source {
 public:
  decompressor(const codec& format, std::unique_ptr<byte_source> raw)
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
        // Zero bytes of padding, where the format allows them, in multiples of its unit.
        if (format_.padding_unit != 0)
          for (; first_ != last_ && *first_ == 0; ++first_) ++padding_;
        if (first_ == last_ && !raw_end_) continue;
        if (format_.padding_unit > 1 && padding_ % format_.padding_unit != 0)
          return fail(std::string("the padding after the ") + format_.name +
                          "-compressed data is not a multiple of " +
                          std::to_string(format_.padding_unit) + " bytes",
                      failure::compressed_corrupt);
        if (first_ == last_) return 0;
        // The magic bytes of the next stream, whole.
        if (static_cast<std::size_t>(last_ - first_) < magic_bytes && !raw_end_) {
          if (!refill()) return -1;
          continue;
        }
        const std::size_t k = std::min(static_cast<std::size_t>(last_ - first_), magic_bytes);
        if (compression_of(std::string_view(first_, k)) != &format_)
          return fail(std::string("other data follows the ") + format_.name + "-compressed data",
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
              std::string("the ") + format_.name + " decoder cannot get the memory it needs",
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

  const codec& format_;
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

}  // namespace tra
