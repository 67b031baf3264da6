// Reads the lines of a file through one fixed-size buffer.
//
// A line is one line whatever its length: a line longer than the buffer is delivered as its
// first max_line bytes, marked truncated, and the rest of it is skipped. Memory use is the
// buffer alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tra {

// Every line delivered has this many readable bytes after its end (their content is not part of
// the line), so that a parser can read a few bytes at a time without looking at the length.
inline constexpr std::size_t line_padding = 16;

struct line {
  const char* first;  // the text, without its newline
  const char* last;
  bool truncated;  // the line went on past `last`
};

enum class read_status { line, end, error };

struct line_reader {
  explicit line_reader(int fd, std::size_t max_line = std::size_t{1} << 20);

  // The next line; after `end` or `error` no further line is read. On `error`, `error_number`
  // holds the errno of the failed read.
  read_status next(line& out);

  std::uint64_t line_number() const { return lines_; }  // of the last line delivered
  std::uint64_t bytes_read() const { return bytes_; }
  int error_number = 0;

 private:
  bool fill();  // reads more bytes behind end_; false at the end of the file or on error

  int fd_;
  std::size_t capacity_;      // the longest text held at once
  std::vector<char> buffer_;  // capacity_ bytes and the padding
  std::size_t begin_ = 0;     // unread text lies in [begin_, end_)
  std::size_t end_ = 0;
  bool eof_ = false;
  bool skipping_ = false;  // the rest of an over-long line is still to be dropped
  std::uint64_t lines_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace tra
