#include "convert/record_spool.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "io/input_file.hpp"

namespace tra {

static_assert(sizeof(rate_line) == 16, "a record is 16 bytes");

record_spool::~record_spool() {
  if (fd_ >= 0) ::close(fd_);
}

bool record_spool::open(const std::string& dir) {
  buffer_.reset(new (std::nothrow) rate_line[capacity]);
  if (!buffer_) return false;
  fd_ = unnamed_file(dir);
  return fd_ >= 0;
}

void record_spool::flush() {
  if (used_ == 0) return;
  write_out(buffer_.get(), used_);
  used_ = 0;
}

void record_spool::write_out(const rate_line* t, std::size_t count) {
  if (fd_ < 0) return;
  std::size_t n = count * sizeof(rate_line);
  // The room was measured before the writes so far; a write that could take more than is left
  // of it measures again (others may have taken or freed some).
  if (n > room_left_ && !required_) {
    room_left_ = spare_room(fd_);
    if (n > room_left_) return give_up(ENOSPC);
  }
  room_left_ -= std::min<std::uint64_t>(n, room_left_);
  const char* p = reinterpret_cast<const char*>(t);
  while (n != 0) {
    const ssize_t put = ::write(fd_, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      needed_ = (written_ + count) * sizeof(rate_line);
      return give_up(put < 0 ? errno : ENOSPC);
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  written_ += count;
}

bool record_spool::finish() {
  flush();
  return fd_ >= 0;
}

void record_spool::give_up(int error) {
  error_ = error;
  // The file has no name: it goes when it is closed.
  ::close(fd_);
  fd_ = -1;
  buffer_.reset();
  used_ = 0;
}

bool record_spool::read(std::uint64_t first, std::size_t n, rate_line* out) const {
  char* p = reinterpret_cast<char*>(out);
  std::size_t left = n * sizeof(rate_line);
  auto at = static_cast<off_t>(first * sizeof(rate_line));
  while (left != 0) {
    const ssize_t got = ::pread(fd_, p, left, at);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) errno = EIO;  // (the file is shorter than its records: never ours)
    if (got <= 0) return false;
    p += got;
    left -= static_cast<std::size_t>(got);
    at += got;
  }
  return true;
}

}  // namespace tra
