// The values of a UMB member read in order, a buffer at a time, where they stand in the archive:
// 64-bit little-endian unsigned integers or doubles. Memory: one buffer a member, whatever its
// size.
#pragma once

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "format/umb/umb_container.hpp"

namespace tra {

static_assert(std::endian::native == std::endian::little, "UMB members are little-endian");

class umb_array_reader {
 public:
  static constexpr std::size_t buffer_values = 8192;  // 64 KiB
  umb_array_reader() = default;
  // Reads the member's values from `first` on (its values are 8 bytes each).
  void open(const umb_model& m, const umb_member& member, std::uint64_t first = 0) {
    fd_ = m.fd;
    at_ = m.base + member.offset + first * 8;
    left_ = member.size / 8 - first;
    begin_ = end_ = 0;
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint64_t[]>(buffer_values);
  }
  // The next value's bits; false at the end of the member or when it cannot be read (failed()).
  bool next(std::uint64_t& value) {
    if (begin_ == end_ && !fill()) return false;
    value = buffer_[begin_++];
    return true;
  }
  bool next(double& value) {
    std::uint64_t bits = 0;
    if (!next(bits)) return false;
    value = std::bit_cast<double>(bits);
    return true;
  }
  // Up to `count` of the next values, where they stand in the buffer: their number (fewer at
  // the end of the buffer, 0 at the end of the member or on failure) in count. Two readers of
  // members of the same length, opened at the same value and taken alike, give the same counts.
  const std::uint64_t* take(std::size_t& count) {
    if (begin_ == end_ && !fill()) {
      count = 0;
      return nullptr;
    }
    if (count > end_ - begin_) count = end_ - begin_;
    const std::uint64_t* p = buffer_.get() + begin_;
    begin_ += count;
    return p;
  }
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }
  std::uint64_t bytes_read() const { return bytes_; }

 private:
  bool fill() {
    if (left_ == 0) return false;
    const std::size_t want =
        left_ < buffer_values ? static_cast<std::size_t>(left_) : buffer_values;
    auto* p = reinterpret_cast<char*>(buffer_.get());
    std::size_t got = 0;
    while (got < want * 8) {
      const ssize_t r = ::pread(fd_, p + got, want * 8 - got, static_cast<off_t>(at_ + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        error_ = r < 0 ? errno : EIO;
        return false;
      }
      got += static_cast<std::size_t>(r);
    }
    at_ += got;
    bytes_ += got;
    left_ -= want;
    begin_ = 0;
    end_ = want;
    return true;
  }
  int fd_ = -1;
  std::uint64_t at_ = 0, left_ = 0, bytes_ = 0;
  std::size_t begin_ = 0, end_ = 0;
  int error_ = 0;
  std::unique_ptr<std::uint64_t[]> buffer_;
};

}  // namespace tra
