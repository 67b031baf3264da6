// The plain line loops for any processor, and the choice between the builds of them.
#include "format/plain_lines.hpp"

#include <atomic>

namespace tra {
namespace {

// The portable reading of one plain line, and of an exported line with a judgement of its shape.
struct plain_reading {
  [[gnu::always_inline]] std::size_t operator()(const char* text, rate_line& t,
                                                std::uint8_t& prefix) const {
    return parse_plain_line(text, t, prefix);
  }
  // (Short lines are most often plain ones.)
  [[gnu::always_inline]] std::size_t exported(const char* text, const char* end, rate_line& t,
                                              std::uint8_t& prefix, bool& plain_shape) const {
    const std::size_t length = plain::parse_exported_line(text, end, t, prefix);
    // Judged by length alone: a line taken in 24 bytes or fewer counts as having the plain shape.
    plain_shape = length <= 24;
    return length;
  }
};

}  // namespace
}  // namespace tra

#include "format/plain_lines_impl.hpp"

namespace tra {
namespace {

// The AVX2 table where this build has one and the processor supports it, else the portable one.
const plain_line_loops* best_loops() {
  if (const plain_line_loops* loops = avx2_plain_loops()) return loops;
  return &portable_plain_loops;
}

// Relaxed order suffices: the flag orders no other data.
std::atomic<bool> portable_only{false};

}  // namespace

extern const plain_line_loops* const avx2_plain_loop_table;  // in plain_lines_avx2.cpp

const plain_line_loops portable_plain_loops{"portable",
                                            measure_lines,
                                            read_lines<const chain_tables>,
                                            collect_lines,
                                            read_lines<shared_tables>,
                                            parse_line,
                                            parse_exported};

const plain_line_loops* avx2_plain_loops() {
#if defined(__x86_64__) || defined(__i386__)
  // Initialises the processor data so the feature checks give right answers even if run during
  // static initialisation.
  __builtin_cpu_init();
  // All three are required; the result is still nullptr where the AVX2 table was not built.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
      __builtin_cpu_supports("bmi2"))
    return avx2_plain_loop_table;
#endif
  return nullptr;
}

const plain_line_loops& plain_loops() {
  // Detection runs once, at the first call; the portable switch is read on every call, so it may
  // be flipped later.
  static const plain_line_loops* const best = best_loops();
  return portable_only.load(std::memory_order_relaxed) ? portable_plain_loops : *best;
}

void use_portable_loops(bool portable) {
  // Takes effect at the next plain_loops call; a table already fetched is kept by its caller.
  portable_only.store(portable, std::memory_order_relaxed);
}

}  // namespace tra
