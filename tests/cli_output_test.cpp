// End-to-end tests of where the output goes and what happens to the files on the way: the input
// is never lost, the output is never left half-written or stranded, and files and links that
// other users planted are not written through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "chain_check.hpp"
#include "tool_runner.hpp"

namespace {

using namespace tra_test;

TEST(Output, NeverEmptiesTheInputWhateverTheSpellingOfItsPath) {
  temp_dir dir;
  write_file(dir / "in.tra", example_a);
  // Descriptor 3 is the input, opened by the shell; every spelling below leads to it.
  for (const char* spelling : {"/proc/self/fd/3", "/proc/thread-self/fd/3", "/proc/self/fd//3",
                               "/dev/fd/./3", "/proc/self/../self/fd/3", "/proc/$$/fd/3"}) {
    const outcome o =
        run_shell(dir, std::string("sh -c 'exec \"$TOOL\" in.tra ") + spelling + " 3<in.tra'");
    EXPECT_EQ(o.status, 1) << o;
    EXPECT_EQ(o.out, "done: 0\n") << o;
    EXPECT_NE(o.err.find(": is the input, which cannot be written while it is read\n"),
              std::string::npos)
        << o;
    EXPECT_EQ(read_file(dir / "in.tra"), example_a) << o;
  }
  // Through another process's descriptor, and through a descriptor open for writing too.
  // (Another process: its descriptor 3 once it is the file, not one it had before the shell
  // opened it.)
  auto through_another = [&](const std::string& file) {
    return run_shell(dir, "sleep 5 3<" + file + " & until [ \"$(readlink /proc/$!/fd/3)\" = " +
                              "\"$PWD/" + file + "\" ]; do :; done; \"$TOOL\" in.tra " +
                              "/proc/$!/fd/3; s=$?; kill $!; exit $s");
  };
  outcome o = through_another("in.tra");
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(read_file(dir / "in.tra"), example_a) << o;
  o = run_shell(dir, "exec \"$TOOL\" in.tra /dev/fd/3 3<>in.tra");
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(read_file(dir / "in.tra"), example_a) << o;
  // A descriptor of another file is written, from the start of that file.
  write_file(dir / "other.tra", "a longer text than the converted chain will be, by far: " +
                                    std::string(200, 'x') + "\n");
  o = through_another("other.tra");
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(read_file(dir / "other.tra"), example_a_out) << o;
}

TEST(Output, StandardInputThatIsAFileIsReadAgainFromWhereItStood) {
  temp_dir dir;
  write_file(dir / "in.tra", example_a);
  write_file(dir / "after.tra", "a line before the chain\n" + example_a);
  ASSERT_TRUE(shell(dir, "gzip -c in.tra > in.gz"));
  for (const char* command : {"\"$TOOL\" - out.tra < in.tra", "\"$TOOL\" - out.tra < in.gz",
                              "{ read -r line; \"$TOOL\" - out.tra; } < after.tra",
                              "\"$TOOL\" - - < in.tra > out.tra 2>/dev/null"}) {
    ::unlink((dir / "out.tra").c_str());
    const outcome o = run_shell(dir, command);
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_EQ(read_file(dir / "out.tra"), example_a_out) << o;
  }
}

TEST(Output, CheckingAPipeKeepsNoCopyOfIt) {
  temp_dir dir;
  write_file(dir / "in.tra", example_a);
  const outcome o = run_shell(dir, "cat in.tra | TMPDIR=./missing \"$TOOL\" --check -");
  EXPECT_EQ(o.out, "q = 4.000000\n") << o;
  EXPECT_EQ(o.err, "") << o;
  EXPECT_EQ(o.status, 0) << o;
}

TEST(Output, ConvertsWhereProcIsNotMounted) {
  if (::geteuid() != 0 || !shell(temp_dir{}, "unshare -m true 2>/dev/null"))
    GTEST_SKIP() << "needs root and unshare, to hide /proc";
  temp_dir dir;
  write_file(dir / "in.tra", example_a);
  write_file(dir / "old.tra", "previous content\n");
  // (A sanitized build's leak checker fails at the end of a process without /proc, after the
  // conversion: the runs are told by what they print and leave, not by their statuses.)
  const outcome o =
      run_shell(dir,
                "unshare -m sh -c 'umount -l /proc; \"$TOOL\" in.tra new.tra; \"$TOOL\" in.tra "
                "old.tra; \"$TOOL\" in.tra in.tra'");
  EXPECT_EQ(o.out, "q = 4.000000\ndone: 1\nq = 4.000000\ndone: 1\nq = 4.000000\ndone: 1\n") << o;
  EXPECT_EQ(o.err.find("tra-uniformize"), std::string::npos) << o;
  EXPECT_EQ(read_file(dir / "new.tra"), example_a_out) << o;
  EXPECT_EQ(read_file(dir / "old.tra"), example_a_out) << o;
  EXPECT_EQ(read_file(dir / "in.tra"), example_a_out) << o;
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"in.tra", "new.tra", "old.tra"})) << o;
}

TEST(Output, APathNearTheLongestTheSystemTakesIsWrittenInPlaceOfTheOld) {
  temp_dir dir;
  write_file(dir / "in.tra", example_a);
  write_file(dir / "want.tra", example_a_out);
  // 4091 bytes: sixteen directories of 250 bytes, one of 67, then "out.tra"; the temporary
  // file's name beside it would take the whole path past PATH_MAX (4096 with its end).
  std::string path;
  for (int i = 0; i < 16; ++i) path += std::string(250, static_cast<char>('a' + i)) + "/";
  path += std::string(67, 'z') + "/";
  ASSERT_TRUE(shell(dir, "mkdir -p " + path));
  path += "out.tra";
  ASSERT_EQ(path.size(), 4091u);
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{}, {"TRA_UNIFORMIZE_NAMED_TEMPORARY=1"}}) {
    ASSERT_TRUE(shell(dir, "echo previous > " + path));
    options opt;
    opt.env = env;
    const outcome o = run_tool(dir, {"in.tra", path}, opt);
    EXPECT_EQ(o.out, "q = 4.000000\ndone: 1\n") << o;
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_TRUE(shell(dir, "cmp -s want.tra " + path)) << o;
    EXPECT_TRUE(shell(dir, "[ \"$(ls -A " + path.substr(0, path.size() - 7) + ")\" = out.tra ]"));
  }
}

// The calls that put a file in place, as strace shows them: "fsync(N)" and "renameat(...)".
std::vector<std::string> sync_calls(const temp_dir& dir, const std::string& args) {
  const outcome o = run_shell(dir,
                              "ASAN_OPTIONS=detect_leaks=0 strace -qq -o calls -e "
                              "trace=fsync,fdatasync,rename,renameat,renameat2 "
                              "\"$TOOL\" " +
                                  args + " >/dev/null && cat calls");
  std::vector<std::string> calls;
  for (std::size_t at = 0; at < o.out.size();) {
    const std::size_t end = o.out.find('\n', at);
    const std::string line = o.out.substr(at, end - at);
    calls.push_back(line.substr(0, line.find('(')));
    at = end + 1;
  }
  ::unlink((dir / "calls").c_str());
  return calls;
}

TEST(Output, AReplacedFileReachesTheDiskBeforeItsNameDoes) {
  if (!shell(temp_dir{}, "strace -qq true 2>/dev/null")) GTEST_SKIP() << "needs strace";
  temp_dir dir;
  write_file(dir / "in.tra", example_a);
  using calls = std::vector<std::string>;
  // A new file under a new name: a crash loses nothing that was there.
  EXPECT_EQ(sync_calls(dir, "in.tra new.tra"), (calls{"renameat"}));
  // A file replaced: the new file, then its name, then the directory.
  EXPECT_EQ(sync_calls(dir, "in.tra new.tra"), (calls{"fsync", "renameat", "fsync"}));
  EXPECT_EQ(sync_calls(dir, "in.tra in.tra"), (calls{"fsync", "renameat", "fsync"}));
  EXPECT_EQ(sync_calls(dir, "--no-sync in.tra new.tra"), (calls{"renameat"}));
  EXPECT_EQ(read_file(dir / "in.tra"), example_a_out);
}

TEST(Output, FilesAndLinksThatOtherUsersPlantedAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
  temp_dir dir;
  write_file(dir / "in.tra", example_a);
  ::mkdir((dir / "public").c_str(), 0777);
  ::chmod((dir / "public").c_str(), 01777);  // sticky and world-writable, as /tmp
  ::mkdir((dir / "private").c_str(), 0700);
  // A file that another user made, writable by all: refused before anything is read.
  write_file(dir / "public/theirs.tra", "planted\n");
  ::chmod((dir / "public/theirs.tra").c_str(), 0666);
  ASSERT_EQ(::chown((dir / "public/theirs.tra").c_str(), 65534, 65534), 0);
  outcome o = run_tool(dir, {"in.tra", "public/theirs.tra"});
  EXPECT_EQ(o.out, "done: 0\n") << o;
  EXPECT_EQ(o.err, "tra-uniformize: public/theirs.tra: Permission denied\n") << o;
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(read_file(dir / "public/theirs.tra"), "planted\n") << o;
  EXPECT_EQ(attributes_of(dir / "public/theirs.tra"), "65534:65534 0666");
  // This user's own file there is replaced.
  write_file(dir / "public/mine.tra", "mine\n");
  o = run_tool(dir, {"in.tra", "public/mine.tra"});
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(read_file(dir / "public/mine.tra"), example_a_out) << o;

  // Another user's link to a directory, on the way to the file: refused; this user's own link
  // is followed.
  ASSERT_EQ(::symlink("../private", (dir / "public/dir").c_str()), 0);
  ASSERT_EQ(::lchown((dir / "public/dir").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink("dir", (dir / "public/chain").c_str()), 0);  // root's link to theirs
  for (const char* path : {"public/dir/out.tra", "public/chain/out.tra", "public/dir/../x"}) {
    o = run_tool(dir, {"in.tra", path});
    EXPECT_EQ(o.err, std::string("tra-uniformize: ") + path + ": Permission denied\n") << o;
    EXPECT_EQ(o.status, 1) << o;
  }
  EXPECT_TRUE(shell(dir, "[ -z \"$(ls -A private)\" ]"));
  ASSERT_EQ(::lchown((dir / "public/dir").c_str(), 0, 0), 0);
  o = run_tool(dir, {"in.tra", "public/chain/out.tra"});
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(read_file(dir / "private/out.tra"), example_a_out) << o;
}

TEST(Output, AnotherUsersFileInAStickyDirectoryIsRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
  temp_dir dir;
  ::chmod(dir.path.c_str(), 0755);
  write_file(dir / "in.tra", example_a);
  ::chmod((dir / "in.tra").c_str(), 0644);
  // Sticky and writable by nobody's group, not by all: nobody may create files there, but not
  // rename over root's.
  ::mkdir((dir / "shared").c_str(), 0770);
  ASSERT_EQ(::chown((dir / "shared").c_str(), 0, 65534), 0);
  ::chmod((dir / "shared").c_str(), 01770);
  write_file(dir / "shared/out.tra", "previous content\n");
  ::chmod((dir / "shared/out.tra").c_str(), 0666);
  const ino_t inode = stat_of(dir / "shared/out.tra").st_ino;
  options nobody;
  nobody.as_nobody = true;
  outcome o = run_tool(dir, {"in.tra", "shared/out.tra"}, nobody);
  EXPECT_EQ(o.out, "q = 4.000000\ndone: 1\n") << o;
  EXPECT_EQ(o.err,
            "tra-uniformize: shared/out.tra: warning: it belongs to another user in a sticky "
            "directory, where it cannot be replaced, so it is rewritten in place: the "
            "replacement is not atomic\n")
      << o;
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_EQ(read_file(dir / "shared/out.tra"), example_a_out) << o;
  EXPECT_EQ(stat_of(dir / "shared/out.tra").st_ino, inode);
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"in.tra", "shared"})) << o;
  // Unless it is the input.
  write_file(dir / "shared/in.tra", example_a);
  ::chmod((dir / "shared/in.tra").c_str(), 0666);
  o = run_tool(dir, {"shared/in.tra", "shared/in.tra"}, nobody);
  EXPECT_EQ(o.err,
            "tra-uniformize: shared/in.tra: is the input, and it belongs to another user in a "
            "sticky directory, where it cannot be replaced\n")
      << o;
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(read_file(dir / "shared/in.tra"), example_a) << o;
}

TEST(Output, AFileSizeLimitIsAWriteErrorThatNamesTheOutput) {
  temp_dir dir;
  write_file(dir / "in.tra", exported_chain());  // about 90 kB, and as much written
  options opt;
  opt.file_size = 16384;
  outcome o = run_tool(dir, {"in.tra", "out.tra"}, opt);
  EXPECT_EQ(o.out, "q = " + o.out.substr(4, o.out.find('\n') - 4) + "\ndone: 0\n") << o;
  EXPECT_EQ(o.err, "tra-uniformize: out.tra: File too large\n") << o;
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"in.tra"}) << o;
  o = run_tool(dir, {"--json", "in.tra", "out.tra"}, opt);
  EXPECT_NE(o.out.find("\"done\": 0, \"warnings\": [], \"error\": {\"file\": \"out.tra\", "
                       "\"line\": null, \"message\": \"File too large\""),
            std::string::npos)
      << o;
  EXPECT_EQ(o.status, 1) << o;
}

}  // namespace

namespace {

// A Matrix Market output, read by a reader of its own: the banner, q among the comments, the size
// line, and one entry per line, which are P = I + Q/q of the input, entry for entry: by default
// each value is the shortest text that reads back as the double the conversion computed, so
// the entries are those doubles exactly, and the rows sum to 1 within the doubles' own rounding.
// Compressed, or asked for by --to, it is the same.
TEST(Output, MatrixMarketIsTheUniformizedMatrix) {
  temp_dir dir;
  const int n = 300;
  std::string text;
  std::map<std::pair<int, int>, double> rates;
  std::vector<double> exit(n + 1, 0.0);
  std::uint64_t x = 3;
  for (int i = 1; i <= n; ++i) {
    if (i % 7 == 0) continue;  // a state with no line
    for (int k = 0; k < 1 + i % 4; ++k) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      const int j = k == 3 ? i : 1 + static_cast<int>((x >> 33) % n);  // some diagonal lines
      if (rates.count({i, j}) != 0) continue;
      const double rate = static_cast<double>((x >> 20) % 100000) / 1000.0;
      char line[64];
      std::snprintf(line, sizeof line, "%d %d %.17g\n", i, j, rate);
      text += line;
      rates[{i, j}] = std::strtod(line + std::string(line).rfind(' '), nullptr);
      exit[static_cast<std::size_t>(i)] += rates[{i, j}];
    }
  }
  write_file(dir / "in.tra", "STATES " + std::to_string(n) + "\nTRANSITIONS " +
                                 std::to_string(rates.size()) + "\n" + text);
  ASSERT_EQ(run_tool(dir, {"in.tra", "out.mtx"}).status, 0);
  ASSERT_EQ(run_tool(dir, {"in.tra", "out.MTX.gz"}).status, 0);
  ASSERT_EQ(run_tool(dir, {"--to", "mtx", "in.tra", "out.txt"}).status, 0);
  const std::string mtx = read_file(dir / "out.mtx");
  EXPECT_EQ(read_file(dir / "out.txt"), mtx);
  EXPECT_TRUE(shell(dir, "gzip -dc out.MTX.gz | cmp -s - out.mtx"));
  // The summary says how the values were written: as the format has them, or as asked.
  for (const auto& [digits, shown] :
       {std::pair<std::string, std::string>{"", "\"shortest\""}, {"12", "12"}}) {
    std::vector<std::string> args{"--json", "in.tra", "json.mtx"};
    if (!digits.empty()) args.insert(args.begin(), {"-d", digits});
    const outcome j = run_tool(dir, args);
    EXPECT_NE(j.out.find("\"digits\": " + shown + ","), std::string::npos) << j;
  }
  // The same chain in the explicit format, its states numbered from 0, gives the same matrix.
  temp_dir other;
  write_file(other / "in.tra", explicit_of(read_file(dir / "in.tra")));
  ASSERT_EQ(run_tool(other, {"in.tra", "out.mtx"}).status, 0);
  EXPECT_EQ(read_file(other / "out.mtx"), mtx);

  std::istringstream in(mtx);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "%%MatrixMarket matrix coordinate real general");
  double q = 0;
  while (in.peek() == '%') {
    std::getline(in, line);
    if (line.rfind("% q = ", 0) == 0) q = std::strtod(line.c_str() + 6, nullptr);
    if (line.rfind("% digits: ", 0) == 0) {
      EXPECT_EQ(line, "% digits: shortest");
    }
  }
  double largest = 0;
  for (int i = 1; i <= n; ++i) largest = std::max(largest, exit[static_cast<std::size_t>(i)]);
  EXPECT_EQ(q, largest + 1.0);
  int rows = 0, columns = 0;
  std::size_t entries = 0;
  in >> rows >> columns >> entries;
  EXPECT_EQ(rows, n);
  EXPECT_EQ(columns, n);
  std::map<std::pair<int, int>, double> p;
  std::vector<double> sums(n + 1, 0.0);
  int i = 0, j = 0;
  double v = 0;
  while (in >> i >> j >> v) {
    ASSERT_TRUE(i >= 1 && i <= n && j >= 1 && j <= n) << i << " " << j;
    EXPECT_EQ(p.count({i, j}), 0u) << i << " " << j;
    p[{i, j}] = v;
    sums[static_cast<std::size_t>(i)] += v;
  }
  EXPECT_EQ(p.size(), entries);
  for (int s = 1; s <= n; ++s) {
    const double diagonal = rates.count({s, s}) != 0 ? rates[{s, s}] : 0.0;
    const double want = (diagonal - exit[static_cast<std::size_t>(s)]) / q + 1.0;
    ASSERT_EQ(p.count({s, s}), 1u) << s;
    const double got = p[{s, s}];
    EXPECT_EQ(got, want) << s;
    EXPECT_NEAR(sums[static_cast<std::size_t>(s)], 1.0, 1e-14) << s;
  }
  for (const auto& [from_to, rate] : rates) {
    if (from_to.first == from_to.second) continue;
    const double got = p[from_to];
    EXPECT_EQ(got, rate / q) << from_to.first << " " << from_to.second;
  }
  std::size_t diagonals = 0;
  for (const auto& r : rates) diagonals += r.first.first == r.first.second ? 1 : 0;
  EXPECT_EQ(p.size(), rates.size() + static_cast<std::size_t>(n) - diagonals);
}

// The explicit format ("n m", states from 0) in and out: by its first line or by --from, the
// output in the input's format unless --to or an .mtx name says otherwise, added diagonal lines
// and "s s 1" lines in its own numbering, the count's warning on its one header line.
TEST(Output, ExplicitFormatInAndOut) {
  temp_dir dir;
  // State 1 has its diagonal line; 0 and 3 get theirs added; 2 has no line.
  write_file(dir / "in.tra", "4 5\n0 1 0.5\n1 0 2\n1 1 0.25\n0 3 1.5\n3 0 1\n");
  const std::string lines =
      " 0.384615384615\n0 1 0.153846153846\n1 0 0.615384615385\n1 1 0.384615384615\n"
      "0 3 0.461538461538\n3 3 0.692307692308\n3 0 0.307692307692\n2 2 1\n";
  const std::string explicit_output = "4 8\n0 0" + lines;
  const std::string tra_output =
      "STATES 4\nTRANSITIONS 8\n1 1 0.384615384615\n1 2 0.153846153846\n2 1 0.615384615385\n"
      "2 2 0.384615384615\n1 4 0.461538461538\n4 4 0.692307692308\n4 1 0.307692307692\n"
      "3 3 1\n";
  struct row {
    std::vector<std::string> args;
    std::string output;  // the file written, as out.txt
  };
  const row rows[] = {
      {{"in.tra", "out.txt"}, explicit_output},
      {{"--from", "explicit", "in.tra", "out.txt"}, explicit_output},
      {{"-j", "2", "in.tra", "out.txt"}, explicit_output},
      {{"--to", "explicit", "in.tra", "out.txt"}, explicit_output},
      {{"--to", "tra", "in.tra", "out.txt"}, tra_output},
      {{"--to", "tra", "-j", "3", "in.tra", "out.txt"}, tra_output},
      {{"--to", "tra", "in.tra", "out.txt"}, tra_output},
      {{"--to", "explicit", "tra.tra", "out.txt"}, explicit_output},
      {{"tra.tra", "out.txt"}, tra_output},
  };
  write_file(dir / "tra.tra",
             "STATES 4\nTRANSITIONS 5\n1 2 0.5\n2 1 2\n2 2 0.25\n1 4 1.5\n4 1 1\n");
  for (const row& r : rows) {
    const outcome o = run_tool(dir, r.args);
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_EQ(read_file(dir / "out.txt"), r.output) << o;
  }
  // A Matrix Market output numbers from 1, whatever the input (here with the tra output's 12
  // digits, which it takes only when asked).
  ASSERT_EQ(run_tool(dir, {"-d", "12", "in.tra", "out.mtx"}).status, 0);
  const std::string mtx = read_file(dir / "out.mtx");
  EXPECT_EQ(mtx.substr(mtx.find("\n4 4 8\n") + 7), tra_output.substr(tra_output.find("1 1 ")));

  // The count's warning names the header line.
  write_file(dir / "in.tra", "2 3\n0 1 1\n");
  const outcome o = run_tool(dir, {"in.tra", "out.txt"});
  EXPECT_EQ(o.err,
            "tra-uniformize: in.tra:1: warning: the header says 3 transitions, but 1 transition "
            "lines follow\n")
      << o;
  EXPECT_EQ(read_file(dir / "out.txt"), "2 5\n0 0 0.5\n0 1 0.5\n1 1 1\n");

  // A name for the format that is neither.
  const outcome bad = run_tool(dir, {"--from", "prism", "in.tra", "out.txt"});
  EXPECT_EQ(bad.status, 2) << bad;
  EXPECT_NE(bad.err.find("tra, explicit or umb"), std::string::npos) << bad;
}

// The q line shows q as "%f" does, but never a positive q as 0.000000: only a given rate, factor
// or margin can make q that small, and then the line gives its digits.
TEST(Output, TheQLineNeverShowsAPositiveQAsZero) {
  temp_dir dir;
  write_file(dir / "in.tra", "STATES 2\nTRANSITIONS 1\n1 2 0\n");
  struct row {
    std::vector<std::string> args;
    std::string q;
  } const rows[] = {
      {{"in.tra", "out.tra"}, "1.000000"},
      {{"--rate", "0.0000006", "in.tra", "out.tra"}, "0.000001"},
      {{"--rate", "4e-7", "in.tra", "out.tra"}, "3.9999999999999998e-07"},
      {{"--margin", "1e-300", "in.tra", "out.tra"}, "1e-300"},
  };
  for (const row& r : rows) {
    const outcome o = run_tool(dir, r.args);
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_EQ(o.out, "q = " + r.q + "\ndone: 1\n") << o;
  }
}

// A probability below 1 that the digits round up to 1 makes its row's text sum past 1: one warning
// says how many and where the first is (in the input's numbering), the same for any threads and
// blocks (an added diagonal line that a block writes and the writing leaves out is not counted),
// and none where the values are written exactly.
TEST(Output, ProbabilitiesRoundedUpToOneAreCountedOnce) {
  temp_dir dir;
  struct row {
    std::string input;
    const char* count;
  };
  const row rows[] = {
      // State 1's exit rate is 4e-13 against q = 3.25: its added diagonal, 1 - 1.2e-13, is
      // written as 1 with 12 digits; its lines come in four runs, each of which a block may
      // begin. State 2's own diagonal line is 1 - 6e-14 likewise; state 3 has no line (written
      // "3 3 1", which is 1 exactly).
      {"STATES 4\nTRANSITIONS 9\n1 2 1e-13\n4 1 1\n1 4 1e-13\n4 2 1\n1 2 1e-13\n"
       "2 2 0.5\n2 4 2e-13\n1 4 1e-13\n4 4 0.25\n",
       "2"},
      // Each state's lines in one run, which blocks split: a block begins within state 1's and
      // holds state 3's first line as well, both with added diagonals written as 1.
      {"STATES 4\nTRANSITIONS 10\n1 2 1e-13\n1 4 1e-13\n1 2 1e-13\n3 1 1e-13\n3 4 1e-13\n"
       "2 2 0.5\n2 4 2e-13\n4 1 1\n4 2 1\n4 4 0.25\n",
       "3"},
  };
  for (const row& r : rows) {
    write_file(dir / "in.tra", r.input);
    const std::string warning = "tra-uniformize: out.tra: warning: " + std::string(r.count) +
                                " probabilities below 1 written as 1, so that their rows sum past "
                                "1 as written (the first in state 1) (--digits 17, --digits "
                                "shortest or a UMB output writes them exactly)\n";
    for (const char* block : {"12", "32"}) {
      for (const char* threads : {"1", "2", "3"}) {
        options opt;
        opt.env = {std::string("TRA_UNIFORMIZE_BLOCK_BYTES=") + block};
        const outcome o = run_tool(dir, {"-j", threads, "in.tra", "out.tra"}, opt);
        EXPECT_EQ(o.status, 0) << o;
        EXPECT_EQ(o.err, warning) << o;
      }
    }
  }
  const outcome json = run_tool(dir, {"--json", "in.tra", "out.tra"});
  EXPECT_NE(json.out.find("\"code\": \"rounded_to_one\""), std::string::npos) << json;
  for (const std::vector<std::string>& exact :
       {std::vector<std::string>{"-d", "17", "in.tra", "out.tra"},
        std::vector<std::string>{"in.tra", "out.mtx"}}) {
    const outcome o = run_tool(dir, exact);
    EXPECT_EQ(o.err, "") << o;
  }
  // The explicit format names the state as it numbers it.
  write_file(dir / "in.txt", "2 2\n1 0 1e-13\n0 1 1\n");
  const outcome o = run_tool(dir, {"in.txt", "out.tra"});
  EXPECT_EQ(o.err,
            "tra-uniformize: out.tra: warning: 1 probability below 1 written as 1, so that its row "
            "sums past 1 as written (the first in state 1) (--digits 17, --digits shortest or a "
            "UMB output writes them exactly)\n")
      << o;
}

}  // namespace
