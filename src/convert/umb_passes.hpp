// The passes over a UMB input: the first opens the archive (a copy of it, decompressed, where
// it cannot be read where it stands), checks every value and folds its records into the tables
// as the first pass of a text file folds its lines; the second walks the records again and
// works out their probabilities as the second pass of a text file does, in batches.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "convert/umb_records.hpp"
#include "convert/uniformize.hpp"
#include "format/plain_lines.hpp"

namespace tra {

// The first pass over a UMB input, whose source (the first pass's, its first bytes `head`
// already taken from it) stands after them.
std::optional<diagnostic> measure_umb(const std::string& in_path, input_file& in,
                                      const struct stat& st, byte_source& source,
                                      const std::string& head, chain_measure& chain,
                                      progress_sink& meter);

// The states in ranges of about as many branches each, one a thread (where there are enough
// branches to gain from threads): the bounds, from 0 to #states.
std::vector<std::uint64_t> umb_ranges(const umb_model& m, unsigned threads);

// Runs work(r) for each range r < ranges: the first on this thread, the others on threads of
// their own (or on this one, where the system gives none). What work throws on another thread
// becomes the range's failure (out of memory), in failures[r].
void on_threads(const std::string& in_path, std::size_t ranges,
                std::vector<std::optional<diagnostic>>& failures,
                const std::function<void(std::size_t)>& work);

// Fails when the archive read where it stands is no longer what the first pass read.
std::optional<diagnostic> umb_unchanged(const std::string& in_path, const chain_measure& chain);

// The second pass's records as they stand: visit(records, count, first) for each batch, as
// walk_umb hands them, once the input is known to be the one the first pass read (and again
// after the last). (A range of states alone, from first_state to last_state, where given.)
template <typename Visit>
std::optional<diagnostic> walk_umb_again(const std::string& in_path, const chain_measure& chain,
                                         progress_sink* meter, Visit&& visit,
                                         std::uint64_t first_state = 0,
                                         std::uint64_t last_state = ~std::uint64_t{0}) {
  if (auto d = umb_unchanged(in_path, chain)) return d;
  auto tick = [&](std::uint64_t bytes) {
    if (meter != nullptr) meter->update(bytes);
  };
  if (auto d = walk_umb<false>(in_path, chain.umb->model, visit, tick, first_state, last_state))
    return d;
  return umb_unchanged(in_path, chain);
}

// The second pass's records, worked out against the tables, handed to use(lines, count) in
// batches, as the second pass of a text file hands its lines.
template <typename Tables, typename Use>
std::optional<diagnostic> read_umb_batches(const std::string& in_path, const chain_measure& chain,
                                           Tables& tables, progress_sink* meter,
                                           std::uint64_t& transition_lines, Use&& use) {
  pending lines[umb_batch];
  auto visit = [&](const rate_line* records, std::size_t count,
                   std::uint64_t) -> std::optional<diagnostic> {
    for (std::size_t i = 0; i < count; ++i) {
      pending& e = lines[i];
      e.t = records[i];
      e.prefix = 0;
      if (!settle(e, tables)) [[unlikely]]
        return input_changed(in_path);
    }
    transition_lines += count;
    return use(static_cast<const pending*>(lines), count);
  };
  return walk_umb_again(in_path, chain, meter, visit);
}

}  // namespace tra
