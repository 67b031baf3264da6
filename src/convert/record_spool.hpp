// The transitions that the first pass has read, kept as compact records (16 bytes a line) in an
// unnamed file in the temporary directory, so that the second pass works them out without
// reading and parsing the text again. Written through a buffer of its own in the order of the
// input; read back at any record, by any thread.
//
// For a file, a spool is a help, never a need: it gives up without a word (its file emptied)
// where its file cannot be made or written, or before a write would leave the file system it is
// on less than 1 GiB, or a twentieth of its size, free for others. The second pass then reads
// the input again. For a stream it is the only copy (require()).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "format/tra_types.hpp"

namespace tra {

class record_spool {
 public:
  record_spool() = default;
  record_spool(const record_spool&) = delete;
  record_spool& operator=(const record_spool&) = delete;
  ~record_spool();

  // Makes the spool's file in dir; false (the spool given up) where it cannot.
  bool open(const std::string& dir);
  // Makes the records the only copy of the lines (a stream's, which is read once): they take
  // what room there is, and a write that fails is a failure of the run, not a choice.
  void require() { required_ = true; }
  // A required spool that could not be written: why (errno), and the bytes it needed at least
  // (its records up to the write that failed).
  bool failed() const { return required_ && fd_ < 0; }
  int error() const { return error_; }
  std::uint64_t bytes_needed() const { return needed_; }

  // Room for n records (at most `batch`) at the end, to be filled and then added by commit();
  // nullptr once the spool is given up.
  static constexpr std::size_t batch = 4096;
  rate_line* room(std::size_t n) {
    if (fd_ < 0) return nullptr;
    if (capacity - used_ < n) flush();
    return fd_ >= 0 ? buffer_.get() + used_ : nullptr;
  }
  void commit(std::size_t n) { used_ += n; }
  void add(const rate_line& t) {
    if (rate_line* at = room(1)) {
      *at = t;
      ++used_;
    }
  }
  // Adds n records; many (a batch or more) go straight to the file, after what the buffer holds.
  void add(const rate_line* t, std::size_t n) {
    if (n >= batch) {
      flush();
      write_out(t, n);
      return;
    }
    while (n != 0) {
      const std::size_t part = n < batch ? n : batch;
      rate_line* at = room(part);
      if (at == nullptr) return;
      std::copy(t, t + part, at);
      used_ += part;
      t += part;
      n -= part;
    }
  }
  // Writes what the buffer holds: false (the spool given up) where it cannot. The spool is then
  // complete, for reading.
  bool finish();

  // The records written (after finish(): all of them).
  std::uint64_t count() const { return written_; }
  // The bytes of input that `records` of the records stand for, in a pass whose reading of the
  // input would come to `total` bytes (for its progress).
  std::uint64_t bytes_for(std::uint64_t records, std::uint64_t total) const {
    if (records >= written_ || written_ == 0) return total;
    return static_cast<std::uint64_t>(static_cast<long double>(total) * records / written_);
  }
  // Reads the records [first, first + n) into out; false, errno set, where the file cannot be
  // read.
  bool read(std::uint64_t first, std::size_t n, rate_line* out) const;

 private:
  static constexpr std::size_t capacity = 16 * batch;  // records: 1 MiB
  void flush();
  void write_out(const rate_line* t, std::size_t n);
  void give_up(int error);
  int fd_ = -1;
  bool required_ = false;
  int error_ = 0;
  std::uint64_t needed_ = 0;
  std::unique_ptr<rate_line[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t room_left_ = 0;  // measured before the writes since
};

}  // namespace tra
