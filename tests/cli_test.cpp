// Runs the built program, each case in a fresh temporary directory, and checks its standard
// output, standard error, exit status and the files it leaves.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tool_runner.hpp"

namespace {

using namespace tra_test;

TEST(Cli, WrongArgumentCountPrintsUsage) {
  // arguments, what standard error says is wrong
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{}, "missing input and output paths"},
      {{"in.tra"}, "missing output path"},
      {{"in.tra", "out.tra", "x"}, "too many paths"},
      {{"x", "y", "z", "w"}, "too many paths"}};
  for (const auto& [args, message] : rows) {
    temp_dir dir;
    write_file(dir / "in.tra", example_a);
    outcome o = run_tool(dir, args);
    EXPECT_EQ(o.out, "FORMAT: <infile> <outfile> \n") << o;
    EXPECT_EQ(o.err, "tra-uniformize: " + message +
                         "\nTry 'tra-uniformize --help' for more information.\n")
        << o;
    EXPECT_EQ(o.status, 2) << o;
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"in.tra"}) << o;
  }
}

TEST(Cli, HelpAndVersion) {
  temp_dir dir;
  for (const char* flag : {"--help", "-h"}) {
    outcome o = run_tool(dir, {flag});
    EXPECT_EQ(o.out.substr(0, o.out.find('\n') + 1),
              "Usage: tra-uniformize [OPTION]... <infile> <outfile>\n")
        << o;
    EXPECT_NE(o.out.find("Exit status: 0 on success, 1 on failure, 2 after the usage line"),
              std::string::npos)
        << o;
    for (const char* option : {"--digits", "--rate", "--margin", "--factor", "--check", "--json",
                               "--quiet", "--strict", "--progress", "--no-progress"})
      EXPECT_NE(o.out.find(option), std::string::npos) << option;
    EXPECT_NE(o.out.find("man tra-uniformize"), std::string::npos) << o;
    EXPECT_EQ(o.err, "") << o;
    EXPECT_EQ(o.status, 0) << o;
  }
  // The version, then what this build reads and writes.
  outcome o = run_tool(dir, {"--version"});
  EXPECT_EQ(o.out, std::string("tra-uniformize ") + TRA_VERSION +
                       "\nformats read: tra, explicit, umb\n"
                       "formats written: tra, explicit, mtx, umb\n"
                       "compressions read: gzip, zstd, xz, bzip2\n"
                       "compressions written: gzip, zstd, xz, bzip2\n")
      << o;
  EXPECT_EQ(o.status, 0) << o;
  // Anywhere on the line; after "--", a flag is a file name like any other.
  o = run_tool(dir, {"in.tra", "--help", "out.tra"});
  EXPECT_EQ(o.out.substr(0, 7), "Usage: ") << o;
  EXPECT_EQ(o.status, 0) << o;
  o = run_tool(dir, {"--", "--help", "out.tra"});
  EXPECT_EQ(o.out, "done: 0\n") << o;
  EXPECT_EQ(o.err, "tra-uniformize: --help: No such file or directory\n") << o;
}

TEST(Cli, AFullStandardOutputIsAFailure) {
  temp_dir dir;
  write_file(dir / "in.tra", example_a);
  const int full = ::open("/dev/full", O_WRONLY);
  const std::vector<std::string> args{"in.tra", "out.tra"};
  outcome o =
      finish_tool(dir, start_tool(dir, args, {}, full), describe(dir, args, {}) + " >/dev/full");
  ::close(full);
  EXPECT_EQ(o.err, "tra-uniformize: standard output: No space left on device\n") << o;
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(read_file(dir / "out.tra"), example_a_out) << o;  // the conversion itself ran
}

TEST(Cli, KeepsConvertingWhenStandardOutputCloses) {
  temp_dir dir;
  write_file(dir / "in.tra", example_a);
  options opt;
  opt.stdout_reader_gone = true;
  outcome o = run_tool(dir, {"in.tra", "out.tra"}, opt);
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(o.err, "") << o;
  EXPECT_EQ(read_file(dir / "out.tra"), example_a_out) << o;
  // The outcome still shows in the status when the conversion fails.
  o = run_tool(dir, {"missing.tra", "out.tra"}, opt);
  EXPECT_EQ(o.status, 1) << o;
}

TEST(Cli, ShowsProgressOnlyOnATerminal) {
  temp_dir dir;
  write_large_chain(dir / "in.tra");
  const std::string screen = run_in_terminal(dir, "in.tra out.tra");
  const std::string erase = "\r\033[K";
  EXPECT_NE(screen.find(erase + "tra-uniformize: pass 1 of 2, "), std::string::npos) << screen;
  EXPECT_NE(screen.find(erase + "tra-uniformize: pass 2 of 2, "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" MB/s, "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" left"), std::string::npos) << screen;
  // Erased before each line of standard output: nothing of it stays on the screen.
  EXPECT_NE(screen.find(erase + "q = 2250001.000000\r\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.substr(screen.size() - 13), erase + "done: 1\r\n") << screen;
  // And before the JSON summary, which is the last thing on the screen.
  const std::string json = run_in_terminal(dir, "--json in.tra out.tra");
  EXPECT_NE(json.find(erase + "{\"input\": \"in.tra\""), std::string::npos) << json;
  EXPECT_EQ(json.substr(json.size() - 3), "}\r\n") << json;

  // A terminal that takes no escape sequences: carriage returns and blanks alone.
  const std::string plain = run_in_terminal(dir, "in.tra out.tra", "dumb");
  EXPECT_EQ(plain.find('\033'), std::string::npos) << plain;
  EXPECT_NE(plain.find("\rtra-uniformize: pass 2 of 2, "), std::string::npos) << plain;
  EXPECT_NE(plain.find(" \rdone: 1\r\n"), std::string::npos) << plain;  // blanked first

  // Not a terminal: only the lines on standard output, nothing on standard error.
  outcome o = run_tool(dir, {"in.tra", "out2.tra"});
  EXPECT_EQ(o.out, "q = 2250001.000000\ndone: 1\n") << o;
  EXPECT_EQ(o.err, "") << o;
  EXPECT_EQ(read_file(dir / "out2.tra"), read_file(dir / "out.tra"));

  // --no-progress on a terminal: none; --progress elsewhere: drawn without escape sequences.
  const std::string none = run_in_terminal(dir, "--no-progress in.tra out.tra");
  EXPECT_EQ(none.find("pass"), std::string::npos) << none;
  o = run_tool(dir, {"--progress", "in.tra", "out2.tra"});
  EXPECT_NE(o.err.find("\rtra-uniformize: pass 2 of 2, "), std::string::npos) << o;
  EXPECT_EQ(o.err.find('\033'), std::string::npos) << o;
  EXPECT_EQ(o.out, "q = 2250001.000000\ndone: 1\n") << o;
  o = run_tool(dir, {"--check", "--progress", "in.tra"});
  EXPECT_NE(o.err.find("\rtra-uniformize: pass 1 of 1, "), std::string::npos) << o;
  EXPECT_EQ(o.err.find("of 2"), std::string::npos) << o;
  // Through a pipe, whose size is not known until its end: what has been read, in the first
  // pass; the share of the spool in the second.
  options piped;
  piped.stdin_pipe = "in.tra";
  o = run_tool(dir, {"--progress", "-", "out3.tra"}, piped);
  EXPECT_NE(o.err.find("\rtra-uniformize: pass 1 of 2, "), std::string::npos) << o;
  EXPECT_NE(o.err.find(" MB read, "), std::string::npos) << o;
  EXPECT_NE(o.err.find("\rtra-uniformize: pass 2 of 2, "), std::string::npos) << o;
  EXPECT_NE(o.err.find(" left"), std::string::npos) << o;
  EXPECT_EQ(read_file(dir / "out3.tra"), read_file(dir / "out.tra"));
}

TEST(Cli, MissingInputPrintsDoneZero) {
  temp_dir dir;
  outcome o = run_tool(dir, {"in.tra", "out.tra"});
  EXPECT_EQ(o.out, "done: 0\n") << o;
  EXPECT_EQ(o.err, "tra-uniformize: in.tra: No such file or directory\n") << o;
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(files_in(dir), std::vector<std::string>{}) << o;
}

TEST(Cli, AnOutputThatCannotBeMadeFailsBeforeTheInputIsRead) {
  temp_dir dir;
  write_file(dir / "in.tra", example_a);
  // arguments, message after "tra-uniformize: "
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"in.tra", "no/such/dir/out.tra"}, "no/such/dir/out.tra: No such file or directory"},
      {{"in.tra", "in.tra/out.tra"}, "in.tra/out.tra: Not a directory"},
      {{"in.tra", ""}, "the output path is empty"},
      {{"", "out.tra"}, "the input path is empty"},
      {{"in.tra", std::string(256, 'n')}, std::string(256, 'n') + ": File name too long"},
  };
  for (const auto& [args, message] : rows) {
    outcome o = run_tool(dir, args);
    EXPECT_EQ(o.out, "done: 0\n") << o;
    EXPECT_EQ(o.err, "tra-uniformize: " + message + "\n") << o;
    EXPECT_EQ(o.status, 1) << o;
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"in.tra"}) << o;
  }
  // A device that takes no data is found when the data is written.
  outcome o = run_tool(dir, {"in.tra", "/dev/full"});
  EXPECT_EQ(o.out, "q = 4.000000\ndone: 0\n") << o;
  EXPECT_EQ(o.err, "tra-uniformize: /dev/full: No space left on device\n") << o;
  EXPECT_EQ(o.status, 1) << o;
}

TEST(Cli, TakesTheLongestNamesTheFileSystemTakes) {
  for (const char* named : {"0", "1"}) {
    temp_dir dir;
    write_file(dir / "in.tra", example_a);
    const std::string name = std::string(250, 'n') + ".tra";  // 254 bytes
    // 255 bytes with two-byte characters, which a shortened temporary name must not split.
    std::string wide(85, 'n');
    for (int i = 0; i < 83; ++i) wide += "\xc3\xa9";
    wide += ".tra";
    const std::vector<std::string> env{std::string("TRA_UNIFORMIZE_NAMED_TEMPORARY=") + named};
    for (const std::string& n : {name, wide}) {
      ASSERT_LE(n.size(), 255u);
      write_file(dir / n, "previous content\n");  // replaced
      outcome o = run_tool(dir, {"in.tra", n}, {env});
      EXPECT_EQ(o.out, "q = 4.000000\ndone: 1\n") << o;
      EXPECT_EQ(o.status, 0) << o;
      EXPECT_EQ(read_file(dir / n), example_a_out) << o;
      ::unlink((dir / n).c_str());
      o = run_tool(dir, {"in.tra", n}, {env});  // made
      EXPECT_EQ(read_file(dir / n), example_a_out) << o;
    }
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"in.tra", name, wide})) << named;
  }
}

TEST(Cli, CompletedConversionPrintsQThenDoneOne) {
  temp_dir dir;
  write_file(dir / "in.tra", example_a);
  write_file(dir / "out.tra", "an older output\n");
  outcome o = run_tool(dir, {"in.tra", "out.tra"});
  EXPECT_EQ(o.out, "q = 4.000000\ndone: 1\n") << o;
  EXPECT_EQ(o.err, "") << o;
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(read_file(dir / "out.tra"), example_a_out) << o;
}

TEST(Cli, OutputIsTheSameInEveryLocale) {
  temp_dir dir;
  write_file(dir / "in.tra", "STATES 2\nTRANSITIONS 2\n1 2 0x1.8p1\n2 1 1.5e-1\n");
  outcome c = run_tool(dir, {"in.tra", "c.tra"}, {{"LC_ALL=C"}});
  outcome de = run_tool(dir, {"in.tra", "de.tra"}, {{"LC_ALL=de_DE.UTF-8"}});
  EXPECT_EQ(c.out, "q = 4.000000\ndone: 1\n") << c;
  EXPECT_EQ(de.out, c.out) << de;
  EXPECT_EQ(read_file(dir / "c.tra"),
            "STATES 2\nTRANSITIONS 4\n1 1 0.25\n1 2 0.75\n2 2 0.9625\n2 1 0.0375\n");
  EXPECT_EQ(read_file(dir / "de.tra"), read_file(dir / "c.tra"));
}

TEST(Cli, WritesToStandardOutputWithTheReportOnStandardError) {
  temp_dir dir;
  write_file(dir / "in.tra", example_a);
  // The program's standard output is the file .stdout in its directory.
  for (const char* name : {"-", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", ".stdout"}) {
    outcome o = run_tool(dir, {"in.tra", name});
    EXPECT_EQ(o.out, example_a_out) << o;
    EXPECT_EQ(o.err, "q = 4.000000\ndone: 1\n") << o;
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"in.tra"}) << o;
  }
  // A failure still says so on standard error, and standard output stays empty.
  outcome o = run_tool(dir, {"missing.tra", "-"});
  EXPECT_EQ(o.out, "") << o;
  EXPECT_EQ(o.err, "tra-uniformize: missing.tra: No such file or directory\ndone: 0\n") << o;
  EXPECT_EQ(o.status, 1) << o;
  // Another device is written as before, with the lines on standard output.
  o = run_tool(dir, {"in.tra", "/dev/null"});
  EXPECT_EQ(o.out, "q = 4.000000\ndone: 1\n") << o;
  // Standard output appending to the input itself.
  const int appending = ::open((dir / "in.tra").c_str(), O_WRONLY | O_APPEND);
  const std::vector<std::string> args{"in.tra", "-"};
  o = finish_tool(dir, start_tool(dir, args, {}, appending),
                  describe(dir, args, {}) + " >> in.tra");
  ::close(appending);
  EXPECT_EQ(o.err,
            "tra-uniformize: standard output: is the input, which cannot be written while it is "
            "read\ndone: 0\n")
      << o;
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(read_file(dir / "in.tra"), example_a) << o;
}

TEST(Cli, StopsQuietlyWhenTheReaderOfStandardOutputGoes) {
  temp_dir dir;
  write_large_chain(dir / "in.tra");
  options opt;
  opt.stdout_reader_gone = true;
  outcome o = run_tool(dir, {"in.tra", "-"}, opt);
  EXPECT_EQ(o.status, 128 + SIGPIPE) << o;
  EXPECT_EQ(o.err, "q = 2250001.000000\n") << o;
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"in.tra"}) << o;
  // As a program ended by SIGPIPE would, with its summary.
  o = run_tool(dir, {"--json=sum.json", "in.tra", "-"}, opt);
  EXPECT_EQ(o.status, 128 + SIGPIPE) << o;
  EXPECT_TRUE(without_elapsed(read_file(dir / "sum.json"))
                  .ends_with("\"message\": \"interrupted by SIGPIPE\", \"code\": \"interrupted\", "
                             "\"signal\": 13}}\n"))
      << read_file(dir / "sum.json");
}

TEST(Cli, MalformedInputFailsBeforeTouchingTheOutput) {
  struct row {
    std::string input;
    std::string message;  // after "tra-uniformize: "
    std::vector<std::string> options = {};
  };
  const row rows[] = {
      {"TRANSITIONS 2\n", "in.tra:1: expected \"STATES <count>\""},
      {"States 2\nTRANSITIONS 0\n", "in.tra:1: expected \"STATES <count>\""},
      {"STATES\nTRANSITIONS 0\n", "in.tra:1: expected \"STATES <count>\""},
      {"\nSTATES 2\n", "in.tra:1: expected \"STATES <count>\""},
      {"STATES -1\nTRANSITIONS 0\n", "in.tra:1: STATES count -1 is negative"},
      {"STATES 4294967297\nTRANSITIONS 0\n", "in.tra:1: STATES count 4294967297 is out of range"},
      {"STATES 2\n\n1 2 1\n", "in.tra:2: expected \"TRANSITIONS <count>\""},
      {"STATES 2\nTRANSITION 1\n", "in.tra:2: expected \"TRANSITIONS <count>\""},
      {"STATES 2\nTRANSITIONS -5\n", "in.tra:2: TRANSITIONS count -5 is negative"},
      {"STATES 2\nTRANSITIONS 2\n1 2 1\n2 1\n", "in.tra:4: expected \"<from> <to> <rate>\""},
      {"STATES 2\nTRANSITIONS 1\n1 2 one\n", "in.tra:3: expected \"<from> <to> <rate>\""},
      {"STATES 2\nTRANSITIONS 1\n4294967297 2 1\n", "in.tra:3: state 4294967297 is outside 1..2"},
      {"STATES 2\nTRANSITIONS 1\n0 2 1\n",
       "in.tra:3: state 0 is outside 1..2: the states of this file seem to be numbered from 0"},
      {"STATES 2\nTRANSITIONS 1\n1 0 1\n",
       "in.tra:3: state 0 is outside 1..2: the states of this file seem to be numbered from 0"},
      {"2 1\n0 1 0.5\n",
       "in.tra:1: expected \"STATES <count>\": the first line looks like a \"<states> "
       "<transitions>\" header of another explicit format (--from explicit reads it)",
       {"--from", "tra"}},
      {"STATES 2\nTRANSITIONS 2\n1 2 2\n1 1 -2\n",
       "in.tra:4: rate -2 of a diagonal line: a generator matrix's diagonal? the diagonal here is "
       "a self-loop rate"},
      {"STATES 2\nTRANSITIONS 1\n1 3 1\n", "in.tra:3: state 3 is outside 1..2"},
      {"STATES 2\nTRANSITIONS 1\n1 -2 1\n", "in.tra:3: state -2 is outside 1..2"},
      {"STATES 2\nTRANSITIONS 1\n-2147483648 1 1\n", "in.tra:3: state -2147483648 is outside 1..2"},
      {"STATES 2\nTRANSITIONS 1\n1 2 -2\n", "in.tra:3: rate -2 is negative"},
      {"STATES 2\nTRANSITIONS 1\n1 2 inf\n", "in.tra:3: rate inf is not finite"},
      {"STATES 2\nTRANSITIONS 1\n1 2 1e999\n", "in.tra:3: rate 1e999 is not finite"},
      {"STATES 2\nTRANSITIONS 1\n1 2 NaN\n", "in.tra:3: rate NaN is not a number"},
      {"STATES 2\nTRANSITIONS 2\n1 2 1e308\n1 1 1e308\n",
       "in.tra:4: exit rate of state 1 overflows"},
      {"STATES 2\nTRANSITIONS 2\n1 1 1\n\n1 1 1\n", "in.tra:5: state 1 has a second diagonal line"},
      // The explicit format names its states as it numbers them, from 0.
      {"3 1\n0 3 1\n", "in.tra:2: state 3 is outside 0..2"},
      {"3 1\n-1 2 1\n", "in.tra:2: state -1 is outside 0..2"},
      {"3 1\n0 2147483647 1\n", "in.tra:2: state 2147483647 is outside 0..2"},
      {"3 1\n0 4294967296 1\n", "in.tra:2: state 4294967296 is outside 0..2"},
      {"3 1\n0 1 -2\n", "in.tra:2: rate -2 is negative"},
      {"3 2\n0 0 1e308\n0 2 1e308\n", "in.tra:3: exit rate of state 0 overflows"},
      {"3 2\n2 2 1\n2 2 1\n", "in.tra:3: state 2 has a second diagonal line"},
      {"3 1\n1 0 5\n",
       "in.tra: the given rate 0.5 is below the largest exit rate, 5, of state 1",
       {"--rate", "0.5"}},
      {"3 2\r0 1 1\r1 2 1\r", "in.tra:1: the lines end in CR alone (expected LF or CR LF)"},
      {"3 2\n0 1 1\n",
       "in.tra:1: the header says 2 transitions, but 1 transition lines follow",
       {"--strict"}},
      {"STATES 2\nTRANSITIONS 0\n",
       "in.tra:1: expected \"<states> <transitions>\"",
       {"--from", "explicit"}},
      {"3\n", "in.tra:1: expected \"<states> <transitions>\"", {"--from", "explicit"}},
      {"-3 1\n", "in.tra:1: states count -3 is negative"},
      {"3 -1\n", "in.tra:1: transitions count -1 is negative"},
      {"3 1x\n", "in.tra:1: transitions count \"1x\" is not an integer", {"--from", "explicit"}},
      {"3 4294967296\n", "in.tra:1: transitions count 4294967296 is out of range"},
  };
  for (const auto& [input, message, extra] : rows) {
    temp_dir dir;
    write_file(dir / "in.tra", input);
    write_file(dir / "out.tra", "previous content\n");
    ::chmod((dir / "out.tra").c_str(), 0600);
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"in.tra", "out.tra"});
    outcome o = run_tool(dir, args);
    EXPECT_EQ(o.out, "done: 0\n") << o;
    EXPECT_EQ(o.err, "tra-uniformize: " + message + "\n") << o;
    EXPECT_EQ(o.status, 1) << o;
    EXPECT_EQ(read_file(dir / "out.tra"), "previous content\n") << o;
    struct stat st {};
    ::stat((dir / "out.tra").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << o;
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"in.tra", "out.tra"})) << o;
  }
}

TEST(Cli, WarnsWhenTheTransitionCountIsWrong) {
  temp_dir dir;
  write_file(dir / "in.tra", "STATES 2\nTRANSITIONS 3\n1 2 3\n2 1 1\n");
  outcome o = run_tool(dir, {"in.tra", "out.tra"});
  EXPECT_EQ(o.out, "q = 4.000000\ndone: 1\n") << o;
  EXPECT_EQ(o.err,
            "tra-uniformize: in.tra:2: warning: TRANSITIONS says 3, but 2 transition lines "
            "follow\n")
      << o;
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(read_file(dir / "out.tra").substr(0, 23), "STATES 2\nTRANSITIONS 5\n") << o;
}

TEST(Cli, TablesThatCannotBeAllocatedFailCleanly) {
  if (address_sanitizer) GTEST_SKIP() << "no address-space limit under the sanitizers";
  temp_dir dir;
  write_file(dir / "in.tra", "STATES 2000000000\nTRANSITIONS 0\n");
  outcome o = run_tool(dir, {"in.tra", "out.tra"}, {{}, rlim_t{512} << 20});
  EXPECT_EQ(o.out, "done: 0\n") << o;
  EXPECT_EQ(o.err, "tra-uniformize: in.tra:1: cannot allocate the tables for 2000000000 states\n")
      << o;
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"in.tra"}) << o;
}

// The tables cost what the lines use, with threads as without: a header that promises 300
// million states to a file that fails at its first line takes no more memory with two threads
// than with one.
TEST(Cli, AHeaderThatPromisesManyStatesCostsWhatTheLinesUse) {
  temp_dir dir;
  write_file(dir / "h.tra", "STATES 300000000\nTRANSITIONS 2\n5 2 1\n1 2 x\n");
  long peak[2] = {};
  for (int threads : {1, 2}) {
    const outcome o = run_tool(dir, {"--check", "-j" + std::to_string(threads), "h.tra"});
    EXPECT_EQ(o.err, "tra-uniformize: h.tra:4: expected \"<from> <to> <rate>\"\n") << o;
    EXPECT_EQ(o.status, 1) << o;
    peak[threads - 1] = o.peak_kib;
  }
  // (The tables themselves would be 2.5 GiB.)
  EXPECT_LT(peak[1], peak[0] + 64 * 1024)
      << "peak KiB with 1 thread: " << peak[0] << ", with 2: " << peak[1];
}

TEST(Cli, ConvertsTheBundledExample) {
  temp_dir dir;
  outcome o = run_tool(dir, {std::string(TRA_EXAMPLES) + "/queue.tra", "out.tra"});
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(read_file(dir / "out.tra"),
            read_file(std::string(TRA_EXAMPLES) + "/queue.expected.tra"))
      << o;
}

}  // namespace

namespace {

TEST(Faults, FilesThatCannotBeReadOrWritten) {
  temp_dir dir;
  ::chmod(dir.path.c_str(), 0755);
  write_file(dir / "in.tra", example_a);
  ::chmod((dir / "in.tra").c_str(), 0644);
  ::mkdir((dir / "ro").c_str(), 0555);
  write_file(dir / "secret.tra", example_a);
  ::chmod((dir / "secret.tra").c_str(), 0);
  options nobody;
  nobody.as_nobody = true;

  // command arguments, standard output, message after "tra-uniformize: "
  struct row {
    std::vector<std::string> args;
    options opt;
    std::string out, err;
  } rows[] = {
      {{"in.tra", "ro/out.tra"}, nobody, "done: 0\n", "ro/out.tra: Permission denied"},
      {{"in.tra", "missing/out.tra"},
       {},
       "done: 0\n",
       "missing/out.tra: No such file or directory"},
      {{"in.tra", "/dev/full"},
       {},
       "q = 4.000000\ndone: 0\n",
       "/dev/full: No space left on device"},
      {{"secret.tra", "out.tra"}, nobody, "done: 0\n", "secret.tra: Permission denied"},
      {{"ro", "out.tra"}, {}, "done: 0\n", "ro: Is a directory"},
  };
  for (const row& r : rows) {
    outcome o = run_tool(dir, r.args, r.opt);
    EXPECT_EQ(o.out, r.out) << o;
    EXPECT_EQ(o.err, "tra-uniformize: " + r.err + "\n") << o;
    EXPECT_EQ(o.status, 1) << o;
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"in.tra", "ro", "secret.tra"})) << o;
  }
}

TEST(Faults, AKilledRunLeavesThePreviousOutput) {
  temp_dir dir;
  const pid_t pid = start_second_pass(dir);
  ASSERT_NE(pid, 0) << "the first pass never ended";
  ::usleep(30000);  // into the second pass, which writes the output
  ::kill(pid, SIGKILL);
  outcome o = finish_tool(dir, pid, describe(dir, large_args, {}) + " (killed)");
  EXPECT_EQ(o.status, 128 + SIGKILL) << o;
  EXPECT_EQ(read_file(dir / "out.tra"), "previous content\n") << o;
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"in.tra", "out.tra"})) << o;
}

TEST(Faults, AnInputChangedDuringTheConversionFails) {
  temp_dir dir;
  const pid_t pid = start_second_pass(dir);
  ASSERT_NE(pid, 0) << "the first pass never ended";
  {
    std::ofstream append(dir / "in.tra", std::ios::app);
    append << "1 2 1\n";
  }
  outcome o = finish_tool(dir, pid, describe(dir, large_args, {}) + " (input appended to)");
  EXPECT_EQ(o.out, "q = 2250001.000000\ndone: 0\n") << o;
  EXPECT_EQ(o.err, "tra-uniformize: in.tra: the input changed during the conversion\n") << o;
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(read_file(dir / "out.tra"), "previous content\n") << o;
}

TEST(Faults, AnInputRewrittenWithItsSizeAndTimeKeptFails) {
  temp_dir dir;
  const pid_t pid = start_second_pass(dir);
  ASSERT_NE(pid, 0) << "the first pass never ended";
  struct stat before {};
  ::stat((dir / "in.tra").c_str(), &before);
  {
    // The last rate, 0.25, becomes 0.75: the same size.
    std::fstream f(dir / "in.tra", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-3, std::ios::end);
    f << "75\n";
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, (dir / "in.tra").c_str(), times, 0);
  outcome o = finish_tool(dir, pid, describe(dir, large_args, {}) + " (input rewritten)");
  EXPECT_EQ(o.err, "tra-uniformize: in.tra: the input changed during the conversion\n") << o;
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(read_file(dir / "out.tra"), "previous content\n") << o;
}

// Where the system gives fewer threads than asked for (none, or one), the run goes on with those
// it gives, or on one: the same output, and no word of it.
TEST(Faults, ARunGoesOnWithTheThreadsTheSystemGives) {
  temp_dir dir;
  write_file(dir / "in.tra", exported_chain());
  ASSERT_TRUE(shell(dir, "gzip -c in.tra > in.gz"));
  ASSERT_EQ(run_tool(dir, {"-j1", "in.tra", "want.tra"}).status, 0);
  const std::string want = read_file(dir / "want.tra");
  for (const char* given : {"0", "1", "2"}) {
    for (const char* input : {"in.tra", "in.gz", "-"}) {
      for (const char* threads : {"-j2", "-j4"}) {
        options opt;
        opt.env = {std::string("LD_PRELOAD=") + TRA_REFUSE_THREADS,
                   std::string("TRA_TEST_THREADS=") + given,
                   "TRA_TEST_REFUSALS=" + (dir / "refusals"), "TRA_UNIFORMIZE_BLOCK_BYTES=4096",
                   "ASAN_OPTIONS=verify_asan_link_order=0"};
        if (std::string(input) == "-") opt.stdin_pipe = dir / "in.gz";
        const outcome o = run_tool(dir, {threads, input, "out.tra"}, opt);
        EXPECT_EQ(o.status, 0) << o;
        EXPECT_EQ(o.err, "") << o;
        EXPECT_EQ(read_file(dir / "out.tra"), want) << o;
      }
    }
  }
  // An xz output is compressed on threads of its own, in a form that needs one at least: without
  // any, the run fails, naming what failed, and leaves the output as it was.
  write_file(dir / "out.xz", "old");
  options none;
  none.env = {std::string("LD_PRELOAD=") + TRA_REFUSE_THREADS, "TRA_TEST_THREADS=0",
              "TRA_TEST_REFUSALS=" + (dir / "refusals"), "ASAN_OPTIONS=verify_asan_link_order=0"};
  const outcome o = run_tool(dir, {"-j1", "in.tra", "out.xz"}, none);
  if (read_file(dir / "refusals").size() < 2)
    GTEST_SKIP() << "pthread_create could not be replaced (a sanitizer's comes first)";
  EXPECT_EQ(
      o.err,
      "tra-uniformize: out.xz: the xz encoder cannot get the memory or the threads it needs\n")
      << o;
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(read_file(dir / "out.xz"), "old") << o;
}

// Every named temporary file, the output's and the q file's, one thread or two.
TEST(Faults, SignalsRemoveEveryNamedTemporaryFile) {
  options named;
  named.env = {"TRA_UNIFORMIZE_NAMED_TEMPORARY=1"};
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    for (const std::vector<std::string>& more :
         {std::vector<std::string>{}, std::vector<std::string>{"--q-file", "q.txt", "-j1"},
          std::vector<std::string>{"--q-file", "q.txt", "-j2"}}) {
      temp_dir dir;
      const pid_t pid = start_second_pass(dir, named, more);
      ASSERT_NE(pid, 0) << "the first pass never ended";
      ::usleep(30000);  // into the second pass, which writes the output
      // The temporary files have names beside the output and the q file.
      EXPECT_EQ(files_in(dir).size(), more.empty() ? 3u : 4u)
          << ::testing::PrintToString(files_in(dir));
      ::kill(pid, signal_number);
      std::vector<std::string> args = large_args;
      args.insert(args.end(), more.begin(), more.end());
      outcome o = finish_tool(
          dir, pid, describe(dir, args, named) + " (signal " + std::to_string(signal_number) + ")");
      EXPECT_EQ(o.status, 128 + signal_number) << o;
      EXPECT_EQ(read_file(dir / "out.tra"), "previous content\n") << o;
      EXPECT_EQ(files_in(dir), (std::vector<std::string>{"in.tra", "out.tra"})) << o;
    }
  }
}

TEST(Faults, PermissionsAreThoseOfTheShellsRedirection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
  temp_dir dir;
  ::chmod(dir.path.c_str(), 0755);
  write_file(dir / "in.tra", example_a);
  ::chmod((dir / "in.tra").c_str(), 0644);
  options nobody;
  nobody.as_nobody = true;
  constexpr unsigned other_group = 100;  // not one of nobody's groups

  // A directory of nobody's: a file nobody may not write is refused, as "cat > file" would be.
  ::mkdir((dir / "own").c_str(), 0755);
  ASSERT_EQ(::chown((dir / "own").c_str(), 65534, 65534), 0);
  write_file(dir / "own/read-only.tra", "previous content\n");
  ::chown((dir / "own/read-only.tra").c_str(), 65534, 65534);
  ::chmod((dir / "own/read-only.tra").c_str(), 0444);
  outcome o = run_tool(dir, {"in.tra", "own/read-only.tra"}, nobody);
  EXPECT_EQ(o.err, "tra-uniformize: own/read-only.tra: Permission denied\n") << o;
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(read_file(dir / "own/read-only.tra"), "previous content\n") << o;
  EXPECT_EQ(attributes_of(dir / "own/read-only.tra"), "65534:65534 0444");

  // A group that nobody cannot give the new file takes the group's rights with it.
  write_file(dir / "own/shared.tra", "previous content\n");
  ::chown((dir / "own/shared.tra").c_str(), 65534, other_group);
  ::chmod((dir / "own/shared.tra").c_str(), 0664);
  o = run_tool(dir, {"in.tra", "own/shared.tra"}, nobody);
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(read_file(dir / "own/shared.tra"), example_a_out) << o;
  EXPECT_EQ(attributes_of(dir / "own/shared.tra"), "65534:65534 0604");

  // Root keeps the owner, the group and the mode.
  write_file(dir / "own/theirs.tra", "previous content\n");
  ::chown((dir / "own/theirs.tra").c_str(), 65534, other_group);
  ::chmod((dir / "own/theirs.tra").c_str(), 0640);
  o = run_tool(dir, {"in.tra", "own/theirs.tra"});
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(read_file(dir / "own/theirs.tra"), example_a_out) << o;
  EXPECT_EQ(attributes_of(dir / "own/theirs.tra"), "65534:100 0640");

  // A file nobody may write in a directory where nobody may not create files: rewritten in
  // place, with a warning; unless it is the input itself.
  ::mkdir((dir / "fixed").c_str(), 0755);
  write_file(dir / "fixed/out.tra", "previous content\n");
  ::chown((dir / "fixed/out.tra").c_str(), 65534, 65534);
  const ino_t inode = stat_of(dir / "fixed/out.tra").st_ino;
  o = run_tool(dir, {"in.tra", "fixed/out.tra"}, nobody);
  EXPECT_EQ(o.out, "q = 4.000000\ndone: 1\n") << o;
  EXPECT_EQ(o.err,
            "tra-uniformize: fixed/out.tra: warning: no file can be created in its directory, so "
            "it is rewritten in place: the replacement is not atomic\n")
      << o;
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(read_file(dir / "fixed/out.tra"), example_a_out) << o;
  EXPECT_EQ(stat_of(dir / "fixed/out.tra").st_ino, inode);
  // A malformed input leaves it as it was.
  write_file(dir / "bad.tra", "STATES 2\nTRANSITIONS 1\n1 2 0,5\n");
  ::chmod((dir / "bad.tra").c_str(), 0644);
  o = run_tool(dir, {"bad.tra", "fixed/out.tra"}, nobody);
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(read_file(dir / "fixed/out.tra"), example_a_out) << o;

  write_file(dir / "fixed/in.tra", example_a);
  ::chown((dir / "fixed/in.tra").c_str(), 65534, 65534);
  o = run_tool(dir, {"fixed/in.tra", "fixed/in.tra"}, nobody);
  EXPECT_EQ(o.out, "done: 0\n") << o;
  EXPECT_EQ(o.err,
            "tra-uniformize: fixed/in.tra: is the input, and no file can be created in its "
            "directory to replace it with\n")
      << o;
  EXPECT_EQ(read_file(dir / "fixed/in.tra"), example_a) << o;
}

TEST(Faults, LinksInStickyDirectoriesAreFollowedOnlyAsTheKernelWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
  temp_dir dir;
  write_file(dir / "in.tra", example_a);
  write_file(dir / "system.tra", "a file of the system\n");
  ::mkdir((dir / "public").c_str(), 0777);
  ::chmod((dir / "public").c_str(), 01777);  // sticky and world-writable, as /tmp
  ::mkdir((dir / "private").c_str(), 0755);
  ASSERT_EQ(::chown((dir / "private").c_str(), 65534, 65534), 0);
  // link, its owner, whether it is followed
  const struct {
    const char* link;
    uid_t owner;
    bool followed;
  } rows[] = {
      {"public/planted.tra", 65534, false},  // another user's link
      {"public/mine.tra", 0, true},          // this user's own link
      {"private/theirs.tra", 65534, true},   // not in a sticky directory
  };
  for (const auto& row : rows) {
    write_file(dir / "system.tra", "a file of the system\n");
    ::unlink((dir / row.link).c_str());
    ASSERT_EQ(::symlink("../system.tra", (dir / row.link).c_str()), 0);
    ASSERT_EQ(::lchown((dir / row.link).c_str(), row.owner, row.owner), 0);
    outcome o = run_tool(dir, {"in.tra", row.link});
    EXPECT_TRUE(S_ISLNK(stat_of(dir / row.link).st_mode)) << o;
    if (row.followed) {
      EXPECT_EQ(o.status, 0) << o;
      EXPECT_EQ(read_file(dir / "system.tra"), example_a_out) << o;
    } else {
      EXPECT_EQ(o.out, "done: 0\n") << o;
      EXPECT_EQ(o.err, std::string("tra-uniformize: ") + row.link + ": Permission denied\n") << o;
      EXPECT_EQ(o.status, 1) << o;
      EXPECT_EQ(read_file(dir / "system.tra"), "a file of the system\n") << o;
    }
  }
}

TEST(Cli, OptionsGoBeforeBetweenOrAfterThePaths) {
  temp_dir dir;
  write_file(dir / "in.tra", "STATES 2\nTRANSITIONS 2\n1 2 1\n2 1 2\n");
  const std::vector<std::vector<std::string>> lines = {{"-d", "17", "in.tra", "a.tra"},
                                                       {"in.tra", "--digits=17", "b.tra"},
                                                       {"in.tra", "c.tra", "-d17"},
                                                       {"--digits", "17", "--", "in.tra", "d.tra"}};
  for (const auto& args : lines) {
    outcome o = run_tool(dir, args);
    EXPECT_EQ(o.out, "q = 3.000000\ndone: 1\n") << o;
    EXPECT_EQ(o.status, 0) << o;
  }
  for (const char* name : {"a.tra", "b.tra", "c.tra", "d.tra"})
    EXPECT_EQ(read_file(dir / name),
              "STATES 2\nTRANSITIONS 4\n1 1 0.66666666666666674\n1 2 0.33333333333333331\n"
              "2 2 0.33333333333333337\n2 1 0.66666666666666663\n")
        << name;
  // Paths that look like options, after "--"; "-" as the output.
  write_file(dir / "-in.tra", example_a);
  const outcome o = run_tool(dir, {"--", "-in.tra", "-"});
  EXPECT_EQ(o.out, example_a_out) << o;
  EXPECT_EQ(o.err, "q = 4.000000\ndone: 1\n") << o;
}

TEST(Cli, BadCommandLinesNameTheProblemAndPrintTheUsage) {
  // arguments, message after "tra-uniformize: "
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"--bogus", "in.tra", "out.tra"}, "unknown option --bogus"},
      {{"in.tra", "out.tra", "-d"}, "option -d needs a value"},
      {{"-d", "18", "in.tra", "out.tra"},
       "option -d: \"18\" is not a number of digits from 1 to 17, or \"shortest\""},
      {{"--rate=-2", "in.tra", "out.tra"}, "option --rate: \"-2\" is not a positive finite number"},
      {{"--rate=2", "--factor=2", "in.tra", "out.tra"},
       "options --rate and --factor exclude each other"},
      {{"--check", "in.tra", "out.tra"}, "--check takes the input path alone"},
      {{"-q", "in.tra"}, "missing output path"},
      {{"--json", "in.tra", "out.tra", "more.tra"}, "too many paths"},
      {{"--bogus", "--json", "in.tra", "out.tra"}, "unknown option --bogus"},
  };
  for (const auto& [args, message] : rows) {
    temp_dir dir;
    write_file(dir / "in.tra", example_a);
    outcome o = run_tool(dir, args);
    EXPECT_EQ(o.err, "tra-uniformize: " + message +
                         "\nTry 'tra-uniformize --help' for more information.\n")
        << o;
    // With --json, standard output holds JSON alone: the error.
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    EXPECT_EQ(o.out, json ? "{\"error\": {\"file\": null, \"line\": null, \"message\": \"" +
                                message + "\", \"code\": \"usage\"}}\n"
                          : "FORMAT: <infile> <outfile> \n")
        << o;
    EXPECT_EQ(o.status, 2) << o;
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"in.tra"}) << o;
  }
}

TEST(Cli, CheckAndJsonForScripts) {
  temp_dir dir;
  write_file(dir / "in.tra", "STATES 4\nTRANSITIONS 3\n1 2 0.1\n2 2 1\n2 1 1\n");
  outcome o = run_tool(dir, {"--check", "in.tra"});
  EXPECT_EQ(o.out, "q = 3.000000\n") << o;  // state 2's exit rate, its diagonal line's included
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"in.tra"}) << o;

  o = run_tool(dir, {"--check", "--json", "in.tra"});
  EXPECT_EQ(without_elapsed(o.out),
            "{\"input\": \"in.tra\", \"output\": null, \"input_format\": \"tra\", \"states\": 4, "
            "\"declared_transitions\": 3, \"transition_lines\": 3, \"added_diagonals\": 3, "
            "\"absorbing_states\": 2, "
            "\"max_exit_rate\": 2, \"max_exit_state\": 2, \"q\": 3, \"digits\": 12, \"done\": 1, "
            "\"warnings\": [], \"error\": null}\n")
      << o;
  EXPECT_EQ(o.err, "") << o;

  o = run_tool(dir, {"--json", "--digits=shortest", "--rate", "0.3", "in.tra", "out.tra"});
  EXPECT_EQ(
      without_elapsed(o.out),
      "{\"input\": \"in.tra\", \"output\": \"out.tra\", \"input_format\": \"tra\", \"states\": 4, "
      "\"declared_transitions\": 3, \"transition_lines\": 3, \"added_diagonals\": 3, "
      "\"absorbing_states\": 2, \"max_exit_rate\": 2, \"max_exit_state\": 2, \"q\": null, "
      "\"digits\": \"shortest\", \"done\": 0, \"warnings\": [], \"error\": {\"file\": "
      "\"in.tra\", \"line\": null, \"message\": \"the given rate 0.3 is below the largest "
      "exit rate, 2, of state 2\", \"code\": \"rate_too_small\"}}\n")
      << o;
  EXPECT_EQ(o.err,
            "tra-uniformize: in.tra: the given rate 0.3 is below the largest exit rate, 2, of "
            "state 2\n")
      << o;
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_FALSE(tra_test::exists(dir / "out.tra"));

  // Converting to standard output, the summary goes to standard error.
  o = run_tool(dir, {"--json", "--margin", "0", "in.tra", "-"});
  EXPECT_EQ(o.out, "STATES 4\nTRANSITIONS 6\n1 1 0.95\n1 2 0.05\n2 2 0.5\n2 1 0.5\n3 3 1\n4 4 1\n")
      << o;
  EXPECT_NE(o.err.find("\"q\": 2, \"digits\": 12, \"done\": 1"), std::string::npos) << o;
  EXPECT_EQ(o.status, 0) << o;
}

// Where the summary shares standard error with nothing else (the output on standard output), it
// is alone there: the error is inside it. --json=FILE puts it in a file, replaced whole, and the
// run shows what it shows without --json.
TEST(Cli, TheSummaryAloneOrInAFile) {
  temp_dir dir;
  write_file(dir / "in.tra", "STATES 2\nTRANSITIONS 3\n1 2 1\n2 1 1\n");
  write_file(dir / "bad.tra", "STATES 2\nTRANSITIONS 1\n1 3 1\n");
  const std::string bad_error =
      "\"error\": {\"file\": \"bad.tra\", \"line\": 3, \"message\": \"state 3 is outside 1..2\", "
      "\"code\": \"state_out_of_range\"}}\n";
  outcome o = run_tool(dir, {"--json", "bad.tra", "-"});
  EXPECT_EQ(o.out, "") << o;
  EXPECT_EQ(o.err.front(), '{') << o;
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o;  // one line, the summary's
  EXPECT_TRUE(without_elapsed(o.err).ends_with(bad_error)) << o;
  EXPECT_EQ(o.status, 1) << o;
  o = run_tool(dir, {"--json", "in.tra", "-"});  // a warning, in the summary alone
  EXPECT_EQ(o.err.find("tra-uniformize:"), std::string::npos) << o;
  EXPECT_NE(o.err.find("\"code\": \"count_mismatch\""), std::string::npos) << o;

  // A file: written whole, in place of what stood there; the lines and messages as without it.
  write_file(dir / "sum.json", "old");
  o = run_tool(dir, {"--json=sum.json", "bad.tra", "out.tra"});
  EXPECT_EQ(o.out, "done: 0\n") << o;
  EXPECT_EQ(o.err, "tra-uniformize: bad.tra:3: state 3 is outside 1..2\n") << o;
  EXPECT_EQ(o.status, 1) << o;
  const std::string summary = read_file(dir / "sum.json");
  EXPECT_TRUE(summary.starts_with("{\"input\": \"bad.tra\", \"output\": \"out.tra\"")) << summary;
  EXPECT_TRUE(without_elapsed(summary).ends_with(bad_error)) << summary;
  // The file it replaces keeps its mode, with --no-sync too.
  ::chmod((dir / "sum.json").c_str(), 0640);
  o = run_tool(dir, {"in.tra", "--json=sum.json", "--no-sync", "out.tra"});
  EXPECT_EQ(o.out, "q = 2.000000\ndone: 1\n") << o;
  EXPECT_NE(read_file(dir / "sum.json").find("\"done\": 1"), std::string::npos);
  EXPECT_EQ(attributes_of(dir / "sum.json").substr(attributes_of(dir / "sum.json").size() - 4),
            "0640");
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"bad.tra", "in.tra", "out.tra", "sum.json"}));

  // A command line that is not understood: its failure goes to the file.
  o = run_tool(dir, {"--json=sum.json", "--digits", "99", "in.tra", "out.tra"});
  EXPECT_EQ(o.status, 2) << o;
  EXPECT_EQ(
      read_file(dir / "sum.json"),
      "{\"error\": {\"file\": null, \"line\": null, \"message\": \"option --digits: \\\"99\\\" "
      "is not a number of digits from 1 to 17, or \\\"shortest\\\"\", \"code\": \"usage\"}}\n");
  // Files that cannot be the summary's: another file of the run, a directory, no directory.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--json=out.tra", "in.tra", "out.tra"}, "the summary file out.tra is also the output"},
      {{"--json=in.tra", "in.tra", "out.tra"}, "the summary file in.tra is also the input"},
      {{"--json=q", "--q-file=q", "in.tra", "out.tra"}, "the summary file q is also the file of q"},
  };
  for (const auto& [args, message] : refused) {
    o = run_tool(dir, args);
    EXPECT_EQ(o.err, "tra-uniformize: " + message +
                         "\nTry 'tra-uniformize --help' for more information.\n")
        << o;
    EXPECT_EQ(o.status, 2) << o;
  }
  o = run_tool(dir, {"--json=", "in.tra", "out.tra"});
  EXPECT_EQ(o.err.substr(0, o.err.find('\n')),
            "tra-uniformize: option --json: \"\" is not a file name")
      << o;
  o = run_tool(dir, {"--json=none/sum.json", "in.tra", "out.tra"});
  EXPECT_EQ(o.err,
            "tra-uniformize: cannot write the summary to none/sum.json: No such file or "
            "directory\n")
      << o;
  EXPECT_EQ(o.status, 1) << o;
  o = run_tool(dir, {"--json=.", "in.tra", "out.tra"});
  EXPECT_EQ(o.err, "tra-uniformize: cannot write the summary to .: it names a directory\n") << o;
  EXPECT_EQ(read_file(dir / "in.tra"), "STATES 2\nTRANSITIONS 3\n1 2 1\n2 1 1\n");
}

// A run ended by a signal still writes its summary, with the code "interrupted" and the signal,
// and ends by the signal; the output is left as it was.
TEST(Cli, ASignalStillWritesTheSummary) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    const std::string name = signal_number == SIGINT ? "SIGINT" : "SIGTERM";
    const std::string tail =
        "\"error\": {\"file\": null, \"line\": null, \"message\": "
        "\"interrupted by " +
        name + "\", \"code\": \"interrupted\", \"signal\": " + std::to_string(signal_number) +
        "}}\n";
    {
      // In the second pass: the figures of the first are in it.
      temp_dir dir;
      const pid_t pid = start_second_pass(dir, {}, {"--json=sum.json"});
      ASSERT_NE(pid, 0) << "the first pass never ended";
      ::kill(pid, signal_number);
      const outcome o = finish_tool(dir, pid, "tra-uniformize --json=sum.json in.tra out.tra");
      EXPECT_EQ(o.status, 128 + signal_number) << o;
      const std::string summary = read_file(dir / "sum.json");
      EXPECT_TRUE(without_elapsed(summary).ends_with(tail)) << summary;
      EXPECT_NE(summary.find("\"states\": 2, \"declared_transitions\": 9000000"), std::string::npos)
          << summary;
      EXPECT_EQ(read_file(dir / "out.tra"), "previous content\n") << o;
      EXPECT_EQ(files_in(dir), (std::vector<std::string>{"in.tra", "out.tra", "sum.json"})) << o;
    }
    {
      // Before anything is read (the input a pipe that nobody opens yet): standard output.
      temp_dir dir;
      ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
      const pid_t pid = start_tool(dir, {"--json", "fifo", "out.tra"}, {});
      ::usleep(100000);
      ::kill(pid, signal_number);
      const outcome o = finish_tool(dir, pid, "tra-uniformize --json fifo out.tra");
      EXPECT_EQ(o.status, 128 + signal_number) << o;
      EXPECT_EQ(
          without_elapsed(o.out),
          "{\"input\": \"fifo\", \"output\": \"out.tra\", \"input_format\": null, \"states\": "
          "null, \"declared_transitions\": null, \"transition_lines\": null, "
          "\"added_diagonals\": null, \"absorbing_states\": null, \"max_exit_rate\": null, "
          "\"max_exit_state\": null, \"q\": null, \"digits\": null, \"done\": 0, "
          "\"warnings\": [], " +
              tail)
          << o;
      EXPECT_EQ(o.err, "") << o;
    }
  }
}

TEST(Cli, FileNamesThatCouldCommandATerminalAreQuoted) {
  temp_dir dir;
  // name, as standard error shows it
  const std::pair<std::string, std::string> rows[] = {
      {"in\x1b]0;owned\x07.tra", "\"in\\x1b]0;owned\\x07.tra\""},
      {"two\nlines.tra", "\"two\\x0alines.tra\""},
      {"latin1-\xe9t\xe9.tra", "\"latin1-\\xe9t\\xe9.tra\""},
      {"c1-\xc2\x9b.tra", "\"c1-\\xc2\\x9b.tra\""},
      {"\xc3\xa9tat \"quoted\".tra", "\xc3\xa9tat \"quoted\".tra"},  // UTF-8 as it is
  };
  for (const auto& [name, shown] : rows) {
    write_file(dir / name, "STATES 2\nTRANSITIONS 1\n1 3 1\n");
    const outcome o = run_tool(dir, {name, "out.tra"});
    EXPECT_EQ(o.err, "tra-uniformize: " + shown + ":3: state 3 is outside 1..2\n") << o;
    // JSON has its own escapes, and takes the name as it is.
    const outcome j = run_tool(dir, {"--json", name, "out.tra"});
    EXPECT_EQ(j.out.find('\x1b'), std::string::npos) << j;
  }
  // The directory of a spool, too.
  options opt;
  opt.stdin_pipe = "two\nlines.tra";
  opt.env = {"TMPDIR=" + dir / "no\x1b[2Jdir"};
  const outcome o = run_tool(dir, {"-", "out.tra"}, opt);
  EXPECT_EQ(
      o.err,
      "tra-uniformize: -: cannot keep a copy of the input in \"" + dir.path +
          "/no\\x1b[2Jdir\": No such file or directory (--temp-dir names another directory)\n")
      << o;
}

TEST(Cli, WithJsonTheWarningsAreInTheSummaryAlone) {
  temp_dir dir;
  write_file(dir / "in.tra", "STATES 2\nTRANSITIONS 5\n1 2 1\n2 1 1\n");
  const outcome o = run_tool(dir, {"--json", "in.tra", "out.tra"});
  EXPECT_EQ(o.err, "") << o;
  EXPECT_NE(without_elapsed(o.out).find(
                "\"warnings\": [{\"file\": \"in.tra\", \"line\": 2, \"message\": "
                "\"TRANSITIONS says 5, but 2 transition lines follow\", \"code\": "
                "\"count_mismatch\"}], \"error\": null}"),
            std::string::npos)
      << o;
  EXPECT_EQ(o.status, 0) << o;
}

TEST(Cli, QuietAndStrict) {
  temp_dir dir;
  write_file(dir / "in.tra", "STATES 2\nTRANSITIONS 5\n1 2 1\n2 1 1");
  outcome o = run_tool(dir, {"-q", "in.tra", "out.tra"});
  EXPECT_EQ(o.out, "") << o;
  EXPECT_EQ(o.err,
            "tra-uniformize: in.tra:2: warning: TRANSITIONS says 5, but 2 transition lines "
            "follow, and the last line has no newline: the file may be truncated\n")
      << o;
  EXPECT_EQ(o.status, 0) << o;
  const std::string converted = read_file(dir / "out.tra");
  o = run_tool(dir, {"--strict", "--quiet", "in.tra", "out2.tra"});
  EXPECT_EQ(o.out, "") << o;
  EXPECT_EQ(o.err,
            "tra-uniformize: in.tra:2: TRANSITIONS says 5, but 2 transition lines follow, "
            "and the last line has no newline: the file may be truncated\n")
      << o;
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_FALSE(tra_test::exists(dir / "out2.tra"));
  // The figures of the whole input stand when --strict fails the run.
  o = run_tool(dir, {"--strict", "--json", "in.tra", "out2.tra"});
  EXPECT_EQ(
      o.out.substr(0, 150),
      "{\"input\": \"in.tra\", \"output\": \"out2.tra\", \"input_format\": \"tra\", \"states\": 2, "
      "\"declared_transitions\": 5, \"transition_lines\": 2, \"added_diagonals\": 2, ")
      << o;
  EXPECT_NE(o.out.find("\"q\": null, \"digits\": 12, \"done\": 0, \"warnings\": [], \"error\": "
                       "{\"file\": \"in.tra\", \"line\": 2, "),
            std::string::npos)
      << o;
  o = run_tool(dir, {"--strict", "in.tra", "out.tra"});
  EXPECT_EQ(o.out, "done: 0\n") << o;
  EXPECT_EQ(read_file(dir / "out.tra"), converted);  // untouched
}

// A pipe's copy is kept in --temp-dir, whatever $TMPDIR says.
TEST(Cli, TheTemporaryDirectoryIsAnOption) {
  temp_dir dir;
  write_file(dir / "in.tra", example_a);
  ::mkdir((dir / "spool").c_str(), 0700);
  options opt;
  opt.stdin_pipe = dir / "in.tra";
  opt.env = {"TMPDIR=" + dir / "missing"};
  outcome o = run_tool(dir, {"--temp-dir", "spool", "-", "out.tra"}, opt);
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(read_file(dir / "out.tra"), example_a_out) << o;
  opt.env = {"TMPDIR=" + dir / "spool"};
  o = run_tool(dir, {"--temp-dir=elsewhere", "-", "out2.tra"}, opt);
  EXPECT_EQ(o.err,
            "tra-uniformize: -: cannot keep a copy of the input in elsewhere: No such file or "
            "directory (--temp-dir names another directory)\n")
      << o;
  EXPECT_EQ(o.status, 1) << o;
}

TEST(Cli, ReadsPipesStandardInputAndCompressedFiles) {
  temp_dir dir;
  const std::string chain = exported_chain();
  write_file(dir / "in.tra", chain);
  outcome o = run_tool(dir, {"in.tra", "want.tra"});
  ASSERT_EQ(o.status, 0) << o;
  const std::string want = read_file(dir / "want.tra");
  // The first and the second half of the text, each compressed alone, one after the other: as
  // pigz, bgzip or zstd's own frame splitting write them.
  const std::size_t half = chain.find('\n', chain.size() / 2) + 1;
  write_file(dir / "a.part", chain.substr(0, half));
  write_file(dir / "b.part", chain.substr(half));
  ASSERT_TRUE(shell(dir,
                    "gzip -c in.tra > in.gz && zstd -qc in.tra > in.zst && xz -c in.tra > "
                    "in.xz && bzip2 -c in.tra > in.bz2 && gzip -c a.part > two.gz && gzip -c "
                    "b.part >> two.gz && zstd -qc a.part > two.zst && zstd -qc b.part >> "
                    "two.zst && xz -c a.part > two.xz && xz -c b.part >> two.xz && cp in.zst "
                    "in.tra.unlabelled"));
  for (const char* name :
       {"in.gz", "in.zst", "in.xz", "in.bz2", "two.gz", "two.zst", "two.xz", "in.tra.unlabelled"}) {
    o = run_tool(dir, {name, "out.tra"});
    EXPECT_EQ(o.out, "q = " + o.out.substr(4, o.out.find('\n') - 4) + "\ndone: 1\n") << o;
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_EQ(o.err, "") << o;
    EXPECT_EQ(read_file(dir / "out.tra"), want) << name;
  }
  // Through a pipe, plain and compressed, as "-" and as /dev/stdin.
  for (const auto& [fed, path] :
       {std::pair{"in.tra", "-"}, std::pair{"in.zst", "-"}, std::pair{"in.gz", "/dev/stdin"}}) {
    options opt;
    opt.stdin_pipe = fed;
    o = run_tool(dir, {path, "out.tra"}, opt);
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_EQ(read_file(dir / "out.tra"), want) << fed;
  }
  // A compressed input converted onto itself, and compressed outputs, by their names.
  o = run_tool(dir, {"in.xz", "in.xz"});
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_TRUE(shell(dir, "xz -dc in.xz | cmp -s - want.tra"));
  for (const char* out : {"out.gz", "out.zst", "out.xz"}) {
    o = run_tool(dir, {"in.gz", out});
    EXPECT_EQ(o.status, 0) << o;
  }
  EXPECT_TRUE(shell(dir,
                    "gzip -dc out.gz | cmp -s - want.tra && zstd -qdc out.zst | cmp -s - "
                    "want.tra && xz -dc out.xz | cmp -s - want.tra"));
  // Standard output stays plain, whatever it is called.
  o = run_tool(dir, {"in.tra", "-"});
  EXPECT_EQ(o.out, want) << o;
  // Nothing is left behind: no spool file in the directory given for it.
  ASSERT_EQ(::mkdir((dir / "spool").c_str(), 0700), 0);
  options opt;
  opt.stdin_pipe = "in.bz2";
  opt.env = {"TMPDIR=" + dir / "spool"};
  o = run_tool(dir, {"-", "-"}, opt);
  EXPECT_EQ(o.out, want) << o;
  EXPECT_TRUE(shell(dir, "[ -z \"$(ls -A spool)\" ]"));
}

TEST(Cli, CorruptOrTruncatedCompressedInputsFailWithTheLineReached) {
  temp_dir dir;
  write_file(dir / "in.tra", exported_chain());
  ASSERT_TRUE(shell(dir,
                    "gzip -c in.tra > in.gz && zstd -qc in.tra > in.zst && xz -c in.tra > "
                    "in.xz && bzip2 -c in.tra > in.bz2"));
  for (const char* name : {"in.gz", "in.zst", "in.xz", "in.bz2"}) {
    const std::string packed = read_file(dir / name);
    // Cut in the middle; and with a byte in the middle changed.
    std::string corrupt = packed;
    corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
    for (const auto& [data, what] :
         {std::pair{packed.substr(0, packed.size() / 2), std::string("truncated")},
          std::pair{corrupt, std::string("corrupt")}}) {
      write_file(dir / "bad", data);
      write_file(dir / "out.tra", "old");
      outcome o = run_tool(dir, {"bad", "out.tra"});
      EXPECT_EQ(o.status, 1) << o;
      EXPECT_EQ(o.out, "done: 0\n") << o;
      EXPECT_EQ(o.err.rfind("tra-uniformize: bad:", 0), 0u) << o;
      EXPECT_NE(o.err.find(": the compressed data is "), std::string::npos) << o;
      // The line reached: some line of the text, past the header.
      const long line = std::strtol(o.err.c_str() + 20, nullptr, 10);  // after "...: bad:"
      EXPECT_GE(line, 1) << o;
      EXPECT_LE(line, 3003) << o;
      if (what == "truncated") {
        EXPECT_NE(o.err.find("truncated"), std::string::npos) << o;
      }
      EXPECT_EQ(read_file(dir / "out.tra"), "old") << name << " " << what;
    }
  }
}

TEST(Cli, ASpoolThatCannotBeWrittenFailsNamingItsDirectory) {
  temp_dir dir;
  write_file(dir / "in.tra", exported_chain());  // about 90 kB
  ASSERT_EQ(::mkdir((dir / "spool").c_str(), 0700), 0);
  options opt;
  opt.stdin_pipe = "in.tra";
  opt.env = {"TMPDIR=" + dir / "spool"};
  opt.file_size = 16384;
  outcome o = run_tool(dir, {"-", "out.tra"}, opt);
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(o.out, "done: 0\n") << o;
  // The records of a pipe's lines are its only copy: the bytes of those written when the write
  // failed, more than the limit, at most 16 bytes for each of its 3000 lines.
  const std::string head =
      ": cannot keep the lines of the input in " + dir / "spool" + ": File too large; it needs ";
  const std::size_t at = o.err.find(head);
  ASSERT_NE(at, std::string::npos) << o;
  const unsigned long needed = std::strtoul(o.err.c_str() + at + head.size(), nullptr, 10);
  EXPECT_GT(needed, 16384u) << o;
  EXPECT_LE(needed, 16u * 3000) << o;
  EXPECT_EQ(needed % 16, 0u) << o;
  EXPECT_TRUE(
      o.err.ends_with(" bytes there at least, 16 for each transition line (--temp-dir "
                      "names another directory)\n"))
      << o;
  EXPECT_EQ(o.err.rfind("tra-uniformize: -:", 0), 0u) << o;
  EXPECT_FALSE(tra_test::exists(dir / "out.tra"));
  EXPECT_TRUE(shell(dir, "[ -z \"$(ls -A spool)\" ]"));
  // A directory that is not there: before anything is read.
  opt.file_size = RLIM_INFINITY;
  opt.env = {"TMPDIR=" + dir / "none"};
  o = run_tool(dir, {"-", "out.tra"}, opt);
  EXPECT_EQ(o.err, "tra-uniformize: -: cannot keep a copy of the input in " + dir / "none" +
                       ": No such file or directory (--temp-dir names another directory)\n")
      << o;
  EXPECT_EQ(o.status, 1) << o;
}

TEST(Cli, APipeNeedsRoomForItsLinesRecordsAlone) {
  // 12,000 lines of about 30 bytes: their records (192,000 bytes) fit under a limit of 256 KiB
  // on the files the program writes, the text that the pipe brings does not. (The output goes
  // to a pipe, which the limit leaves alone.)
  temp_dir dir;
  write_file(dir / "in.tra", exported_chain(12000));
  ASSERT_GT(read_file(dir / "in.tra").size(), 262144u);
  ASSERT_EQ(::mkdir((dir / "spool").c_str(), 0700), 0);
  for (const char* threads : {"1", "2"}) {
    const outcome o = run_shell(
        dir, std::string("cat in.tra | bash -c 'ulimit -f 256 && TMPDIR=spool \"$TOOL\" -j") +
                 threads + " - -' | cat >out.tra");  // (bash's blocks are of 1 KiB)
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_EQ(o.err.find("cannot keep"), std::string::npos) << o;
    const outcome f = run_tool(dir, {"-j1", "in.tra", "file.tra"});
    ASSERT_EQ(f.status, 0) << f;
    EXPECT_TRUE(read_file(dir / "out.tra") == read_file(dir / "file.tra")) << threads;
    EXPECT_TRUE(shell(dir, "[ -z \"$(ls -A spool)\" ]"));
  }
}

}  // namespace

namespace {

// Rates far below 1: q is mostly the default margin, and one note on standard error says so
// (not with -q; with --json in the warnings alone). Another rule, or rates near 1 or above, or
// no rate above 0, make no note.
TEST(Cli, NotesWhenTheDefaultMarginMakesMostOfQ) {
  temp_dir dir;
  const std::string note =
      "tra-uniformize: in.tra: note: q = 1.003 is more than twice the largest exit rate, 0.003: "
      "the margin of 1 makes most of it, and a transient analysis of the output takes q t steps "
      "(--factor 1.02 or a smaller --margin makes q smaller)\n";
  write_file(dir / "in.tra", "STATES 2\nTRANSITIONS 2\n1 2 0.001\n2 1 0.003\n");
  outcome o = run_tool(dir, {"in.tra", "out.tra"});
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(o.err, note) << o;
  o = run_tool(dir, {"-q", "in.tra", "out.tra"});
  EXPECT_EQ(o.err, "") << o;
  o = run_tool(dir, {"--json", "in.tra", "out.tra"});
  EXPECT_EQ(o.err, "") << o;
  EXPECT_NE(o.out.find("\"warnings\": [{\"file\": \"in.tra\", \"line\": null, \"message\": "
                       "\"note: q = 1.003 is more than twice"),
            std::string::npos)
      << o;
  EXPECT_NE(o.out.find("\"code\": \"margin_dominates\"}]"), std::string::npos) << o;
  for (const std::vector<std::string>& rule :
       {std::vector<std::string>{"--factor", "1.02"}, {"--margin", "0.001"}, {"--rate", "0.01"}}) {
    std::vector<std::string> args = rule;
    args.insert(args.end(), {"in.tra", "out.tra"});
    o = run_tool(dir, args);
    EXPECT_EQ(o.err, "") << o;
  }
  // q = 2 is twice the largest exit rate, 1, and no more; 0.9 makes q = 1.9, more than 1.8.
  const std::pair<const char*, bool> chains[] = {
      {"STATES 2\nTRANSITIONS 2\n1 2 1\n2 1 0.5\n", false},
      {"STATES 2\nTRANSITIONS 2\n1 2 0.9\n2 1 0.5\n", true},
      {"STATES 2\nTRANSITIONS 1\n1 2 0\n", false},
      {"STATES 3\nTRANSITIONS 0\n", false},
  };
  for (const auto& [chain, noted] : chains) {
    write_file(dir / "in.tra", chain);
    o = run_tool(dir, {"in.tra", "out.tra"});
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_EQ(o.err.find("note: q = ") != std::string::npos, noted) << chain << o;
  }
}

}  // namespace

namespace {

// --q-file keeps q, in 17 digits and a newline, beside the output (or after --check); a run that
// fails leaves no file, a path that cannot be written fails before the input is read, and the
// output itself is refused.
TEST(Cli, KeepsQInAFileOfItsOwn) {
  temp_dir dir;
  write_file(dir / "in.tra", "STATES 3\nTRANSITIONS 2\n1 2 0.1\n2 3 0.7\n");
  outcome o = run_tool(dir, {"-q", "--q-file", "q.txt", "in.tra", "out.tra"});
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(read_file(dir / "q.txt"), "1.7\n");
  write_file(dir / "in.tra", "STATES 2\nTRANSITIONS 2\n1 2 0.1\n2 1 3.3000000000000003\n");
  o = run_tool(dir, {"--check", "--q-file", "q.txt", "in.tra"});
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(read_file(dir / "q.txt"), "4.3000000000000007\n");
  write_file(dir / "bad.tra", "STATES 2\nTRANSITIONS 1\n1 2 x\n");
  o = run_tool(dir, {"--q-file", "q2.txt", "bad.tra", "out2.tra"});
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_FALSE(exists(dir / "q2.txt")) << o;
  o = run_tool(dir, {"--q-file", "missing/q.txt", "in.tra", "out3.tra"});
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(o.err, "tra-uniformize: missing/q.txt: No such file or directory\n") << o;
  EXPECT_FALSE(exists(dir / "out3.tra")) << o;
  for (const char* same : {"out.tra", "./out.tra"}) {
    o = run_tool(dir, {"--q-file", same, "in.tra", "out.tra"});
    EXPECT_EQ(o.status, 1) << o;
    EXPECT_EQ(o.err, "tra-uniformize: " + std::string(same) + ": is the output too\n") << o;
  }
  o = run_tool(dir, {"--q-file", "", "in.tra", "out.tra"});
  EXPECT_EQ(o.status, 2) << o;
}

// The q file never takes the input's place, under any name of it, with or without an output;
// only the output may (with its conversion).
TEST(Cli, TheQFileNeverReplacesTheInput) {
  temp_dir dir;
  const std::string chain = "STATES 3\nTRANSITIONS 2\n1 2 0.1\n2 3 0.7\n";
  write_file(dir / "in.tra", chain);
  ASSERT_EQ(::symlink("in.tra", (dir / "link.tra").c_str()), 0);
  ASSERT_EQ(::link((dir / "in.tra").c_str(), (dir / "hard.tra").c_str()), 0);
  for (const char* name : {"in.tra", "./in.tra", "link.tra", "hard.tra", "/dev/stdin"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-q", "--check", "in.tra", "--q-file", name},
          std::vector<std::string>{"in.tra", "out.tra", "--q-file", name},
          std::vector<std::string>{"in.tra", "in.tra", "--q-file", name}}) {
      if (std::string(name) == "/dev/stdin") continue;  // below, with the input on stdin
      const outcome o = run_tool(dir, args);
      EXPECT_EQ(o.status, 1) << o;
      EXPECT_EQ(o.err, "tra-uniformize: " + std::string(name) +
                           ": is the input, which only the output may replace\n")
          << o;
      EXPECT_EQ(read_file(dir / "in.tra"), chain) << o;
      EXPECT_FALSE(exists(dir / "out.tra")) << o;
    }
  }
  const outcome o = run_shell(dir, "\"$TOOL\" - out.tra --q-file /dev/stdin < in.tra");
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_NE(o.err.find("/dev/stdin: is the input"), std::string::npos) << o;
  EXPECT_EQ(read_file(dir / "in.tra"), chain) << o;
  // The output itself may still replace the input.
  EXPECT_EQ(run_tool(dir, {"-q", "in.tra", "in.tra", "--q-file", "q.txt"}).status, 0);
  EXPECT_EQ(read_file(dir / "q.txt"), "1.7\n");
}

// Where two files are written, both are complete before either replaces its path: a q file that
// cannot be written leaves the output as it was.
TEST(Cli, AFailedQFileLeavesTheOutputAsItWas) {
  temp_dir dir;
  write_file(dir / "in.tra", "STATES 3\nTRANSITIONS 2\n1 2 1\n2 3 0.7\n");
  for (const char* threads : {"-j1", "-j2"}) {
    for (const char* out : {"out.tra", "out.tra.gz"}) {
      write_file(dir / out, "old\n");
      const outcome o = run_tool(dir, {threads, "in.tra", out, "--q-file", "/dev/full"});
      EXPECT_EQ(o.status, 1) << o;
      EXPECT_EQ(o.out, "q = 2.000000\ndone: 0\n") << o;
      EXPECT_EQ(o.err, "tra-uniformize: /dev/full: No space left on device\n") << o;
      EXPECT_EQ(read_file(dir / out), "old\n") << o;
      EXPECT_EQ(files_in(dir), (std::vector<std::string>{"in.tra", out})) << o;
      ::unlink((dir / out).c_str());
    }
  }
}

}  // namespace
