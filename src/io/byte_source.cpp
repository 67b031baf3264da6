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

namespace tra {

// Writes bytes to the spool; false (error_ set) where it cannot.
bool fd_source::copy(const char* bytes, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t put = ::write(spool_fd_, bytes + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      // Every byte read so far belongs in the copy: that much, at least, it needs.
      error_ = "cannot keep a copy of the input in " + spool_place_ + ": " + std::strerror(errno) +
               "; it needs " + std::to_string(bytes_) +
               " bytes there at least, as many as the input has";
      code_ = failure::spool_unwritable;
      failed_ = true;
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

void fd_source::keep_copy() {
  if (!holding_) return;
  holding_ = false;
  copy(held_.data(), held_.size());
  std::string().swap(held_);
}

std::ptrdiff_t fd_source::read_fd(char* buffer, std::size_t n) {
  if (failed_) return -1;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, n);
    if (got >= 0) {
      bytes_ += static_cast<std::uint64_t>(got);
      // The spool keeps every byte, so that the second pass reads what the first one did.
      if (spool_fd_ >= 0) {
        if (holding_)
          held_.append(buffer, static_cast<std::size_t>(got));
        else if (!copy(buffer, static_cast<std::size_t>(got)))
          return -1;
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
