/*
 * Turns the argument vector into a command_line. Each argument is a path, the "--" that ends the
 * options, a long option, or a group of short options. Options are looked up in the specs table,
 * and each takes its value from after "=", from the rest of the argument, or from the next
 * argument. apply() checks that value and stores it. rate_option is shared by every apply() call,
 * so --rate, --margin and --factor can each be repeated but not mixed. Once all arguments are
 * read, the number of paths is checked against --check, unless --help or --version was asked for.
 */
#include "cli/options.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace tra {
namespace {

// Selects the case in apply(); each entry in specs maps a spelling to one of these.
enum class option_id {
  digits,
  rate,
  margin,
  factor,
  check,
  json,
  quiet,
  strict,
  progress,
  no_progress,
  no_sync,
  memory,
  threads,
  q_file,
  from,
  to,
  compress,
  level,
  temp_dir,
  initial,
  help,
  version
};

// One row of the option table, searched by find_long and find_short.
struct option_spec {
  std::string_view name;  // the long name, without "--"
  char short_name;        // 0 for none
  bool takes_value;
  option_id id;
};

// clang-format off
constexpr option_spec specs[] = {
    {"digits", 'd', true, option_id::digits},
    {"rate", 0, true, option_id::rate},
    {"margin", 0, true, option_id::margin},
    {"factor", 0, true, option_id::factor},
    {"check", 0, false, option_id::check},
    {"json", 0, false, option_id::json},
    {"quiet", 'q', false, option_id::quiet},
    {"strict", 0, false, option_id::strict},
    {"progress", 0, false, option_id::progress},
    {"no-progress", 0, false, option_id::no_progress},
    {"threads", 'j', true, option_id::threads},
    {"no-sync", 0, false, option_id::no_sync},
    {"memory", 0, true, option_id::memory},
    {"help", 'h', false, option_id::help},
    {"version", 0, false, option_id::version},
    {"q-file", 0, true, option_id::q_file},
    {"from", 0, true, option_id::from},
    {"to", 0, true, option_id::to},
    {"compress", 0, true, option_id::compress},
    {"level", 0, true, option_id::level},
    {"temp-dir", 0, true, option_id::temp_dir},
    {"initial", 0, true, option_id::initial},
};
// clang-format on

const option_spec* find_long(std::string_view name) {
  // Linear search, first match wins; the long names in specs are all distinct.
  for (const option_spec& s : specs)
    if (s.name == name) return &s;
  return nullptr;
}

// Only d, q, j and h have short letters; for any other letter the search ends with nullptr.
const option_spec* find_short(char c) {
  for (const option_spec& s : specs)
    if (s.short_name == c) return &s;
  return nullptr;
}

// Sets `out` to what the text names among `names`; false when it names none of them.
template <typename T, std::size_t N>
bool named(std::string_view text, const std::pair<std::string_view, T> (&names)[N], T& out) {
  // Linear search over the pairs; out is left untouched when no name equals text.
  for (const auto& [name, value] : names) {
    if (name != text) continue;
    out = value;
    return true;
  }
  return false;
}

// A number as a rate in a tra file may be written (blanks around it, any form that strtod
// takes: "0.5", "5e-1", "0x1p3"); nullopt for anything else.
std::optional<double> number_of(std::string_view text) {
  // The copy exists only to give strtod a terminator; strtod also skips leading blanks itself.
  const std::string copy(text);  // ended by a NUL, as strtod needs
  const char* first = copy.c_str();
  char* end = nullptr;
  const double v = std::strtod(first, &end);
  // Nothing was converted, as for "" or "abc".
  if (end == first) return std::nullopt;
  while (*end == ' ' || (*end >= '\t' && *end <= '\r')) ++end;
  // Rejects trailing text such as "0.5x" while allowing "0.5\n"; the blanks skipped are space and
  // '\t' through '\r'.
  if (*end != '\0') return std::nullopt;
  return v;
}

// A whole number from `least` to `most`, written in decimal digits alone; nullopt otherwise.
std::optional<unsigned> whole_number(std::string_view text, unsigned least, unsigned most) {
  unsigned n = 0;
  // from_chars takes no sign, blank or "+", so " 3" or "+3" fail here; "08" reads as 8.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // An out-of-range value sets ec, so "99999999999" fails like "abc"; the bounds check then
  // rejects, for example, 0 when least is 1.
  if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty() || n < least ||
      n > most)
    return std::nullopt;
  return n;
}

// A size in bytes: digits and a unit, K, M, G or T, with or without "iB" (powers of 1024), or
// none (bytes); nullopt for anything else, for 0 and for more than 2^64 bytes.
std::optional<std::uint64_t> size_of(std::string_view text) {
  std::uint64_t n = 0;
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), last, n);
  // Digits must come first; "0" and "0K" are rejected by n == 0.
  if (ec != std::errc{} || ptr == text.data() || n == 0) return std::nullopt;
  const std::string_view unit(ptr, static_cast<std::size_t>(last - ptr));
  int shift = 0;
  if (!unit.empty()) {
    const std::string_view units = "KMGT";
    // Clearing bit 0x20 upper-cases an ASCII letter, so "k", "m", "g" and "t" are accepted too.
    const std::size_t k = units.find(static_cast<char>(unit[0] & ~0x20));
    // A unit is one letter or a letter plus exactly "iB": "MiB" and "M" pass, "MB" and "Mi" fail.
    if (k == units.npos || (unit.size() != 1 && unit.substr(1) != "iB")) return std::nullopt;
    // K gives 10, M 20, G 30 and T 40; "512MiB" becomes 512 << 20 = 536870912.
    shift = 10 * static_cast<int>(k + 1);
  }
  // Rejects values whose shift would drop high bits, such as "16777216T" (2^24 << 40 = 2^64).
  if (shift != 0 && n > (UINT64_MAX >> shift)) return std::nullopt;
  return n << shift;
}

// An argument in a message: in double quotes, its quotes, backslashes and bytes that are not
// printable ASCII escaped, at most its first 40 bytes (then "...").
std::string shown_argument(std::string_view text) {
  constexpr std::size_t most = 40;
  std::string s = "\"";
  // The 40-byte cut is taken before escaping, so the quoted text can be longer than 40 characters.
  for (const char ch : text.substr(0, most)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      s += '\\';
      s += ch;
    } else if (c >= 0x20 && c < 0x7f) {
      s += ch;
    } else {
      char escaped[5];
      // Four characters and the NUL fill the buffer exactly; a tab becomes \x09.
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      s += escaped;
    }
  }
  // The marker is added only when bytes were cut off.
  if (text.size() > most) s += "...";
  return s + '"';
}

// Applies one option with its value (empty when it takes none); the message on failure.
std::optional<std::string> apply(const option_spec& s, std::string_view shown,
                                 std::string_view value, command_line& c,
                                 std::optional<std::string>& rate_option) {
  // Builds the failure message for this option. The comma hint is skipped for --digits and
  // --initial; for example, "--rate 0,5" yields: option --rate: "0,5" is not a positive finite
  // number (a decimal comma?).
  auto bad = [&](std::string_view expected) {
    const bool comma =
        value.find(',') != value.npos && s.id != option_id::digits && s.id != option_id::initial;
    return std::optional<std::string>("option " + std::string(shown) + ": " +
                                      shown_argument(value) + " is not " + std::string(expected) +
                                      (comma ? " (a decimal comma?)" : ""));
  };
  // Repeating the same rate option is allowed, and the last value stands. Mixing two of them
  // fails, as in "--margin 1 --factor 2".
  auto set_rate = [&](rate_rule rule, double v) -> std::optional<std::string> {
    // The rate options have no short letters, so shown is always the long spelling and the
    // comparison sees repeats as equal.
    if (rate_option && *rate_option != shown)
      return "options " + *rate_option + " and " + std::string(shown) + " exclude each other";
    rate_option = std::string(shown);
    c.conversion.rate = {rule, v};
    return std::nullopt;
  };
  conversion_options& o = c.conversion;
  // Cases that end in break reach the final return, so flags never fail.
  switch (s.id) {
    case option_id::digits: {
      // "shortest" keeps 17 as the digit count and sets the flag beside it.
      if (value == "shortest") {
        o.format = {17, true};
        return std::nullopt;
      }
      const auto n = whole_number(value, 1, 17);
      // The range check comes first; valid_digits then gets its own say on the count.
      if (!n || !valid_digits(static_cast<int>(*n)))
        return bad("a number of digits from 1 to 17, or \"shortest\"");
      o.format = {static_cast<int>(*n), false};
      return std::nullopt;
    }
    case option_id::rate: {
      const auto v = number_of(value);
      if (!v || !valid_rate(*v)) return bad("a positive finite number");
      return set_rate(rate_rule::rate, *v);
    }
    case option_id::margin: {
      const auto v = number_of(value);
      if (!v || !valid_margin(*v)) return bad("a finite number of at least 0");
      return set_rate(rate_rule::margin, *v);
    }
    case option_id::factor: {
      const auto v = number_of(value);
      if (!v || !valid_factor(*v)) return bad("a finite number of at least 1");
      return set_rate(rate_rule::factor, *v);
    }
    case option_id::check:
      o.check = true;
      break;
    case option_id::json:
      // (--json alone, or --json=FILE: a value only after "=".)
      c.json = true;
      // parse_command_line has already rejected "--json=", so a non-empty value means a file was
      // named.
      if (!value.empty()) c.json_file = std::string(value);
      break;
    case option_id::quiet:
      c.quiet = true;
      break;
    case option_id::strict:
      o.strict = true;
      break;
    case option_id::progress:
      c.progress = progress_mode::always;
      break;
    case option_id::no_progress:
      c.progress = progress_mode::never;
      break;
    case option_id::memory: {
      const auto v = size_of(value);
      if (!v) return bad("a size such as 512MiB or 2GiB");
      o.memory_limit = *v;
      return std::nullopt;
    }
    case option_id::threads: {
      // The upper bound comes from conversion_options::max_threads.
      const auto n = whole_number(value, 1, conversion_options::max_threads);
      if (!n) return bad("a number of threads from 1 to 1024");
      o.threads = *n;
      return std::nullopt;
    }
    case option_id::no_sync:
      o.sync = false;
      break;
    case option_id::from: {
      static constexpr std::pair<std::string_view, input_form> forms[] = {
          {"tra", input_form::tra},
          {"explicit", input_form::explicit_list},
          {"umb", input_form::umb}};
      // On failure o.from keeps its earlier value, but the option still fails.
      if (!named(value, forms, o.from)) return bad("tra, explicit or umb");
      return std::nullopt;
    }
    case option_id::to: {
      static constexpr std::pair<std::string_view, output_form> forms[] = {
          {"tra", output_form::tra},
          {"explicit", output_form::explicit_list},
          {"mtx", output_form::mtx},
          {"umb", output_form::umb}};
      if (!named(value, forms, o.to)) return bad("tra, explicit, mtx or umb");
      return std::nullopt;
    }
    case option_id::compress: {
      static constexpr std::pair<std::string_view, output_compression> formats[] = {
          {"none", output_compression::none},
          {"gzip", output_compression::gzip},
          {"zstd", output_compression::zstd},
          {"xz", output_compression::xz},
          {"bzip2", output_compression::bzip2}};
      if (!named(value, formats, o.compress)) return bad("none, gzip, zstd, xz or bzip2");
      return std::nullopt;
    }
    case option_id::level: {
      // (Each format's own range is the library's to check, once the format is known.)
      const auto n = whole_number(value, 0, 99);
      if (!n) return bad("a compression level such as 1 or 9");
      o.compression_level = static_cast<int>(*n);
      return std::nullopt;
    }
    case option_id::temp_dir:
      if (value.empty()) return bad("a directory");
      o.temp_dir = std::string(value);
      return std::nullopt;
    case option_id::initial: {
      // States separated by commas, in the input's numbering.
      std::vector<std::int64_t> states;
      // Splits at each comma. An empty item, as in "1,,5", "1," or an empty value, fails the whole
      // list.
      for (std::string_view rest = value;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        std::int64_t state = 0;
        const auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), state);
        // from_chars for a signed type accepts "-3", so negative states are rejected here;
        // duplicates are kept as given.
        if (item.empty() || ec != std::errc{} || ptr != item.data() + item.size() || state < 0)
          return bad("a list of states such as 1,5,9");
        states.push_back(state);
        if (comma == rest.npos) break;
        rest.remove_prefix(comma + 1);
      }
      // A later --initial replaces an earlier list rather than adding to it.
      o.initial_states = std::move(states);
      return std::nullopt;
    }
    case option_id::q_file:
      if (value.empty()) return bad("a file name");
      o.q_path = std::string(value);
      return std::nullopt;
    case option_id::help:
      // Help overrides a --version given earlier.
      c.action = command::help;
      break;
    case option_id::version:
      // Version never replaces help, so either order of the two gives help.
      if (c.action != command::help) c.action = command::version;
      break;
  }
  return std::nullopt;
}

}  // namespace

command_line_result parse_command_line(const std::vector<std::string>& arguments) {
  command_line_result result;
  command_line& c = result.line;
  std::optional<std::string> rate_option;  // which of --rate, --margin, --factor was given
  // Records the message and returns the result as parsed so far. First it scans the arguments up
  // to "--" for "--json" or a non-empty "--json=FILE", so a failure can still be reported as JSON.
  auto fail = [&](std::string message) {
    result.error = std::move(message);
    // A script that asked for JSON gets its failure as JSON too, whatever failed.
    for (const std::string& a : arguments) {
      if (a == "--") break;
      if (a == "--json") c.json = true;
      if (a.starts_with("--json=") && a.size() > 7) {
        c.json = true;
        c.json_file = a.substr(7);
      }
    }
    return result;
  };
  bool options_end = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view arg = arguments[i];
    // "-" and "" count as paths, as does every argument after "--". An argument like "-5" is read
    // as the short option 5 and fails as unknown.
    if (options_end || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      c.paths.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg[1] == '-') {
      const std::size_t equals = arg.find('=');
      // In "--digits=17" the name is "digits" and the value "17"; without "=" the whole rest is
      // the name.
      const std::string_view name = arg.substr(2, equals == arg.npos ? arg.npos : equals - 2);
      const std::string shown = "--" + std::string(name);
      const option_spec* s = find_long(name);
      if (s == nullptr) return fail("unknown option " + shown);
      std::string_view value;
      if (s->takes_value) {
        if (equals != arg.npos) {
          value = arg.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
          // The next argument is taken even if it starts with '-', so "--rate -1" reaches the rate
          // check with "-1".
          value = arguments[++i];
        } else {
          return fail("option " + shown + " needs a value");
        }
      } else if (equals != arg.npos && s->id == option_id::json) {
        value = arg.substr(equals + 1);
        if (value.empty()) return fail("option --json: \"\" is not a file name");
      } else if (equals != arg.npos) {
        return fail("option " + shown + " takes no value");
      }
      if (auto message = apply(*s, shown, value, c, rate_option)) return fail(*message);
      continue;
    }
    // One or more short options; the one that takes a value takes the rest of the argument, or
    // the next argument.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const std::string shown = std::string("-") + arg[k];
      const option_spec* s = find_short(arg[k]);
      if (s == nullptr) return fail("unknown option " + shown);
      std::string_view value;
      if (s->takes_value) {
        if (k + 1 < arg.size()) {
          value = arg.substr(k + 1);
        } else if (i + 1 < arguments.size()) {
          value = arguments[++i];
        } else {
          return fail("option " + shown + " needs a value");
        }
        // Ends the loop over this argument once its remaining bytes have been used as the value.
        k = arg.size();
      }
      if (auto message = apply(*s, shown, value, c, rate_option)) return fail(*message);
    }
  }
  // Help and version skip the path count, though any bad option in the arguments has already
  // failed.
  if (c.action != command::convert) return result;
  if (c.conversion.check) {
    // --check requires exactly one path, the input.
    if (c.paths.size() != 1)
      return fail(c.paths.empty() ? "--check needs the input path"
                                  : "--check takes the input path alone");
  } else if (c.paths.size() != 2) {
    // A conversion requires exactly two paths: the input, then the output.
    return fail(c.paths.size() < 2
                    ? "missing " +
                          std::string(c.paths.empty() ? "input and output paths" : "output path")
                    : "too many paths");
  }
  return result;
}

}  // namespace tra
