// Where the input's bytes come from: a file or a pipe read in large blocks, optionally copied
// to a spool file as they are read, and optionally decompressed. The passes read lines from a
// byte_source, which hides whether the bytes come from a file, a spool or a decompressor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <tra_uniformize/diagnostic.hpp>

#include "io/codec.hpp"

namespace tra {

struct byte_source {
  virtual ~byte_source() = default;
  // Up to n bytes into buffer: their number, 0 at the end, or -1 on failure (see error()).
  virtual std::ptrdiff_t read(char* buffer, std::size_t n) = 0;
  // What went wrong, once read() has failed: a system error or a decompressor's reason.
  virtual std::string error() const = 0;
  // Its kind.
  virtual failure error_code() const = 0;
  // The bytes taken from the file or pipe itself so far (before any decompression).
  virtual std::uint64_t raw_bytes() const = 0;
  // Once read() has failed with failure::memory_limit: the memory that the data needs.
  virtual std::uint64_t memory_needed() const { return 0; }
};

// Reads a descriptor from where it stands. With a spool descriptor, every byte read is also
// written there (to read a pipe a second time); a failed write fails the read, with a message
// that names spool_place.
class fd_source final : public byte_source {
 public:
  explicit fd_source(int fd, int spool_fd = -1, std::string spool_place = {})
      : fd_(fd), spool_fd_(spool_fd), spool_place_(std::move(spool_place)) {}
  std::ptrdiff_t read(char* buffer, std::size_t n) override;
  std::string error() const override { return error_; }
  failure error_code() const override { return code_; }
  std::uint64_t raw_bytes() const override { return bytes_; }
  // Reads the first bytes ahead (up to n, fewer at the end of the input) without taking them:
  // the next reads return them first. For telling a compressed input by its magic bytes.
  std::string peek(std::size_t n);
  // Holds what is read in memory rather than copying it to the spool, until keep_copy() writes
  // it there and copies on, or stop_copy() drops it and copies nothing.
  void hold_copy() { holding_ = spool_fd_ >= 0; }
  void keep_copy();
  void stop_copy() {
    spool_fd_ = -1;
    holding_ = false;
    std::string().swap(held_);
  }

 private:
  std::ptrdiff_t read_fd(char* buffer, std::size_t n);
  bool copy(const char* bytes, std::size_t n);
  int fd_;
  int spool_fd_;
  std::string spool_place_;
  bool holding_ = false;
  std::string held_;     // read while holding
  bool failed_ = false;  // the copy could not be written (error_ says why)
  std::string ahead_;    // peeked bytes not yet taken
  std::string error_;
  failure code_ = failure::input_unreadable;
  std::uint64_t bytes_ = 0;
};

// The source read on a thread of its own, up to a few mebibytes ahead of its reader, so that the
// source's work (decompressing) overlaps the reader's (parsing). The bytes, and where a failure
// comes among them, are those of the source itself; raw_bytes() counts what the source had
// taken when the bytes read so far were made. Where the system gives no thread, the source
// itself is returned, read on the caller's thread.
std::unique_ptr<byte_source> reading_ahead(std::unique_ptr<byte_source> source);

}  // namespace tra
