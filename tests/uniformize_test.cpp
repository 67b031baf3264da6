#include "convert/uniformize.hpp"

#include "cli/number_text.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include "format/plain_lines.hpp"
#include "splitmix.hpp"
#include "test_support.hpp"

namespace {

using tra_test::read_file;
using tra_test::temp_dir;
using tra_test::write_file;

struct run {
  std::string report;  // what the conversion printed: the q line, if any
  std::string output;  // the output file afterwards, or "<missing>"
  std::string error;   // the diagnostic, formatted, or ""
  std::string warnings;
  int done;
};

// The options, with the q line that the command line prints, once the chain is measured, added
// to `report`.
tra::conversion_options reporting(tra::conversion_options options, std::string& report) {
  if (options.threads == 0) options.threads = tra_test::threads_from_environment();
  options.measured = [&report](const tra::conversion_summary& s) {
    report += "q = " + tra::cli::format_q(s.q) + "\n";
  };
  return options;
}

run convert_paths(const std::string& in, const std::string& out,
                  const tra::conversion_options& options = {}) {
  std::string report;
  tra::conversion_result r = tra::read_tra_file(in, out, reporting(options, report));
  run result{report, read_file(out), "", "", r.done};
  // Every failure and warning says what kind it is, for the JSON summary's "code".
  if (r.error) result.error = tra::to_string(*r.error);
  if (r.error && r.error->code == tra::failure::none) result.error += " (without a code)";
  for (const auto& w : r.warnings)
    result.warnings +=
        tra::to_string(w) + (w.code == tra::failure::none ? " (without a code)\n" : "\n");
  return result;
}

// Converts `input` from a file named in.tra in a fresh directory (the diagnostics name it so),
// to out.tra, which holds `old_output` beforehand unless that is "<missing>".
run convert(const std::string& input, const tra::conversion_options& options = {},
            const std::string& old_output = "<missing>") {
  temp_dir dir;
  write_file(dir / "in.tra", input);
  if (old_output != "<missing>") write_file(dir / "out.tra", old_output);
  ::chdir(dir.path.c_str());
  run r = convert_paths("in.tra", "out.tra", options);
  ::chdir("/");
  return r;
}

TEST(Examples, MatchByteForByte) {
  // example, q line
  const std::pair<std::string, std::string> rows[] = {{"example_a", "q = 4.000000\n"},
                                                      {"example_b", "q = 4.000000\n"},
                                                      {"example_c", "q = 3.000000\n"}};
  for (const auto& [name, q_line] : rows) {
    temp_dir dir;
    run r = convert_paths(std::string(TRA_FIXTURES) + "/" + name + ".tra", dir / "out.tra");
    EXPECT_EQ(r.report, q_line) << name;
    EXPECT_EQ(r.output, read_file(std::string(TRA_FIXTURES) + "/" + name + ".expected.tra"))
        << name;
    EXPECT_EQ(r.error, "") << name;
    EXPECT_EQ(r.warnings, "") << name;
    EXPECT_TRUE(r.done) << name;
  }
}

TEST(Convert, InputsThatAreNoChainFailBeforeTheOutputIsTouched) {
  // input, error
  const std::pair<std::string, std::string> rows[] = {
      {"", "in.tra: the input is empty"},
      {"STATES 3\n", "in.tra:2: expected \"TRANSITIONS <count>\""},
      {"STATES 3", "in.tra:2: expected \"TRANSITIONS <count>\""},
      {"STATES 2\rTRANSITIONS 2\r1 2 3\r2 1 1\r",
       "in.tra:1: the lines end in CR alone (expected LF or CR LF)"},
      {"STATES 2\rTRANSITIONS 2\r1 2 3\r2 1 1\r\n",
       "in.tra:1: the lines end in CR alone (expected LF or CR LF)"},
      // Compressed data that ends within its first block.
      {"\x1f\x8b\x08\x00\x00\x00\x00\x00", "in.tra:1: the compressed data is truncated"},
      {std::string("\x28\xb5\x2f\xfd\x24\x00", 6), "in.tra:1: the compressed data is truncated"},
      {std::string("\xfd"
                   "7zXZ\0\0\x04",
                   8),
       "in.tra:1: the compressed data is truncated"},
      {"BZh91AY&SY", "in.tra:1: the compressed data is truncated"},
  };
  for (const auto& [input, error] : rows) {
    run r = convert(input);
    EXPECT_EQ(r.error, error) << input;
    EXPECT_EQ(r.report, "") << input;
    EXPECT_EQ(r.output, "<missing>") << input;
    EXPECT_FALSE(r.done) << input;
  }
}

TEST(Convert, SkipsAByteOrderMark) {
  run r = convert("\xEF\xBB\xBFSTATES 2\nTRANSITIONS 2\n1 2 3\n2 1 1\n");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, read_file(std::string(TRA_FIXTURES) + "/example_a.expected.tra"));
  // Only at the start of the file.
  r = convert("STATES 2\n\xEF\xBB\xBFTRANSITIONS 2\n1 2 3\n2 1 1\n");
  EXPECT_EQ(r.error, "in.tra:2: expected \"TRANSITIONS <count>\"");
}

TEST(Convert, FieldsThatAreNoNumbersNameTheLineAndQuoteTheField) {
  // input lines after the headers, error
  const std::pair<std::string, std::string> rows[] = {
      {"1 2 0,5\n", "in.tra:3: rate \"0,5\" is not a number (a decimal comma?)"},
      {"1 2 1\n1_000 2 3\n", "in.tra:4: state \"1_000\" is not an integer"},
      {"1 2 .5.5\n", "in.tra:3: rate \".5.5\" is not a number"},
      {"1 2.0 3\n", "in.tra:3: state \"2.0\" is not an integer"},
      {"1 2 3\"x\n", "in.tra:3: rate \"3\\\"x\" is not a number"},
      {"1 2 1.2345678901234567890123456789012345678901234567890x\n",
       "in.tra:3: rate \"1.23456789012345678901234567890123456789...\" is not a number"},
      {"1 2 7\x01\n", "in.tra:3: rate \"7\\x01\" is not a number"},
  };
  for (const auto& [lines, error] : rows) {
    run r = convert("STATES 2\nTRANSITIONS 1\n" + lines);
    EXPECT_EQ(r.error, error) << lines;
    EXPECT_FALSE(r.done) << lines;
  }
  run r = convert("STATES 2.9\nTRANSITIONS 1\n1 2 1\n");
  EXPECT_EQ(r.error, "in.tra:1: STATES count \"2.9\" is not an integer");
  r = convert("STATES 2\nTRANSITIONS 1,0\n1 2 1\n");
  EXPECT_EQ(r.error, "in.tra:2: TRANSITIONS count \"1,0\" is not an integer");
  // Text after a blank stays ignored, and so does a count written against its keyword.
  r = convert("STATES2 states\nTRANSITIONS 2 lines\n1 2 3 (fast)\n2 1 1\t# slow\n");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, read_file(std::string(TRA_FIXTURES) + "/example_a.expected.tra"));
}

TEST(Convert, FieldsAcrossTheLineLimitAreReadWholeOrRefused) {
  constexpr std::size_t limit = std::size_t{1} << 20;  // the longest line held at once
  const std::string too_long = "line is longer than 1048575 bytes";
  // A count whose digits run across the limit.
  run r = convert("STATES " + std::string(limit - 8, ' ') + "53\nTRANSITIONS 0\n");
  EXPECT_EQ(r.error, "in.tra:1: " + too_long);
  // A rate whose exponent starts at the limit, or just before it.
  for (std::size_t before : {3u, 4u}) {
    const std::string head = "1 2 ";
    const std::string line = head + std::string(limit - head.size() - before, ' ') + "1.5e5";
    r = convert("STATES 2\nTRANSITIONS 1\n" + line + "\n");
    EXPECT_EQ(r.error, "in.tra:3: " + too_long) << before;
    EXPECT_EQ(r.output, "<missing>") << before;
  }
  // Fields well inside the limit, then a long comment: read as before.
  r = convert("STATES 2\nTRANSITIONS 1\n1 2 3 " + std::string(2 * limit, '#') + "\n");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, "STATES 2\nTRANSITIONS 3\n1 1 0.25\n1 2 0.75\n2 2 1\n");
}

TEST(Convert, NoTransitionLines) {
  // No transition lines at all: q is 1 and every state stays where it is.
  run r = convert("STATES 2\nTRANSITIONS 0\n");
  EXPECT_EQ(r.report, "q = 1.000000\n");
  EXPECT_EQ(r.output, "STATES 2\nTRANSITIONS 2\n1 1 1\n2 2 1\n");
}

TEST(Convert, ReadsEveryNumberForm) {
  run r = convert(
      "STATES\t3\r\nTRANSITIONS 4 lines\r\n"
      "1\t2\t5e-1\r\n"
      "  1 3 0x1.8p0 trailing text\n"
      "2 1 +2.5E0\n"
      "3 3 .25");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.report, "q = 3.500000\n");
  EXPECT_EQ(r.output,
            "STATES 3\nTRANSITIONS 6\n"
            "1 1 0.428571428571\n1 2 0.142857142857\n1 3 0.428571428571\n"
            "2 2 0.285714285714\n2 1 0.714285714286\n"
            "3 3 1\n");
}

TEST(Convert, ArithmeticFollowsTheFixedOrder) {
  // (value - exit rate) / q + 1 for a diagonal line, value / q for the others.
  run r = convert("STATES 2\nTRANSITIONS 3\n1 2 0.1\n1 1 0.7\n2 1 0.3\n");
  const double q = 0.8 + 1.0;
  const double e1 = 0.1 + 0.7;
  char want[512];
  std::snprintf(want, sizeof want,
                "STATES 2\nTRANSITIONS 4\n1 2 %.12g\n1 1 %.12g\n2 2 %.12g\n2 1 %.12g\n", 0.1 / q,
                (0.7 - e1) / q + 1.0, (0.0 - 0.3) / q + 1.0, 0.3 / q);
  EXPECT_EQ(r.output, want);
}

TEST(Convert, SkipsBlankTransitionLinesButCountsThem) {
  run r = convert("STATES 2\nTRANSITIONS 2\n\n1 2 1\n \t\r\n2 1 1\n\n");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, "STATES 2\nTRANSITIONS 4\n1 1 0.5\n1 2 0.5\n2 2 0.5\n2 1 0.5\n");
  EXPECT_EQ(r.warnings, "");
  r = convert("STATES 2\nTRANSITIONS 2\n\n1 2 1\n\n2 1 x\n");
  EXPECT_EQ(r.error, "in.tra:6: expected \"<from> <to> <rate>\"");
}

TEST(Convert, AnOverLongLineIsOneLine) {
  // Two megabytes of trailing text are ignored, and no piece of them becomes a line.
  std::string junk(2 << 20, 'x');
  run r = convert("STATES 2\nTRANSITIONS 2\n1 2 1 " + junk + "\n2 1 1\n");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, "STATES 2\nTRANSITIONS 4\n1 1 0.5\n1 2 0.5\n2 2 0.5\n2 1 0.5\n");
  // Fields that begin past the first megabyte cannot be read.
  r = convert("STATES 2\nTRANSITIONS 1\n" + std::string(2 << 20, ' ') + "1 2 1\n");
  EXPECT_EQ(r.error, "in.tra:3: line is longer than 1048575 bytes");
  EXPECT_EQ(r.output, "<missing>");
}

TEST(Convert, AZeroRateDiagonalLineIsTheStatesDiagonal) {
  run r = convert("STATES 2\nTRANSITIONS 3\n1 1 0\n1 2 1\n2 1 1\n");
  EXPECT_EQ(r.output, "STATES 2\nTRANSITIONS 4\n1 1 0.5\n1 2 0.5\n2 2 0.5\n2 1 0.5\n");
}

TEST(Convert, ASecondDiagonalLineIsAnError) {
  run r = convert("STATES 2\nTRANSITIONS 3\n1 1 1\n2 1 1\n1 1 2\n");
  EXPECT_EQ(r.error, "in.tra:5: state 1 has a second diagonal line");
  EXPECT_EQ(r.report, "");
  EXPECT_FALSE(r.done);
}

TEST(Convert, LinesReadManyAtATimeStopWhereTheRulesAreBroken) {
  // Lines followed by enough text to be taken many at a time, plain ones or ones as model
  // checkers export them, one of which breaks a rule: the error names that line, with both
  // builds of the loops that take such lines.
  for (const bool exported : {false, true}) {
    std::string body;
    for (int i = 1; i <= 40; ++i)
      body += std::to_string(i % 5 + 1) + " " + std::to_string((i + 1) % 5 + 1) +
              (exported ? " 3.2166971353352769e-0" : " 0.") + std::to_string(i) + "\n";
    // line to insert at line 20, error
    const std::pair<std::string, std::string> rows[] = {
        {"3 3 1.5\n3 3 2.5\n", "in.tra:21: state 3 has a second diagonal line"},
        {"3 3 1.5e-05\n3 3 0.00025\n", "in.tra:21: state 3 has a second diagonal line"},
        {"3 6 1.5\n", "in.tra:20: state 6 is outside 1..5"},
        {"3 6 1.5e-05\n", "in.tra:20: state 6 is outside 1..5"},
        {"0 2 1.5\n",
         "in.tra:20: state 0 is outside 1..5: the states of this file seem to be numbered from 0"},
        {"3 2 1.5x\n", "in.tra:20: rate \"1.5x\" is not a number"},
        {"3 2 1.5e-05x\n", "in.tra:20: rate \"1.5e-05x\" is not a number"},
        {"3 2 1.5 x\n", ""},
        {"3 2 -1.5\n", "in.tra:20: rate -1.5 is negative"},
        {"3 2 1.7976931348623157e308\n3 1 1.7976931348623157e308\n",
         "in.tra:21: exit rate of state 3 overflows"},
    };
    for (bool portable : {false, true}) {
      tra::use_portable_loops(portable);
      for (const auto& [inserted, error] : rows) {
        std::string lines;
        int n = 2;
        for (std::size_t at = 0, next; (next = body.find('\n', at)) != std::string::npos;
             at = next + 1) {
          if (++n == 20) lines += inserted;
          lines += body.substr(at, next + 1 - at);
        }
        run r = convert("STATES 5\nTRANSITIONS 41\n" + lines);
        EXPECT_EQ(r.error, error) << inserted << (portable ? " (portable)" : "")
                                  << (exported ? " (exported)" : "");
        EXPECT_EQ(r.done, error.empty() ? 1 : 0) << inserted;
      }
    }
    tra::use_portable_loops(false);
  }
}

TEST(Convert, RunsOfPlainAndExportedLinesConvertAlikeWithBothBuilds) {
  // Runs of each kind of line, long enough for the loops to change the reading they try first,
  // and lone lines of one kind among the other: both builds of the loops give the bytes of the
  // line-by-line reading (that of a file whose lines the loops never take: a tab follows each
  // first state).
  std::string lines;
  int count = 0;
  tra_test::splitmix r{42};
  for (const int run : {3, 40, 1, 25, 1, 1, 17, 60, 2, 16, 15, 30}) {
    const bool exported = count % 2 == 0;
    for (int i = 0; i < run; ++i, ++count) {
      const int from = static_cast<int>(r.next() % 300) + 1;
      const int to = static_cast<int>(r.next() % 300) + 1;
      char rate[64];
      const double value = static_cast<double>(r.next() % 1000000) / 997.0;
      std::snprintf(rate, sizeof rate, exported ? (i % 2 ? "%.17g" : "%.12g") : "%.3f",
                    exported && i % 3 == 0 ? value * 1e-7 : value);
      lines += std::to_string(from) + " " + std::to_string(to) + " " + rate + "\n";
    }
  }
  const std::string header = "STATES 300\nTRANSITIONS " + std::to_string(count) + "\n";
  std::string tabbed;
  for (std::size_t at = 0, next; (next = lines.find('\n', at)) != std::string::npos; at = next + 1)
    tabbed += lines.substr(at, lines.find(' ', at) - at) + "\t" +
              lines.substr(lines.find(' ', at) + 1, next + 1 - lines.find(' ', at) - 1);
  const run reference = convert(header + tabbed);
  ASSERT_TRUE(reference.done) << reference.error;
  for (bool portable : {false, true}) {
    tra::use_portable_loops(portable);
    const run r2 = convert(header + lines);
    EXPECT_EQ(r2.output, reference.output) << (portable ? "portable" : "best");
  }
  tra::use_portable_loops(false);
}

TEST(Convert, StatesWithoutLinesGetADiagonalLineAtTheEnd) {
  // States 1 and 4 have no line of their own; 4 is a target, 1 is not.
  run r = convert("STATES 4\nTRANSITIONS 3\n3 4 1\n2 3 3\n2 2 1\n");
  EXPECT_EQ(r.output,
            "STATES 4\nTRANSITIONS 6\n3 3 0.8\n3 4 0.2\n2 3 0.6\n2 2 0.4\n1 1 1\n4 4 1\n");
  EXPECT_EQ(r.warnings, "");
}

TEST(Convert, ZeroRateOffDiagonalLineStillAddsTheDiagonal) {
  run r = convert("STATES 1\nTRANSITIONS 1\n1 1 0\n");
  EXPECT_EQ(r.output, "STATES 1\nTRANSITIONS 1\n1 1 1\n");
  r = convert("STATES 2\nTRANSITIONS 2\n1 2 0\n2 2 3\n");
  EXPECT_EQ(r.report, "q = 4.000000\n");
  EXPECT_EQ(r.output, "STATES 2\nTRANSITIONS 3\n1 1 1\n1 2 0\n2 2 1\n");
}

TEST(Convert, AWrongTransitionCountIsKeptAndWarnedAbout) {
  run r = convert("STATES 2\nTRANSITIONS 7\n1 2 3\n2 1 1\n");
  EXPECT_EQ(r.output, "STATES 2\nTRANSITIONS 9\n1 1 0.25\n1 2 0.75\n2 2 0.75\n2 1 0.25\n");
  EXPECT_EQ(r.warnings, "in.tra:2: warning: TRANSITIONS says 7, but 2 transition lines follow\n");
  EXPECT_TRUE(r.done);
}

TEST(Convert, ACountThatCannotBeWrittenIsAnError) {
  run r = convert("STATES 2\nTRANSITIONS 2147483647\n1 2 1\n");
  EXPECT_EQ(r.error,
            "in.tra:2: TRANSITIONS count 2147483647 plus 2 added diagonal lines is out of range");
  EXPECT_EQ(r.output, "<missing>");
}

TEST(Convert, OutputMayBeTheInputItself) {
  temp_dir dir;
  const std::string a = std::string(TRA_FIXTURES) + "/example_a";
  const std::string want = read_file(a + ".expected.tra");
  write_file(dir / "chain.tra", read_file(a + ".tra"));
  run r = convert_paths(dir / "chain.tra", dir / "chain.tra");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, want);
  // By another name: a hard link and a symbolic link.
  write_file(dir / "chain.tra", read_file(a + ".tra"));
  ASSERT_EQ(::link((dir / "chain.tra").c_str(), (dir / "hard.tra").c_str()), 0);
  r = convert_paths(dir / "chain.tra", dir / "hard.tra");
  EXPECT_EQ(r.output, want);
  write_file(dir / "chain2.tra", read_file(a + ".tra"));
  ASSERT_EQ(::symlink("chain2.tra", (dir / "soft.tra").c_str()), 0);
  r = convert_paths(dir / "chain2.tra", dir / "soft.tra");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(read_file(dir / "chain2.tra"), want);
}

TEST(Convert, AnInputThatChangesBetweenThePassesFails) {
  temp_dir dir;
  const std::string input = "STATES 2\nTRANSITIONS 2\n1 2 3\n2 1 1\n";
  // edited input, whether its modification time is put back afterwards
  const std::pair<std::string, bool> edits[] = {
      {"STATES 2\nTRANSITIONS 2\n1 2 3\n2 1 1\n2 1 1\n", false},  // a line appended
      {"STATES 2\nTRANSITIONS 2\n1 2 4\n2 1 1\n", false},         // another rate
      {"STATES 2\nTRANSITIONS 2\n1 2 3\n2 1 1\n2 1 1\n", true},
      {"STATES 1\nTRANSITIONS 2\n1 2 3\n2 1 1\n", true},  // same size, a state less
      {"STATES 2\nTRANSITIONS 2\n1 2 3\n2 2 1\n", true},  // same size, a diagonal line
  };
  for (const auto& [edit, same_time] : edits) {
    write_file(dir / "in.tra", input);
    write_file(dir / "out.tra", "previous\n");
    tra::chain_measure chain;
    std::vector<tra::diagnostic> warnings;
    ASSERT_FALSE(tra::measure_chain(dir / "in.tra", chain, warnings));
    struct stat before {};
    ::stat((dir / "in.tra").c_str(), &before);
    ::usleep(10000);  // let the modification time move on
    write_file(dir / "in.tra", edit);
    if (same_time) {
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "in.tra").c_str(), times, 0), 0);
    }
    auto d = tra::write_uniformized(dir / "in.tra", dir / "out.tra", chain);
    ASSERT_TRUE(d) << edit;
    EXPECT_EQ(d->message, "the input changed during the conversion");
    EXPECT_EQ(read_file(dir / "out.tra"), "previous\n");
  }
}

TEST(Convert, AnInputReplacedBetweenThePassesFails) {
  temp_dir dir;
  const std::string input = "STATES 2\nTRANSITIONS 2\n1 2 3\n2 1 1\n";
  write_file(dir / "in.tra", input);
  tra::chain_measure chain;
  std::vector<tra::diagnostic> warnings;
  ASSERT_FALSE(tra::measure_chain(dir / "in.tra", chain, warnings));
  // Another file, identical to the letter, put in its place.
  write_file(dir / "new.tra", input);
  ASSERT_EQ(::rename((dir / "new.tra").c_str(), (dir / "in.tra").c_str()), 0);
  auto d = tra::write_uniformized(dir / "in.tra", dir / "out.tra", chain);
  ASSERT_TRUE(d);
  EXPECT_EQ(tra::to_string(*d), dir / "in.tra" + ": the input changed during the conversion");
  EXPECT_FALSE(tra_test::exists(dir / "out.tra"));
}

TEST(Convert, ReadsAPipeOnceAndADirectoryNot) {
  temp_dir dir;
  const std::string input = "STATES 2\nTRANSITIONS 2\n1 2 3\n2 1 1\n";
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // A writer of its own: the conversion reads the pipe once, to its end.
  const pid_t writer = ::fork();
  if (writer == 0) {
    const int fd = ::open((dir / "pipe").c_str(), O_WRONLY);
    const bool whole =
        ::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
    ::_exit(whole ? 0 : 1);
  }
  run r = convert_paths(dir / "pipe", dir / "out.tra");
  ::waitpid(writer, nullptr, 0);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, "STATES 2\nTRANSITIONS 4\n1 1 0.25\n1 2 0.75\n2 2 0.75\n2 1 0.25\n");
  r = convert_paths(dir.path, dir / "out2.tra");
  EXPECT_EQ(r.error, dir.path + ": Is a directory");
  EXPECT_EQ(r.output, "<missing>");
}

tra::conversion_options with_rate(tra::rate_rule rule, double value) {
  tra::conversion_options o;
  o.rate = {rule, value};
  return o;
}

TEST(Options, RateRulesChooseQ) {
  const std::string input = "STATES 3\nTRANSITIONS 3\n1 2 1\n2 1 3\n2 3 0.5\n";
  using tra::rate_rule;
  // rule, value, q line, the lines of state 2 (exit rate 3.5, the largest)
  const struct {
    rate_rule rule;
    double value;
    const char* q_line;
    const char* state2;
  } rows[] = {
      {rate_rule::margin, 1.0, "q = 4.500000\n", "2 2 0.222222222222\n2 1 0.666666666667\n"},
      {rate_rule::margin, 0.0, "q = 3.500000\n", "2 2 0\n2 1 0.857142857143\n"},
      {rate_rule::factor, 2.0, "q = 7.000000\n", "2 2 0.5\n2 1 0.428571428571\n"},
      {rate_rule::rate, 3.5, "q = 3.500000\n", "2 2 0\n2 1 0.857142857143\n"},
      {rate_rule::rate, 35.0, "q = 35.000000\n", "2 2 0.9\n2 1 0.0857142857143\n"},
  };
  for (const auto& row : rows) {
    const run r = convert(input, with_rate(row.rule, row.value));
    EXPECT_EQ(r.error, "") << row.q_line;
    EXPECT_EQ(r.report, row.q_line);
    EXPECT_NE(r.output.find(row.state2), std::string::npos) << r.output;
  }
}

TEST(Options, ARateBelowAnExitRateFailsBeforeTheOutputIsTouched) {
  const std::string input = "STATES 3\nTRANSITIONS 3\n1 2 1\n2 1 3\n2 3 0.5\n";
  run r = convert(input, with_rate(tra::rate_rule::rate, 3.25), "old");
  EXPECT_EQ(r.error, "in.tra: the given rate 3.25 is below the largest exit rate, 3.5, of state 2");
  EXPECT_EQ(r.report, "");
  EXPECT_EQ(r.output, "old");
  EXPECT_FALSE(r.done);
  // A factor that takes q past the largest double.
  r = convert("STATES 1\nTRANSITIONS 1\n1 1 1e308\n", with_rate(tra::rate_rule::factor, 2.0));
  EXPECT_EQ(r.error, "in.tra: q would not be finite (the largest exit rate is 1e+308, of state 1)");
  EXPECT_EQ(r.output, "<missing>");
}

TEST(Options, AChainWithoutExitRatesGetsQOfOne) {
  // input, rule, value
  for (const auto& [input, rule, value] :
       {std::tuple{"STATES 2\nTRANSITIONS 0\n", tra::rate_rule::margin, 0.0},
        std::tuple{"STATES 2\nTRANSITIONS 1\n1 2 0\n", tra::rate_rule::margin, 0.0},
        std::tuple{"STATES 2\nTRANSITIONS 1\n1 2 0\n", tra::rate_rule::factor, 3.0}}) {
    const run r = convert(input, with_rate(rule, value));
    EXPECT_EQ(r.report, "q = 1.000000\n") << input;
    EXPECT_EQ(r.error, "") << input;
    EXPECT_EQ(r.output.find("nan"), std::string::npos) << r.output;
  }
}

TEST(Options, DigitsAndShortest) {
  const std::string input = "STATES 2\nTRANSITIONS 2\n1 2 1\n2 1 2\n";  // q = 3
  tra::conversion_options o;
  o.format = {17, false};
  EXPECT_EQ(convert(input, o).output,
            "STATES 2\nTRANSITIONS 4\n1 1 0.66666666666666674\n1 2 0.33333333333333331\n"
            "2 2 0.33333333333333337\n2 1 0.66666666666666663\n");
  o.format = {3, false};
  EXPECT_EQ(convert(input, o).output,
            "STATES 2\nTRANSITIONS 4\n1 1 0.667\n1 2 0.333\n2 2 0.333\n2 1 0.667\n");
  o.format = {17, true};
  EXPECT_EQ(convert(input, o).output,
            "STATES 2\nTRANSITIONS 4\n1 1 0.6666666666666667\n1 2 0.3333333333333333\n"
            "2 2 0.33333333333333337\n2 1 0.6666666666666666\n");
}

TEST(Options, StrictFailsOnWhatIsOtherwiseAWarning) {
  const std::string miscounted = "STATES 2\nTRANSITIONS 7\n1 2 3\n2 1 1\n";
  const std::string unterminated = "STATES 2\nTRANSITIONS 2\n1 2 3\n2 1 1";
  const std::string both = "STATES 2\nTRANSITIONS 7\n1 2 3\n2 1 1";
  // Without --strict: warnings, and the missing newline alone says nothing.
  run r = convert(miscounted);
  EXPECT_EQ(r.warnings, "in.tra:2: warning: TRANSITIONS says 7, but 2 transition lines follow\n");
  r = convert(unterminated);
  EXPECT_EQ(r.warnings, "");
  EXPECT_TRUE(r.done);
  r = convert(both);
  EXPECT_EQ(r.warnings,
            "in.tra:2: warning: TRANSITIONS says 7, but 2 transition lines follow, and the last "
            "line has no newline: the file may be truncated\n");
  EXPECT_TRUE(r.done);
  // With it: errors, the output untouched.
  tra::conversion_options strict;
  strict.strict = true;
  r = convert(miscounted, strict, "old");
  EXPECT_EQ(r.error, "in.tra:2: TRANSITIONS says 7, but 2 transition lines follow");
  EXPECT_EQ(r.output, "old");
  EXPECT_EQ(r.report, "");
  r = convert(unterminated, strict, "old");
  EXPECT_EQ(r.error, "in.tra:4: the last line has no newline: the file may be truncated");
  EXPECT_EQ(r.output, "old");
  r = convert("STATES 2\nTRANSITIONS 2\n1 2 3\n2 1 1\n", strict);
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.done);
}

TEST(Options, CheckRunsTheFirstPassAlone) {
  tra::conversion_options check;
  check.check = true;
  check.summarize = true;
  temp_dir dir;
  write_file(dir / "in.tra", "STATES 4\nTRANSITIONS 3\n1 2 3\n2 2 1\n2 1 1\n");
  std::string report;
  const tra::conversion_result r =
      tra::read_tra_file(dir / "in.tra", dir / "out.tra", reporting(check, report));
  EXPECT_EQ(report, "q = 4.000000\n");
  EXPECT_TRUE(r.done);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(tra_test::exists(dir / "out.tra"));
  const tra::conversion_summary& s = r.summary;
  EXPECT_EQ(s.states, 4);
  EXPECT_EQ(s.transition_lines, 3u);
  EXPECT_EQ(s.added_diagonals, 3);  // states 1, 3 and 4
  EXPECT_EQ(s.absorbing_states, 2);
  EXPECT_EQ(s.max_exit_state, 1);  // 3, against 2 for state 2
  EXPECT_EQ(s.max_exit_rate, 3.0);
  EXPECT_EQ(s.q, 4.0);
}

}  // namespace
