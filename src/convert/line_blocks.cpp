#include "convert/line_blocks.hpp"

#include <cstdlib>
#include <cstring>

namespace tra {

std::size_t line_block_bytes() {
  if (const char* given = std::getenv("TRA_UNIFORMIZE_BLOCK_BYTES")) {
    const unsigned long long n = std::strtoull(given, nullptr, 10);
    if (n != 0) return static_cast<std::size_t>(n);
  }
  return std::size_t{256} << 10;
}

namespace {

// Makes room for `needed` bytes (and the padding) in a buffer holding `kept` of them.
void grow(std::unique_ptr<char[]>& buffer, std::size_t& capacity, std::size_t kept,
          std::size_t needed) {
  if (needed <= capacity) return;
  const std::size_t larger = needed > 2 * capacity ? needed : 2 * capacity;
  std::unique_ptr<char[]> bigger(new char[larger + line_padding]());
  if (kept != 0) std::memcpy(bigger.get(), buffer.get(), kept);
  buffer = std::move(bigger);
  capacity = larger;
}

}  // namespace

char* line_block::out_room(std::size_t n) {
  grow(out, out_capacity, out_size, out_size + n);
  return out.get() + out_size;
}

transition* line_block::record_room() {
  // A transition line takes at least six bytes: "1 1 1" and its newline.
  const std::size_t most = size / 6 + 1;
  if (records_capacity < most) {
    records.reset(new transition[most]);
    records_capacity = most;
  }
  return records.get();
}

line_pipeline::line_pipeline(line_reader& reader, unsigned workers,
                             std::function<void(line_block&)> work)
    : reader_(reader),
      work_(std::move(work)),
      block_bytes_(line_block_bytes()),
      slots_(2 * std::size_t{workers} + 2),
      done_(slots_.size(), 0) {
  threads_.reserve(workers);
  try {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work_on_blocks(); });
  } catch (...) {
    stop();
    throw;
  }
}

line_pipeline::~line_pipeline() {
  stop();
}

void line_pipeline::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void line_pipeline::cut(line_block& b) {
  b.size = 0;
  b.truncated_last = false;
  b.after = read_status::line;
  b.thrown = nullptr;
  do {
    line l{};
    b.after = reader_.next_lines(block_bytes_ - b.size, l);
    if (b.after != read_status::line) break;
    const auto length = static_cast<std::size_t>(l.last - l.first);
    grow(b.buffer, b.capacity, b.size, b.size + length + 1);
    std::memcpy(b.buffer.get() + b.size, l.first, length);
    b.size += length;
    b.buffer[b.size++] = '\n';
    b.truncated_last = l.truncated;
  } while (b.size < block_bytes_ && !b.truncated_last);
  b.raw_bytes = reader_.raw_bytes_read();
}

line_block* line_pipeline::next() {
  const std::size_t slots = slots_.size();
  // Keep the workers fed: cut blocks into every free slot (the block handed last is free now).
  while (!input_over_ && cut_ - handed_ < slots) {
    const std::size_t i = cut_ % slots;
    cut(slots_[i]);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_[i] = 0;
      ++cut_;
    }
    input_over_ = slots_[i].after != read_status::line;
    ready_.notify_one();
  }
  if (handed_ == cut_) return nullptr;
  const std::size_t i = handed_ % slots;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return done_[i] != 0; });
  }
  ++handed_;
  line_block& b = slots_[i];
  if (b.thrown) std::rethrow_exception(b.thrown);
  b.first_line = reader_.line_number() + 1;
  reader_.count_lines(b.lines);
  return &b;
}

void line_pipeline::work_on_blocks() {
  const std::size_t slots = slots_.size();
  for (;;) {
    std::size_t i = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || taken_ < cut_; });
      if (stopping_) return;
      i = taken_++ % slots;
    }
    try {
      work_(slots_[i]);
    } catch (...) {
      slots_[i].thrown = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_[i] = 1;
    }
    finished_.notify_one();
  }
}

}  // namespace tra
