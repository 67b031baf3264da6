#include "convert/uniformize.hpp"

#include <sched.h>

#include <cstdlib>
#include <exception>
#include <new>

#include "io/compressor.hpp"
#include "io/output_file.hpp"

namespace tra {

namespace {

// The threads of a run that names none: TRA_UNIFORMIZE_THREADS from the environment (1 to
// 1024), else as many as there are processors this process may run on.
unsigned default_threads() {
  if (const char* given = std::getenv("TRA_UNIFORMIZE_THREADS")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(given, &end, 10);
    if (end != given && *end == '\0' && n >= 1 && n <= 1024) return static_cast<unsigned>(n);
  }
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// The header of a Matrix Market output: its banner, comments that keep where it comes from, q
// and the digits, and the size line, whose count of entries is that of the lines written.
std::string matrix_market_header(const std::string& in_path, const chain_measure& chain,
                                 const conversion_options& options) {
  char q[32];
  *write_value(q, chain.q, 17) = '\0';
  const std::string digits =
      options.format.shortest ? "shortest" : std::to_string(options.format.digits);
  const std::string n = std::to_string(chain.n);
  return "%%MatrixMarket matrix coordinate real general\n"
         "% the uniformized chain of " +
         display_name(in_path == "-" ? "standard input" : in_path) + ", by tra-uniformize " +
         TRA_UNIFORMIZE_VERSION + "\n% q = " + q + "\n% digits: " + digits + "\n" + n + " " + n +
         " " +
         std::to_string(chain.transition_lines +
                        static_cast<std::uint64_t>(chain.missing_diagonals)) +
         "\n";
}

// Both entries: prepares the output (unless there is a sink, or only a check), runs the first
// pass, chooses q, and runs the second pass into the output or the sink.
conversion_result convert(const std::string& in_path, const std::string* out_path,
                          const conversion_options& options, transition_sink* sink) {
  conversion_result result;
  input_file in;
  output_file out;
  out.temporary_file = options.temporary_file;
  std::optional<diagnostic> in_place;
  const bool writes = !options.check && sink == nullptr;
  if ((result.error = open_input(in_path, in, !options.check))) return result;
  in.memory_limit = options.memory_limit;
  in.threads = options.threads != 0 ? options.threads : default_threads();
  if (writes) {
    out.threads = in.threads;
    if ((result.error = open_output(out, *out_path, &in_place))) return result;
    out.sync = options.sync;
    if ((result.error = refuse_if_input(out, in.fd))) return result;
    if (in_place) result.warnings.push_back(*in_place);
  }

  // The file of q, prepared as the output is; it must not be the output itself.
  output_file q_file;
  if (!options.q_path.empty()) {
    if ((result.error = open_output(q_file, options.q_path))) return result;
    q_file.sync = options.sync;
    if ((result.error = refuse_if_input(q_file, in.fd))) return result;
    if (writes && same_file(out, q_file)) {
      result.error = diagnostic{options.q_path, 0, "is the output too", failure::usage};
      return result;
    }
  }

  chain_measure chain;
  progress_sink meter{&options.progress, {}};
  result.error =
      measure_chain(in_path, in, chain, result.warnings, &meter, options.strict, options.from);
  // The figures stand once the whole input has been read, even when --strict then fails the run.
  if (chain.lines == 0) return result;
  conversion_summary& summary = result.summary;
  summary.measured = true;
  summary.states = chain.n;
  summary.declared_transitions = chain.m;
  summary.transition_lines = chain.transition_lines;
  summary.added_diagonals = chain.missing_diagonals;
  summary.max_exit_rate = chain.max_exit_rate;
  summary.first_state = 1 - chain.shift;
  summary.max_exit_state = -chain.shift;
  if (options.summarize) {
    const chain_figures f = figures_of(chain);
    summary.absorbing_states = f.absorbing;
    summary.max_exit_state = f.max_exit_state - chain.shift;
  }
  if (result.error) return result;
  if ((result.error = choose_q(in_path, chain, options.rate))) return result;
  summary.q_chosen = true;
  summary.q = chain.q;
  // Rates far below 1 make q mostly the default margin: a transient analysis of the output then
  // takes many more steps (q t of them) than a q near the largest exit rate would.
  const uniformization_rate default_rule{};
  if (options.rate.rule == default_rule.rule && options.rate.value == default_rule.value &&
      chain.max_exit_rate > 0.0 && chain.q > 2.0 * chain.max_exit_rate)
    result.warnings.push_back(
        {in_path, 0,
         "note: q = " + format_shortest(chain.q) + " is more than twice the largest exit rate, " +
             format_shortest(chain.max_exit_rate) +
             ": the margin of 1 makes most of it, and a transient analysis of the output takes q t "
             "steps (--factor 1.02 or a smaller --margin makes q smaller)",
         failure::margin_dominates});
  if (options.measured) options.measured(summary);
  auto keep_q = [&]() -> std::optional<diagnostic> {
    if (options.q_path.empty()) return std::nullopt;
    if (auto d = begin_output(q_file)) return d;
    char* end = write_value(q_file.reserve(max_line_chars), chain.q, 17);
    *end++ = '\n';
    q_file.advance(end);
    return commit_output(q_file);
  };
  if (options.check) {
    if ((result.error = keep_q())) return result;
    result.done = 1;
    return result;
  }
  if (sink != nullptr) {
    if (!sink->begin(summary))
      result.error = diagnostic{in_path, 0, "stopped by the caller", failure::stopped};
    else
      result.error = emit_uniformized(in_path, in, chain, meter, *sink);
  } else {
    output_form form = options.to;
    if (form == output_form::as_named)
      form = names_matrix_market(*out_path) ? output_form::mtx
             : chain.shift != 0             ? output_form::explicit_list
                                            : output_form::tra;
    std::string header;
    if (form == output_form::mtx) header = matrix_market_header(in_path, chain, options);
    if (form == output_form::explicit_list)
      header = std::to_string(chain.n) + " " +
               std::to_string(std::int64_t{chain.m} + chain.missing_diagonals) + "\n";
    result.error = write_uniformized(in_path, in, out, chain, &meter, options.format,
                                     form == output_form::tra ? nullptr : &header,
                                     form == output_form::explicit_list ? 1 : 0);
  }
  if (!result.error) result.error = keep_q();
  result.done = result.error ? 0 : 1;
  return result;
}

// The same, with nothing thrown out of it: what is thrown within (a buffer that cannot be had,
// an exception of a callback) fails the run, its output left as it was.
conversion_result convert_noexcept(const std::string& in_path, const std::string* out_path,
                                   const conversion_options& options,
                                   transition_sink* sink) noexcept {
  auto failed = [&](std::string message, failure code) {
    conversion_result r;
    try {
      r.error = diagnostic{in_path, 0, std::move(message), code};
    } catch (...) {
      // Not even the message can be had: the result says done 0 alone.
    }
    return r;
  };
  try {
    return convert(in_path, out_path, options, sink);
  } catch (const std::bad_alloc&) {
    return failed("out of memory", failure::out_of_memory);
  } catch (const std::exception& e) {
    return failed(e.what(), failure::internal);
  } catch (...) {
    return failed("an unknown exception", failure::internal);
  }
}

}  // namespace

conversion_result read_tra_file(const std::string& in_path, const std::string& out_path,
                                const conversion_options& options) noexcept {
  return convert_noexcept(in_path, &out_path, options, nullptr);
}

conversion_result uniformize_tra_file(const std::string& in_path, const conversion_options& options,
                                      transition_sink& sink) noexcept {
  return convert_noexcept(in_path, nullptr, options, &sink);
}

const char* version() noexcept {
  return TRA_UNIFORMIZE_VERSION;
}

}  // namespace tra
