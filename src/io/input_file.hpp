// The input of a conversion, open for reading: a file, read once in each pass, or a stream (a
// pipe, a socket, a device, standard input), read once and kept in an unlinked spool file for
// the second pass; and the byte source of each pass, decompressing it where it is compressed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tra_uniformize/diagnostic.hpp>
#include <tra_uniformize/tra_uniformize.hpp>

#include "io/byte_source.hpp"

namespace tra {

struct input_file {
  input_file() = default;
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;
  ~input_file();
  int fd = -1;
  bool owned = true;             // false for standard input or a caller's descriptor: not closed
  bool by_path = true;           // the second pass opens the file again by its path (else it reads
                                 // the descriptor again from `start`)
  bool stream = false;           // read once: the second pass reads the spool
  bool read_twice = true;        // a second pass will come (false for a check alone)
  std::int64_t start = 0;        // where a file given as standard input stood when it was opened
  int spool_fd = -1;             // the copy of a stream, in spool_dir, with no name
  fd_source* copying = nullptr;  // the first pass's source that copies a stream to spool_fd
  bool lines_kept = false;       // the first pass keeps the lines itself: a stream's copy is held
                                 // until the input is known to be text (stop_copying) or not
  std::string spool_dir;         // where the copies go (empty: /tmp)
  compression format = uncompressed;  // found when the first pass starts
  std::uint64_t memory_limit = 0;     // what a decompressor may take (0: its default)
  std::size_t block_bytes = 0;        // of the blocks the threads read (0: the default)
  unsigned threads = 1;               // more than 1: a compressed file is decompressed on
                                      // a thread of its own
};

// Opens the input (a path, "-" for standard input; a descriptor; bytes in memory, as a file in
// memory) and tells what it is (st); fails for a directory. A stream that is to be read twice
// (keep_copy) gets its spool file in spool_dir. Standard input or a descriptor that is a file is
// read in both passes from where it stood.
std::optional<diagnostic> open_input(const input_source& source, input_file& in, struct stat& st,
                                     bool keep_copy = true);
std::optional<diagnostic> open_input(const input_source& source, input_file& in,
                                     bool keep_copy = true);

// Drops the first pass's copy of a stream, for a stream whose lines the first pass keeps itself
// once it is known to be text; or writes what it held and copies on (keep_copying), for any other.
void stop_copying(input_file& in);
void keep_copying(input_file& in);

// The source of a pass's bytes: for the first, the input itself (a stream copied to its spool as
// it is read), its compression told by its first bytes; for the second, the file opened again
// (fd) or the spool. Fails for a format that this build cannot read.
std::optional<diagnostic> open_source(const std::string& path, input_file& in, int pass, int fd,
                                      std::unique_ptr<byte_source>& source);

// The input as the second pass reads it: a file opened again by its path (`again`), standard
// input or a caller's descriptor read again from where it stood, or a stream's spool (fd -1).
// `file`: the input is a file, whose state (st, as it is now) the caller checks against what
// the first pass saw. `bytes`: what the pass will read, for progress (the spool's, or the file's
// own size, as given).
struct second_input {
  input_file again;
  int fd = -1;
  bool file = false;
  struct stat st {};
  std::uint64_t bytes = 0;
};
std::optional<diagnostic> reopen_input(const std::string& path, input_file& first,
                                       std::uint64_t spooled_bytes, std::uint64_t file_size,
                                       second_input& r);

// Where the workers of a pass may read its text themselves, at offsets: a descriptor of plain
// text and the offset at which the input's text starts in it; fd -1 where the lines must come
// through the pass's reader (compressed data not kept as text, a pipe in the first pass, a file
// that is not regular). fd: the descriptor the pass reads the input by; regular: the input is a
// regular file.
struct text_at_offsets {
  int fd = -1;
  std::uint64_t origin = 0;
};
text_at_offsets text_at_offsets_of(const input_file& in, int pass, int fd, bool regular);

// A file with no name in dir (empty: /tmp), for reading and writing, or -1 with errno set.
int unnamed_file(const std::string& dir);

// What a temporary file may still take of the file system that holds fd: its free space less
// what is left to others, at least 1 GiB and a twentieth of the file system (0 where it cannot
// be told).
std::uint64_t spare_room(int fd);

// The message for a file that cannot be opened or read.
diagnostic unreadable(const std::string& path, int error_number);

}  // namespace tra
