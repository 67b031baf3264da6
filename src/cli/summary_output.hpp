// Where the JSON summary of a run goes, and the summary that a signal's end of the run still
// writes. The summary goes to a standard stream (--json) or to a file (--json=FILE), which is
// replaced whole, as every file the tool writes: written beside it under another name, synced,
// renamed over it, the directory synced. Writing it takes only calls that a signal handler may
// make, so that a run ended by a signal writes its summary the same way.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tra::cli {

// A file replaced whole by one write (the summary's): its directory, open, and its name there.
class replaced_file {
 public:
  replaced_file() = default;
  replaced_file(const replaced_file&) = delete;
  replaced_file& operator=(const replaced_file&) = delete;
  ~replaced_file();
  // Opens the file's directory: the message when it cannot be opened, or when the path names a
  // directory. Without `sync`, neither the file nor its directory is synced (--no-sync).
  std::optional<std::string> open(const std::string& path, bool sync = true);
  // Writes the file anew with the pieces, beside it under another name (with the mode of the
  // file it replaces, if any), synced, renamed over it, the directory synced after: 0, or the
  // error number (the file then as it was). Calls only what a signal handler may call.
  int write(const char* first, std::size_t first_size, const char* second = "",
            std::size_t second_size = 0) const noexcept;
  bool is_open() const { return dir_fd_ >= 0; }

 private:
  int dir_fd_ = -1;
  bool sync_ = true;
  char name_[256] = {};
};

// The summary goes to the descriptor (1 or 2).
void summary_to_descriptor(int fd);

// The summary goes to the file at path, replaced whole (synced unless not `sync`). Opens its
// directory now: the message when it cannot be opened, or when the path names a directory.
std::optional<std::string> summary_to_file(const std::string& path, bool sync = true);

// Writes the summary (once: a later call, or a signal's, writes nothing); 0, or the error
// number of the failure (the file then left as it was).
int write_summary(const std::string& text);

// What a signal's summary says before its error: the summary of the run so far up to its
// warnings ("{...", the closing brace and the error left out), kept where a signal handler may
// read it. start_seconds: when the run began (CLOCK_MONOTONIC), for the elapsed time.
void set_interrupted_head(std::string head);
void set_start_time(double start_seconds);

// From a signal handler: writes the summary of a run ended by the signal (code "interrupted",
// the signal's number and name), unless one is written already or none was asked for.
void write_interrupted_summary(int signal_number) noexcept;

// Seconds since an arbitrary start (CLOCK_MONOTONIC).
double monotonic_seconds();

}  // namespace tra::cli
