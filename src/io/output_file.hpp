// The output of a conversion: a file that is replaced only when it is complete, or a stream.
//
// open_output prepares the output before any of the input is read, so that a path that cannot
// be written fails at once; nothing at the path changes before commit_output, except for a file
// that must be rewritten in place (below), which begin_output empties.
//
// - replace: a regular file, or a path that does not exist yet, is written under no name (or,
//   where the file system has no unnamed files or /proc is not mounted, under a temporary name
//   beside it) and renamed over the path by commit_output. A run that fails or is killed leaves
//   the path as it was. The new file keeps the mode, owner and group of the file it replaces
//   where the process may set them. When it replaces a file, it reaches the disk before the
//   rename, and the rename before commit_output returns (unless `sync` is off), so that a crash
//   leaves the old file or the new one, never an empty one. The directory is held open from
//   open_output on, so that the temporary name is as short as the file's own name.
// - direct: standard output ("-" or any name of the file that descriptor 1 has open), and any
//   path that is not a regular file (a terminal, a pipe, a device, a link in /proc to an open
//   file), is written as it goes. A regular file reached that way is opened without being
//   emptied, and emptied by begin_output: until then the caller may still find that it is the
//   input.
// - in_place: an existing file that this process may write but not replace (no file can be
//   created in its directory, or it belongs to another user in a sticky directory, where only
//   its owner may rename over it) is emptied by begin_output and written as it goes (with a
//   warning: a failed run leaves it incomplete).
//
// Symbolic links are followed as the kernel's fs.protected_symlinks rule lets them be, on every
// component of the path and whatever the machine's setting: a link in a sticky, world-writable
// directory (such as /tmp) is followed only when it belongs to this process's user or to the
// directory's owner. Likewise fs.protected_regular: an existing file in such a directory that
// belongs to neither is refused, since another user may have planted it there.
//
// An output whose name ends in .gz, .zst, .xz or .bz2, in any case (standard output excepted),
// is compressed on its way to the file.
//
// Writes are buffered; the first failure is kept, failed() tells it, and commit_output reports
// it. The disk writes of a replaced file are started as each 8 MiB of it is complete.
//
// With named_temporary (the option named_temporaries; tests set it), the replace kind always
// uses a temporary name, as it does on file systems without unnamed files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tra_uniformize/tra_uniformize.hpp>

#include <tra_uniformize/diagnostic.hpp>
#include "io/compressor.hpp"

namespace tra {

enum class output_kind { replace, direct, in_place };

struct output_file {
  output_file() = default;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file();  // discards the file unless commit_output (or place_output) succeeded

  // Space for at least n bytes (n at most the buffer size), flushing the buffer if needed.
  char* reserve(std::size_t n) {
    if (capacity - used < n) flush();
    return buffer.get() + used;
  }
  // Marks the bytes up to `end`, written after reserve(), as part of the output.
  void advance(char* end) { used = static_cast<std::size_t>(end - buffer.get()); }
  // Writes n bytes: a large piece (a sixteenth of the buffer or more) of an output that is not
  // compressed straight to the file, after what the buffer holds; the rest through the buffer.
  void put(const char* p, std::size_t n) {
    if (n == 0) return;
    if (n >= capacity / 16 && !packer) {
      flush();
      write_all(p, n);
      return;
    }
    if (n <= capacity - used) {
      std::memcpy(buffer.get() + used, p, n);
      used += n;
      return;
    }
    flush();
    while (n != 0) {
      if (used == capacity) flush();
      const std::size_t part = capacity - used < n ? capacity - used : n;
      std::memcpy(buffer.get() + used, p, part);
      used += part;
      p += part;
      n -= part;
    }
  }
  // True once a write has failed: what follows is lost, and the run should stop.
  bool failed() const { return error_number != 0; }

  // Writes what is buffered (through the compressor, if any); with `finish`, also ends the
  // compressed stream.
  void flush(bool finish = false);
  void write_all(const char* p, std::size_t n);
  void start_writeback(std::uint64_t window);

  output_kind kind = output_kind::replace;
  std::string path;       // as the user gave it, for messages
  int dir_fd = -1;        // the directory of the file that commit_output replaces (kind replace)
  std::string target;     // that file's name in dir_fd
  std::string temp_path;  // the temporary name in dir_fd, when the file has one
  bool replaces = false;  // a file stands at the target: its replacement is synced
  bool sync = true;       // false: no fsync before and after the rename
  unsigned threads = 1;   // of a compressor that has threads, set before open_output
  bool named_temporary = false;  // named from the start even where it could have no name (set
                                 // before open_output)
  bool empty_at_begin = false;   // begin_output empties the file (in place, or direct and regular)
  // What is said if the file written where it stands is the input.
  std::string input_refusal = "is the input, which cannot be written while it is read";
  // Told the directory and the name of a temporary file once there is one (exists true), and
  // the same once it is gone (false), so that a program may remove it when a signal ends it.
  // What it throws is kept in callback_failure (the run then fails), never thrown on.
  std::function<void(int dir_fd, const char* name, bool exists)> temporary_file;
  std::optional<std::string> callback_failure;
  void tell_temporary(bool exists) noexcept;
  int fd = -1;           // (a new file is open for reading too, so that a writer may map it)
  int error_number = 0;  // the first failed write, 0 if none
  bool committed = false;
  std::unique_ptr<char[]> buffer;  // capacity bytes, left uninitialized: only written ones are read
  std::size_t capacity = 0;
  std::size_t used = 0;
  std::uint64_t written = 0;           // bytes in the file so far
  std::unique_ptr<compressor> packer;  // for a name ending in .gz, .zst, .xz or .bz2
  // The compression asked for whatever the name (standard output too), set before open_output.
  std::optional<compression> packing_asked;
  int packing_level = -1;  // the compressor's level (-1: its format's default)
  compression packing = uncompressed;
  const char* packer_failure = nullptr;  // what the compressor said when it failed
  std::string packed;                    // its output, on its way to the file
  static constexpr std::uint64_t writeback_window = std::uint64_t{8} << 20;
};

// Prepares the output for `path`, and says in `warning` (left alone otherwise) when the file is
// to be rewritten in place. Nothing at the path changes until begin_output or commit_output.
std::optional<diagnostic> open_output(output_file& out, const std::string& path,
                                      std::optional<diagnostic>* warning = nullptr,
                                      std::size_t buffer_size = std::size_t{1} << 20);

// Refuses an output that is the input, open as input_fd: one written where it stands (directly
// or in place) always, since the input would be lost, or mixed with its own conversion, before
// the second pass has read it; a replaced file (a new one, put in place once the input has been
// read) unless may_replace_input, which only the conversion's own output is.
std::optional<diagnostic> refuse_if_input(const output_file& out, int input_fd,
                                          bool may_replace_input = true);

// True when two prepared outputs would land on the same file.
bool same_file(const output_file& a, const output_file& b);

// Called when the writing starts: empties a file that is rewritten in place, or a regular file
// written directly.
std::optional<diagnostic> begin_output(output_file& out);

// The failure that failed() tells, as a diagnostic (error_number EPIPE when the reader of a pipe
// has gone).
diagnostic output_failure(const output_file& out);

// Writes what is buffered and puts the file in place of the path. A file that replaces another
// is synced first, and its directory after the rename (unless out.sync is off); a new file under
// a new name is not, since a crash then loses nothing that was there before.
std::optional<diagnostic> commit_output(output_file& out);

// The two halves of commit_output, for a run that writes several files: complete_output writes
// what is buffered, syncs a file that replaces another and gives it its temporary name, so that
// it only waits for its rename; place_output renames it over the path. On failure either one
// discards the file.
std::optional<diagnostic> complete_output(output_file& out);
std::optional<diagnostic> place_output(output_file& out);

// Throws the new file away; the path keeps what it held.
void discard_output(output_file& out);

}  // namespace tra
