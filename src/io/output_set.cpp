/*
 * Prepares each added output against the input and the files already in the set, then commits them
 * in two rounds. Every file is completed before any is renamed into place. Files of kind replace
 * go first in both rounds, and a failure in either round discards what is not yet in place.
 */
#include "io/output_set.hpp"

#include <algorithm>

namespace tra {

std::optional<diagnostic> output_set::add(output_file& out, const std::string& path,
                                          bool replaces_input_ok,
                                          std::vector<diagnostic>& warnings) {
  out.threads = threads_;
  out.named_temporary = named_;
  out.temporary_file = temporary_file_;
  std::optional<diagnostic> in_place;
  if (auto d = open_output(out, path, &in_place)) return d;
  out.sync = sync_;
  // Checked after open_output, which settles the kind, and refuse_if_input judges by that kind.
  if (auto d = refuse_if_input(out, input_fd_, replaces_input_ok)) return d;
  for (const output_file* other : files_)
    if (same_file(*other, out))
      return diagnostic{path, 0, "is the output too", failure::bad_option};
  // The in-place warning is kept only once the file has passed every refusal above.
  if (in_place) warnings.push_back(*in_place);
  files_.push_back(&out);
  return std::nullopt;
}

std::optional<diagnostic> output_set::commit() {
  // Files that are replaced first: what is written where it stands cannot be taken back, so it
  // comes once every replacement is ready.
  std::vector<output_file*> order = files_;
  // stable_partition keeps the order in which files were added within each group.
  std::stable_partition(order.begin(), order.end(),
                        [](const output_file* f) { return f->kind == output_kind::replace; });
  for (output_file* f : order) {
    if (auto d = complete_output(*f)) {
      // No file has been renamed yet, so every file can still be thrown away.
      for (output_file* g : order) discard_output(*g);
      return d;
    }
  }
  for (output_file* f : order) {
    if (auto d = place_output(*f)) {
      // A committed file has already replaced its path and cannot be taken back.
      for (output_file* g : order)
        if (!g->committed) discard_output(*g);
      return d;
    }
  }
  return std::nullopt;
}

}  // namespace tra
