// An output file that is replaced only when it is complete.
//
// A regular file (or a path that does not exist yet) is written under no name or a temporary
// name in the same directory, and renamed over the path by commit(): until then the path keeps
// its previous content, and a run that fails or is killed leaves it untouched. A symbolic link
// at the path is followed, so the file it points to is replaced and the link stays. A path that
// exists and is not a regular file (a terminal, a pipe, /dev/stdout) is written directly.
//
// Writes are buffered; the first failure is kept and reported by commit(). The disk writes of a
// replaced file are started as each 8 MiB of it is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "diagnostic.hpp"

namespace tra {

struct output_file {
  output_file() = default;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file();  // discards the file unless commit() succeeded

  // Space for at least n bytes (n at most the buffer size), flushing the buffer if needed.
  char* reserve(std::size_t n) {
    if (capacity - used < n) flush();
    return buffer.get() + used;
  }
  // Marks the bytes up to `end`, written after reserve(), as part of the output.
  void advance(char* end) { used = static_cast<std::size_t>(end - buffer.get()); }

  void flush();
  void start_writeback(std::uint64_t window);

  std::string path;       // as the user gave it, for messages
  std::string target;     // the file that commit() replaces; empty when writing directly
  std::string temp_path;  // the temporary name, when the file has one
  int fd = -1;
  int error_number = 0;  // the first failed write, 0 if none
  bool committed = false;
  std::unique_ptr<char[]> buffer;  // capacity bytes, left uninitialized: only written ones are read
  std::size_t capacity = 0;
  std::size_t used = 0;
  std::uint64_t written = 0;  // bytes in the file so far
  static constexpr std::uint64_t writeback_window = std::uint64_t{8} << 20;
};

// Opens the output for `path`. Nothing at the path changes until commit().
std::optional<diagnostic> open_output(output_file& out, const std::string& path,
                                      std::size_t buffer_size = std::size_t{1} << 20);

// Writes what is buffered and puts the file in place of the path. (No fsync: a crash of the
// whole machine is left to the file system, as with other tools that replace files.)
std::optional<diagnostic> commit_output(output_file& out);

// Throws the new file away; the path keeps what it held.
void discard_output(output_file& out);

}  // namespace tra
