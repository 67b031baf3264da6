#include "io/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "io/thrown.hpp"

namespace tra {
namespace {

diagnostic os_error(const std::string& path, int error_number) {
  diagnostic d{path, 0, std::strerror(error_number), failure::output_unwritable};
  d.error_number = error_number;
  return d;
}

// True for "-", and for any name of the file that descriptor 1 has open (/dev/stdout,
// /proc/self/fd/1, or its own path).
bool names_standard_output(const std::string& path) {
  if (path == "-") return true;
  struct stat named {
  }, standard{};
  if (path.empty() || ::fstat(STDOUT_FILENO, &standard) != 0 || ::stat(path.c_str(), &named) != 0)
    return false;
  return named.st_dev == standard.st_dev && named.st_ino == standard.st_ino;
}

// "dir/name", where an empty dir is the working directory.
std::string join(const std::string& dir, const std::string& name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  p.append(name);
  return p;
}

// The directory that holds dir (which holds no link and no "." or ".." but leading ones).
std::string parent_of(const std::string& dir) {
  if (dir == "/") return dir;
  if (dir.empty() || dir == ".." || dir.ends_with("/..")) return join(dir, "..");
  const auto slash = dir.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : dir.substr(0, slash);
}

// True when the directory lies in /proc, where links name open files (/dev/stdout leads to
// /proc/self/fd/1) rather than paths that can be replaced.
bool in_proc(const std::string& dir) {
  char resolved[PATH_MAX];
  if (::realpath(dir.empty() ? "." : dir.c_str(), resolved) == nullptr) return false;
  return std::strncmp(resolved, "/proc/", 6) == 0;
}

// True when the directory is sticky and every user may write it, as /tmp is.
bool sticky_and_public(const struct stat& dir) {
  return (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
}

// The kernel's rule for following a symbolic link (fs.protected_symlinks), applied whatever the
// machine's setting: a link in a sticky, world-writable directory (such as /tmp) is followed
// only when it belongs to this process's user or to the directory's owner. Anyone may plant a
// link there, and following it would let them choose which file this process replaces.
bool may_follow(const std::string& dir_path, const struct stat& link) {
  struct stat dir {};
  if (::stat(dir_path.empty() ? "." : dir_path.c_str(), &dir) != 0) return false;
  if (!sticky_and_public(dir)) return true;
  return link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

// Where a path leads once every symbolic link on the way is followed.
struct resolved_path {
  std::string dir;   // the directory that holds it, with no link on the way ("" for ".")
  std::string name;  // its name there
  bool exists = false;
  bool proc_link = false;  // a link in /proc to an open file, not followed
  struct stat st {};       // what stands there (lstat), when it exists
};

// Follows the path a component at a time, applying may_follow to every link on the way. The
// last component need not exist; every other must be a directory. Returns 0 or an errno value.
int resolve(const std::string& path, resolved_path& r) {
  std::vector<std::string> pending;  // the components still to walk, the next one last
  auto push_components = [&](const std::string& p) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= p.size();) {
      const std::size_t slash = std::min(p.find('/', at), p.size());
      parts.push_back(p.substr(at, slash - at));
      at = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_components(path);
  std::string dir = path.front() == '/' ? "/" : "";
  int links = 0;
  while (!pending.empty()) {
    const std::string c = std::move(pending.back());
    pending.pop_back();
    // Only a name can be the output; a path that ends in a directory cannot.
    const bool last = std::all_of(pending.begin(), pending.end(),
                                  [](const std::string& p) { return p.empty() || p == "."; });
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (last) return EISDIR;
      dir = parent_of(dir);
      continue;
    }
    const std::string p = join(dir, c);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT || !last || pending.size() > 0) return errno;
      r = {dir, c, false, false, {}};
      return 0;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!may_follow(dir, st)) return EACCES;
      if (last && pending.empty() && in_proc(dir)) {
        r = {dir, c, true, true, st};
        return 0;
      }
      if (++links > 40) return ELOOP;
      char link[PATH_MAX];
      const ssize_t n = ::readlink(p.c_str(), link, sizeof link);
      if (n < 0) return errno;
      if (n == 0) return ENOENT;
      if (static_cast<std::size_t>(n) == sizeof link) return ENAMETOOLONG;
      const std::string target(link, static_cast<std::size_t>(n));
      push_components(target);
      if (target.front() == '/') dir.assign(1, '/');
      continue;
    }
    if (last) {
      if (!pending.empty() && !S_ISDIR(st.st_mode)) return ENOTDIR;
      if (S_ISDIR(st.st_mode)) return EISDIR;
      r = {dir, c, true, false, st};
      return 0;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    dir = p;
  }
  return EISDIR;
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

// ".<name>.<suffix>", for a file beside `name` in dir_fd, shortened (at a character boundary)
// where the whole would be longer than the directory takes.
std::string temporary_name(int dir_fd, const std::string& name, std::string_view suffix) {
  std::string base = name;
  const long most = ::fpathconf(dir_fd, _PC_NAME_MAX);
  const std::size_t name_max = most > 0 ? static_cast<std::size_t>(most) : 255;
  const std::size_t room = name_max > suffix.size() + 2 ? name_max - suffix.size() - 2 : 0;
  if (base.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  return "." + base + "." + std::string(suffix);
}

// True when an unnamed file can be given a name at the end: linkat reaches it through
// /proc/self/fd, which a chroot or a container may lack.
bool can_name_later(int fd) {
  struct stat file {
  }, link{};
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::fstat(fd, &file) == 0 && ::stat(proc.c_str(), &link) == 0 &&
         file.st_dev == link.st_dev && file.st_ino == link.st_ino;
}

// The descriptor number when the path names one of this process's own descriptors
// (/proc/self/fd/3, /dev/fd/./3, /proc/thread-self/fd/3, /proc/<pid>/fd/3, however spelt),
// or -1.
int own_descriptor(const std::string& dir, const std::string& name) {
  if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != name.npos)
    return -1;
  char resolved[PATH_MAX], self[PATH_MAX];
  if (::realpath(dir.empty() ? "." : dir.c_str(), resolved) == nullptr) return -1;
  for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"})
    if (::realpath(own, self) != nullptr && std::strcmp(resolved, self) == 0)
      return std::atoi(name.c_str());
  return -1;
}

std::optional<diagnostic> open_direct(output_file& out, const resolved_path& r) {
  out.kind = output_kind::direct;
  // A name for one of this process's own descriptors (/dev/stderr, /dev/fd/3) shares that
  // descriptor, so that what was written to it before is kept and the offset is shared.
  if (r.proc_link) {
    if (const int own = own_descriptor(r.dir, r.name); own >= 0) {
      out.fd = ::fcntl(own, F_DUPFD_CLOEXEC, 3);
      if (out.fd < 0) return os_error(out.path, errno);
      return std::nullopt;
    }
  }
  // Not emptied yet: it may be the input, which the caller has still to rule out.
  out.fd = ::open(join(r.dir, r.name).c_str(), O_WRONLY | O_CLOEXEC);
  if (out.fd < 0) return os_error(out.path, errno);
  struct stat st {};
  out.empty_at_begin = ::fstat(out.fd, &st) == 0 && S_ISREG(st.st_mode);
  return std::nullopt;
}

// A file with a new temporary name in the directory, or -1 with errno set.
int create_named(output_file& out) {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_name(out.dir_fd, out.target, random_suffix(attempt));
    const int fd = ::openat(out.dir_fd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out.temp_path = std::move(name);
      out.tell_temporary(true);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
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

void output_file::tell_temporary(bool exists) noexcept {
  if (!temporary_file) return;
  try {
    temporary_file(dir_fd, temp_path.c_str(), exists);
  } catch (...) {
    // The caller's failure: the run fails with it once it can (a callback told that the file
    // has gone, as the run unwinds, must not end the process).
    if (!callback_failure) {
      try {
        callback_failure = "the temporary_file callback threw: " + what_was_thrown();
      } catch (...) {
        callback_failure.emplace();
      }
    }
  }
}

void output_file::flush(bool finish) {
  const std::size_t n = used;
  used = 0;
  if (error_number != 0) return;
  if (!packer) {
    write_all(buffer.get(), n);
    return;
  }
  packed.clear();
  if (const char* why = packer->put(buffer.get(), n, finish, packed)) {
    packer_failure = why;  // (given sound input, memory or threads: the system's)
    error_number = ENOMEM;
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

std::optional<diagnostic> open_output(output_file& out, const std::string& path,
                                      std::optional<diagnostic>* warning, std::size_t buffer_size) {
  out.path = path == "-" ? "standard output" : path;
  out.buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  out.capacity = buffer_size;
  if (path.empty())
    return diagnostic{"", 0, "the output path is empty", failure::output_unwritable};

  if (const compression c = out.packing_asked ? *out.packing_asked : compression_for_name(path);
      c != uncompressed) {
    out.packer = make_compressor(c, out.threads, out.packing_level);
    out.packing = c;
    if (!out.packer)
      return diagnostic{path, 0,
                        std::string("this build cannot write ") + name_of(c) +
                            " (it was built without its library)",
                        failure::compressed_unsupported};
  }
  if (names_standard_output(path)) {
    out.kind = output_kind::direct;
    out.fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (out.fd < 0) return os_error(out.path, errno);
    return std::nullopt;
  }

  resolved_path r;
  if (const int e = resolve(path, r)) return os_error(path, e);
  if (r.proc_link || (r.exists && !S_ISREG(r.st.st_mode))) return open_direct(out, r);

  out.kind = output_kind::replace;
  out.target = r.name;
  out.replaces = r.exists;
  out.dir_fd = ::open(r.dir.empty() ? "." : r.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out.dir_fd < 0 && errno == EACCES)  // a directory that may be searched but not listed
    out.dir_fd = ::open(r.dir.empty() ? "." : r.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out.dir_fd < 0) return os_error(path, errno);
  struct stat dir {};
  if (::fstat(out.dir_fd, &dir) != 0) return os_error(path, errno);

  bool in_place = false;
  std::string why_in_place;  // for the warning
  std::string as_input;      // why it cannot be the input as well
  if (r.exists) {
    const uid_t me = ::geteuid();
    // Another user's file in a directory such as /tmp may be a trap: refused, as the kernel's
    // fs.protected_regular would refuse it.
    if (sticky_and_public(dir) && r.st.st_uid != me && r.st.st_uid != dir.st_uid)
      return os_error(path, EACCES);
    // A file that this process may not write is refused, as the shell's "> path" would refuse it.
    if (::faccessat(out.dir_fd, r.name.c_str(), W_OK, AT_EACCESS) != 0)
      return os_error(path, errno);
    // In a sticky directory only the file's owner, the directory's owner and root may rename
    // over it: another user's file there can only be rewritten.
    if ((dir.st_mode & S_ISVTX) && r.st.st_uid != me && dir.st_uid != me && me != 0) {
      in_place = true;
      why_in_place =
          "it belongs to another user in a sticky directory, where it cannot be "
          "replaced";
      as_input = why_in_place;
    }
  }

  if (!in_place) {
    bool named = out.named_temporary;
    if (!named) {
      out.fd = ::openat(out.dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
      if (out.fd >= 0 && !can_name_later(out.fd)) {
        ::close(out.fd);
        out.fd = -1;
        named = true;
      } else if (out.fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        named = true;  // the file system has no unnamed files
      }
    }
    if (named) {
      out.fd = create_named(out);
      if (out.callback_failure)
        return diagnostic{out.path, 0, *out.callback_failure, failure::stopped};
      if (out.fd >= 0 && !r.exists) {
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(out.fd, 0666 & ~mask);
      }
    }
    if (out.fd < 0) {
      const int error_number = errno;
      if (!r.exists || (error_number != EACCES && error_number != EPERM))
        return os_error(path, error_number);
      in_place = true;
      why_in_place = "no file can be created in its directory";
      as_input = why_in_place + " to replace it with";
    }
  }
  if (in_place) {
    // The file itself may be written: rewrite it.
    out.kind = output_kind::in_place;
    out.empty_at_begin = true;
    out.input_refusal = "is the input, and " + as_input;
    out.fd = ::openat(out.dir_fd, r.name.c_str(), O_WRONLY | O_CLOEXEC);
    if (out.fd < 0) return os_error(path, errno);
    if (warning != nullptr)
      *warning = diagnostic{path, 0,
                            "warning: " + why_in_place +
                                ", so it is rewritten in place: the replacement is not atomic",
                            failure::output_in_place};
    return std::nullopt;
  }
  if (r.exists) keep_attributes(out.fd, r.st);
  return std::nullopt;
}

std::optional<diagnostic> refuse_if_input(const output_file& out, int input_fd,
                                          bool may_replace_input) {
  struct stat input {
  }, output{};
  if (::fstat(input_fd, &input) != 0 || !S_ISREG(input.st_mode)) return std::nullopt;
  if (out.kind == output_kind::replace) {
    // The file the new one would take the place of.
    if (may_replace_input || ::fstatat(out.dir_fd, out.target.c_str(), &output, 0) != 0 ||
        input.st_dev != output.st_dev || input.st_ino != output.st_ino)
      return std::nullopt;
    return diagnostic{out.path, 0, "is the input, which only the output may replace",
                      failure::output_is_input};
  }
  if (::fstat(out.fd, &output) != 0 || !S_ISREG(output.st_mode) || input.st_dev != output.st_dev ||
      input.st_ino != output.st_ino)
    return std::nullopt;
  return diagnostic{out.path, 0, out.input_refusal, failure::output_is_input};
}

bool same_file(const output_file& a, const output_file& b) {
  struct stat sa {
  }, sb{};
  if (a.kind == output_kind::replace && b.kind == output_kind::replace)
    return a.target == b.target && ::fstat(a.dir_fd, &sa) == 0 && ::fstat(b.dir_fd, &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // Where an output lands: its file, where there is one already.
  auto landing = [](const output_file& o, struct stat& st) {
    return o.kind == output_kind::replace ? ::fstatat(o.dir_fd, o.target.c_str(), &st, 0) == 0
                                          : ::fstat(o.fd, &st) == 0;
  };
  return landing(a, sa) && landing(b, sb) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<diagnostic> begin_output(output_file& out) {
  if (out.empty_at_begin && ::ftruncate(out.fd, 0) != 0) return os_error(out.path, errno);
  out.empty_at_begin = false;
  return std::nullopt;
}

diagnostic output_failure(const output_file& out) {
  if (out.packer_failure != nullptr && std::strcmp(out.packer_failure, compressor::no_memory) == 0)
    return {out.path, 0,
            std::string("the ") + name_of(out.packing) + " encoder " + compressor::no_memory,
            failure::out_of_memory};
  if (out.packer_failure != nullptr)
    return {out.path, 0,
            std::string("the ") + name_of(out.packing) + " encoder failed: " + out.packer_failure,
            failure::output_unwritable};
  return os_error(out.path, out.error_number);
}

std::optional<diagnostic> complete_output(output_file& out) {
  auto fail = [&](diagnostic d) {
    discard_output(out);
    return d;
  };
  out.flush(true);
  if (out.error_number != 0) return fail(output_failure(out));
  const bool replace = out.kind == output_kind::replace;
  // The new contents reach the disk before the name does, where they replace a file.
  if (replace && out.replaces && out.sync && ::fsync(out.fd) != 0)
    return fail(os_error(out.path, errno));
  if (replace && out.temp_path.empty()) {
    // Give the unnamed file a name beside the target.
    std::string proc = "/proc/self/fd/" + std::to_string(out.fd);
    for (unsigned attempt = 0;; ++attempt) {
      std::string name = temporary_name(out.dir_fd, out.target, "tmp" + random_suffix(attempt));
      if (::linkat(AT_FDCWD, proc.c_str(), out.dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        out.temp_path = name;
        out.tell_temporary(true);
        break;
      }
      if (errno != EEXIST || attempt == 100) return fail(os_error(out.path, errno));
    }
  }
  // Some file systems report write errors only when the file is closed.
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return fail(os_error(out.path, errno));
  if (out.callback_failure) return fail({out.path, 0, *out.callback_failure, failure::stopped});
  return std::nullopt;
}

std::optional<diagnostic> place_output(output_file& out) {
  const bool replace = out.kind == output_kind::replace;
  if (replace &&
      ::renameat(out.dir_fd, out.temp_path.c_str(), out.dir_fd, out.target.c_str()) != 0) {
    diagnostic d = os_error(out.path, errno);
    discard_output(out);
    return d;
  }
  if (replace) out.tell_temporary(false);
  out.temp_path.clear();
  out.committed = true;
  // The rename itself reaches the disk. (A directory opened only to be searched cannot be
  // synced, nor can it on file systems that have nothing to sync.)
  if (replace && out.replaces && out.sync && ::fsync(out.dir_fd) != 0 && errno != EBADF &&
      errno != EINVAL)
    return os_error(out.path, errno);
  return std::nullopt;
}

std::optional<diagnostic> commit_output(output_file& out) {
  if (auto d = complete_output(out)) return d;
  return place_output(out);
}

void discard_output(output_file& out) {
  if (out.fd >= 0) {
    ::close(out.fd);
    out.fd = -1;
  }
  if (!out.temp_path.empty()) {
    ::unlinkat(out.dir_fd, out.temp_path.c_str(), 0);
    out.tell_temporary(false);
    out.temp_path.clear();
  }
}

output_file::~output_file() {
  if (!committed) discard_output(*this);
  if (dir_fd >= 0) ::close(dir_fd);
}

}  // namespace tra
