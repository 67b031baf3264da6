#include "convert/line_blocks.hpp"

#include "convert/line_checks.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tra {

namespace {

// Starts `workers` threads, thread i running work(i). Where the system gives no more threads,
// the run goes on with those it gave, or on the owner's alone (a pipeline's next() then works
// on each block itself); anything else thrown stops those started (stop()) and goes on up.
void start_workers(std::vector<std::thread>& threads, unsigned workers,
                   const std::function<void(unsigned)>& work, const std::function<void()>& stop) {
  threads.reserve(workers);
  try {
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([work, i] { work(i); });
  } catch (const std::system_error&) {
  } catch (...) {
    stop();
    throw;
  }
}

// Tells the workers to stop (under the mutex they wait with), wakes them and waits for them.
void stop_workers(std::vector<std::thread>& threads, std::mutex& mutex,
                  std::condition_variable& ready, bool& stopping) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  ready.notify_all();
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
  threads.clear();
}

// Makes room for `needed` bytes (and the padding) in a buffer holding `kept` of them; the room
// after them is zeroed for a buffer of text, which is read past its lines, and left as it is
// for one that is only written before it is read.
void grow(std::unique_ptr<char[]>& buffer, std::size_t& capacity, std::size_t kept,
          std::size_t needed, bool zeroed = true) {
  if (needed <= capacity) return;
  const std::size_t larger = needed > 2 * capacity ? needed : 2 * capacity;
  std::unique_ptr<char[]> bigger(zeroed ? new char[larger + line_padding]()
                                        : new char[larger + line_padding]);
  if (kept != 0) std::memcpy(bigger.get(), buffer.get(), kept);
  buffer = std::move(bigger);
  capacity = larger;
}

}  // namespace

char* line_block::grow_out(std::size_t n) {
  grow(out, out_capacity, out_size, out_size + n, false);
  return out.get() + out_size;
}

rate_line* line_block::record_room() {
  // A transition line takes at least six bytes: "1 1 1" and its newline.
  const std::size_t most = size / 6 + 1;
  if (records_capacity < most) {
    records.reset(new rate_line[most]);
    records_capacity = most;
  }
  return records.get();
}

diagnostic read_failure(const std::string& path, const line_reader& reader, const line_block& b) {
  if (b.error_number == 0) return read_failure(path, reader);
  diagnostic d{path, reader.line_number() + 1, std::strerror(b.error_number),
               failure::input_unreadable};
  d.error_number = b.error_number;
  return d;
}

line_pipeline::line_pipeline(line_reader& reader, unsigned workers, std::size_t block_bytes,
                             std::function<void(line_block&, unsigned worker)> work)
    : reader_(reader),
      work_(std::move(work)),
      block_bytes_(line_block_bytes(block_bytes)),
      slots_(std::size_t{workers} + 2),
      done_(slots_.size(), 0) {
  start(workers);
}

line_pipeline::line_pipeline(line_reader& reader, int fd, std::uint64_t offset,
                             std::uint64_t origin, unsigned workers, std::size_t block_bytes,
                             std::function<void(line_block&, unsigned worker)> work)
    : reader_(reader),
      fd_(fd),
      offset_(offset),
      origin_(origin),
      work_(std::move(work)),
      block_bytes_(line_block_bytes(block_bytes)),
      slots_(std::size_t{workers} + 2),
      done_(slots_.size(), 0) {
  // A line of a block that is not its last one is shorter than the block, and so whole.
  if (block_bytes_ > reader.max_line() / 2) block_bytes_ = reader.max_line() / 2;
  start(workers);
}

void line_pipeline::start(unsigned workers) {
  // The owner is the last of the workers: it works on a block itself rather than wait.
  owner_worker_ = workers > 0 ? workers - 1 : 0;
  start_workers(
      threads_, owner_worker_, [this](unsigned i) { work_on_blocks(i); }, [this] { stop(); });
}

// With no worker: this thread reads or cuts each block and works on it.
line_block* line_pipeline::next_alone() {
  if (handed_last_) return nullptr;
  line_block& b = slots_[0];
  if (fd_ >= 0) {
    b.index = handed_;
    read_block(b, handed_);
  } else {
    cut(b);
  }
  work_(b, 0);
  ++handed_;
  handed_last_ = b.after != read_status::line;
  b.first_line = reader_.line_number() + 1;
  reader_.count_lines(b.lines, b.unterminated);
  return &b;
}

line_pipeline::~line_pipeline() {
  stop();
}

void line_pipeline::stop() {
  stop_workers(threads_, mutex_, ready_, stopping_);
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

namespace {

// Reads up to n bytes at the offset; fewer only at the end of the file. -1 on failure.
std::ptrdiff_t read_at(int fd, char* p, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t k = ::pread(fd, p + got, n - got, static_cast<off_t>(offset + got));
    if (k > 0) {
      got += static_cast<std::size_t>(k);
    } else if (k == 0) {
      break;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return static_cast<std::ptrdiff_t>(got);
}

}  // namespace

// Block `index` holds the lines that start in [a, e), a = offset_ + index * block_bytes_ and
// e = a + block_bytes_: a line starts at offset_ and after each newline. Its last line is read
// to its newline, or to max_line bytes (the rest of it is left out, as the line reader leaves
// it), or to the end of the file.
void line_pipeline::read_block(line_block& b, std::uint64_t index) {
  b.size = 0;
  b.begin = 0;
  b.lines = 0;
  b.truncated_last = false;
  b.unterminated = false;
  b.after = read_status::line;
  b.error_number = 0;
  b.thrown = nullptr;
  const std::size_t longest = reader_.max_line();
  const std::uint64_t a = offset_ + index * block_bytes_;
  const std::uint64_t e = a + block_bytes_;
  const std::uint64_t from = index == 0 ? a : a - 1;  // the byte before a tells if a line starts
  // Read past e as far as the last line most likely ends.
  const std::size_t probe = block_bytes_ < 4096 ? block_bytes_ : 4096;
  std::size_t want = static_cast<std::size_t>(e - from) + probe;
  grow(b.buffer, b.capacity, 0, want + 1);
  std::ptrdiff_t got = read_at(fd_, b.buffer.get(), want, from);
  auto failed = [&] {
    b.after = read_status::error;
    b.error_number = errno;
  };
  if (got < 0) return failed();
  auto n = static_cast<std::size_t>(got);
  bool at_end = n < want;
  const auto chunk = static_cast<std::size_t>(e - from);  // [0, chunk) of the buffer is [from, e)
  b.raw_bytes = (at_end && n < chunk ? from + n : e) - origin_;
  if (at_end && n < chunk) b.after = read_status::end;
  // The input's last line has no newline when its last byte is not one.
  if (at_end && n != 0 && from + n > offset_ && b.buffer[n - 1] != '\n') b.unterminated = true;

  // The first line that starts in the block.
  std::size_t s = 0;
  if (index != 0) {
    const std::size_t reach = n < chunk ? n : chunk;
    const void* newline = std::memchr(b.buffer.get(), '\n', reach);
    if (newline == nullptr) return;  // no line starts here
    s = static_cast<std::size_t>(static_cast<const char*>(newline) - b.buffer.get()) + 1;
  }
  if (s >= chunk || s >= n) return;
  // The last line that starts in the block starts after the last newline before e - 1.
  const std::size_t before_last = (n < chunk ? n : chunk) - 1;
  std::size_t last = s;
  if (before_last > s) {
    const void* newline = ::memrchr(b.buffer.get() + s, '\n', before_last - s);
    if (newline != nullptr)
      last = static_cast<std::size_t>(static_cast<const char*>(newline) - b.buffer.get()) + 1;
  }
  // Its end: the first newline from e - 1 on (or from its start, where the file ends first).
  std::size_t look = before_last > last ? before_last : last;
  std::size_t end = 0;
  for (;;) {
    const void* newline = look < n ? std::memchr(b.buffer.get() + look, '\n', n - look) : nullptr;
    if (newline != nullptr) {
      end = static_cast<std::size_t>(static_cast<const char*>(newline) - b.buffer.get());
      break;
    }
    if (at_end || n - last >= longest) {
      end = n;
      break;
    }
    // Read on, as far as the line may still matter.
    look = n;
    want = last + longest + 1 - n;
    if (want > (std::size_t{64} << 10)) want = std::size_t{64} << 10;
    grow(b.buffer, b.capacity, n, n + want + 1);
    got = read_at(fd_, b.buffer.get() + n, want, from + n);
    if (got < 0) return failed();
    at_end = static_cast<std::size_t>(got) < want;
    n += static_cast<std::size_t>(got);
    if (at_end && b.buffer[n - 1] != '\n') b.unterminated = true;
  }
  if (end - last >= max_line) {
    end = last + max_line;  // the line as far as the reader keeps it
    b.truncated_last = true;
  }
  b.buffer[end] = '\n';  // (where the file ends without one, the line gets one)
  b.begin = s;
  b.size = end + 1 - s;
}

line_block* line_pipeline::next() {
  if (threads_.empty()) return next_alone();
  const std::size_t slots = slots_.size();
  if (handed_last_) return nullptr;
  if (fd_ >= 0) {
    // The block handed last is done with: its slot may be read into again.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = handed_;
    }
    ready_.notify_all();
  } else {
    // Keep the workers fed: cut blocks into every free slot (the block handed last is free).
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
  }
  const std::size_t i = handed_ % slots;
  line_block& b = slots_[i];
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Until it is done, work on the next block that no worker has taken, if any.
    while (done_[i] == 0 || (fd_ >= 0 && b.index != handed_)) {
      if (may_take())
        take_and_work(lock, owner_worker_);
      else
        finished_.wait(lock);
    }
  }
  ++handed_;
  if (b.thrown) std::rethrow_exception(b.thrown);
  handed_last_ = b.after != read_status::line;
  b.first_line = reader_.line_number() + 1;
  reader_.count_lines(b.lines, b.unterminated);
  return &b;
}

bool line_pipeline::may_take() const {
  if (fd_ >= 0) return !input_over_ && taken_ < released_ + slots_.size();
  return taken_ < cut_;
}

void line_pipeline::take_and_work(std::unique_lock<std::mutex>& lock, unsigned worker) {
  const std::uint64_t index = taken_++;
  const std::size_t i = index % slots_.size();
  line_block& b = slots_[i];
  if (fd_ >= 0) done_[i] = 0;
  lock.unlock();
  try {
    if (fd_ >= 0) {
      b.index = index;
      read_block(b, index);
      if (b.after != read_status::line) {
        std::lock_guard<std::mutex> over(mutex_);
        input_over_ = true;  // the blocks after this one hold nothing
      }
    }
    work_(b, worker);
  } catch (...) {
    b.thrown = std::current_exception();
  }
  lock.lock();
  done_[i] = 1;
}

void line_pipeline::work_on_blocks(unsigned worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return stopping_ || may_take(); });
    if (stopping_) return;
    take_and_work(lock, worker);
    finished_.notify_one();  // (only the owner waits for it)
  }
}

record_pipeline::record_pipeline(const record_spool& spool, unsigned workers, std::size_t per_block,
                                 std::function<void(line_block&, unsigned worker)> work)
    : spool_(spool),
      per_block_(per_block),
      blocks_((spool.count() + per_block - 1) / per_block),
      work_(std::move(work)),
      slots_(std::size_t{workers} + 2),
      done_(slots_.size(), 0),
      owner_worker_(workers > 0 ? workers - 1 : 0) {
  // The owner is the last of the workers: it works on a block itself rather than wait.
  start_workers(
      threads_, owner_worker_, [this](unsigned i) { work_on_blocks(i); }, [this] { stop(); });
}

record_pipeline::~record_pipeline() {
  stop();
}

void record_pipeline::stop() {
  stop_workers(threads_, mutex_, ready_, stopping_);
}

void record_pipeline::fill(line_block& b, std::uint64_t index) {
  const std::uint64_t first = index * per_block_;
  const auto n =
      static_cast<std::size_t>(std::min<std::uint64_t>(per_block_, spool_.count() - first));
  if (b.records_capacity < n) {
    b.records.reset(new rate_line[n]);
    b.records_capacity = n;
  }
  b.index = index;
  b.spooled = true;
  b.thrown = nullptr;
  b.error_number = 0;
  b.record_count = n;
  b.size = 0;
  if (!spool_.read(first, n, b.records.get())) {
    b.error_number = errno;
    b.record_count = 0;
  }
}

bool record_pipeline::may_take() const {
  // A block may be taken once its slot's block before it has been handed back and let go: the
  // owner holds the last one handed back until it asks for the next.
  return taken_ < blocks_ && taken_ + 1 < handed_ + slots_.size();
}

void record_pipeline::take_and_work(std::unique_lock<std::mutex>& lock, unsigned worker) {
  const std::uint64_t index = taken_++;
  lock.unlock();
  line_block& b = slots_[index % slots_.size()];
  fill(b, index);
  if (b.error_number == 0) {
    try {
      work_(b, worker);
    } catch (...) {
      b.thrown = std::current_exception();
    }
  }
  lock.lock();
  done_[index % slots_.size()] = 1;
}

void record_pipeline::work_on_blocks(unsigned worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return stopping_ || taken_ == blocks_ || may_take(); });
    if (stopping_ || taken_ == blocks_) return;
    take_and_work(lock, worker);
    finished_.notify_one();  // (only the owner waits for it)
  }
}

line_block* record_pipeline::next() {
  if (handed_ == blocks_) return nullptr;
  const std::size_t slot = handed_ % slots_.size();
  line_block& b = slots_[slot];
  if (threads_.empty()) {
    fill(b, handed_);
    if (b.error_number == 0) work_(b, 0);
    ++handed_;
    return &b;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The block handed back before is let go. Until this one is done, work on the next one
    // that no worker has taken, if any.
    while (done_[slot] == 0) {
      if (may_take())
        take_and_work(lock, owner_worker_);
      else
        finished_.wait(lock);
    }
    done_[slot] = 0;
    ++handed_;
  }
  ready_.notify_all();
  if (b.thrown) std::rethrow_exception(b.thrown);
  return &b;
}

}  // namespace tra
