// The transitions of a UMB input: for each state s in order and each of its branches k, the
// record "s t E(s)*p(k)" (the product rounded once), as a tra line would give it, with the
// state and the branch that messages name in place of a line. Both passes walk them the same
// way; the first checks every value as it goes.
#pragma once

#include <cmath>
#include <cstdint>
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

// A value in a message.
std::string umb_value_text(double v);

// Walks the records of the model, states numbered from 1 in `t`: visit(t, branch) for each, in
// order, returns a failure to stop the walk; tick(bytes) every 65,536 records or so. With
// `checked`, every value is checked first: a CSR that starts elsewhere than 0, decreases or
// ends elsewhere than at #branches, a state-to-choices that gives a state other than one
// choice, an exit rate or a probability that is negative or not finite (or a probability above
// 1), a target that is no state.
template <bool checked, typename Visit, typename Tick>
std::optional<diagnostic> walk_umb(const std::string& path, const umb_model& m, Visit&& visit,
                                   Tick&& tick) {
  const auto n = m.states;
  umb_array_reader csr, rates, targets, probabilities, choices;
  csr.open(m, m.choice_branches);
  if (n != 0) rates.open(m, m.exit_rate);
  if (m.branches != 0) {
    targets.open(m, m.targets);
    probabilities.open(m, m.probabilities);
  }
  if (checked && m.state_choices.present) choices.open(m, m.state_choices);
  auto unreadable = [&](const umb_member& member, const umb_array_reader& r) {
    diagnostic d{path, 0, member.name + ": cannot be read: " + std::strerror(r.error()),
                 failure::input_unreadable};
    d.error_number = r.error();
    return d;
  };
  auto fault = [&](const umb_member& member, const std::string& message, failure code) {
    return diagnostic{path, 0, member.name + ": " + message, code};
  };
  auto next = [&](umb_array_reader& r, const umb_member& member, auto& value,
                  std::optional<diagnostic>& d) {
    if (r.next(value)) return true;
    d = r.failed() ? unreadable(member, r) : fault(member, "ends early", failure::input_changed);
    return false;
  };
  std::optional<diagnostic> d;
  std::uint64_t begin = 0;
  if (!next(csr, m.choice_branches, begin, d)) return d;
  if (checked && begin != 0)
    return fault(m.choice_branches, "starts at " + std::to_string(begin) + ", not at 0",
                 failure::malformed_container);
  if (checked && m.state_choices.present) {
    std::uint64_t c = 0;
    if (!next(choices, m.state_choices, c, d)) return d;
    if (c != 0)
      return fault(m.state_choices, "starts at " + std::to_string(c) + ", not at 0",
                   failure::malformed_container);
  }
  std::uint64_t since_tick = 0;
  for (std::uint64_t s = 0; s < n; ++s) {
    double exit = 0.0;
    std::uint64_t end = 0;
    if (!next(rates, m.exit_rate, exit, d) || !next(csr, m.choice_branches, end, d)) return d;
    if constexpr (checked) {
      auto state = [s] { return "state " + std::to_string(s); };
      if (m.state_choices.present) {
        std::uint64_t c = 0;
        if (!next(choices, m.state_choices, c, d)) return d;
        if (c != s + 1)
          return fault(m.state_choices,
                       state() + " has choices up to " + std::to_string(c) +
                           ", where a model of 0 players has one a state",
                       failure::malformed_container);
      }
      if (!(exit >= 0.0) || std::isinf(exit))
        return fault(m.exit_rate,
                     state() + ": exit rate " + umb_value_text(exit) +
                         (exit < 0.0 ? " is negative" : " is not a finite number"),
                     failure::bad_rate);
      if (end < begin || end > m.branches)
        return fault(
            m.choice_branches,
            "entry " + std::to_string(s + 1) + " (" + std::to_string(end) + ") " +
                (end < begin ? "is less than the one before (" + std::to_string(begin) + ")"
                             : "is past #branches (" + std::to_string(m.branches) + ")"),
            failure::malformed_container);
    }
    for (std::uint64_t k = begin; k < end; ++k) {
      std::uint64_t target = 0;
      double p = 0.0;
      if (!next(targets, m.targets, target, d) || !next(probabilities, m.probabilities, p, d))
        return d;
      if constexpr (checked) {
        auto branch = [&] {
          return "branch " + std::to_string(k) + " (of state " + std::to_string(s) + ")";
        };
        if (target >= n)
          return fault(m.targets,
                       branch() + ": target " + std::to_string(target) + " is not a state (there " +
                           (n == 1 ? "is 1" : "are " + std::to_string(n)) + ")",
                       failure::state_out_of_range);
        if (!(p >= 0.0 && p <= 1.0))
          return fault(m.probabilities,
                       branch() + ": probability " + umb_value_text(p) +
                           (p < 0.0                     ? " is negative"
                            : p > 1.0 && !std::isinf(p) ? " is above 1"
                                                        : " is not a finite number"),
                       failure::bad_rate);
      }
      const rate_line t{static_cast<std::int32_t>(s + 1), static_cast<std::int32_t>(target + 1),
                        exit * p};
      if ((d = visit(t, k))) return d;
    }
    since_tick += end - begin + 1;
    begin = end;
    if (since_tick >= 65536) {
      since_tick = 0;
      tick(csr.bytes_read() + rates.bytes_read() + targets.bytes_read() +
           probabilities.bytes_read());
    }
  }
  if (checked && begin != m.branches)
    return fault(m.choice_branches,
                 "ends at " + std::to_string(begin) + ", not at #branches (" +
                     std::to_string(m.branches) + ")",
                 failure::malformed_container);
  return std::nullopt;
}

}  // namespace tra
