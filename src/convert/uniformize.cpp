#include "convert/uniformize.hpp"

#include <sched.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>

#include "convert/input_format.hpp"
#include "convert/line_checks.hpp"
#include "convert/umb_passes.hpp"
#include "convert/umb_records.hpp"
#include "format/output_format.hpp"
#include "format/umb/umb_writer.hpp"
#include "io/codec.hpp"
#include "io/output_file.hpp"
#include "io/output_set.hpp"

namespace tra {

// q by the rule: where the rule gives 0 (no exit rate above 0), q is 1, and a given rate below
// an exit rate, or a q that is not finite, fails naming the state of the largest exit rate.
std::optional<diagnostic> choose_q(const std::string& in_path, chain_measure& chain,
                                   const uniformization_rate& rate) {
  const double largest = chain.max_exit_rate;
  double q = 0.0;  // (every rule is one of these: the options were checked)
  switch (rate.rule) {
    case rate_rule::margin:
      q = largest + rate.value;
      break;
    case rate_rule::factor:
      q = largest * rate.value;
      break;
    case rate_rule::rate:
      q = rate.value;
      if (q < largest) {
        const chain_figures f = figures_of(chain);
        return diagnostic{in_path, 0,
                          "the given rate " + format_shortest(q) +
                              " is below the largest exit rate, " + format_shortest(largest) +
                              ", of state " + state_name(f.max_exit_state, chain.shift),
                          failure::rate_too_small};
      }
      break;
  }
  if (q == 0.0) q = 1.0;  // no exit rate above 0: every state stays where it is
  if (!std::isfinite(q))
    return diagnostic{in_path, 0,
                      "q would not be finite (the largest exit rate is " +
                          format_shortest(largest) + ", of state " +
                          state_name(figures_of(chain).max_exit_state, chain.shift) + ")",
                      failure::q_not_finite};
  chain.q = q;
  return std::nullopt;
}

namespace {

// The threads of a run that names none: as many as there are processors this process may run
// on.
unsigned default_threads() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// The options that a conversion cannot take, refused before any file is touched: the command
// line refuses them too, each by its own option.
std::optional<diagnostic> check_options(const conversion_options& o) {
  auto refuse = [](std::string message) {
    return diagnostic{"", 0, std::move(message), failure::bad_option};
  };
  const double v = o.rate.value;
  switch (o.rate.rule) {
    case rate_rule::margin:
      if (!valid_margin(v))
        return refuse("the margin " + format_shortest(v) + " is not a finite number of at least 0");
      break;
    case rate_rule::factor:
      if (!valid_factor(v))
        return refuse("the factor " + format_shortest(v) + " is not a finite number of at least 1");
      break;
    case rate_rule::rate:
      if (!valid_rate(v))
        return refuse("the rate " + format_shortest(v) + " is not a positive finite number");
      break;
    default:
      return refuse("the rate rule " + std::to_string(static_cast<int>(o.rate.rule)) +
                    " is none of margin, rate and factor");
  }
  if (!o.format.shortest && o.format.digits != 0 && !valid_digits(o.format.digits))
    return refuse("the number of digits, " + std::to_string(o.format.digits) +
                  ", is not from 1 to 17");
  if (o.threads > conversion_options::max_threads)
    return refuse("the number of threads, " + std::to_string(o.threads) + ", is more than " +
                  std::to_string(conversion_options::max_threads));
  if (static_cast<unsigned>(o.from) > static_cast<unsigned>(input_form::umb))
    return refuse("the input form " + std::to_string(static_cast<int>(o.from)) + " is unknown");
  if (static_cast<unsigned>(o.to) > static_cast<unsigned>(output_form::umb))
    return refuse("the output form " + std::to_string(static_cast<int>(o.to)) + " is unknown");
  if (static_cast<unsigned>(o.compress) > static_cast<unsigned>(output_compression::bzip2))
    return refuse("the output compression " + std::to_string(static_cast<int>(o.compress)) +
                  " is unknown");
  return std::nullopt;
}

// The level of a UMB output's gzip by default: its arrays of doubles compress little better at
// the default level 6 (3% smaller) than at 1, which takes a third of the time.
constexpr int umb_gzip_level = 1;

// How the output is compressed: as asked, or as its name says, or gzip for a UMB output whose
// name says nothing. A name that asks for another format than the one asked is refused.
std::optional<diagnostic> choose_compression(output_compression asked, std::optional<int> level,
                                             const std::string& path, bool umb_out,
                                             output_file& out) {
  const compression named = compression_for_name(path);
  const compression gzip = compression_called("gzip");
  compression c = named;
  if (asked != output_compression::as_named) {
    constexpr const char* names[] = {"", "", "gzip", "zstd", "xz", "bzip2"};
    c = compression_called(names[static_cast<std::size_t>(asked)]);
    if (named != uncompressed && named != c)
      return diagnostic{
          path, 0,
          std::string("the output's name asks for ") + name_of(named) + ", but " +
              (c == uncompressed ? std::string("no compression") : std::string(name_of(c))) +
              " is asked",
          failure::bad_option};
    out.packing_asked = c;
  } else if (umb_out && named == uncompressed) {
    out.packing_asked = c = gzip;
  }
  if (level) {
    if (c == uncompressed)
      return diagnostic{path, 0,
                        "a compression level (" + std::to_string(*level) +
                            ") is given, but the output is not compressed",
                        failure::bad_option};
    if (*level < c->least_level || *level > c->most_level)
      return diagnostic{path, 0,
                        "the level " + std::to_string(*level) + " is not one of " + name_of(c) +
                            "'s, " + std::to_string(c->least_level) + " to " +
                            std::to_string(c->most_level),
                        failure::bad_option};
    out.packing_level = *level;
  } else if (umb_out && c == gzip) {
    out.packing_level = umb_gzip_level;
  }
  return std::nullopt;
}

}  // namespace

void lay_out_rows(chain_measure& chain) {
  const auto n = static_cast<std::uint64_t>(chain.n);
  std::uint64_t* const rows = chain.rows.get();
  const std::uint8_t* const marks = chain.marks.get();
  // rows[s + 1] holds the lines of state s: each row is those and its added diagonal, if any.
  rows[0] = 0;
  for (std::uint64_t s = 0; s < n; ++s) rows[s + 1] += rows[s] + (marks[s] & has_diagonal ? 0 : 1);
}

namespace {

// The initial states of the output, as a bitset over the states (from 0) and their number: those
// asked for (in the input's numbering; one that the input does not hold fails), else a UMB
// input's own; none (an empty bitset) otherwise.
std::optional<diagnostic> initial_states_of(const std::string& in_path, const chain_measure& chain,
                                            const conversion_options& options,
                                            std::vector<std::uint64_t>& initial,
                                            std::uint64_t& initial_count) {
  const auto n = static_cast<std::uint64_t>(chain.n);
  const std::int64_t first = 1 - chain.shift;
  initial_count = 0;
  if (options.initial_states) {
    initial.assign((n + 63) / 64, 0);
    for (const std::int64_t state : *options.initial_states) {
      if (state < first || static_cast<std::uint64_t>(state - first) >= n)
        return diagnostic{in_path, 0,
                          "the initial state " + std::to_string(state) +
                              " is not a state of the input (" +
                              (n == 0 ? std::string("which has none")
                                      : "from " + std::to_string(first) + " to " +
                                            std::to_string(first + chain.n - 1)) +
                              ")",
                          failure::state_out_of_range};
      const auto s = static_cast<std::uint64_t>(state - first);
      const std::uint64_t bit = std::uint64_t{1} << (s % 64);
      if (!(initial[s / 64] & bit)) ++initial_count;
      initial[s / 64] |= bit;
    }
  } else if (chain.umb && chain.umb->model.initial.present) {
    const umb_model& m = chain.umb->model;
    umb_array_reader words;
    words.open(m, m.initial);
    initial.resize((n + 63) / 64);
    for (std::uint64_t& w : initial)
      if (!words.next(w))
        return diagnostic{in_path, 0, m.initial.name + ": cannot be read",
                          failure::input_unreadable};
    initial_count = m.initial_states;
  }
  return std::nullopt;
}

// The second pass into a UMB output: each state's row laid out from the counts of the first
// pass, the initial states (as asked, or the input's), the writer begun, the records placed,
// and the archive finished.
std::optional<diagnostic> write_umb(const std::string& in_path, input_file& in, output_file& out,
                                    chain_measure& chain, progress_sink& meter,
                                    const conversion_options& options,
                                    std::vector<diagnostic>& warnings) {
  const auto n = static_cast<std::uint64_t>(chain.n);
  std::uint64_t* const rows = chain.rows.get();
  const std::uint8_t* const marks = chain.marks.get();
  lay_out_rows(chain);
  std::vector<std::uint64_t> initial;
  std::uint64_t initial_count = 0;
  if (auto d = initial_states_of(in_path, chain, options, initial, initial_count)) return d;
  if (!options.initial_states && !chain.umb)
    warnings.push_back({out.path, 0,
                        "note: the UMB output has no initial states (the input names none)",
                        failure::no_initial_states});
  umb_output_facts facts;
  facts.states = n;
  facts.branches = rows[n];
  facts.initial_states = initial_count;
  facts.q = chain.q;
  facts.rate = options.rate;
  facts.input_format = chain.input->name;
  facts.date = options.creation_date;
  if (auto d = begin_output(out)) return d;
  umb_writer writer;
  if (auto d = writer.begin(in_path, out, in.spool_dir, facts, rows, std::move(initial),
                            chain.umb ? &chain.umb->model : nullptr))
    return d;
  if (auto d = write_umb_uniformized(in_path, in, chain, &meter, writer)) return d;
  for (const std::string& name : writer.left_out())
    warnings.push_back(
        {out.path, 0,
         "warning: " + name + " is not carried over: its name is too long for a tar header",
         failure::member_left_out});
  if (auto d =
          writer.finish(in_path, [marks](std::uint64_t s) { return !(marks[s] & has_diagonal); }))
    return d;
  // (The carried members were read after the second pass.)
  return umb_unchanged(in_path, chain);
}

// Both entries: checks the options, prepares every file to be written (unless there is a sink,
// or only a check), runs the first pass, chooses q, runs the second pass into the output or the
// sink, and commits the files. `result` gathers what is known as it goes, so that it stands
// whatever ends the run.
void convert(const input_source& source, const std::string* out_path,
             const conversion_options& options, transition_sink* sink, conversion_result& result) {
  const std::string& in_path = source.name;
  const bool writes = !options.check && sink == nullptr;
  // The output's format as its name tells it, until the input's first line may tell more; a run
  // that writes no file has the tra format's values.
  const std::string_view out_name =
      writes ? without_compression_extension(*out_path) : std::string_view();
  const output_form to = writes ? options.to : output_form::tra;
  result.summary.values =
      values_of(output_format_for(to, out_name, output_form::tra), options.format);
  if ((result.error = check_options(options))) return;
  input_file in;
  in.spool_dir = options.temp_dir;
  if ((result.error = open_input(source, in, !options.check))) return;
  in.memory_limit = options.memory_limit;
  in.threads = options.threads != 0 ? options.threads : default_threads();
  in.block_bytes = options.block_bytes;

  // Every file the run writes, prepared before the input is read.
  output_set files(in.fd, options.temporary_file, options.sync, options.named_temporaries,
                   in.threads);
  output_file out, q_file;
  // A UMB output is known by its name or `to` alone (no input's format writes one as it reads).
  const bool umb_out = writes && output_format_for(to, out_name, output_form::tra).container;
  if (umb_out && !umb_available()) {
    result.error = umb_output_unsupported(*out_path);
    return;
  }
  if (writes) {
    if ((result.error = choose_compression(options.compress, options.compression_level, *out_path,
                                           umb_out, out)))
      return;
    if ((result.error = files.add(out, *out_path, true, result.warnings))) return;
  }
  if (!options.q_path.empty() &&
      (result.error = files.add(q_file, options.q_path, false, result.warnings)))
    return;

  // read_matrix's sink places each row where it belongs: the first pass counts them.
  auto* const matrix = dynamic_cast<matrix_sink*>(sink);
  chain_measure chain;
  chain.count_rows = umb_out || (matrix != nullptr && !options.check);
  progress_sink meter{&options.progress, {}};
  result.error =
      measure_chain(in_path, in, chain, result.warnings, &meter, options.strict, options.from);
  if (chain.input != nullptr) result.summary.input = chain.input->form;
  // The figures stand once the whole input has been read, even when --strict then fails the run.
  if (chain.lines == 0) return;
  conversion_summary& summary = result.summary;
  summary.measured = true;
  summary.states = chain.n;
  summary.declared_transitions = chain.m;
  summary.transition_lines = chain.transition_lines;
  summary.added_diagonals = chain.missing_diagonals;
  summary.max_exit_rate = chain.max_exit_rate;
  summary.first_state = 1 - chain.shift;
  summary.max_exit_state = -chain.shift;
  // The output's format, now that the input's is known (an output named for no format is in it).
  const output_format& form = output_format_for(to, out_name, chain.input->as_output);
  if (writes) summary.values = values_of(form, options.format);
  if (options.summarize) {
    const chain_figures f = figures_of(chain);
    summary.absorbing_states = f.absorbing;
    summary.max_exit_state = f.max_exit_state - chain.shift;
  }
  if (result.error) return;
  if ((result.error = choose_q(in_path, chain, options.rate))) return;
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
             "steps",
         failure::margin_dominates});
  if (options.measured) call_back("measured", [&] { options.measured(summary); });

  if (matrix != nullptr && !options.check) {
    lay_out_rows(chain);
    const auto n = static_cast<std::uint64_t>(chain.n);
    matrix->lay_out(chain.rows.get(), n);
    uniformized_matrix& m = matrix->matrix();
    std::vector<std::uint64_t> initial;
    std::uint64_t count = 0;
    if ((result.error = initial_states_of(in_path, chain, options, initial, count))) return;
    m.initial_states.reserve(count);
    for (std::uint64_t w = 0; w < initial.size(); ++w)
      for (std::uint64_t bits = initial[w]; bits != 0; bits &= bits - 1)
        m.initial_states.push_back(
            static_cast<std::int64_t>(w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits))));
    if (chain.umb && (result.error = read_umb_labels(in_path, chain.umb->model, m.labels))) return;
  }
  if (sink != nullptr && !options.check) {
    bool go_on = false;
    call_back("sink's begin", [&] { go_on = sink->begin(summary); });
    if (!go_on) {
      result.error = diagnostic{in_path, 0, "stopped by the caller", failure::stopped};
      return;
    }
    if ((result.error = emit_uniformized(in_path, in, chain, meter, *sink))) {
      if (matrix != nullptr && matrix->overflowed) result.error = input_changed(in_path);
      return;
    }
  } else if (writes && form.container) {
    if ((result.error = write_umb(in_path, in, out, chain, meter, options, result.warnings)))
      return;
  } else if (writes) {
    rounding_count rounded;
    if ((result.error =
             write_uniformized(in_path, in, out, chain, &meter, options.format, &form, &rounded)))
      return;
    if (rounded.count != 0)
      result.warnings.push_back({*out_path, 0,
                                 "warning: " + std::to_string(rounded.count) + " probabilit" +
                                     (rounded.count == 1 ? "y" : "ies") +
                                     " below 1 written as 1, so that " +
                                     (rounded.count == 1 ? "its row sums" : "their rows sum") +
                                     " past 1 as written (the first in state " +
                                     state_name(rounded.first_state, chain.shift) + ")",
                                 failure::rounded_to_one});
  }
  if (!options.q_path.empty()) {
    if ((result.error = begin_output(q_file))) return;
    char* end = write_value(q_file.reserve(max_line_chars), chain.q, 17);
    *end++ = '\n';
    q_file.advance(end);
  }
  if ((result.error = files.commit())) return;
  result.done = true;
}

// What was thrown (call it only within a catch block), as the failure it is: a callback's
// exception is the caller's; memory, or a thread or a lock that the system does not give, is out
// of memory; anything else is a fault of the library.
diagnostic failure_thrown(const std::string& in_path) {
  try {
    throw;
  } catch (const caller_exception& e) {
    return {in_path, 0, e.message, failure::stopped};
  } catch (const std::bad_alloc&) {
    return {in_path, 0, "out of memory", failure::out_of_memory};
  } catch (const std::system_error& e) {
    return {in_path, 0, e.what(), failure::out_of_memory};
  } catch (...) {
    return {in_path, 0, what_was_thrown(), failure::internal};
  }
}

// The same, with nothing thrown out of it: what is thrown within fails the run, its files left
// as they were and what the summary had gathered kept.
conversion_result convert_noexcept(const input_source& in, const std::string* out_path,
                                   const conversion_options& options,
                                   transition_sink* sink) noexcept {
  conversion_result result;
  try {
    convert(in, out_path, options, sink, result);
  } catch (...) {
    result.done = false;
    try {
      result.error = failure_thrown(in.name);
    } catch (...) {
      // Not even the message can be had: an error all the same, with its code alone (empty
      // strings take no memory).
      result.error.emplace();
      result.error->code = failure::out_of_memory;
    }
  }
  return result;
}

}  // namespace

void matrix_sink::lay_out(const std::uint64_t* rows, std::uint64_t states) {
  const auto n = static_cast<std::size_t>(states);
  rows_ = rows;
  m_.row_start.assign(n + 1, 0);
  for (std::size_t s = 0; s < n; ++s) m_.row_start[s + 1] = static_cast<std::int64_t>(rows[s]);
  m_.column.resize(static_cast<std::size_t>(rows[n]));
  m_.value.resize(static_cast<std::size_t>(rows[n]));
}

bool matrix_sink::transitions(const transition* t, std::size_t count) {
  std::int64_t* const next = m_.row_start.data() + 1;
  const auto n = static_cast<std::uint64_t>(m_.row_start.size() - 1);
  for (std::size_t k = 0; k < count; ++k) {
    const auto from = static_cast<std::uint64_t>(t[k].from);
    // (A row that gets more than the first pass counted: the input changed in between.)
    if (from >= n || static_cast<std::uint64_t>(next[from]) >= rows_[from + 1]) [[unlikely]] {
      overflowed = true;
      return false;
    }
    const auto at = static_cast<std::size_t>(next[from]++);
    m_.column[at] = t[k].to;
    m_.value[at] = t[k].probability;
  }
  return true;
}

inline namespace TRA_UNIFORMIZE_ABI {

conversion_result read_tra_file(const input_source& in, const std::string& out_path,
                                const conversion_options& options) noexcept {
  return convert_noexcept(in, &out_path, options, nullptr);
}

conversion_result uniformize_tra_file(const input_source& in, const conversion_options& options,
                                      transition_sink& sink) noexcept {
  return convert_noexcept(in, nullptr, options, &sink);
}

transition_sink::~transition_sink() = default;

uniformized_matrix read_matrix(const input_source& in, const conversion_options& options) noexcept {
  uniformized_matrix m;
  if (options.check) {
    m.result.error =
        diagnostic{in.name, 0, "a matrix cannot be read by a check alone", failure::bad_option};
    return m;
  }
  matrix_sink sink(m);
  conversion_result result = uniformize_tra_file(in, options, sink);
  if (!result.done) {
    // (Memory that cannot be had for the arrays is a failure like any other.)
    m = uniformized_matrix{};
  }
  m.result = std::move(result);
  return m;
}

build_formats supported_formats() noexcept {
  build_formats f;
  try {
    f.inputs = input_format_names(umb_available());
    f.outputs = output_format_names(umb_available());
    f.decompresses = codec_names(false);
    f.compresses = codec_names(true);
  } catch (...) {
    f = build_formats{};
  }
  return f;
}

const char* version() noexcept {
  return TRA_UNIFORMIZE_VERSION;
}

}  // namespace TRA_UNIFORMIZE_ABI
}  // namespace tra
