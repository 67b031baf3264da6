// Whether a path names standard output: the library writes such an output there directly, and
// the command line then prints its own lines to standard error.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace tra {

// True for "-", and for any name of the file that descriptor 1 has open (/dev/stdout,
// /proc/self/fd/1, or its own path).
inline bool names_standard_output(const std::string& path) noexcept {
  if (path == "-") return true;
  struct stat named {
  }, standard{};
  if (path.empty() || ::fstat(STDOUT_FILENO, &standard) != 0 || ::stat(path.c_str(), &named) != 0)
    return false;
  return named.st_dev == standard.st_dev && named.st_ino == standard.st_ino;
}

}  // namespace tra
