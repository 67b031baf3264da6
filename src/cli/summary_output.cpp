#include "cli/summary_output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace tra::cli {
namespace {

// Where the summary goes: a descriptor, or a file.
int target_fd = -1;
replaced_file target_file;
bool asked = false;

// 0 until the summary is written (or being written), then 1: one summary a run.
std::atomic<int> written{0};

// The heads of a signal's summary, kept for the run's life (a handler may be reading an older
// one while a newer one is set); the latest is the one to write.
std::vector<std::unique_ptr<const std::string>> heads;
std::atomic<const std::string*> head{nullptr};
std::atomic<double> start{0.0};

// What follows only calls that a signal handler may make.

bool write_all(int fd, const char* p, std::size_t n) {
  while (n != 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The decimal digits of n after `at`; returns their end.
char* put_number(char* at, unsigned long long n) {
  char digits[24];
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (k != 0) *at++ = digits[--k];
  return at;
}

char* put_text(char* at, const char* text) {
  while (*text != '\0') *at++ = *text++;
  return at;
}

// Seconds as "s.mmm".
char* put_seconds(char* at, double seconds) {
  if (!(seconds >= 0.0)) seconds = 0.0;
  const auto ms = static_cast<unsigned long long>(seconds * 1000.0 + 0.5);
  at = put_number(at, ms / 1000);
  *at++ = '.';
  const unsigned long long part = ms % 1000;
  *at++ = static_cast<char>('0' + part / 100);
  *at++ = static_cast<char>('0' + part / 10 % 10);
  *at++ = static_cast<char>('0' + part % 10);
  return at;
}

// Writes the pieces to the summary's place. 0, or the error number.
int put(const char* first, std::size_t first_size, const char* second, std::size_t second_size) {
  if (target_file.is_open()) return target_file.write(first, first_size, second, second_size);
  return write_all(target_fd, first, first_size) && write_all(target_fd, second, second_size)
             ? 0
             : errno;
}

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGALRM:
      return "SIGALRM";
    case SIGPIPE:
      return "SIGPIPE";
    default:
      return "a signal";
  }
}

}  // namespace

double monotonic_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

replaced_file::~replaced_file() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::optional<std::string> replaced_file::open(const std::string& path, bool sync) {
  sync_ = sync;
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..")
    return "cannot write the summary to " + path + ": it names a directory";
  if (base.size() >= sizeof name_)
    return "cannot write the summary to " + path + ": its name is too long";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "cannot write the summary to " + path + ": " + std::strerror(errno);
  struct stat st {};
  if (::fstatat(fd, base.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return "cannot write the summary to " + path + ": it is a directory";
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
  std::memcpy(name_, base.c_str(), base.size() + 1);
  dir_fd_ = fd;
  return std::nullopt;
}

int replaced_file::write(const char* first, std::size_t first_size, const char* second,
                         std::size_t second_size) const noexcept {
  // A name of its own beside it: ".tra-uniformize.<pid>.<n>.json", made anew (never followed).
  char temp[64];
  int fd = -1;
  for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char* at = put_text(temp, ".tra-uniformize.");
    at = put_number(at, static_cast<unsigned long long>(::getpid()));
    *at++ = '.';
    at = put_number(at, attempt);
    at = put_text(at, ".json");
    *at = '\0';
    fd = ::openat(dir_fd_, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  int error = 0;
  // (The file it replaces keeps its mode, as a shell's redirection would.)
  struct stat old {};
  if (::fstatat(dir_fd_, name_, &old, 0) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(fd, old.st_mode & 07777) != 0)
    error = errno;
  if (error == 0 && (!write_all(fd, first, first_size) || !write_all(fd, second, second_size) ||
                     (sync_ && ::fsync(fd) != 0)))
    error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(dir_fd_, temp, dir_fd_, name_) != 0) error = errno;
  if (error != 0) {
    ::unlinkat(dir_fd_, temp, 0);
    return error;
  }
  if (sync_) ::fsync(dir_fd_);  // (a directory that cannot be synced keeps the file all the same)
  return 0;
}

void summary_to_descriptor(int fd) {
  target_fd = fd;
  asked = true;
}

std::optional<std::string> summary_to_file(const std::string& path, bool sync) {
  if (auto message = target_file.open(path, sync)) return message;
  asked = true;
  return std::nullopt;
}

int write_summary(const std::string& text) {
  // A signal that comes meanwhile waits until the summary is in place, and then writes none.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  int expected = 0;
  int error = 0;
  if (asked && written.compare_exchange_strong(expected, 1)) {
    const std::string line = text + "\n";
    error = put(line.data(), line.size(), "", 0);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return error;
}

void set_interrupted_head(std::string text) {
  heads.push_back(std::make_unique<const std::string>(std::move(text)));
  head.store(heads.back().get());
}

void set_start_time(double start_seconds) {
  start.store(start_seconds);
}

void write_interrupted_summary(int signal_number) noexcept {
  int expected = 0;
  const std::string* h = head.load();
  if (!asked || h == nullptr || !written.compare_exchange_strong(expected, 1)) return;
  char tail[256];
  char* at = put_text(
      tail, ", \"error\": {\"file\": null, \"line\": null, \"message\": \"interrupted by ");
  at = put_text(at, signal_name(signal_number));
  at = put_text(at, "\", \"code\": \"interrupted\", \"signal\": ");
  at = put_number(at, static_cast<unsigned long long>(signal_number));
  at = put_text(at, "}, \"elapsed_seconds\": ");
  at = put_seconds(at, monotonic_seconds() - start.load());
  at = put_text(at, "}\n");
  put(h->data(), h->size(), tail, static_cast<std::size_t>(at - tail));
}

}  // namespace tra::cli
