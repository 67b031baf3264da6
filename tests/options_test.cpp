/*
 * Tests tra::parse_command_line by feeding it argument vectors and checking the command_line it
 * fills or the error message it returns. The parse helper requires that parsing succeed, and
 * error_of returns the message or a placeholder. The cases cover defaults, every way an option
 * takes a value, rate rules that exclude one another, number, size and list syntax, escaping of
 * arguments echoed in errors, json output to a file, the "-" and "--" conventions, help and
 * version precedence, and the wording of each error.
 */
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using args = std::vector<std::string>;

tra::command_line parse(const args& a) {
  const tra::command_line_result r = tra::parse_command_line(a);
  // Google Test evaluates the streamed message only when the check fails, so *r.error is read only
  // when an error exists.
  EXPECT_FALSE(r.error) << *r.error;
  return r.line;
}

std::string error_of(const args& a) {
  const tra::command_line_result r = tra::parse_command_line(a);
  // The placeholder makes a test that expects an error fail with readable output when parsing
  // succeeds instead.
  return r.error ? *r.error : "<no error>";
}

TEST(CommandLine, PathsAloneConvertAsBefore) {
  const tra::command_line c = parse({"in.tra", "out.tra"});
  EXPECT_EQ(c.action, tra::command::convert);
  EXPECT_EQ(c.paths, (args{"in.tra", "out.tra"}));
  EXPECT_EQ(c.conversion.format.digits, 0);  // the output format's own
  EXPECT_FALSE(c.conversion.format.shortest);
  EXPECT_EQ(c.conversion.rate.rule, tra::rate_rule::margin);
  EXPECT_EQ(c.conversion.rate.value, 1.0);
  EXPECT_FALSE(c.conversion.check || c.conversion.strict || c.json || c.quiet);
  // Progress defaults to automatic; --progress and --no-progress below switch it to always and
  // never.
  EXPECT_EQ(c.progress, tra::progress_mode::automatic);
}

TEST(CommandLine, ValuesInEveryForm) {
  // arguments, digits
  EXPECT_EQ(parse({"-d", "17", "a", "b"}).conversion.format.digits, 17);
  // The value may follow a short option directly, with no separating argument.
  EXPECT_EQ(parse({"-d17", "a", "b"}).conversion.format.digits, 17);
  EXPECT_EQ(parse({"a", "--digits", "3", "b"}).conversion.format.digits, 3);
  // Options may come between or after the paths, not only before them.
  EXPECT_EQ(parse({"a", "b", "--digits=1"}).conversion.format.digits, 1);
  EXPECT_TRUE(parse({"--digits=shortest", "a", "b"}).conversion.format.shortest);
  // Grouped short options: the one with a value ends the group.
  const tra::command_line c = parse({"-qd", "5", "a", "b"});
  EXPECT_TRUE(c.quiet);
  EXPECT_EQ(c.conversion.format.digits, 5);
  // The value may also be attached after the last letter of a group.
  EXPECT_EQ(parse({"-qd5", "a", "b"}).conversion.format.digits, 5);
}

TEST(CommandLine, RatesAndFlags) {
  // Exponent notation is accepted, so "2.5e3" gives 2500.
  tra::command_line c = parse({"--rate", "2.5e3", "a", "b"});
  EXPECT_EQ(c.conversion.rate.rule, tra::rate_rule::rate);
  EXPECT_EQ(c.conversion.rate.value, 2500.0);
  c = parse({"--margin=0", "a", "b"});
  EXPECT_EQ(c.conversion.rate.rule, tra::rate_rule::margin);
  EXPECT_EQ(c.conversion.rate.value, 0.0);
  // A leading plus sign is accepted.
  c = parse({"--factor", "+1.5", "a", "b"});
  EXPECT_EQ(c.conversion.rate.rule, tra::rate_rule::factor);
  EXPECT_EQ(c.conversion.rate.value, 1.5);
  // The same option twice: the last value counts.
  EXPECT_EQ(parse({"--rate=3", "--rate=4", "a", "b"}).conversion.rate.value, 4.0);
  // With --check, a single path is enough, as the input.
  c = parse({"--check", "--json", "--strict", "--progress", "a"});
  EXPECT_TRUE(c.conversion.check && c.json && c.conversion.strict);
  EXPECT_EQ(c.paths, args{"a"});
  EXPECT_EQ(c.progress, tra::progress_mode::always);
  EXPECT_EQ(parse({"--no-progress", "a", "b"}).progress, tra::progress_mode::never);
  EXPECT_TRUE(parse({"--quiet", "a", "b"}).quiet);
  EXPECT_FALSE(parse({"--no-sync", "a", "b"}).conversion.sync);
  EXPECT_EQ(parse({"-j", "3", "a", "b"}).conversion.threads, 3u);
  EXPECT_EQ(parse({"--threads=1", "a", "b"}).conversion.threads, 1u);
  EXPECT_EQ(parse({"a", "b"}).conversion.threads, 0u);  // as many as there are processors
  // Zero is rejected, and the message gives the allowed range of 1 to 1024.
  EXPECT_EQ(error_of({"-j0", "a", "b"}),
            "option -j: \"0\" is not a number of threads from 1 to 1024");
  EXPECT_TRUE(parse({"a", "b"}).conversion.sync);
}

TEST(CommandLine, RatesTakeEveryFormOfARateInTheFile) {
  // value, as --rate, --margin or --factor reads it
  const std::pair<const char*, double> rows[] = {
      {"0x1p3", 8.0}, {"  2.5", 2.5}, {"\t5e-1 ", 0.5}, {"+.25E1", 2.5}, {"1e2", 100.0}};
  for (const auto& [text, value] : rows) {
    // --rate and --margin read the same text to the same value.
    EXPECT_EQ(parse({"--rate", text, "a", "b"}).conversion.rate.value, value) << text;
    EXPECT_EQ(parse({"--margin", text, "a", "b"}).conversion.rate.value, value) << text;
  }
  // A comma in the text adds the decimal-comma hint to the message.
  EXPECT_EQ(error_of({"--factor=1,02", "a", "b"}),
            "option --factor: \"1,02\" is not a finite number of at least 1 (a decimal comma?)");
  // A blank between digits is rejected, and no hint is added because there is no comma.
  EXPECT_EQ(error_of({"--margin=1 2", "a", "b"}),
            "option --margin: \"1 2\" is not a finite number of at least 0");
  // An argument is shown quoted, escaped and cut: it cannot command the terminal.
  EXPECT_EQ(error_of({"--rate=\x1b[2J\"\\\xc3\xa9", "a", "b"}),
            "option --rate: \"\\x1b[2J\\\"\\\\\\xc3\\xa9\" is not a positive finite number");
  // The 50 sevens and the x are cut to the first 40 characters, with "..." appended.
  EXPECT_EQ(error_of({"--rate=" + std::string(50, '7') + "x", "a", "b"}),
            "option --rate: \"" + std::string(40, '7') + "...\" is not a positive finite number");
  // Blanks around a number are taken, as around a rate in a file; hexadecimal too.
  EXPECT_EQ(parse({"--rate", " 0x1p-1\t", "a", "b"}).conversion.rate.value, 0.5);
}

// Units are powers of two and case-insensitive in their first letter: "2g" and "2GiB" both give 2
// shifted left by 30, and a bare number counts bytes.
TEST(CommandLine, MemoryTakesASizeWithAUnit) {
  // text, bytes
  const std::pair<const char*, std::uint64_t> rows[] = {
      {"512MiB", 512ull << 20}, {"2GiB", 2ull << 30}, {"2g", 2ull << 30},
      {"64K", 64ull << 10},     {"1000000", 1000000}, {"1TiB", 1ull << 40}};
  for (const auto& [text, bytes] : rows)
    EXPECT_EQ(parse({"--memory", text, "a", "b"}).conversion.memory_limit, bytes) << text;
  // The bad values are zero, a decimal unit, a unit with no number, a negative size, a fraction,
  // and 99999999999 TiB, which is about 1.1e23 bytes and exceeds a 64-bit count.
  for (const char* bad : {"0", "2GB", "MiB", "-1", "1.5GiB", "99999999999T"})
    EXPECT_EQ(error_of({"--memory", bad, "a", "b"}),
              std::string("option --memory: \"") + bad + "\" is not a size such as 512MiB or 2GiB")
        << bad;
}

TEST(CommandLine, FormatsAreNamed) {
  // By default the input form is detected and the output form follows the name given.
  EXPECT_EQ(parse({"a", "b"}).conversion.from, tra::input_form::detect);
  EXPECT_EQ(parse({"a", "b"}).conversion.to, tra::output_form::as_named);
  EXPECT_EQ(parse({"--from", "explicit", "a", "b"}).conversion.from,
            tra::input_form::explicit_list);
  EXPECT_EQ(parse({"--from=tra", "a", "b"}).conversion.from, tra::input_form::tra);
  EXPECT_EQ(parse({"--to", "explicit", "a", "b"}).conversion.to, tra::output_form::explicit_list);
  EXPECT_EQ(parse({"--to", "mtx", "a", "b"}).conversion.to, tra::output_form::mtx);
  EXPECT_EQ(parse({"--to=tra", "a", "b"}).conversion.to, tra::output_form::tra);
  // mtx is accepted only as an output form.
  EXPECT_EQ(error_of({"--from", "mtx", "a", "b"}),
            "option --from: \"mtx\" is not tra, explicit or umb");
  // Names are case-sensitive, so "Explicit" is rejected.
  EXPECT_EQ(error_of({"--to", "Explicit", "a", "b"}),
            "option --to: \"Explicit\" is not tra, explicit, mtx or umb");
}

TEST(CommandLine, UmbCompressionAndInitialStates) {
  EXPECT_EQ(parse({"--from", "umb", "a", "b"}).conversion.from, tra::input_form::umb);
  EXPECT_EQ(parse({"--to=umb", "a", "b"}).conversion.to, tra::output_form::umb);
  // Compression, like the output form, defaults to following the output name.
  EXPECT_EQ(parse({"a", "b"}).conversion.compress, tra::output_compression::as_named);
  EXPECT_EQ(parse({"--compress", "none", "a", "b"}).conversion.compress,
            tra::output_compression::none);
  EXPECT_EQ(parse({"--compress=xz", "a", "b"}).conversion.compress, tra::output_compression::xz);
  EXPECT_EQ(error_of({"--compress", "lz4", "a", "b"}),
            "option --compress: \"lz4\" is not none, gzip, zstd, xz or bzip2");
  // The initial states are absent by default rather than an empty list.
  EXPECT_FALSE(parse({"a", "b"}).conversion.initial_states);
  // Order and repeats are kept as written, so 3 appears twice.
  EXPECT_EQ(parse({"--initial", "3,1,3", "a", "b"}).conversion.initial_states,
            (std::vector<std::int64_t>{3, 1, 3}));
  // Rejected lists are: empty, a trailing or leading comma, a non-number, a negative, a fraction,
  // and a 20-digit number beyond the 64-bit signed range.
  for (const char* bad : {"", "1,", ",1", "1,x", "-1", "1.5", "99999999999999999999"})
    EXPECT_EQ(
        error_of({"--initial", bad, "a", "b"}),
        std::string("option --initial: \"") + bad + "\" is not a list of states such as 1,5,9")
        << bad;
}

TEST(CommandLine, AFailureStillSaysWhetherJsonWasAskedFor) {
  // --json is still recorded when it comes after an unknown option, even though parsing fails.
  EXPECT_TRUE(tra::parse_command_line({"--bogus", "--json", "a", "b"}).line.json);
  // Parsing fails here for lack of an output path, yet json stays set.
  EXPECT_TRUE(tra::parse_command_line({"--json", "a"}).line.json);
  // After "--", "--json" is a path, so json stays unset.
  EXPECT_FALSE(tra::parse_command_line({"--bogus", "--", "--json", "b"}).line.json);
}

// A level is a number (each format's range is the library's to check); a directory any name.
TEST(CommandLine, LevelAndTemporaryDirectory) {
  // Level 0 is accepted, and the directory is stored exactly as given.
  tra::command_line c = parse({"--level", "0", "--temp-dir=/var/tmp", "a", "b"});
  EXPECT_EQ(c.conversion.compression_level, 0);
  EXPECT_EQ(c.conversion.temp_dir, "/var/tmp");
  // The level is unset by default rather than zero.
  EXPECT_FALSE(parse({"a", "b"}).conversion.compression_level);
  EXPECT_EQ(error_of({"--level", "x", "a", "b"}),
            "option --level: \"x\" is not a compression level such as 1 or 9");
  EXPECT_EQ(error_of({"--level=-1", "a", "b"}),
            "option --level: \"-1\" is not a compression level such as 1 or 9");
  // An empty directory name is rejected.
  EXPECT_EQ(error_of({"--temp-dir=", "a", "b"}), "option --temp-dir: \"\" is not a directory");
}

// --json alone keeps the summary where it was; --json=FILE (after "=" alone: the next argument
// stays a path) puts it in a file, and says so even when the command line fails.
TEST(CommandLine, JsonTakesAFileAfterAnEqualsSign) {
  tra::command_line c = parse({"--json", "a", "b"});
  EXPECT_TRUE(c.json);
  // Plain --json leaves json_file unset.
  EXPECT_FALSE(c.json_file);
  c = parse({"--json=sum.json", "a", "b"});
  EXPECT_TRUE(c.json);
  EXPECT_EQ(c.json_file, "sum.json");
  EXPECT_EQ(c.paths, (std::vector<std::string>{"a", "b"}));
  // The unknown option makes parsing fail, yet the file name given before it is kept in line.
  const tra::command_line_result r = tra::parse_command_line({"--json=s.json", "--bogus", "a"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.line.json_file, "s.json");
}

TEST(CommandLine, DashIsAPathAndDoubleDashEndsTheOptions) {
  // A lone "-" is taken as a path, not as an option.
  EXPECT_EQ(parse({"-", "-"}).paths, (args{"-", "-"}));
  EXPECT_EQ(parse({"--", "-q", "--json"}).paths, (args{"-q", "--json"}));
  // After "--", "-d" is a path, so only one path is left and the output path is missing.
  EXPECT_EQ(error_of({"-q", "--", "-d"}), "missing output path");
  // The "--help" after "--" counts as the second path, so the action stays convert.
  EXPECT_EQ(parse({"a", "--", "--help"}).action, tra::command::convert);
}

TEST(CommandLine, HelpAndVersionWinOverPaths) {
  EXPECT_EQ(parse({"--help"}).action, tra::command::help);
  // Help is chosen even with three paths, which alone would be an error for too many paths.
  EXPECT_EQ(parse({"a", "-h", "b", "c"}).action, tra::command::help);
  EXPECT_EQ(parse({"--version"}).action, tra::command::version);
  // With both --version and --help given, help is the action.
  EXPECT_EQ(parse({"--version", "--help"}).action, tra::command::help);
}

TEST(CommandLine, MistakesAreNamed) {
  // arguments, message
  EXPECT_EQ(error_of({"--bogus", "a", "b"}), "unknown option --bogus");
  EXPECT_EQ(error_of({"-x", "a", "b"}), "unknown option -x");
  // In a group of short options, the message names only the letter that is unknown.
  EXPECT_EQ(error_of({"-qx", "a", "b"}), "unknown option -x");
  EXPECT_EQ(error_of({"a", "b", "--digits"}), "option --digits needs a value");
  EXPECT_EQ(error_of({"a", "b", "-d"}), "option -d needs a value");
  // A flag written with "=value" is rejected.
  EXPECT_EQ(error_of({"--strict=1", "a", "b"}), "option --strict takes no value");
  EXPECT_EQ(error_of({"--json=", "a", "b"}), "option --json: \"\" is not a file name");
  // The digits value must lie between 1 and 17, so 0 and 18 both fail.
  EXPECT_EQ(error_of({"-d", "0", "a", "b"}),
            "option -d: \"0\" is not a number of digits from 1 to 17, or \"shortest\"");
  EXPECT_EQ(error_of({"--digits=18", "a", "b"}),
            "option --digits: \"18\" is not a number of digits from 1 to 17, or \"shortest\"");
  // Trailing characters after the number make it invalid.
  EXPECT_EQ(error_of({"--digits=12x", "a", "b"}),
            "option --digits: \"12x\" is not a number of digits from 1 to 17, or \"shortest\"");
  EXPECT_EQ(error_of({"--digits=", "a", "b"}),
            "option --digits: \"\" is not a number of digits from 1 to 17, or \"shortest\"");
  EXPECT_EQ(error_of({"--rate", "0", "a", "b"}),
            "option --rate: \"0\" is not a positive finite number");
  // Infinity and NaN are rejected as not finite.
  EXPECT_EQ(error_of({"--rate", "inf", "a", "b"}),
            "option --rate: \"inf\" is not a positive finite number");
  EXPECT_EQ(error_of({"--rate", "1,5", "a", "b"}),
            "option --rate: \"1,5\" is not a positive finite number (a decimal comma?)");
  EXPECT_EQ(error_of({"--margin", "-1", "a", "b"}),
            "option --margin: \"-1\" is not a finite number of at least 0");
  EXPECT_EQ(error_of({"--margin", "nan", "a", "b"}),
            "option --margin: \"nan\" is not a finite number of at least 0");
  // A factor must be at least 1, so 0.5 fails.
  EXPECT_EQ(error_of({"--factor", "0.5", "a", "b"}),
            "option --factor: \"0.5\" is not a finite number of at least 1");
  // Only one rate rule may be given, and the message names the two options in the order they
  // appear.
  EXPECT_EQ(error_of({"--rate=2", "--margin=1", "a", "b"}),
            "options --rate and --margin exclude each other");
  // The order in the message follows the arguments, even when the second rule comes after the
  // paths.
  EXPECT_EQ(error_of({"--factor=2", "a", "b", "--rate", "9"}),
            "options --factor and --rate exclude each other");
  // --check accepts exactly one path.
  EXPECT_EQ(error_of({"--check", "a", "b"}), "--check takes the input path alone");
  EXPECT_EQ(error_of({"--check"}), "--check needs the input path");
  EXPECT_EQ(error_of({"-q", "a"}), "missing output path");
  // The path errors depend only on how many paths are given: none, one, or more than two.
  EXPECT_EQ(error_of({"-q"}), "missing input and output paths");
  EXPECT_EQ(error_of({"-q", "a", "b", "c"}), "too many paths");
  // Paths alone, too few or too many, are named as with options.
  EXPECT_EQ(error_of({}), "missing input and output paths");
  EXPECT_EQ(error_of({"a"}), "missing output path");
  EXPECT_EQ(error_of({"a", "b", "c"}), "too many paths");
}

}  // namespace
