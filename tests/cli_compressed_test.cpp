// End-to-end tests of compressed inputs and outputs read and written as the formats' own tools
// read and write them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_runner.hpp"

namespace {

using namespace tra_test;

TEST(Compressed, InputsAreReadAsTheirOwnToolsReadThem) {
  temp_dir dir;
  write_file(dir / "in.tra", exported_chain());
  ASSERT_EQ(run_tool(dir, {"in.tra", "want.tra"}).status, 0);
  // The file's name, how it is made.
  const std::pair<const char*, const char*> rows[] = {
      {"p.zst", "pzstd -q -p 2 -c in.tra > p.zst"},  // a skippable frame first
      {"z.gz", "gzip -c in.tra > z.gz && head -c 1000 /dev/zero >> z.gz"},
      {"z.xz", "xz -c in.tra > z.xz && head -c 64 /dev/zero >> z.xz"},
      {"big-window.zst", "zstd -q --long=31 -c < in.tra > big-window.zst"},
      {"big-dictionary.xz", "xz -c --lzma2=dict=192MiB in.tra > big-dictionary.xz"},
  };
  for (const auto& [name, make] : rows) {
    ASSERT_TRUE(shell(dir, make)) << make;
    const std::vector<std::string> args =
        std::string(name) == "big-window.zst"
            ? std::vector<std::string>{"--memory=2GiB", name, "out.tra"}
            : std::vector<std::string>{name, "out.tra"};
    const outcome o = run_tool(dir, args);
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_EQ(o.err, "") << o;
    EXPECT_EQ(read_file(dir / "out.tra"), read_file(dir / "want.tra")) << name;
  }
}

TEST(Compressed, WhatCannotBeReadIsToldWithTheLineReached) {
  temp_dir dir;
  write_file(dir / "in.tra", exported_chain());  // 3002 lines
  // The file's name, how it is made, the options, the message after "tra-uniformize: ", its
  // code in the JSON summary.
  const struct {
    const char* name;
    const char* make;
    const char* option;
    std::string message;
    std::string code = "compressed_corrupt";
  } rows[] = {
      {"text.xz", "xz -c in.tra > text.xz && printf '1 2 3\\n1 2 3\\n1 2 3\\n' >> text.xz", "",
       "text.xz:3003: other data follows the xz-compressed data"},
      {"text.gz", "gzip -c in.tra > text.gz && printf 'more text\\n' >> text.gz", "",
       "text.gz:3003: other data follows the gzip-compressed data"},
      {"zeros-text.gz", "gzip -c in.tra > zeros-text.gz && printf '\\0\\0x' >> zeros-text.gz", "",
       "zeros-text.gz:3003: other data follows the gzip-compressed data"},
      {"text.bz2", "bzip2 -c in.tra > text.bz2 && printf '1 2 3 and more\\n' >> text.bz2", "",
       "text.bz2:3003: other data follows the bzip2-compressed data"},
      // Padding after xz data comes in multiples of 4 bytes, as xz -t takes it.
      {"pad3.xz", "xz -c in.tra > pad3.xz && head -c 3 /dev/zero >> pad3.xz", "",
       "pad3.xz:3003: the padding after the xz-compressed data is not a multiple of 4 bytes"},
      {"pad6.xz",
       "xz -c in.tra > pad6.xz && head -c 6 /dev/zero >> pad6.xz && xz -c in.tra >> pad6.xz", "",
       "pad6.xz:3003: the padding after the xz-compressed data is not a multiple of 4 bytes"},
      {"big-window.zst", "zstd -q --long=31 -c < in.tra > big-window.zst", "",
       "big-window.zst:1: the compressed data needs more memory than allowed: 2048 MiB, where "
       "128 MiB are allowed (allow it with --memory 2048MiB)",
       "memory_limit"},
      {"big-window.zst", "true", "--memory=1GiB",
       "big-window.zst:1: the compressed data needs more memory than allowed: 2048 MiB, where "
       "1024 MiB are allowed (allow it with --memory 2048MiB)",
       "memory_limit"},
      {"big-dictionary.xz", "xz -c --lzma2=dict=192MiB in.tra > big-dictionary.xz",
       "--memory=64MiB",
       "big-dictionary.xz:1: the compressed data needs more memory than allowed: 193 MiB, "
       "where 64 MiB are allowed (allow it with --memory 193MiB)",
       "memory_limit"},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(shell(dir, row.make)) << row.make;
    write_file(dir / "out.tra", "old");
    std::vector<std::string> args{row.name, "out.tra"};
    if (*row.option != '\0') args.insert(args.begin(), row.option);
    const outcome o = run_tool(dir, args);
    EXPECT_EQ(o.err, "tra-uniformize: " + row.message + "\n") << o;
    EXPECT_EQ(o.out, "done: 0\n") << o;
    EXPECT_EQ(o.status, 1) << o;
    EXPECT_EQ(read_file(dir / "out.tra"), "old") << o;
    args.insert(args.begin(), "--json");
    const outcome j = run_tool(dir, args);
    EXPECT_NE(without_elapsed(j.out).find("\"code\": \"" + row.code + "\"}}"), std::string::npos)
        << j;
  }
}

// A decoder that cannot get the memory that the data asks for (within what --memory allows)
// says so, as memory, not as corrupt data.
TEST(Compressed, ADecoderWithoutMemoryIsOutOfMemory) {
  if (address_sanitizer) GTEST_SKIP() << "no address-space limit under the sanitizers";
  temp_dir dir;
  write_file(dir / "in.tra", exported_chain());
  ASSERT_TRUE(shell(dir,
                    "zstd -q --long=30 -c < in.tra > big.zst && "
                    "xz -c --lzma2=dict=1GiB in.tra > big.xz"));
  for (const char* name : {"big.zst", "big.xz"}) {
    for (const char* threads : {"-j1", "-j2"}) {
      write_file(dir / "out.tra", "old");
      options limited;
      limited.address_space = rlim_t{600} << 20;
      const std::string format = std::string(name).substr(4);
      const outcome o =
          run_tool(dir, {threads, "--memory=2GiB", "--json", name, "out.tra"}, limited);
      EXPECT_EQ(o.err, "tra-uniformize: " + std::string(name) + ":1: the " +
                           (format == "zst" ? "zstd" : "xz") +
                           " decoder cannot get the memory it needs\n")
          << o;
      EXPECT_NE(o.out.find("\"code\": \"out_of_memory\"}"), std::string::npos) << o;
      EXPECT_EQ(o.status, 1) << o;
      EXPECT_EQ(read_file(dir / "out.tra"), "old") << o;
    }
  }
}

TEST(Compressed, OutputsAreToldByTheirNamesInAnyCase) {
  temp_dir dir;
  write_file(dir / "in.tra", exported_chain());
  ASSERT_EQ(run_tool(dir, {"in.tra", "want.tra"}).status, 0);
  const std::pair<const char*, const char*> rows[] = {{"out.bz2", "bzip2 -dc"},
                                                      {"OUT.GZ", "gzip -dc"},
                                                      {"out.Zst", "zstd -qdc"},
                                                      {"out.tra.XZ", "xz -dc"}};
  for (const auto& [name, unpack] : rows) {
    const outcome o = run_tool(dir, {"in.tra", name});
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_TRUE(shell(dir, std::string(unpack) + " " + name + " | cmp -s - want.tra")) << name;
  }
  // Each at its format's default level, as its own tool writes it: no larger than gzip -6,
  // xz -6 and bzip2 -9 give (a level below would be larger than their fastest level gives).
  ASSERT_TRUE(shell(dir,
                    "gzip -6 -c want.tra > six.gz && gzip -1 -c want.tra > one.gz && "
                    "xz -6 -c want.tra > six.xz && xz -0 -c want.tra > zero.xz && "
                    "zstd -q -3 -c want.tra > three.zst && zstd -q -1 -c want.tra > one.zst"));
  const auto size = [&](const std::string& name) { return read_file(dir / name).size(); };
  EXPECT_LE(size("OUT.GZ"), size("six.gz") + 64);
  EXPECT_LT(size("OUT.GZ"), size("one.gz"));
  EXPECT_LE(size("out.tra.XZ"), size("six.xz") + 64);
  EXPECT_LT(size("out.tra.XZ"), size("zero.xz"));
}

// --level sets the output's level in its format's own range; outside it, or for an output that
// is not compressed, the run fails before the output is touched.
TEST(Compressed, TheLevelOfAnOutput) {
  temp_dir dir;
  write_file(dir / "in.tra", exported_chain());
  ASSERT_EQ(run_tool(dir, {"in.tra", "want.tra"}).status, 0);
  struct row {
    const char* suffix;
    const char* unpack;
    const char* fastest;
    const char* best;
  };
  const row rows[] = {{"gz", "gzip -dc", "1", "9"},
                      {"zst", "zstd -qdc", "1", "19"},
                      {"xz", "xz -dc", "0", "9"},
                      {"bz2", "bzip2 -dc", "1", "9"}};
  for (const row& r : rows) {
    const std::string fast = std::string("fast.") + r.suffix,
                      best = std::string("best.") + r.suffix;
    EXPECT_EQ(run_tool(dir, {"--level", r.fastest, "in.tra", fast}).status, 0) << r.suffix;
    EXPECT_EQ(run_tool(dir, {std::string("--level=") + r.best, "in.tra", best}).status, 0)
        << r.suffix;
    for (const std::string& name : {fast, best})
      EXPECT_TRUE(shell(dir, std::string(r.unpack) + " " + name + " | cmp -s - want.tra")) << name;
    // (bzip2's levels set its block size alone, which this small file does not fill.)
    if (std::string(r.suffix) != "bz2") {
      EXPECT_LT(read_file(dir / best).size(), read_file(dir / fast).size()) << r.suffix;
    }
  }
  write_file(dir / "out.gz", "old");
  outcome o = run_tool(dir, {"--level", "12", "in.tra", "out.gz"});
  EXPECT_EQ(o.err, "tra-uniformize: out.gz: the level 12 is not one of gzip's, 1 to 9\n") << o;
  EXPECT_EQ(o.status, 1) << o;
  EXPECT_EQ(read_file(dir / "out.gz"), "old");
  o = run_tool(dir, {"--level", "0", "--compress", "zstd", "in.tra", "-"});
  EXPECT_EQ(o.err, "tra-uniformize: -: the level 0 is not one of zstd's, 1 to 19\ndone: 0\n") << o;
  o = run_tool(dir, {"--level", "3", "in.tra", "out.tra"});
  EXPECT_EQ(o.err,
            "tra-uniformize: out.tra: a compression level (3) is given, but the output is not "
            "compressed\n")
      << o;
  EXPECT_EQ(o.status, 1) << o;
}

TEST(Compressed, ThreadsChangeNoByteAndNoMessage) {
  temp_dir dir;
  write_file(dir / "in.tra", exported_chain());
  ASSERT_TRUE(shell(dir,
                    "gzip -c in.tra > in.gz && zstd -qc in.tra > in.zst && xz -c in.tra > in.xz "
                    "&& bzip2 -c in.tra > in.bz2 && head -c 20000 in.gz > cut.gz && cp in.zst "
                    "bad.zst && printf 'XXXX' | dd of=bad.zst bs=1 seek=3000 conv=notrunc "
                    "2>/dev/null && cp in.xz more.xz && echo '1 2 3' >> more.xz"));
  for (const char* name : {"in.gz", "in.zst", "in.xz", "in.bz2", "cut.gz", "bad.zst", "more.xz"}) {
    write_file(dir / "out.tra", "old\n");
    const outcome one = run_tool(dir, {"-j", "1", name, "out.tra"});
    const std::string written = read_file(dir / "out.tra");
    for (const char* threads : {"2", "4"}) {
      write_file(dir / "out.tra", "old\n");
      const outcome many = run_tool(dir, {"-j", threads, name, "out.tra"});
      EXPECT_EQ(many.out, one.out) << many;
      EXPECT_EQ(many.err, one.err) << many;
      EXPECT_EQ(many.status, one.status) << many;
      EXPECT_EQ(read_file(dir / "out.tra"), written) << many;
    }
  }
  // The spool of a compressed pipe, read back on a thread of its own in the second pass.
  options piped;
  piped.stdin_pipe = "in.zst";
  const outcome one = run_tool(dir, {"-j1", "-", "-"}, piped);
  const outcome two = run_tool(dir, {"-j2", "-", "-"}, piped);
  EXPECT_EQ(two.out, one.out) << two;
  EXPECT_EQ(two.status, 0) << two;
}

// A compressed output, zstd and xz made by their compressors' own threads, has the same bytes for
// every number of threads, and decompresses to the output written plain. (A zstd output of more
// than 8 MiB is made of several frames' worth of jobs; xz is slow, and gets the small input.)
TEST(Compressed, OutputsHaveTheSameBytesForEveryNumberOfThreads) {
  temp_dir dir;
  write_file(dir / "small.tra", exported_chain());
  std::string large = "STATES 40000\nTRANSITIONS 320000\n";
  std::uint64_t x = 11;
  for (int i = 0; i < 320000; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    large += std::to_string(1 + i / 8) + " " + std::to_string(1 + (x >> 40) % 40000) + " " +
             std::to_string(static_cast<double>(x >> 11) / 9007199254740992.0 * 40.0) + "\n";
  }
  write_file(dir / "large.tra", large);
  const std::pair<const char*, const char*> cases[] = {{"small.tra", ".gz"},  {"small.tra", ".zst"},
                                                       {"small.tra", ".xz"},  {"small.tra", ".bz2"},
                                                       {"large.tra", ".zst"}, {"large.tra", ".gz"}};
  for (const auto& [input, extension] : cases) {
    ASSERT_EQ(run_tool(dir, {input, "plain.tra"}).status, 0);
    const std::string one = std::string("one.tra") + extension;
    const outcome first = run_tool(dir, {"-j", "1", input, one});
    ASSERT_EQ(first.status, 0) << first;
    for (const char* threads : {"2", "3", "8"}) {
      const std::string many = std::string("many.tra") + extension;
      const outcome again = run_tool(dir, {"-j", threads, input, many});
      ASSERT_EQ(again.status, 0) << again;
      EXPECT_TRUE(read_file(dir / one) == read_file(dir / many))
          << input << extension << ", " << threads << " threads";
    }
    const std::string e = extension;
    const std::string tool = e == ".gz"    ? "gzip"
                             : e == ".zst" ? "zstd"
                             : e == ".xz"  ? "xz"
                                           : "bzip2";
    EXPECT_TRUE(shell(dir, tool + " -dc " + one + " | cmp -s - plain.tra")) << input << extension;
  }
}

// A compressed file is decompressed once: the first pass keeps the records of its lines,
// unnamed, in $TMPDIR, and the second works them out. Where they cannot be kept, the second
// pass decompresses the file again (with more than one thread, the first keeps its text where
// it can), and nothing else differs.
TEST(Compressed, TheTextIsDecompressedOnceWhereItCanBeKept) {
  if (!shell(temp_dir{}, "strace -qq true 2>/dev/null")) GTEST_SKIP() << "needs strace";
  temp_dir dir;
  write_file(dir / "in.tra", exported_chain());
  ASSERT_TRUE(shell(dir,
                    "xz -c in.tra > in.xz && bzip2 -c in.tra > in.bz2 && gzip -c in.tra > in.gz "
                    "&& zstd -qc in.tra > in.zst && mkdir keep"));
  ASSERT_EQ(run_tool(dir, {"in.tra", "plain.tra"}).status, 0);
  for (const char* name : {"in.xz", "in.bz2", "in.gz", "in.zst"}) {
    // The bytes read from the compressed file, counted by strace.
    // (LeakSanitizer cannot run under strace.)
    const std::string count =
        std::string("ASAN_OPTIONS=detect_leaks=0 strace -f -y -e trace=read -o trace.txt ") +
        "\"$TOOL\" -q " + name + " out.tra && awk -F'= ' '/" + name +
        ">/ { n += $NF } END { print n }' trace.txt";
    for (const char* threads : {"1", "2"}) {
      const outcome o = run_shell(
          dir, "TMPDIR=keep TRA_UNIFORMIZE_THREADS=" + std::string(threads) + " " + count);
      ASSERT_EQ(o.status, 0) << o;
      const auto size = std::stoull(run_shell(dir, std::string("stat -c %s ") + name).out);
      const auto read = std::stoull(o.out);
      EXPECT_EQ(read, size) << name << ", " << threads;
      EXPECT_EQ(read_file(dir / "out.tra"), read_file(dir / "plain.tra")) << name;
    }
    for (const char* where : {"TMPDIR=./missing", "TMPDIR=/proc"}) {
      const outcome o = run_shell(dir, std::string(where) + " \"$TOOL\" -j2 " + name + " out.tra");
      EXPECT_EQ(o.status, 0) << o;
      EXPECT_EQ(o.err, "") << o;
      EXPECT_EQ(read_file(dir / "out.tra"), read_file(dir / "plain.tra")) << name << ", " << where;
    }
  }
}

// The records of a compressed file's lines are kept only for a second pass (not with --check),
// and only where they leave room: on a file system with less than 1 GiB free, not a byte of them
// is written (the second pass decompresses the file again).
TEST(Compressed, TheLinesAreKeptOnlyForASecondPassAndWhereThereIsRoom) {
  if (!shell(temp_dir{}, "strace -qq true 2>/dev/null")) GTEST_SKIP() << "needs strace";
  temp_dir dir;
  write_file(dir / "in.tra", exported_chain());
  ASSERT_TRUE(shell(dir, "gzip -c in.tra > in.gz && mkdir keep"));
  ASSERT_EQ(run_tool(dir, {"in.tra", "plain.tra"}).status, 0);
  // (LeakSanitizer cannot run under strace.)
  const std::string traced = "ASAN_OPTIONS=detect_leaks=0 TMPDIR=keep strace -f -y -o trace.txt ";
  outcome o = run_shell(dir, traced + "-e trace=openat \"$TOOL\" -q -j2 --check in.gz");
  ASSERT_EQ(o.status, 0) << o;
  EXPECT_EQ(run_shell(dir, "grep -c O_TMPFILE trace.txt || true").out, "0\n");

  if (::geteuid() != 0 || !shell(dir, "unshare -m true 2>/dev/null"))
    GTEST_SKIP() << "needs root and unshare, to mount a small file system";
  o = run_shell(dir, "unshare -m sh -c 'mount -t tmpfs -o size=64m none keep && " + traced +
                         "-e trace=write \"$TOOL\" -q -j2 in.gz out.tra' && awk -F'= ' "
                         "'/keep\\/#/ { n += $NF } END { print n + 0 }' trace.txt");
  ASSERT_EQ(o.status, 0) << o;
  EXPECT_EQ(o.out, "0\n") << "bytes written to the kept records on a 64 MiB file system";
  EXPECT_EQ(read_file(dir / "out.tra"), read_file(dir / "plain.tra"));
}

}  // namespace
