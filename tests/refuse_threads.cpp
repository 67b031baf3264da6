// Loaded into the program by the end-to-end tests (LD_PRELOAD) to play a system that gives no
// more threads: pthread_create gives the first TRA_TEST_THREADS threads (0 when unset), then
// fails with EAGAIN, and notes each refusal by a byte appended to TRA_TEST_REFUSALS (a file),
// so that a test can tell that it was in force (a sanitizer's own pthread_create comes first).
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {
std::atomic<long> given{0};
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<create_fn>(::dlsym(RTLD_NEXT, "pthread_create"));
  const char* allowed = std::getenv("TRA_TEST_THREADS");
  if (given.fetch_add(1) >= (allowed != nullptr ? std::atol(allowed) : 0)) {
    if (const char* log = std::getenv("TRA_TEST_REFUSALS")) {
      const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        if (::write(fd, "x", 1) != 1) {
          // Nothing more to note.
        }
        ::close(fd);
      }
    }
    return EAGAIN;
  }
  return real(thread, attr, start, arg);
}
