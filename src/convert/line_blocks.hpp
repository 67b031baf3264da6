// Blocks of whole lines, worked on by several threads and handed back in input order.
//
// Either the thread that owns the pipeline reads the lines and cuts them into blocks of about
// block_bytes (a block holds at least one line, and a line that the reader cut at its limit
// ends its block), and the workers each take the next block that is ready; or, for a file that
// can be read at any offset, each worker reads a block itself: the lines that start in the next
// block_bytes of the file, the last of them read to its end. The workers work on the blocks;
// the owner takes them back, worked on, in the order of the input, and folds them into the
// pass. Either way a block holds the lines as the line reader delivers them.
// The owner is one of the workers: n workers are the owner and n - 1 threads, and while the
// block it waits for is not done the owner works on the next block that no thread has taken.
// So n workers keep n processors busy without a thread more than them, and hand blocks to each
// other with few sleeps and wake-ups.
// Everything that depends on the order of the lines is done by the owner, so the outcome is
// the same whatever the number of workers. At most `slots` blocks are on their way at once,
// which bounds the memory: about slots times (block_bytes and what the work makes of them).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tra_uniformize/diagnostic.hpp>

#include "convert/record_spool.hpp"
#include "format/plain_lines.hpp"
#include "io/input_file.hpp"
#include "io/line_reader.hpp"

namespace tra {

// The size of the blocks: 256 KiB unless `given` (tests give small ones, so that small inputs
// are cut into many blocks).
constexpr std::size_t line_block_bytes(std::size_t given) {
  return given != 0 ? given : std::size_t{256} << 10;
}

// A block of whole lines, each ended by a newline (one is added after a last line that has
// none), with line_padding readable bytes after them.
struct line_block {
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;      // of buffer, padding left out
  std::size_t begin = 0;         // where the text starts in buffer
  std::size_t size = 0;          // of the text
  std::uint64_t first_line = 0;  // the number of the block's first line, once handed back
  std::uint64_t lines = 0;       // the lines in the block, as the work counts them
  bool truncated_last = false;   // its last line went on past what the reader kept of it
  // What follows the block's lines: more lines, the end, or a failed read (which the reader,
  // read no further, still tells).
  read_status after = read_status::line;
  int error_number = 0;         // of a failed read at an offset (else the reader tells)
  bool unterminated = false;    // the input's last line, in this block, has no newline
  std::uint64_t index = 0;      // of the block in the input, from 0 (read at offsets)
  std::uint64_t raw_bytes = 0;  // read from the file or pipe once the block was cut
  std::exception_ptr thrown;    // what the work on it threw

  // What the first pass makes of the block: the records of its transitions in order (their
  // states renumbered), up to the first line that is not one (with what is wrong with it, and
  // that line's number), and their runs by state.
  std::unique_ptr<rate_line[]> records;
  std::size_t records_capacity = 0;
  std::size_t record_count = 0;
  state_runs runs;
  std::optional<failure> bad_code;
  std::string bad_message;
  std::uint64_t bad_index = 0;  // of that line in the block, from 0

  // What the second pass makes of it: its lines converted, and where in that text the
  // diagonal lines stand that the writing keeps only for a state's first line in the file.
  struct diagonal_line {
    std::size_t begin, end;
    std::int32_t state;
  };
  std::unique_ptr<char[]> out;
  std::size_t out_capacity = 0;
  std::size_t out_size = 0;
  std::vector<diagonal_line> diagonals;
  // The lines whose probability is written as 1 though it is below 1, in the order written
  // (an added diagonal one by its place in `diagonals`, since the writing may leave it out).
  std::vector<shared_tables::rounded_line> rounded;
  std::uint64_t transition_lines = 0;
  std::int32_t last_from = 0;  // the state of its last transition line (as the tables number it)
  bool mismatch = false;       // a line does not fit what the first pass saw
  bool spooled = false;        // the lines are the records, not the text (record_pipeline)

  const char* text() const { return buffer.get() + begin; }
  const char* text_end() const { return buffer.get() + begin + size; }
  // The line that starts at text (marked truncated where the reader cut it), and where the next
  // one starts.
  line line_at(const char*& text) const {
    const char* newline = static_cast<const char*>(
        std::memchr(text, '\n', static_cast<std::size_t>(text_end() - text)));
    const line l{text, newline, truncated_last && newline + 1 == text_end()};
    text = newline + 1;
    return l;
  }
  // Room for n more bytes of converted text at out + out_size.
  char* out_room(std::size_t n) {
    return out_size + n <= out_capacity ? out.get() + out_size : grow_out(n);
  }
  // Room for the records of every line of the block.
  rate_line* record_room();

 private:
  char* grow_out(std::size_t n);
};

// What a failed read of the block's input says, naming the line it was in.
diagnostic read_failure(const std::string& path, const line_reader& reader, const line_block& b);

class line_pipeline {
 public:
  // Calls work(block, worker) on each block of about block_bytes (0: line_block_bytes's own
  // size) on `workers` workers (worker: which of them, from 0; the owner is the last), that is
  // workers - 1 threads and the owner, in next(); the reader is read by the owner alone. Where
  // the system gives fewer threads, the pipeline runs with those it gave, or with none: the
  // owner then works on each block itself.
  line_pipeline(line_reader& reader, unsigned workers, std::size_t block_bytes,
                std::function<void(line_block&, unsigned worker)> work);
  // The same, for the file open as fd, whose lines the reader has read up to `offset`: the
  // workers read the blocks from there on. Offsets from `origin` on are the bytes read, for
  // progress.
  line_pipeline(line_reader& reader, int fd, std::uint64_t offset, std::uint64_t origin,
                unsigned workers, std::size_t block_bytes,
                std::function<void(line_block&, unsigned worker)> work);
  line_pipeline(const line_pipeline&) = delete;
  line_pipeline& operator=(const line_pipeline&) = delete;
  // Stops the workers (a block being worked on is finished) and waits for them.
  ~line_pipeline();

  // The next block in input order, worked on; nullptr after the block that the end of the
  // input or a failed read follows. The block stays the caller's until the next call. Its
  // lines, as the work counted them, are counted by the reader.
  line_block* next();

 private:
  void start(unsigned workers);
  line_block* next_alone();
  void stop();
  void cut(line_block& b);
  void read_block(line_block& b, std::uint64_t index);
  bool may_take() const;
  void take_and_work(std::unique_lock<std::mutex>& lock, unsigned worker);
  void work_on_blocks(unsigned worker);

  line_reader& reader_;
  int fd_ = -1;  // read at offsets, from offset_ on
  std::uint64_t offset_ = 0;
  std::uint64_t origin_ = 0;
  std::function<void(line_block&, unsigned worker)> work_;
  std::size_t block_bytes_;
  std::vector<line_block> slots_;
  std::vector<unsigned char> done_;  // by slot: worked on
  std::mutex mutex_;
  std::condition_variable ready_;     // a block to work on, or the stop
  std::condition_variable finished_;  // a block worked on
  std::uint64_t cut_ = 0;             // blocks cut
  std::uint64_t taken_ = 0;           // blocks taken by workers
  std::uint64_t handed_ = 0;          // blocks handed back by next()
  std::uint64_t released_ = 0;        // blocks done with by the owner (read at offsets)
  bool input_over_ = false;           // a block is the last (read at offsets: was read)
  bool handed_last_ = false;
  bool stopping_ = false;
  unsigned owner_worker_ = 0;  // the owner's number as a worker
  std::vector<std::thread> threads_;
};

// Blocks of the records that a spool keeps, [0, count) in blocks of `per_block`, worked on by
// `workers` workers (the owner the last of them) and handed back in order, as line_pipeline
// hands back blocks of lines: each block's records in `records` (record_count of them,
// `spooled` set; a failed read leaves an error_number).
class record_pipeline {
 public:
  record_pipeline(const record_spool& spool, unsigned workers, std::size_t per_block,
                  std::function<void(line_block&, unsigned worker)> work);
  record_pipeline(const record_pipeline&) = delete;
  record_pipeline& operator=(const record_pipeline&) = delete;
  ~record_pipeline();
  // The next block in order, worked on; nullptr after the last. The block stays the caller's
  // until the next call.
  line_block* next();

 private:
  void fill(line_block& b, std::uint64_t index);
  bool may_take() const;
  void take_and_work(std::unique_lock<std::mutex>& lock, unsigned worker);
  void work_on_blocks(unsigned worker);
  void stop();

  const record_spool& spool_;
  std::size_t per_block_;
  std::uint64_t blocks_;
  std::function<void(line_block&, unsigned worker)> work_;
  std::vector<line_block> slots_;
  std::vector<unsigned char> done_;  // by slot: worked on
  std::mutex mutex_;
  std::condition_variable ready_;     // a slot free, or the stop
  std::condition_variable finished_;  // a block worked on
  std::uint64_t taken_ = 0;           // blocks taken by workers
  std::uint64_t handed_ = 0;          // blocks handed back by next()
  bool stopping_ = false;
  unsigned owner_worker_;  // the owner's number as a worker
  std::vector<std::thread> threads_;
};

// Starts a pipeline over a pass's text: read by the workers at offsets where `at` gives a
// descriptor (the reader has read up to reader.bytes_taken() of it), else cut from the reader.
inline void start_pipeline(std::optional<line_pipeline>& pipeline, line_reader& reader,
                           const text_at_offsets& at, unsigned workers, std::size_t block_bytes,
                           std::function<void(line_block&, unsigned worker)> work) {
  if (at.fd >= 0)
    pipeline.emplace(reader, at.fd, at.origin + reader.bytes_taken(), at.origin, workers,
                     block_bytes, std::move(work));
  else
    pipeline.emplace(reader, workers, block_bytes, std::move(work));
}

}  // namespace tra
