#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "signal_cleanup.hpp"

namespace tra {
namespace {

diagnostic os_error(const std::string& path, int error_number) {
  return {path, 0, std::strerror(error_number)};
}

// A failed write: quiet when the reader of a pipe has gone, which is no error to report.
diagnostic write_error(const std::string& path, int error_number) {
  diagnostic d = os_error(path, error_number);
  d.quiet = error_number == EPIPE;
  return d;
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

// The kernel's rule for following a symbolic link (fs.protected_symlinks), applied whatever the
// machine's setting: a link in a sticky, world-writable directory (such as /tmp) is followed
// only when it belongs to this process's user or to the directory's owner. Anyone may plant a
// link there, and following it would let them choose which file this process replaces.
bool may_follow(const std::string& link_path, const struct stat& link) {
  struct stat dir {};
  if (::stat(directory_of(link_path).c_str(), &dir) != 0) return false;
  if (!(dir.st_mode & S_ISVTX) || !(dir.st_mode & S_IWOTH)) return true;
  return link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

// Six letters or digits that differ between processes and attempts.
std::string random_suffix(unsigned attempt) {
  auto x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  x ^= static_cast<std::uint64_t>(::getpid()) << 32;
  x += attempt * 0x9E3779B97F4A7C15ULL;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 29;
  constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 6; ++i, x /= 36) s += letters[x % 36];
  return s;
}

// ".<name>.<suffix>" beside target, its name shortened (at a character boundary) where the
// whole would be longer than the directory takes.
std::string temporary_name(const std::string& target, std::string_view suffix) {
  const std::string dir = directory_of(target);
  std::string base = base_of(target);
  const long most = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  const std::size_t name_max = most > 0 ? static_cast<std::size_t>(most) : 255;
  const std::size_t room = name_max > suffix.size() + 2 ? name_max - suffix.size() - 2 : 0;
  if (base.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  return dir + "/." + base + "." + std::string(suffix);
}

// The switch that tests use to make the replace kind name its temporary file.
bool named_temporary_forced() {
  const char* value = std::getenv("TRA_UNIFORMIZE_NAMED_TEMPORARY");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::optional<diagnostic> open_direct(output_file& out, const std::string& resolved) {
  out.kind = output_kind::direct;
  // A name for one of this process's own descriptors (/dev/stderr, /dev/fd/3) shares that
  // descriptor, so that what was written to it before is kept and the offset is shared.
  for (const char* prefix : {"/proc/self/fd/", "/dev/fd/"}) {
    const std::size_t length = std::strlen(prefix);
    if (resolved.compare(0, length, prefix) != 0 || resolved.size() == length) continue;
    if (resolved.find_first_not_of("0123456789", length) != std::string::npos) continue;
    out.fd = ::fcntl(std::atoi(resolved.c_str() + length), F_DUPFD_CLOEXEC, 3);
    if (out.fd < 0) return os_error(out.path, errno);
    return std::nullopt;
  }
  out.fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out.fd < 0) return os_error(out.path, errno);
  return std::nullopt;
}

// The new file takes the place of the old one: keep its owner, group and mode where this
// process may set them. A group that cannot be kept takes the group's rights with it, so that
// no other group gains what the old one had.
void keep_attributes(int fd, const struct stat& old) {
  if (::fchown(fd, old.st_uid, static_cast<gid_t>(-1)) != 0) {
    // Only root hands files over; the file stays this user's.
  }
  mode_t mode = old.st_mode & 07777;
  struct stat now {};
  if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 &&
      (::fstat(fd, &now) != 0 || now.st_gid != old.st_gid))
    mode &= ~mode_t{070};
  ::fchmod(fd, mode);
}

}  // namespace

void output_file::flush(bool finish) {
  const std::size_t n = used;
  used = 0;
  if (error_number != 0) return;
  if (!packer) {
    write_all(buffer.get(), n);
    return;
  }
  packed.clear();
  if (packer->put(buffer.get(), n, finish, packed) != nullptr) {
    error_number = ENOMEM;  // what a compressor can fail at, given sound input
    return;
  }
  write_all(packed.data(), packed.size());
}

void output_file::write_all(const char* p, std::size_t left) {
  while (left != 0 && error_number == 0) {
    ssize_t n = ::write(fd, p, left);
    if (n >= 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      const std::uint64_t before = written;
      written += static_cast<std::uint64_t>(n);
      if (kind == output_kind::replace && before / writeback_window != written / writeback_window)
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

bool names_standard_output(const std::string& path) {
  if (path == "-") return true;
  struct stat named {
  }, standard{};
  if (path.empty() || ::fstat(STDOUT_FILENO, &standard) != 0 || ::stat(path.c_str(), &named) != 0)
    return false;
  return named.st_dev == standard.st_dev && named.st_ino == standard.st_ino;
}

std::optional<diagnostic> open_output(output_file& out, const std::string& path,
                                      std::optional<diagnostic>* warning, std::size_t buffer_size) {
  out.path = path == "-" ? "standard output" : path;
  out.buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  out.capacity = buffer_size;
  if (path.empty()) return diagnostic{"", 0, "the output path is empty"};

  if (names_standard_output(path)) {
    out.kind = output_kind::direct;
    out.fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (out.fd < 0) return os_error(out.path, errno);
    return std::nullopt;
  }
  if (const compression c = compression_for_name(path); c != compression::none) {
    out.packer = make_compressor(c);
    if (!out.packer)
      return diagnostic{path, 0,
                        std::string("this build cannot write ") + name_of(c) +
                            " (it was built without its library)"};
  }

  // Follow symbolic links to the file that is to be replaced.
  std::string p = path;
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
      if (!S_ISREG(st.st_mode)) return open_direct(out, p);
      break;
    }
    if (!may_follow(p, st)) return os_error(path, EACCES);
    if (in_proc(p)) return open_direct(out, p);
    char link[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), link, sizeof link - 1);
    if (n < 0) return os_error(path, errno);
    std::string t(link, static_cast<std::size_t>(n));
    p = (t.front() == '/') ? t : directory_of(p) + "/" + t;
  }

  // A file that this process may not write is refused, as the shell's "> path" would refuse it.
  if (exists && ::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) != 0)
    return os_error(path, errno);

  out.kind = output_kind::replace;
  out.target = p;
  const bool named = named_temporary_forced();
  out.fd = named ? -1 : ::open(directory_of(p).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (out.fd < 0 && (named || errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // The file system has no unnamed files: use a temporary name beside the target.
    std::string name = temporary_name(p, "XXXXXX");
    out.fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (out.fd >= 0) {
      out.temp_path = name;
      remove_on_signal(name.c_str());
      if (!exists) {
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(out.fd, 0666 & ~mask);
      }
    }
  }
  if (out.fd < 0) {
    const int error_number = errno;
    if (!exists || (error_number != EACCES && error_number != EPERM))
      return os_error(path, error_number);
    // No new file can be made beside it, but the file itself may be written: rewrite it.
    out.kind = output_kind::in_place;
    out.target.clear();
    out.fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (out.fd < 0) return os_error(path, errno);
    if (warning != nullptr)
      *warning = diagnostic{path, 0,
                            "warning: no file can be created in its directory, so it is "
                            "rewritten in place: the replacement is not atomic"};
    return std::nullopt;
  }
  if (exists) keep_attributes(out.fd, st);
  return std::nullopt;
}

std::optional<diagnostic> begin_output(output_file& out) {
  if (out.kind == output_kind::in_place && ::ftruncate(out.fd, 0) != 0)
    return os_error(out.path, errno);
  return std::nullopt;
}

diagnostic output_failure(const output_file& out) {
  return write_error(out.path, out.error_number);
}

std::optional<diagnostic> commit_output(output_file& out) {
  auto fail = [&](int error_number) {
    diagnostic d = write_error(out.path, error_number);
    discard_output(out);
    return d;
  };
  out.flush(true);
  if (out.error_number != 0) return fail(out.error_number);
  if (out.kind == output_kind::replace && out.temp_path.empty()) {
    // Give the unnamed file a name beside the target.
    std::string proc = "/proc/self/fd/" + std::to_string(out.fd);
    for (unsigned attempt = 0;; ++attempt) {
      std::string name = temporary_name(out.target, "tmp" + random_suffix(attempt));
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        out.temp_path = name;
        remove_on_signal(name.c_str());
        break;
      }
      if (errno != EEXIST || attempt == 100) return fail(errno);
    }
  }
  // Some file systems report write errors only when the file is closed.
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  if (out.kind == output_kind::replace && ::rename(out.temp_path.c_str(), out.target.c_str()) != 0)
    return fail(errno);
  forget_on_signal();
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
    forget_on_signal();
    out.temp_path.clear();
  }
}

output_file::~output_file() {
  if (!committed) discard_output(*this);
}

}  // namespace tra
