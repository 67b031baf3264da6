// Runs the built program for the end-to-end tests: each case in a fresh temporary directory,
// with its standard output, standard error, exit status and the files it leaves collected, and
// shown in full when a check fails.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tra_test {

// AddressSanitizer and ThreadSanitizer reserve terabytes of address space at start, so a program
// built with them cannot run under a limit on address space.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TRA_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(TRA_TEST_SANITIZED)
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif

struct outcome {
  std::string command;
  int status = -1;
  std::string out;
  std::string err;
  long peak_kib = 0;  // the most memory it held (resident), for programs run by run_tool
};

// A JSON summary without its "elapsed_seconds" (a time, different on every run), which must be
// there, as digits, a point and three digits: "<MISSING elapsed_seconds>" takes its place
// otherwise.
inline std::string without_elapsed(const std::string& json) {
  const std::string key = ", \"elapsed_seconds\": ";
  const std::size_t at = json.rfind(key);
  const auto digit = [&](std::size_t i) {
    return i < json.size() && json[i] >= '0' && json[i] <= '9';
  };
  std::size_t end = at == std::string::npos ? json.size() : at + key.size();
  const std::size_t first = end;
  while (digit(end)) ++end;
  const bool well_formed = end != first && end < json.size() && json[end] == '.' &&
                           digit(end + 1) && digit(end + 2) && digit(end + 3) &&
                           end + 4 < json.size() && json[end + 4] == '}';
  if (!well_formed) return json + "<MISSING elapsed_seconds>";
  return json.substr(0, at) + json.substr(end + 4);
}

inline std::ostream& operator<<(std::ostream& os, const outcome& o) {
  return os << "command: " << o.command << "\nstatus: " << o.status << "\nstdout:\n"
            << o.out << "stderr:\n"
            << o.err;
}

struct options {
  std::vector<std::string> env;  // NAME=value, added to the environment
  rlim_t address_space = RLIM_INFINITY;
  bool stdout_reader_gone = false;  // standard output is a pipe that nobody reads
  bool as_nobody = false;           // drop root's rights, so that file modes apply
  std::string stdin_pipe{};         // a file in the directory, fed through a pipe as standard input
  rlim_t file_size = RLIM_INFINITY;  // the largest file the program may write
};

// The program as a user other than root runs it: a copy in a directory that every user may
// enter, since the build may lie where only root may (a checkout in root's home directory).
inline const std::string& binary_for_others() {
  static const struct copy {
    temp_dir dir;
    std::string path = dir / "tra-uniformize";
    copy() {
      ::chmod(dir.path.c_str(), 0755);
      write_file(path, read_file(TRA_BINARY));
      ::chmod(path.c_str(), 0755);
    }
  } program;
  return program.path;
}

// Starts the program with `args` in `dir`, its standard output and error going to files there.
inline pid_t start_tool(const temp_dir& dir, const std::vector<std::string>& args,
                        const options& opt, int stdout_fd = -1) {
  const std::string out_path = dir / ".stdout", err_path = dir / ".stderr";
  const char* binary = opt.as_nobody ? binary_for_others().c_str() : TRA_BINARY;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.path.c_str()) != 0) ::_exit(126);
    int out =
        stdout_fd >= 0 ? stdout_fd : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const auto& e : opt.env) ::putenv(const_cast<char*>(e.c_str()));
    if (!opt.stdin_pipe.empty()) {
      // A writer of its own feeds the file through a pipe, as `cat FILE |` would.
      int ends[2];
      if (::pipe(ends) != 0) ::_exit(124);
      if (::fork() == 0) {
        ::close(ends[0]);
        const std::string text = read_file(opt.stdin_pipe);
        for (std::size_t done = 0; done < text.size();) {
          const ssize_t n = ::write(ends[1], text.data() + done, text.size() - done);
          if (n <= 0) ::_exit(0);
          done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
      }
      ::close(ends[1]);
      ::dup2(ends[0], 0);
      ::close(ends[0]);
    }
    if (opt.file_size != RLIM_INFINITY) {
      // (SIGXFSZ keeps its default, which ends the process: the program must not let it.)
      rlimit limit{opt.file_size, opt.file_size};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    const rlimit no_core{0, 0};  // a signal such as SIGQUIT leaves no core file behind
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (opt.address_space != RLIM_INFINITY) {
      rlimit limit{opt.address_space, opt.address_space};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (opt.as_nobody && ::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        ::_exit(125);
    }
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary, argv.data());
    const std::string why =
        std::string("cannot run ") + binary + ": " + std::strerror(errno) + "\n";
    if (::write(2, why.data(), why.size()) < 0) ::_exit(127);
    ::_exit(127);
  }
  return pid;
}

// What a command that ended with the wait status `status` printed to .stdout and .stderr in
// the directory (which are then removed).
inline outcome collect(const temp_dir& dir, std::string command, int status) {
  outcome o;
  o.command = std::move(command);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = read_file(dir / ".stdout");
  o.err = read_file(dir / ".stderr");
  ::unlink((dir / ".stdout").c_str());
  ::unlink((dir / ".stderr").c_str());
  return o;
}

// Waits for a program started by start_tool and collects what it printed.
inline outcome finish_tool(const temp_dir& dir, pid_t pid, std::string command) {
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  outcome o = collect(dir, std::move(command), status);
  o.peak_kib = usage.ru_maxrss;
  return o;
}

inline std::string describe(const temp_dir& dir, const std::vector<std::string>& args,
                            const options& opt) {
  std::string command = "cd " + dir.path + " &&";
  for (const auto& e : opt.env) command += " " + e;
  if (opt.as_nobody) command += " (as nobody)";
  if (opt.file_size != RLIM_INFINITY)
    command += " (ulimit -f " + std::to_string(opt.file_size / 1024) + ")";
  if (!opt.stdin_pipe.empty()) command += " < (a pipe from " + opt.stdin_pipe + ")";
  command += " tra-uniformize";
  for (const auto& a : args) command += " '" + a + "'";
  return command;
}

// Runs the program with `args` in `dir`.
inline outcome run_tool(const temp_dir& dir, const std::vector<std::string>& args,
                        const options& opt = {}) {
  int pipe_ends[2] = {-1, -1};
  std::string command = describe(dir, args, opt);
  if (opt.stdout_reader_gone) {
    if (::pipe(pipe_ends) != 0) return outcome{};
    ::close(pipe_ends[0]);
    command += " | (nobody reads)";
  }
  pid_t pid = start_tool(dir, args, opt, pipe_ends[1]);
  if (opt.stdout_reader_gone) ::close(pipe_ends[1]);
  return finish_tool(dir, pid, command);
}

// Everything in the directory (temporary files included), less what the tests themselves keep.
inline std::vector<std::string> files_in(const temp_dir& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.path.c_str());
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != ".stdout" && name != ".stderr" &&
        name != ".terminal")
      names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the program with `args` in `dir` under a pseudo-terminal (standard error and output are
// the terminal), and returns what the terminal received.
inline std::string run_in_terminal(const temp_dir& dir, const std::string& args,
                                   const std::string& term = "xterm") {
  const std::string command = "cd '" + dir.path + "' && TERM=" + term + " script -qec '" +
                              TRA_BINARY + " " + args + "' /dev/null > .terminal 2>&1 < /dev/null";
  if (std::system(command.c_str()) != 0) return "<script failed>";
  return read_file(dir / ".terminal");
}

// A chain of more than 64 MiB: two states and many lines between them.
inline void write_large_chain(const std::string& path) {
  std::string text = "STATES 2\nTRANSITIONS 9000000\n";
  const std::string lines = "1 2 0.5\n2 1 0.25\n";
  text.reserve(text.size() + 4500000 * lines.size());
  for (int i = 0; i < 4500000; ++i) text += lines;
  write_file(path, text);
}

inline const std::string example_a = read_file(std::string(TRA_FIXTURES) + "/example_a.tra");
inline const std::string example_a_out =
    read_file(std::string(TRA_FIXTURES) + "/example_a.expected.tra");

// Waits until the file holds `text`, for at most ten seconds.
inline bool wait_for(const std::string& path, const std::string& text) {
  for (int i = 0; i < 10000; ++i) {
    if (read_file(path).find(text) != std::string::npos) return true;
    ::usleep(1000);
  }
  return false;
}

inline const std::vector<std::string> large_args{"in.tra", "out.tra"};

// Starts converting a large chain over an older output, and returns once the second pass has
// begun (0 if it never does).
inline pid_t start_second_pass(const temp_dir& dir, const options& opt = {},
                               const std::vector<std::string>& more_args = {}) {
  write_large_chain(dir / "in.tra");
  write_file(dir / "out.tra", "previous content\n");
  std::vector<std::string> args = large_args;
  args.insert(args.end(), more_args.begin(), more_args.end());
  pid_t pid = start_tool(dir, args, opt);
  if (wait_for(dir / ".stdout", "q = ")) return pid;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return 0;
}

inline struct stat stat_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Owner, group and mode as "uid:gid mode".
inline std::string attributes_of(const std::string& path) {
  const struct stat st = stat_of(path);
  char text[64];
  std::snprintf(text, sizeof text, "%u:%u %04o", static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_gid), static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// A chain of rates as model checkers export them, some thousands of lines.
inline std::string exported_chain(int lines = 3000) {
  const int states = lines / 6;
  std::string text =
      "STATES " + std::to_string(states) + "\nTRANSITIONS " + std::to_string(lines) + "\n";
  std::uint64_t x = 7;
  for (int i = 0; i < lines; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    char line[96];
    std::snprintf(line, sizeof line, "%d %d %.17g\n", 1 + i / 6,
                  1 + static_cast<int>((x >> 40) % static_cast<std::uint64_t>(states)),
                  static_cast<double>(x >> 11) / 9007199254740992.0 * 40.0);
    text += line;
  }
  return text;
}

// Runs a shell command in the directory; false when it fails.
inline bool shell(const temp_dir& dir, const std::string& command) {
  return std::system(("cd '" + dir.path + "' && " + command).c_str()) == 0;
}

// Runs a shell command in `dir`, where $TOOL names the program, and collects what it printed.
inline outcome run_shell(const temp_dir& dir, const std::string& command) {
  const std::string full = "cd '" + dir.path + "' && TOOL='" + TRA_BINARY +
                           "' && export TOOL && (" + command + ") >.stdout 2>.stderr";
  return collect(dir, "cd " + dir.path + " && " + command, std::system(full.c_str()));
}

}  // namespace tra_test
