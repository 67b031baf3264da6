/*
 * Opens a UMB archive as a continuous-time Markov chain and reads its state labels. open_umb lists
 * the tar members and reads index.json whole into the model. It then parses the index and refuses
 * anything but a stochastic chain with 0 players. Last, it checks the counts against this tool's
 * limits and finds each array member with the size those counts call for. read_umb_labels parses
 * the kept index text again and turns each state bitset of the "aps" annotations into a list of
 * state numbers, read by pread from the archive's base. Without nlohmann-json, open_umb only
 * refuses the input and read_umb_labels gives no labels.
 */
#include "format/umb/umb_container.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#ifdef TRA_HAVE_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif

namespace tra {

// The answer is fixed at compile time by the same macro that selects which open_umb and
// read_umb_labels are built below.
bool umb_available() {
#ifdef TRA_HAVE_NLOHMANN_JSON
  return true;
#else
  return false;
#endif
}

diagnostic umb_input_unsupported(const std::string& path) {
  return {path, 0,
          "the input is a UMB file, and this build cannot read UMB (it was built without "
          "nlohmann-json)",
          failure::model_unsupported};
}

diagnostic umb_output_unsupported(const std::string& path) {
  return {path, 0, "this build cannot write UMB (it was built without nlohmann-json)",
          failure::model_unsupported};
}

// A linear search by name: with duplicate names the first in archive order wins. A miss gives
// offset and size 0 with present false, and the result keeps the name asked for either way.
umb_member member_of(const umb_model& m, const std::string& name) {
  for (const tar_member& t : m.members)
    if (t.name == name) return {name, t.offset, t.size, true};
  return {name, 0, 0, false};
}

#ifdef TRA_HAVE_NLOHMANN_JSON
namespace {

using json = nlohmann::json;

// Faults in the archive's shape or index are malformed_container. Refusals of a kind of model are
// model_unsupported, and counts over the limits are count_out_of_range.
diagnostic structural(const std::string& path, const std::string& message) {
  return {path, 0, message, failure::malformed_container};
}

// A type as the index gives it ({"type": "double", "size": 64}), in words.
std::string type_text(const json& t) {
  // Anything not of the expected shape is shown as its raw JSON, so the message still names what
  // was found; {"type":"float","size":32} gives "float of 32 bits".
  if (!t.is_object() || !t.contains("type") || !t["type"].is_string()) return t.dump();
  std::string text = t["type"].get<std::string>();
  if (t.contains("size")) text += " of " + t["size"].dump() + " bits";
  return text;
}

// A missing size is taken as 64 bits, and a double of any other size, such as 32, does not match.
// A missing or non-string type compares unequal to "double".
bool is_double(const json& t) {
  return t.is_object() && t.value("type", json()) == "double" &&
         (!t.contains("size") || t["size"] == 64);
}

}  // namespace

// The checks run in a fixed order and the first failure returns: tar listing, index presence and
// size, index read, parse, version, kind of model, counts and limits, member sizes. m.fd and
// m.base are set before anything can fail, and the rest of m is filled as checks pass, so m is
// complete only on a nullopt return.
std::optional<diagnostic> open_umb(const std::string& path, int fd, std::uint64_t base,
                                   std::uint64_t length, umb_model& m) {
  m.fd = fd;
  m.base = base;
  if (auto fault = read_tar_members(fd, base, length, m.members)) return structural(path, *fault);
  const umb_member index = member_of(m, "index.json");
  if (!index.present) return structural(path, "the archive holds no index.json");
  // The index is read whole into memory, so its size is capped at 64 << 20 = 67108864 bytes before
  // the buffer is allocated.
  if (index.size > (std::uint64_t{64} << 20))
    return structural(path, "index.json: " + std::to_string(index.size) +
                                " bytes is more than an index holds (64 MiB)");
  m.index_text.assign(static_cast<std::size_t>(index.size), '\0');
  // A short read continues from where it stopped and EINTR retries. A return of 0, meaning the
  // file ended before the member did, fails like an error.
  for (std::size_t done = 0; done < m.index_text.size();) {
    const ssize_t got = ::pread(fd, m.index_text.data() + done, m.index_text.size() - done,
                                static_cast<off_t>(base + index.offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return structural(path, "index.json: cannot be read");
    done += static_cast<std::size_t>(got);
  }
  json j;
  try {
    // Only parse_error is caught; its byte gives the position named in the message.
    j = json::parse(m.index_text);
  } catch (const json::parse_error& e) {
    return structural(path, "index.json: is not JSON (at byte " + std::to_string(e.byte) + ")");
  }
  const std::string in_index = "index.json: ";
  if (!j.is_object()) return structural(path, in_index + "is not a JSON object");
  // is_number_unsigned rejects negative and fractional values, so a version of -1 reads as missing
  // (malformed), not as an unsupported version.
  if (!j.contains("format-version") || !j["format-version"].is_number_unsigned())
    return structural(path, in_index + "has no format-version");
  // Any other unsigned version, such as 2, is model_unsupported rather than malformed_container.
  if (j["format-version"] != 1)
    return diagnostic{path, 0,
                      in_index + "format version " + j["format-version"].dump() +
                          ", which this tool does not read (it reads version 1)",
                      failure::model_unsupported};
  if (!j.contains("transition-system") || !j["transition-system"].is_object())
    return structural(path, in_index + "has no transition-system");
  const json& ts = j["transition-system"];
  // Reads a required unsigned count from transition-system into value and leaves value untouched
  // on failure.
  auto count = [&](const char* key, std::uint64_t& value) -> std::optional<diagnostic> {
    if (!ts.contains(key) || !ts[key].is_number_unsigned())
      return structural(path, in_index + "transition-system has no " + key + " count");
    value = ts[key].get<std::uint64_t>();
    return std::nullopt;
  };
  // The time and player count are checked before the remaining counts, so a nondeterministic or
  // discrete model is refused as unsupported even when its other counts are missing.
  if (!ts.contains("time") || !ts["time"].is_string())
    return structural(path, in_index + "transition-system has no time");
  std::uint64_t players = 0, choices = 0;
  if (auto d = count("#players", players)) return d;
  const std::string time = ts["time"].get<std::string>();
  const std::string takes = ": this tool takes a CTMC (time \"stochastic\", 0 players)";
  auto refuse = [&](const std::string& what) {
    return diagnostic{path, 0, "the file holds " + what + takes, failure::model_unsupported};
  };
  // With 2 players the message reads: the file holds a nondeterministic model (2 players, time
  // "stochastic"): this tool takes a CTMC (time "stochastic", 0 players).
  if (players != 0)
    return refuse("a nondeterministic model (" + std::to_string(players) + " player" +
                  (players == 1 ? "" : "s") + ", time \"" + time + "\")");
  if (time == "discrete") return refuse("a DTMC (time \"discrete\"), which is discrete already");
  if (time == "urgent-stochastic")
    return refuse("a model with urgent states (time \"urgent-stochastic\")");
  if (time != "stochastic") return refuse("a model of time \"" + time + "\"");
  if (auto d = count("#states", m.states)) return d;
  if (auto d = count("#choices", choices)) return d;
  if (auto d = count("#branches", m.branches)) return d;
  // #initial-states is optional. When it is absent, initial_states stays 0 and initial_count_given
  // stays false, so absent and zero can be told apart.
  if (ts.contains("#initial-states")) {
    if (auto d = count("#initial-states", m.initial_states)) return d;
    m.initial_count_given = true;
  }
  // A missing type key is malformed, while a present type that is not a 64-bit double is refused
  // as unsupported.
  if (!ts.contains("branch-probability-type"))
    return structural(path, in_index + "transition-system has no branch-probability-type");
  if (!ts.contains("exit-rate-type"))
    return structural(path, in_index + "transition-system has no exit-rate-type");
  if (!is_double(ts["branch-probability-type"]))
    return refuse("branch probabilities of type " + type_text(ts["branch-probability-type"]) +
                  ", not double");
  if (!is_double(ts["exit-rate-type"]))
    return refuse("exit rates of type " + type_text(ts["exit-rate-type"]) + ", not double");
  // Both limits are 2^31 - 1. They also keep the size products below, such as (n + 1) * 8, far
  // from overflowing 64 bits.
  if (m.states > umb_most_states)
    return diagnostic{path, 0,
                      in_index + "#states " + std::to_string(m.states) +
                          " is more than this tool holds (" + std::to_string(umb_most_states) + ")",
                      failure::count_out_of_range};
  if (m.branches > umb_most_branches)
    return diagnostic{path, 0,
                      in_index + "#branches " + std::to_string(m.branches) +
                          " is more than this tool holds (" + std::to_string(umb_most_branches) +
                          ")",
                      failure::count_out_of_range};
  // With 0 players each state has exactly one choice, so #choices must equal #states.
  if (choices != m.states)
    return structural(path, in_index + "#choices " + std::to_string(choices) + " is not #states " +
                                std::to_string(m.states) + ", as a model of 0 players has it");
  if (m.initial_states > m.states)
    return structural(path, in_index + "#initial-states " + std::to_string(m.initial_states) +
                                " is more than #states " + std::to_string(m.states));

  // The members, each of the size the counts give it.
  auto take = [&](umb_member& member, const char* name, std::uint64_t size,
                  bool mandatory) -> std::optional<diagnostic> {
    member = member_of(m, name);
    if (!member.present) {
      if (mandatory) return structural(path, std::string("the archive holds no ") + name);
      return std::nullopt;
    }
    // A present member must match its expected size exactly. An optional member that is absent
    // passes and is left with present false.
    if (member.size != size)
      return structural(path, std::string(name) + ": " + std::to_string(member.size) +
                                  " bytes, where " + std::to_string(size) + " are due");
    return std::nullopt;
  };
  // For n = 100 and b = 250: state-to-choices and choice-to-branches 808 bytes each (101 offsets
  // of 8), state-is-initial 16 (two 64-bit words), exit rates 800, targets and probabilities 2000
  // each.
  const std::uint64_t n = m.states, b = m.branches;
  if (auto d = take(m.state_choices, "state-to-choices.bin", (n + 1) * 8, false)) return d;
  if (auto d = take(m.initial, "state-is-initial.bin", (n + 63) / 64 * 8, false)) return d;
  // Exit rates, targets and probabilities are required only when their arrays are non-empty, so a
  // model of 0 states or 0 branches may omit them. choice-to-branches is required always.
  if (auto d = take(m.exit_rate, "state-to-exit-rate.bin", n * 8, n != 0)) return d;
  if (auto d = take(m.choice_branches, "choice-to-branches.bin", (n + 1) * 8, true)) return d;
  if (auto d = take(m.targets, "branch-to-target.bin", b * 8, b != 0)) return d;
  if (auto d = take(m.probabilities, "branch-to-probability.bin", b * 8, b != 0)) return d;
  return std::nullopt;
}

std::optional<diagnostic> read_umb_labels(const std::string& path, const umb_model& m,
                                          std::vector<state_label>& labels) {
  // Parsing with exceptions off gives a discarded value on bad text, which fails is_object. No aps
  // annotations means no labels and no error.
  const json index = json::parse(m.index_text, nullptr, false);
  if (!index.is_object() || !index.contains("annotations") || !index["annotations"].is_object() ||
      !index["annotations"].contains("aps") || !index["annotations"]["aps"].is_object())
    return std::nullopt;
  for (const auto& [id, a] : index["annotations"]["aps"].items()) {
    // Annotations that do not apply to states are skipped rather than refused.
    if (!a.is_object() || !a.contains("applies-to") || !a["applies-to"].is_array()) continue;
    const json& applies = a["applies-to"];
    if (std::find(applies.begin(), applies.end(), "states") == applies.end()) continue;
    const std::string name = "annotations/aps/" + id + "/states/values.bin";
    const umb_member values = member_of(m, name);
    if (!values.present)
      return diagnostic{path, 0, "the archive holds no " + name + ", where index.json names it",
                        failure::malformed_container};
    // One bit per state, padded to whole 64-bit words: 100 states need 2 words, 16 bytes.
    const std::uint64_t words = (m.states + 63) / 64;
    if (values.size != words * 8)
      return diagnostic{path, 0,
                        name + ": " + std::to_string(values.size) + " bytes, where " +
                            std::to_string(words * 8) + " are due",
                        failure::malformed_container};
    state_label label;
    label.name = a.contains("alias") && a["alias"].is_string() ? a["alias"].get<std::string>() : id;
    std::uint64_t word = 0;
    for (std::uint64_t w = 0; w < words; ++w) {
      if (::pread(m.fd, &word, 8, static_cast<off_t>(m.base + values.offset + w * 8)) != 8)
        return diagnostic{path, 0, name + ": cannot be read", failure::input_unreadable};
      // word &= word - 1 clears the lowest set bit and countr_zero gives its position, so set bits
      // yield states in increasing order. Word 0b1010 at w = 1 gives states 65 and 67. Padding
      // bits past the last state are dropped by the s < m.states test.
      for (; word != 0; word &= word - 1) {
        const std::uint64_t s = w * 64 + static_cast<std::uint64_t>(std::countr_zero(word));
        if (s < m.states) label.states.push_back(static_cast<std::int64_t>(s));
      }
    }
    labels.push_back(std::move(label));
  }
  return std::nullopt;
}

#else

// In this build open_umb refuses every UMB input, so no labels are asked of a model here.
std::optional<diagnostic> read_umb_labels(const std::string&, const umb_model&,
                                          std::vector<state_label>&) {
  return std::nullopt;
}

std::optional<diagnostic> open_umb(const std::string& path, int, std::uint64_t, std::uint64_t,
                                   umb_model&) {
  return umb_input_unsupported(path);
}

#endif

}  // namespace tra
