#include "convert/umb_passes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "convert/input_format.hpp"
#include "convert/line_checks.hpp"
#include "text/quoting.hpp"

namespace tra {

extern const input_format umb_input_format;

namespace {

// Reads the rest of the source into fd (after `head`, which is written first).
std::optional<diagnostic> copy_rest(const std::string& in_path, byte_source& source,
                                    const std::string& head, int fd, const std::string& dir,
                                    progress_sink& meter, std::uint64_t& length) {
  auto put = [&](const char* p, std::size_t n) -> std::optional<diagnostic> {
    while (n != 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        return diagnostic{in_path, 0,
                          "cannot keep the decompressed input in " + display_name(dir) + ": " +
                              std::strerror(errno),
                          failure::spool_unwritable};
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return std::nullopt;
  };
  length = head.size();
  if (fd >= 0)
    if (auto d = put(head.data(), head.size())) return d;
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(std::size_t{1} << 20);
  for (std::uint64_t ticks = 0;; ++ticks) {
    const std::ptrdiff_t got = source.read(buffer.get(), std::size_t{1} << 20);
    if (got == 0) return std::nullopt;
    if (got < 0) {
      diagnostic d{in_path, 0, source.error(), source.error_code()};
      d.memory_needed = source.memory_needed();
      return d;
    }
    length += static_cast<std::uint64_t>(got);
    if (fd >= 0)
      if (auto d = put(buffer.get(), static_cast<std::size_t>(got))) return d;
    if ((ticks & 63) == 0) meter.update(source.raw_bytes());
  }
}

}  // namespace

std::optional<diagnostic> umb_unchanged(const std::string& in_path, const chain_measure& chain) {
  if (!chain.umb || chain.umb->owned_fd >= 0 || !chain.regular) return std::nullopt;
  struct stat st {};
  if (::fstat(chain.umb->model.fd, &st) != 0 || !same_identity(chain, st))
    return diagnostic{in_path, 0, "the input changed during the conversion",
                      failure::input_changed};
  return std::nullopt;
}

std::optional<diagnostic> measure_umb(const std::string& in_path, input_file& in,
                                      const struct stat& st, byte_source& source,
                                      const std::string& head, chain_measure& chain,
                                      progress_sink& meter) {
  chain.umb = std::make_shared<umb_input>();
  umb_input& u = *chain.umb;
  chain.input = &umb_input_format;
  chain.shift = 1 - umb_input_format.first_state;
  if (!umb_available())
    return diagnostic{in_path, 0,
                      "the input is a UMB file, and this build cannot read UMB (it was built "
                      "without nlohmann-json)",
                      failure::model_unsupported};
  // Where the archive is read from: the file itself where it stands, else a copy of its bytes
  // (a pipe's spool already holds them, unless they come compressed).
  int fd = -1;
  std::uint64_t base = 0, length = 0;
  if (in.format == uncompressed && S_ISREG(st.st_mode) && !in.stream) {
    fd = in.fd;
    base = static_cast<std::uint64_t>(in.start);
    length = static_cast<std::uint64_t>(st.st_size) - base;
  } else if (in.format == uncompressed && in.stream) {
    if (auto d = copy_rest(in_path, source, head, -1, in.spool_dir, meter, length)) return d;
    fd = in.spool_fd;
  } else {
    u.owned_fd = unnamed_file(in.spool_dir);
    if (u.owned_fd < 0)
      return diagnostic{in_path, 0,
                        "cannot keep the decompressed input in " + display_name(in.spool_dir) +
                            ": " + std::strerror(errno),
                        failure::spool_unwritable};
    if (auto d = copy_rest(in_path, source, head, u.owned_fd, in.spool_dir, meter, length))
      return d;
    fd = u.owned_fd;
  }
  chain.raw_bytes = source.raw_bytes();
  chain.format = in.format;
  umb_model& m = u.model;
  if (auto d = open_umb(in_path, fd, base, length, m)) return d;
  chain.n = static_cast<std::int32_t>(m.states);
  chain.m = static_cast<std::int32_t>(m.branches);
  chain.exit_rate = zeroed_table<double>(m.states);
  chain.marks = zeroed_table<std::uint8_t>(m.states);
  if (!chain.exit_rate || !chain.marks)
    return diagnostic{in_path, 0,
                      "cannot allocate the tables for " + std::to_string(chain.n) + " states",
                      failure::out_of_memory};
  if (auto d = allocate_rows(in_path, chain)) return d;
  std::uint64_t* const rows = chain.rows.get();
  double max_exit_rate = 0.0;
  std::int64_t diagonals = 0;
  double* const exit_rate = chain.exit_rate.get();
  std::uint8_t* const marks = chain.marks.get();
  auto visit = [&](const rate_line* records, std::size_t count,
                   std::uint64_t first) -> std::optional<diagnostic> {
    for (std::size_t i = 0; i < count; ++i) {
      const rate_line& t = records[i];
      const fold_result folded = fold_line(exit_rate, marks, t, max_exit_rate, diagonals);
      if (folded == fold_result::added) [[likely]] {
        if (rows != nullptr) ++rows[t.from];
        continue;
      }
      const std::string branch = "branch " + std::to_string(first + i) + ": ";
      if (folded == fold_result::overflow)
        return diagnostic{in_path, 0,
                          m.probabilities.name + ": " + branch + "the exit rate of state " +
                              std::to_string(t.from - 1) + " overflows",
                          failure::exit_rate_overflow};
      return diagnostic{in_path, 0,
                        m.targets.name + ": " + branch + "state " + std::to_string(t.from - 1) +
                            " has a second branch to itself",
                        failure::second_diagonal};
    }
    return std::nullopt;
  };
  auto tick = [&](std::uint64_t bytes) { meter.update(bytes); };
  if (auto d = walk_umb<true>(in_path, m, visit, tick)) return d;
  // Whether the initial states are as many as the index says.
  if (!m.initial.present && m.initial_states != 0)
    return diagnostic{in_path, 0,
                      "the archive holds no state-is-initial.bin, where index.json says " +
                          std::to_string(m.initial_states) + " initial states",
                      failure::malformed_container};
  if (m.initial.present) {
    umb_array_reader bits;
    bits.open(m, m.initial);
    std::uint64_t word = 0, count = 0;
    while (bits.next(word)) count += static_cast<std::uint64_t>(std::popcount(word));
    if (bits.failed())
      return diagnostic{in_path, 0, m.initial.name + ": cannot be read", failure::input_unreadable};
    if (m.initial_count_given && count != m.initial_states)
      return diagnostic{in_path, 0,
                        m.initial.name + ": " + std::to_string(count) +
                            " initial states, where index.json says " +
                            std::to_string(m.initial_states),
                        failure::malformed_container};
    m.initial_states = count;
  }
  chain.transition_lines = m.branches;
  chain.lines = m.branches + 1;  // (what was read: no text line, but not nothing)
  chain.max_exit_rate = max_exit_rate;
  chain.missing_diagonals = chain.n - diagonals;
  return std::nullopt;
}

}  // namespace tra
