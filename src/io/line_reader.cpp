/*
 * Splits a byte source into lines through one buffer of capacity_ bytes plus line_padding. fill()
 * slides the unread text to the start of the buffer and reads more behind it. next_slow() finds
 * each newline, counts the line, and cuts a line that fills the whole buffer into a truncated head
 * and a skipped rest. next_lines() hands out the whole lines within a reach as one block, leaving
 * the count to the caller.
 */
#include "io/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace tra {

line_reader::line_reader(int fd, std::size_t max_line)
    : own_source_(std::make_unique<fd_source>(fd)),
      source_(own_source_.get()),
      capacity_(max_line),
      buffer_(static_cast<char*>(std::calloc(max_line + line_padding, 1))) {
  // The buffer holds max_line bytes of text plus the padding; a failed calloc is reported as
  // std::bad_alloc.
  if (!buffer_) throw std::bad_alloc();
}

line_reader::line_reader(byte_source& source, std::size_t max_line)
    : source_(&source),
      capacity_(max_line),
      buffer_(static_cast<char*>(std::calloc(max_line + line_padding, 1))) {
  if (!buffer_) throw std::bad_alloc();
}

bool line_reader::fill() {
  if (eof_ || failed_) return false;
  // Moves the unread text to the front so the read gets all of the free room; next_slow depends on
  // this, since its scanned count is measured from begin_, which becomes 0 here.
  if (begin_ != 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Never reads into the padding: at most capacity_ - end_ bytes.
  const std::ptrdiff_t n = source_->read(buffer_.get() + end_, capacity_ - end_);
  if (n > 0) {
    end_ += static_cast<std::size_t>(n);
    bytes_ += static_cast<std::uint64_t>(n);
    return true;
  }
  if (n == 0) {
    eof_ = true;
  } else {
    failed_ = true;
  }
  return false;
}

read_status line_reader::next_lines(std::size_t max_bytes, line& out) {
  if (!skipping_) {
    const char* text = buffer_.get() + begin_;
    // Example: 100 bytes at hand, max_bytes 64, last newline within them at offset 40: the block
    // is bytes 0 to 40 and begin_ moves to 41.
    const std::size_t reach = end_ - begin_ < max_bytes ? end_ - begin_ : max_bytes;
    const void* nl = reach != 0 ? ::memrchr(text, '\n', reach) : nullptr;
    if (nl != nullptr) {
      const char* stop = static_cast<const char*>(nl);
      out = {text, stop, false};
      begin_ = static_cast<std::size_t>(stop + 1 - buffer_.get());
      return read_status::line;
    }
  }
  const read_status rs = next_slow(out);
  // next_slow counted that line, but lines from next_lines are the caller's to count.
  if (rs == read_status::line) --lines_;
  return rs;
}

read_status line_reader::next_slow(line& out) {
  // Drop what is left of an over-long line delivered by the previous call.
  while (skipping_) {
    const char* base = buffer_.get();
    const void* nl = std::memchr(base + begin_, '\n', end_ - begin_);
    if (nl != nullptr) {
      begin_ = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
      skipping_ = false;
    } else {
      begin_ = end_ = 0;
      if (!fill()) {
        unterminated_ = true;  // the over-long last line had no newline either
        return failed_ ? read_status::error : read_status::end;
      }
    }
  }

  std::size_t scanned = 0;  // [begin_, begin_ + scanned) holds no newline
  for (;;) {
    const char* base = buffer_.get();
    const char* text = base + begin_;
    const void* nl = std::memchr(text + scanned, '\n', end_ - begin_ - scanned);
    if (nl != nullptr) {
      const char* stop = static_cast<const char*>(nl);
      out = {text, stop, false};
      begin_ = static_cast<std::size_t>(stop - base) + 1;
      ++lines_;
      return read_status::line;
    }
    scanned = end_ - begin_;
    // Example: with max_line 1 MiB, a 3 MiB line comes out as its first 1 MiB, marked truncated,
    // and the skipping loop drops the other 2 MiB.
    if (scanned == capacity_) {
      // The line fills the whole buffer: deliver what there is, skip the rest next time.
      out = {text, text + scanned, true};
      begin_ = end_;
      skipping_ = true;
      ++lines_;
      return read_status::line;
    }
    if (!fill()) {
      if (failed_) return read_status::error;
      if (scanned == 0) return read_status::end;
      text = buffer_.get() + begin_;
      out = {text, text + scanned, false};  // the last line has no newline
      unterminated_ = true;
      begin_ = end_;
      ++lines_;
      return read_status::line;
    }
  }
}

}  // namespace tra
