#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tra {
namespace {

diagnostic os_error(const std::string& path, int error_number) {
  return {path, 0, std::strerror(error_number)};
}

std::string directory_of(const std::string& p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string base_of(const std::string& p) {
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// True when the directory that holds p lies in /proc, where links name open files
// (/dev/stdout leads to /proc/self/fd/1) rather than paths that can be replaced.
bool in_proc(const std::string& p) {
  char resolved[PATH_MAX];
  if (::realpath(directory_of(p).c_str(), resolved) == nullptr) return false;
  return std::strncmp(resolved, "/proc/", 6) == 0;
}

// A name in the directory of target that nothing uses yet, for a file that is about to be
// renamed over target.
std::string temporary_name(const std::string& target, unsigned attempt) {
  auto ticks =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  return directory_of(target) + "/." + base_of(target) + ".tmp" + std::to_string(::getpid()) + "." +
         std::to_string((ticks + attempt * 7919ULL) % 1000000007ULL);
}

}  // namespace

void output_file::flush() {
  const char* p = buffer.get();
  std::size_t left = used;
  used = 0;
  while (left != 0 && error_number == 0) {
    ssize_t n = ::write(fd, p, left);
    if (n >= 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      const std::uint64_t before = written;
      written += static_cast<std::uint64_t>(n);
      if (!target.empty() && before / writeback_window != written / writeback_window)
        start_writeback(written / writeback_window - 1);
    } else if (errno != EINTR) {
      error_number = errno;
    }
  }
}

// Hands a finished window of the file to the disk now, rather than all of it when the file is
// renamed into place: the file system then does that work while the conversion goes on. Only
// a hint: a file system that does not take it loses nothing, but a failure of the device counts
// as a failed write.
void output_file::start_writeback(std::uint64_t window) {
  const auto offset = static_cast<off_t>(window * writeback_window);
  if (::sync_file_range(fd, offset, static_cast<off_t>(writeback_window), SYNC_FILE_RANGE_WRITE) !=
          0 &&
      (errno == EIO || errno == ENOSPC || errno == EDQUOT))
    error_number = errno;
}

std::optional<diagnostic> open_output(output_file& out, const std::string& path,
                                      std::size_t buffer_size) {
  out.path = path;
  out.buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  out.capacity = buffer_size;

  // Follow symbolic links to the file that is to be replaced.
  std::string p = path;
  bool direct = false;
  struct stat st {};
  bool exists = false;
  for (int hops = 0;; ++hops) {
    if (hops == 40) return os_error(path, ELOOP);
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) return os_error(path, errno);
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      direct = !S_ISREG(st.st_mode);
      break;
    }
    if (in_proc(p)) {
      direct = true;
      break;
    }
    char link[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), link, sizeof link - 1);
    if (n < 0) return os_error(path, errno);
    std::string t(link, static_cast<std::size_t>(n));
    p = (t.front() == '/') ? t : directory_of(p) + "/" + t;
  }

  if (direct) {
    // A name for one of this process's own descriptors (/dev/stdout, /dev/fd/1) shares that
    // descriptor, so that what was written to it before is kept and the offset is shared.
    for (const char* prefix : {"/proc/self/fd/", "/dev/fd/"}) {
      const std::size_t length = std::strlen(prefix);
      if (p.compare(0, length, prefix) != 0 || p.size() == length) continue;
      if (p.find_first_not_of("0123456789", length) != std::string::npos) continue;
      out.fd = ::fcntl(std::atoi(p.c_str() + length), F_DUPFD_CLOEXEC, 3);
      if (out.fd < 0) return os_error(path, errno);
      return std::nullopt;
    }
    out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out.fd < 0) return os_error(path, errno);
    return std::nullopt;
  }

  out.target = p;
  out.fd = ::open(directory_of(p).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (out.fd < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return os_error(path, errno);
    // The file system has no unnamed files: use a temporary name beside the target.
    std::string name = directory_of(p) + "/." + base_of(p) + ".XXXXXX";
    out.fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (out.fd < 0) return os_error(path, errno);
    out.temp_path = name;
    if (!exists) {
      mode_t mask = ::umask(0);
      ::umask(mask);
      ::fchmod(out.fd, 0666 & ~mask);
    }
  }
  if (exists) {
    // The new file takes the place of the old one: keep its owner and mode.
    if (::fchown(out.fd, st.st_uid, st.st_gid) != 0) {
      // Only the owner's own files can be handed over; the mode still follows.
    }
    ::fchmod(out.fd, st.st_mode & 07777);
  }
  return std::nullopt;
}

std::optional<diagnostic> commit_output(output_file& out) {
  auto fail = [&](int error_number) {
    diagnostic d = os_error(out.path, error_number);
    discard_output(out);
    return d;
  };
  out.flush();
  if (out.error_number != 0) return fail(out.error_number);
  if (!out.target.empty() && out.temp_path.empty()) {
    // Give the unnamed file a name beside the target.
    std::string proc = "/proc/self/fd/" + std::to_string(out.fd);
    for (unsigned attempt = 0;; ++attempt) {
      std::string name = temporary_name(out.target, attempt);
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        out.temp_path = name;
        break;
      }
      if (errno != EEXIST || attempt == 100) return fail(errno);
    }
  }
  // Some file systems report write errors only when the file is closed.
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  if (!out.target.empty() && ::rename(out.temp_path.c_str(), out.target.c_str()) != 0)
    return fail(errno);
  out.temp_path.clear();
  out.committed = true;
  return std::nullopt;
}

void discard_output(output_file& out) {
  if (out.fd >= 0) {
    ::close(out.fd);
    out.fd = -1;
  }
  if (!out.temp_path.empty()) {
    ::unlink(out.temp_path.c_str());
    out.temp_path.clear();
  }
}

output_file::~output_file() {
  if (!committed) discard_output(*this);
}

}  // namespace tra
