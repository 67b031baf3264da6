// Every file a run writes (the converted chain, the file of q, any other), under one rule:
// - prepared before the input is read, so that a path that cannot be written fails first;
// - refused when it is the input under any spelling: none may write into the input where it
//   stands, and only the conversion's own output may replace it (a new file, put in place once
//   the input has been read; a file of q in its place would lose the chain); refused too when
//   two of them land on the same file;
// - committed together: each is complete (written, synced, given its temporary name) before
//   any of them replaces its path, and a failure of one throws all of them away;
// - thrown away, with their temporary names, when the run fails or is ended (the names are
//   told to the temporary_file callback, so that a program may remove them on a signal).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tra_uniformize/diagnostic.hpp>

#include "io/output_file.hpp"

namespace tra {

class output_set {
 public:
  // input_fd: the input, open; temporary_file, sync, named and threads: for every file of the set.
  output_set(int input_fd, std::function<void(int, const char*, bool)> temporary_file, bool sync,
             bool named, unsigned threads)
      : input_fd_(input_fd),
        temporary_file_(std::move(temporary_file)),
        sync_(sync),
        named_(named),
        threads_(threads) {}

  // Prepares `out` for `path` and makes it one of the set. `replaces_input_ok`: the conversion's
  // own output. A file to be rewritten in place adds its warning to `warnings`.
  std::optional<diagnostic> add(output_file& out, const std::string& path, bool replaces_input_ok,
                                std::vector<diagnostic>& warnings);

  // Completes every file, then puts each in place. On failure, none that was not yet in place
  // is put there.
  std::optional<diagnostic> commit();

 private:
  int input_fd_;
  std::function<void(int, const char*, bool)> temporary_file_;
  bool sync_;
  bool named_;
  unsigned threads_;
  std::vector<output_file*> files_;
};

}  // namespace tra
