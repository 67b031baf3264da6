#include "io/input_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "text/quoting.hpp"

namespace tra {
int unnamed_file(const std::string& dir) {
#ifdef O_TMPFILE
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
#endif
  std::string name = dir + "/tra-uniformize.XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

std::uint64_t spare_room(int fd) {
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) != 0) return 0;
  const std::uint64_t free = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  const std::uint64_t reserve =
      std::max(std::uint64_t{1} << 30, std::uint64_t{fs.f_blocks} * fs.f_frsize / 20);
  return free > reserve ? free - reserve : 0;
}

namespace {

// A file in memory holding the bytes, read from its start, or -1 with errno set.
int in_memory_file(const void* data, std::size_t size) {
  const int fd = ::memfd_create("tra-uniformize input", MFD_CLOEXEC);
  if (fd < 0) return -1;
  const auto* p = static_cast<const char*>(data);
  while (size != 0) {
    const ssize_t put = ::write(fd, p, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      const int e = put < 0 ? errno : ENOSPC;
      ::close(fd);
      errno = e;
      return -1;
    }
    p += put;
    size -= static_cast<std::size_t>(put);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<diagnostic> open_input(const input_source& source, input_file& in, struct stat& st,
                                     bool keep_copy) {
  const std::string& path = source.name;
  if (in.spool_dir.empty()) in.spool_dir = "/tmp";
  if (source.what == input_source::kind::descriptor) {
    in.fd = source.fd;
    in.owned = false;
    in.by_path = false;
  } else if (source.what == input_source::kind::memory) {
    // Bytes in memory are read as a file of them, which each pass reads as it reads any file.
    in.fd = in_memory_file(source.data, source.size);
    if (in.fd < 0) return unreadable(path, errno);
    in.by_path = false;
  } else if (path.empty()) {
    return diagnostic{"", 0, "the input path is empty", failure::input_unreadable};
  } else if (path == "-") {
    in.fd = STDIN_FILENO;
    in.owned = false;
    in.by_path = false;
  } else {
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return unreadable(path, errno);
  }
  in.read_twice = keep_copy;
  if (::fstat(in.fd, &st) != 0) return unreadable(path, errno);
  if (S_ISDIR(st.st_mode)) return unreadable(path, EISDIR);
  if (S_ISREG(st.st_mode) && !in.by_path) {
    in.start = ::lseek(in.fd, 0, SEEK_CUR);
    if (in.start < 0) return unreadable(path, errno);
  }
  if (!S_ISREG(st.st_mode) && keep_copy) {
    // Read once: what the first pass reads is kept for the second.
    in.stream = true;
    in.spool_fd = unnamed_file(in.spool_dir);
    if (in.spool_fd < 0)
      return diagnostic{path, 0,
                        "cannot keep a copy of the input in " + display_name(in.spool_dir) + ": " +
                            std::strerror(errno),
                        failure::spool_unwritable};
  }
  return std::nullopt;
}

// The source of a pass's bytes: for the first, the input itself (a stream copied to its spool as
// it is read), its compression told by its first bytes; for the second, the file opened again
// (fd) or the spool. Fails for a format that this build cannot read.
std::optional<diagnostic> open_source(const std::string& path, input_file& in, int pass, int fd,
                                      std::unique_ptr<byte_source>& source) {
  std::unique_ptr<fd_source> raw;
  if (pass == 1) {
    raw = std::make_unique<fd_source>(in.fd, in.stream ? in.spool_fd : -1,
                                      display_name(in.spool_dir));
    if (in.stream) in.copying = raw.get();
    if (in.stream && in.lines_kept) raw->hold_copy();
    in.format = compression_of(raw->peek(magic_bytes));
  } else if (in.stream) {
    if (::lseek(in.spool_fd, 0, SEEK_SET) != 0)
      return diagnostic{path, 0,
                        "cannot read the copy of the input: " + std::string(std::strerror(errno)),
                        failure::spool_unwritable};
    raw = std::make_unique<fd_source>(in.spool_fd);
  } else {
    raw = std::make_unique<fd_source>(fd);
  }
  if (!can_decompress(in.format))
    return diagnostic{path, 0,
                      std::string("the input is ") + name_of(in.format) +
                          "-compressed, and this build cannot read " + name_of(in.format) +
                          " (it was built without its library)",
                      failure::compressed_unsupported};
  source = decompressing(in.format, std::move(raw), in.memory_limit);
  // Decompressing on a thread of its own, ahead of the parsing: for files alone (a spool is one),
  // since a pipe's read may wait for its writer, and the run must be able to end without it.
  if (in.threads > 1 && in.format != uncompressed && (pass == 2 || !in.stream))
    source = reading_ahead(std::move(source));
  return std::nullopt;
}

std::optional<diagnostic> reopen_input(const std::string& path, input_file& first,
                                       std::uint64_t spooled_bytes, std::uint64_t file_size,
                                       second_input& r) {
  r.bytes = first.stream ? spooled_bytes : file_size;
  r.file = !first.stream;
  if (first.stream) return std::nullopt;
  if (first.by_path) {
    if (auto d = open_input(path, r.again, r.st, true)) return d;
    r.fd = r.again.fd;
    return std::nullopt;
  }
  // Standard input or a caller's descriptor, which cannot be opened again: read again from where
  // it stood.
  r.fd = first.fd;
  if (::lseek(r.fd, first.start, SEEK_SET) != first.start || ::fstat(r.fd, &r.st) != 0)
    return unreadable(path, errno);
  return std::nullopt;
}

text_at_offsets text_at_offsets_of(const input_file& in, int pass, int fd, bool regular) {
  if (pass == 1) {
    if (in.format == uncompressed && regular && !in.stream)
      return {fd, static_cast<std::uint64_t>(in.start)};
    return {};
  }
  if (in.format == uncompressed && (in.stream || regular))
    return {in.stream ? in.spool_fd : fd,
            static_cast<std::uint64_t>(in.stream || in.by_path ? 0 : in.start)};
  return {};
}

// The message for a file that cannot be opened or read.
diagnostic unreadable(const std::string& path, int error_number) {
  diagnostic d{path, 0, std::strerror(error_number), failure::input_unreadable};
  d.error_number = error_number;
  return d;
}

input_file::~input_file() {
  if (fd >= 0 && owned) ::close(fd);
  if (spool_fd >= 0) ::close(spool_fd);
}

void stop_copying(input_file& in) {
  if (in.copying != nullptr) in.copying->stop_copy();
  in.copying = nullptr;
}

void keep_copying(input_file& in) {
  if (in.copying != nullptr) in.copying->keep_copy();
}

std::optional<diagnostic> open_input(const input_source& source, input_file& in, bool keep_copy) {
  struct stat st {};
  return open_input(source, in, st, keep_copy);
}

}  // namespace tra
