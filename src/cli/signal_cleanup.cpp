#include "cli/signal_cleanup.hpp"

#include "cli/summary_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

namespace tra {
namespace {

// The names, each copied where a signal handler may read it; `armed` says whether it is
// complete. Only the thread that runs the conversion changes them.
struct pending_file {
  char name[NAME_MAX + 1];
  volatile int dir = -1;
  volatile std::sig_atomic_t armed = 0;
};
pending_file pending[8];

constexpr int cleaned_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

extern "C" void on_signal(int signal_number) {
  const int saved_errno = errno;  // (what the interrupted code reads is left as it was)
  for (pending_file& f : pending)
    if (f.armed) ::unlinkat(f.dir, f.name, 0);
  cli::write_interrupted_summary(signal_number);
  // Die of the same signal once this handler returns and the signal is no longer blocked.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
  errno = saved_errno;
}

}  // namespace

void install_signal_cleanup() {
  for (int signal_number : cleaned_signals) {
    struct sigaction old {};
    if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // One handler at a time: a second signal waits until the first has removed the files.
    for (int other : cleaned_signals) sigaddset(&action.sa_mask, other);
    ::sigaction(signal_number, &action, nullptr);
  }
}

void remove_on_signal(int dir_fd, const char* name) {
  const std::size_t length = std::strlen(name);
  if (length > NAME_MAX) return;  // a name the system would not take anyway
  for (pending_file& f : pending) {
    if (f.armed) continue;
    std::memcpy(f.name, name, length + 1);
    f.dir = dir_fd;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // complete before it is armed
    f.armed = 1;
    return;
  }
}

void forget_on_signal(int dir_fd, const char* name) {
  for (pending_file& f : pending)
    if (f.armed && f.dir == dir_fd && std::strcmp(f.name, name) == 0) f.armed = 0;
}

}  // namespace tra
