// The output of a conversion: a file that is replaced only when it is complete, or a stream.
//
// open_output prepares the output before any of the input is read, so that a path that cannot
// be written fails at once; nothing at the path changes before commit_output, except for a file
// that must be rewritten in place (below), which begin_output empties.
//
// - replace: a regular file, or a path that does not exist yet, is written under no name (or,
//   where the file system has no unnamed files, under a temporary name beside it) and renamed
//   over the path by commit_output. A run that fails or is killed leaves the path as it was. The
//   new file keeps the mode, owner and group of the file it replaces where the process may set
//   them. A symbolic link at the path is followed where the kernel would let this process follow
//   it, so the file it points to is replaced and the link stays.
// - direct: standard output ("-" or any name of the file that descriptor 1 has open), and any
//   path that is not a regular file (a terminal, a pipe, a device), is written as it goes.
// - in_place: an existing file that this process may write, in a directory where it may not
//   create files, is emptied by begin_output and written as it goes (with a warning: a failed
//   run leaves it incomplete).
//
// An output whose name ends in .gz, .zst or .xz (standard output excepted) is compressed on its
// way to the file.
//
// Writes are buffered; the first failure is kept, failed() tells it, and commit_output reports
// it. The disk writes of a replaced file are started as each 8 MiB of it is complete.
//
// For tests: with TRA_UNIFORMIZE_NAMED_TEMPORARY=1 in the environment, the replace kind always
// uses a temporary name, as it does on file systems without unnamed files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "compressor.hpp"
#include "diagnostic.hpp"

namespace tra {

enum class output_kind { replace, direct, in_place };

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
  // True once a write has failed: what follows is lost, and the run should stop.
  bool failed() const { return error_number != 0; }

  // Writes what is buffered (through the compressor, if any); with `finish`, also ends the
  // compressed stream.
  void flush(bool finish = false);
  void write_all(const char* p, std::size_t n);
  void start_writeback(std::uint64_t window);

  output_kind kind = output_kind::replace;
  std::string path;       // as the user gave it, for messages
  std::string target;     // the file that commit_output replaces (kind replace)
  std::string temp_path;  // the temporary name, when the file has one
  int fd = -1;
  int error_number = 0;  // the first failed write, 0 if none
  bool committed = false;
  std::unique_ptr<char[]> buffer;  // capacity bytes, left uninitialized: only written ones are read
  std::size_t capacity = 0;
  std::size_t used = 0;
  std::uint64_t written = 0;           // bytes in the file so far
  std::unique_ptr<compressor> packer;  // for a name ending in .gz, .zst or .xz
  std::string packed;                  // its output, on its way to the file
  static constexpr std::uint64_t writeback_window = std::uint64_t{8} << 20;
};

// True when the path names standard output: "-", or any name of the file that descriptor 1 has
// open (/dev/stdout, /dev/fd/1, /proc/self/fd/1, or its own path).
bool names_standard_output(const std::string& path);

// Prepares the output for `path`, and says in `warning` (left alone otherwise) when the file is
// to be rewritten in place. Nothing at the path changes until begin_output or commit_output.
std::optional<diagnostic> open_output(output_file& out, const std::string& path,
                                      std::optional<diagnostic>* warning = nullptr,
                                      std::size_t buffer_size = std::size_t{1} << 20);

// Called when the writing starts: empties a file that is rewritten in place.
std::optional<diagnostic> begin_output(output_file& out);

// The failure that failed() tells, as a diagnostic (quiet when the reader of a pipe has gone).
diagnostic output_failure(const output_file& out);

// Writes what is buffered and puts the file in place of the path. (No fsync: a crash of the
// whole machine is left to the file system, as with other tools that replace files.)
std::optional<diagnostic> commit_output(output_file& out);

// Throws the new file away; the path keeps what it held.
void discard_output(output_file& out);

}  // namespace tra
