#include "signal_cleanup.hpp"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>

namespace tra {
namespace {

// The path, copied where a signal handler may read it; `armed` says whether it is complete.
char pending_path[PATH_MAX + 1];
volatile std::sig_atomic_t armed = 0;

extern "C" void on_signal(int signal_number) {
  if (armed) ::unlink(pending_path);
  // Die of the same signal once this handler returns and the signal is no longer blocked.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

void install_signal_cleanup() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // One handler at a time: a second signal waits until the first has removed the file.
    for (int other : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, other);
    ::sigaction(signal_number, &action, nullptr);
  }
}

void remove_on_signal(const char* path) {
  armed = 0;
  const std::size_t length = std::strlen(path);
  if (length > PATH_MAX) return;  // a path the system would not take anyway
  std::memcpy(pending_path, path, length + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);  // the path is complete before it is armed
  armed = 1;
}

void forget_on_signal() {
  armed = 0;
}

}  // namespace tra
