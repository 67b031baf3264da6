// Helpers shared by the tests: a fresh temporary directory per test, and whole-file reads and
// writes.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tra_test {

// A directory of its own, removed with everything in it when the object goes.
struct temp_dir {
  temp_dir() {
    std::string pattern = "/tmp/tra-test.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~temp_dir() {
    std::string command = "chmod -R u+w '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0) {
      // Nothing to do: a left-over directory in /tmp harms no test.
    }
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "<missing>";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The threads a test's conversion uses where it names none: TRA_UNIFORMIZE_THREADS, as the
// command line has it (the test command runs the suite with several counts), else 0 (as many as
// there are processors).
inline unsigned threads_from_environment() {
  const char* given = std::getenv("TRA_UNIFORMIZE_THREADS");
  return given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 0;
}

inline bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace tra_test
