// Reads the lines of a file through one fixed-size buffer.
//
// A line is one line whatever its length: a line longer than the buffer is delivered as its
// first max_line bytes, marked truncated, and the rest of it is skipped. Memory use is the
// buffer alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "io/byte_source.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tra {

// Every line delivered has this many readable bytes after its end (their content is not part of
// the line), so that a parser can read a few bytes at a time without looking at the length.
inline constexpr std::size_t line_padding = 64;

struct line {
  const char* first;  // the text, without its newline
  const char* last;
  bool truncated;  // the line went on past `last`
};

enum class read_status { line, end, error };

struct line_reader {
  // Reads the descriptor from where it stands.
  explicit line_reader(int fd, std::size_t max_line = std::size_t{1} << 20);
  // Reads the source, which must outlive the reader.
  explicit line_reader(byte_source& source, std::size_t max_line = std::size_t{1} << 20);

  // The next line; after `end` or `error` no further line is read. On `error`, error() tells
  // what went wrong.
  [[gnu::always_inline]] read_status next(line& out) {
#ifdef __SSE2__
    // Most lines are short: look for the newline in the next 32 bytes first, then in the 32
    // after them (lines of long rates).
    if (end_ - begin_ >= 64 && !skipping_) {
      const char* text = buffer_.get() + begin_;
      for (std::size_t at = 0; at < 64; at += 32) {
        const unsigned found = newlines_in_32(text + at);
        if (found != 0) {
          const auto length = at + static_cast<std::size_t>(__builtin_ctz(found));
          out = {text, text + length, false};
          begin_ += length + 1;
          ++lines_;
          return read_status::line;
        }
      }
    }
#endif
    return next_slow(out);
  }

  // The unread text when at least n bytes of it are at hand (with the padding after them), for
  // a caller that finds the next line itself; else nullptr.
  const char* peek(std::size_t n) const {
    return end_ - begin_ >= n && !skipping_ ? buffer_.get() + begin_ : nullptr;
  }
  // The end of the unread text that peek() gives (the padding follows it).
  const char* text_end() const {
    return buffer_.get() + end_;
  }
  // Takes the `count` whole lines, newlines included, that make the first `length` bytes of the
  // text that peek() gives.
  void take(std::size_t length, std::uint64_t count) {
    begin_ += length;
    lines_ += count;
  }

  // The whole lines at hand within the next max_bytes bytes, as one text without its last
  // newline (the others end in newlines within it): for a caller that hands the lines out in
  // blocks. Where no whole line lies within that reach, the next line alone, as next() gives
  // it. The lines are not counted: the caller counts them, with count_lines().
  read_status next_lines(std::size_t max_bytes, line& out);
  // The lines handed out by next_lines() (or found in the file by the caller itself), and
  // whether the last of them had no newline.
  void count_lines(std::uint64_t count, bool unterminated = false) {
    lines_ += count;
    unterminated_ = unterminated_ || unterminated;
  }
  // The bytes taken so far: read, less those not yet delivered.
  std::uint64_t bytes_taken() const {
    return bytes_ - (end_ - begin_);
  }
  // The longest line delivered whole.
  std::size_t max_line() const {
    return capacity_;
  }

  std::uint64_t line_number() const {
    return lines_;
  }  // of the last line delivered
  std::uint64_t bytes_read() const {
    return bytes_;
  }
  // The bytes taken from the file or pipe itself (compressed, for a compressed input).
  std::uint64_t raw_bytes_read() const {
    return source_->raw_bytes();
  }
  // Why the read failed, once next() has said `error`.
  std::string error() const {
    return source_->error();
  }
  std::uint64_t memory_needed() const {
    return source_->memory_needed();
  }
  failure error_code() const {
    return source_->error_code();
  }
  // True once the last line has been delivered without a newline after it.
  bool unterminated() const {
    return unterminated_;
  }

 private:
#ifdef __SSE2__
  // One bit for each newline among the 32 bytes at p.
  static unsigned newlines_in_32(const char* p) {
    const __m128i newline = _mm_set1_epi8('\n');
    const auto low = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), newline)));
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), newline)));
    return low | (high << 16);
  }
#endif
  read_status next_slow(line& out);
  bool fill();  // reads more bytes behind end_; false at the end of the file or on error

  std::unique_ptr<fd_source> own_source_;  // for a reader of a descriptor
  byte_source* source_;
  bool failed_ = false;
  std::size_t capacity_;  // the longest text held at once
  struct free_deleter {
    void operator()(char* p) const { std::free(p); }
  };
  // capacity_ bytes and the padding, zero-filled by calloc: pages are only touched as the text
  // reaches them, so a small file costs little.
  std::unique_ptr<char[], free_deleter> buffer_;
  std::size_t begin_ = 0;  // unread text lies in [begin_, end_)
  std::size_t end_ = 0;
  bool eof_ = false;
  bool skipping_ = false;  // the rest of an over-long line is still to be dropped
  bool unterminated_ = false;
  std::uint64_t lines_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace tra
