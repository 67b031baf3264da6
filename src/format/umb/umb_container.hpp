// A UMB file as an input: a tar of little-endian binary members described by index.json. Opening
// it lists its members, reads its index, refuses what is no continuous-time Markov chain, and
// checks that every member the chain needs is there with the size the index gives it. The
// members' values are read later, where they stand (umb_arrays.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tra_uniformize/diagnostic.hpp>
#include <tra_uniformize/tra_uniformize.hpp>

#include "io/tar.hpp"

namespace tra {

// Whether this build reads and writes UMB files (it needs a JSON library), and what a build
// without it says of a UMB input or output.
bool umb_available();
diagnostic umb_input_unsupported(const std::string& path);
diagnostic umb_output_unsupported(const std::string& path);

// A member of the archive: where its data stands, and its size (present false: not in it).
struct umb_member {
  std::string name;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool present = false;
};

struct umb_model {
  int fd = -1;  // where the archive is read from (at base, by pread)
  std::uint64_t base = 0;
  std::string index_text;  // index.json as it is
  std::uint64_t states = 0, branches = 0, initial_states = 0;
  bool initial_count_given = false;  // the index gives #initial-states
  umb_member state_choices, initial, exit_rate, choice_branches, targets, probabilities;
  std::vector<tar_member> members;  // all of them, in the archive's order
};

// The most states and branches that this tool holds.
inline constexpr std::uint64_t umb_most_states = 2147483647;
inline constexpr std::uint64_t umb_most_branches = 2147483647;

// Opens the archive of `length` bytes at `base` in fd as a CTMC. Messages name `path`, and the
// member where the fault is.
std::optional<diagnostic> open_umb(const std::string& path, int fd, std::uint64_t base,
                                   std::uint64_t length, umb_model& m);

// The labels of the model's states: each annotation of the group "aps" that applies to states,
// as its bitset over them gives it (named by its alias, else its id). An annotation whose values
// are missing or of the wrong size fails.
std::optional<diagnostic> read_umb_labels(const std::string& path, const umb_model& m,
                                          std::vector<state_label>& labels);

// The archive's member of that name (present false when it has none).
umb_member member_of(const umb_model& m, const std::string& name);

}  // namespace tra
