#include "uniformize.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "plain_lines.hpp"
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

run convert_paths(const std::string& in, const std::string& out) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* report = ::open_memstream(&text, &size);
  tra::conversion_result r = tra::read_tra_file(in, out, report);
  std::fclose(report);
  run result{std::string(text, size), read_file(out), "", "", r.done};
  std::free(text);
  if (r.error) result.error = tra::to_string(*r.error);
  for (const auto& w : r.warnings) result.warnings += tra::to_string(w) + "\n";
  return result;
}

// Converts `input` from a file named in.tra in a fresh directory (the diagnostics name it so).
run convert(const std::string& input) {
  temp_dir dir;
  write_file(dir / "in.tra", input);
  ::chdir(dir.path.c_str());
  run r = convert_paths("in.tra", "out.tra");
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
    EXPECT_EQ(r.done, 1) << name;
  }
}

TEST(Convert, ShortInputs) {
  run r = convert("");
  EXPECT_EQ(r.report, "q = 1.000000\n");
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.done, 1);

  r = convert("STATES 3\n");
  EXPECT_EQ(r.report, "q = 1.000000\n");
  EXPECT_EQ(r.output, "STATES 3\n");
  EXPECT_EQ(r.done, 1);

  // No transition lines at all: q is 1 and every state stays where it is.
  r = convert("STATES 2\nTRANSITIONS 0\n");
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
  EXPECT_EQ(r.done, 0);
}

TEST(Convert, PlainLinesReadManyAtATimeStopWhereTheRulesAreBroken) {
  // Lines followed by enough text to be taken many at a time, one of which breaks a rule: the
  // error names that line, with both builds of the loops that take such lines.
  std::string body;
  for (int i = 1; i <= 40; ++i)
    body += std::to_string(i % 5 + 1) + " " + std::to_string((i + 1) % 5 + 1) + " 0." +
            std::to_string(i) + "\n";
  // line to insert at line 20, error
  const std::pair<std::string, std::string> rows[] = {
      {"3 3 1.5\n3 3 2.5\n", "in.tra:21: state 3 has a second diagonal line"},
      {"3 6 1.5\n", "in.tra:20: state 6 is outside 1..5"},
      {"0 2 1.5\n", "in.tra:20: state 0 is outside 1..5"},
      {"3 2 1.5x\n", ""},
      {"3 2 -1.5\n", "in.tra:20: rate -1.5 is negative"},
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
      EXPECT_EQ(r.error, error) << inserted << (portable ? " (portable)" : "");
      EXPECT_EQ(r.done, error.empty() ? 1 : 0) << inserted;
    }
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
  EXPECT_EQ(r.done, 1);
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

TEST(Convert, RejectsInputsThatCannotBeReadTwice) {
  temp_dir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer comes; O_RDWR from here keeps it open.
  int keep = ::open((dir / "pipe").c_str(), O_RDWR);
  run r = convert_paths(dir / "pipe", dir / "out.tra");
  ::close(keep);
  EXPECT_EQ(r.error, dir / "pipe" + ": is a pipe; the input is read twice and must be a file");
  r = convert_paths(dir.path, dir / "out.tra");
  EXPECT_EQ(r.error, dir.path + ": Is a directory");
  EXPECT_EQ(r.output, "<missing>");
}

}  // namespace
