// The transitions of a UMB input: for each state s in order and each of its branches k, the
// record "s t E(s)*p(k)" (the product rounded once), as a tra line would give it, with the
// state and the branch that messages name in place of a line. Both passes walk them the same
// way; the first checks every value as it goes.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <tra_uniformize/diagnostic.hpp>

#include "format/tra_format.hpp"
#include "format/umb/umb_arrays.hpp"
#include "format/umb/umb_container.hpp"

namespace tra {

// The UMB input of a run: the archive (the file itself, or a copy of its bytes decompressed in
// an unnamed file that this owns) and what its index says.
struct umb_input {
  umb_input() = default;
  umb_input(const umb_input&) = delete;
  umb_input& operator=(const umb_input&) = delete;
  ~umb_input() {
    if (owned_fd >= 0) ::close(owned_fd);
  }
  umb_model model;
  int owned_fd = -1;
};

// The batches that the walk hands over hold at most this many records.
inline constexpr std::size_t umb_batch = 256;

// Walks the records of the model, states numbered from 1: visit(records, count, first) for each
// batch of them in order (`first` the branch of the first record; a batch never spans more than
// umb_batch records) returns a failure to stop the walk; tick(bytes) every 65,536 records or so.
// With `checked`, every value is checked first: a CSR that starts elsewhere than 0, decreases or
// ends elsewhere than at #branches, a state-to-choices that gives a state other than one
// choice, an exit rate or a probability that is negative or not finite (or a probability above
// 1), a target that is no state.
// The walk covers the states from first_state to last_state (all of them by default), so that
// ranges of states may be walked at once on several threads: the checks of the CSR's first and
// last entries belong to the ranges that hold them.
template <bool checked, typename Visit, typename Tick>
std::optional<diagnostic> walk_umb(const std::string& path, const umb_model& m, Visit&& visit,
                                   Tick&& tick, std::uint64_t first_state = 0,
                                   std::uint64_t last_state = ~std::uint64_t{0}) {
  const auto n = m.states;
  if (last_state > n) last_state = n;
  umb_array_reader csr, rates, targets, probabilities, choices;
  csr.open(m, m.choice_branches, first_state);
  if (n != 0 && first_state < n) rates.open(m, m.exit_rate, first_state);
  if (checked && m.state_choices.present) choices.open(m, m.state_choices, first_state);
  auto unreadable = [&](const umb_member& member, const umb_array_reader& r) {
    if (!r.failed())
      return diagnostic{path, 0, member.name + ": ends early", failure::input_changed};
    diagnostic d{path, 0, member.name + ": cannot be read: " + std::strerror(r.error()),
                 failure::input_unreadable};
    d.error_number = r.error();
    return d;
  };
  auto fault = [&](const umb_member& member, const std::string& message, failure code) {
    return diagnostic{path, 0, member.name + ": " + message, code};
  };
  std::uint64_t begin = 0;
  if (!csr.next(begin)) return unreadable(m.choice_branches, csr);
  if (checked && first_state == 0 && begin != 0)
    return fault(m.choice_branches, "starts at " + std::to_string(begin) + ", not at 0",
                 failure::malformed_container);
  if (checked && m.state_choices.present) {
    std::uint64_t c = 0;
    if (!choices.next(c)) return unreadable(m.state_choices, choices);
    if (c != first_state)
      return fault(m.state_choices,
                   first_state == 0 ? "starts at " + std::to_string(c) + ", not at 0"
                                    : "state " + std::to_string(first_state) +
                                          " has choices from " + std::to_string(c),
                   failure::malformed_container);
  }
  if (m.branches != 0 && begin <= m.branches) {
    targets.open(m, m.targets, begin);
    probabilities.open(m, m.probabilities, begin);
  }
  rate_line records[umb_batch];
  std::size_t k = 0;  // records in the batch
  std::uint64_t since_tick = 0;
  // A fault found at a record: the batch's records before it are visited first, since a fault
  // that their visit finds comes first in the file.
  auto after = [&](std::size_t before, std::uint64_t first, diagnostic d) {
    if (before != 0)
      if (auto e = visit(static_cast<const rate_line*>(records), before, first)) return *e;
    return d;
  };
  for (std::uint64_t s = first_state; s < last_state; ++s) {
    double exit = 0.0;
    std::uint64_t end = 0;
    if (!rates.next(exit)) return unreadable(m.exit_rate, rates);
    if (!csr.next(end)) return unreadable(m.choice_branches, csr);
    if constexpr (checked) {
      auto state = [s] { return "state " + std::to_string(s); };
      auto state_fault = [&](const umb_member& member, const std::string& message, failure code) {
        return after(k, begin - k, diagnostic{path, 0, member.name + ": " + message, code});
      };
      if (m.state_choices.present) {
        std::uint64_t c = 0;
        if (!choices.next(c)) return unreadable(m.state_choices, choices);
        if (c != s + 1)
          return state_fault(m.state_choices,
                             state() + " has choices up to " + std::to_string(c) +
                                 ", where a model of 0 players has one a state",
                             failure::malformed_container);
      }
      if (!(exit >= 0.0) || std::isinf(exit))
        return state_fault(m.exit_rate,
                           state() + ": exit rate " + format_shortest(exit) +
                               (exit < 0.0 ? " is negative" : " is not a finite number"),
                           failure::bad_rate);
      if (end < begin || end > m.branches)
        return state_fault(
            m.choice_branches,
            "entry " + std::to_string(s + 1) + " (" + std::to_string(end) + ") " +
                (end < begin ? "is less than the one before (" + std::to_string(begin) + ")"
                             : "is past #branches (" + std::to_string(m.branches) + ")"),
            failure::malformed_container);
    }
    const auto from = static_cast<std::int32_t>(s + 1);
    for (std::uint64_t branch = begin; branch < end;) {
      // The state's next branches, as many as the batch and the readers' buffers hold at once.
      std::size_t count =
          static_cast<std::size_t>(std::min<std::uint64_t>(end - branch, umb_batch - k));
      std::size_t same = count;
      const std::uint64_t* t = targets.take(count);
      const std::uint64_t* p = probabilities.take(same);
      if (count == 0 || same != count)
        return unreadable(count == 0 ? m.targets : m.probabilities,
                          count == 0 ? targets : probabilities);
      bool bad = false;
      for (std::size_t i = 0; i < count; ++i) {
        const double probability = std::bit_cast<double>(p[i]);
        if constexpr (checked) bad |= !(t[i] < n) | !(probability >= 0.0 && probability <= 1.0);
        records[k + i] = {from, static_cast<std::int32_t>(t[i] + 1), exit * probability};
      }
      if (checked && bad) {
        for (std::size_t i = 0; i < count; ++i) {
          auto branch_fault = [&](const umb_member& member, const std::string& message,
                                  failure code) {
            return after(k + i, branch - k,
                         diagnostic{path, 0, member.name + ": " + message, code});
          };
          const double probability = std::bit_cast<double>(p[i]);
          const std::string where =
              "branch " + std::to_string(branch + i) + " (of state " + std::to_string(s) + ")";
          if (!(t[i] < n))
            return branch_fault(m.targets,
                                where + ": target " + std::to_string(t[i]) +
                                    " is not a state (there " +
                                    (n == 1 ? "is 1" : "are " + std::to_string(n)) + ")",
                                failure::state_out_of_range);
          if (!(probability >= 0.0 && probability <= 1.0))
            return branch_fault(
                m.probabilities,
                where + ": probability " + format_shortest(probability) +
                    (probability < 0.0                               ? " is negative"
                     : probability > 1.0 && !std::isinf(probability) ? " is above 1"
                                                                     : " is not a finite number"),
                failure::bad_rate);
        }
      }
      k += count;
      branch += count;
      if (k == umb_batch) {
        if (auto d = visit(static_cast<const rate_line*>(records), k, branch - k)) return d;
        k = 0;
      }
    }
    // (A batch ends with the state whose branches fill it, or at the end.)
    since_tick += end - begin + 1;
    begin = end;
    if (since_tick >= 65536) {
      since_tick = 0;
      tick(csr.bytes_read() + rates.bytes_read() + targets.bytes_read() +
           probabilities.bytes_read());
    }
  }
  if (k != 0)
    if (auto d = visit(static_cast<const rate_line*>(records), k, begin - k)) return d;
  if (checked && last_state == n && begin != m.branches)
    return fault(m.choice_branches,
                 "ends at " + std::to_string(begin) + ", not at #branches (" +
                     std::to_string(m.branches) + ")",
                 failure::malformed_container);
  return std::nullopt;
}

}  // namespace tra
