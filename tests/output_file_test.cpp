/*
 * Tests for tra::output_file, which is opened with open_output, filled through reserve and
 * advance, and then either published with commit_output or dropped with discard_output. The tests
 * check several things. The target path keeps its old state until commit, and a replaced file
 * keeps its mode. Symbolic links are followed, and devices are written in place. Failures come
 * back as diagnostics that carry the path and the system message.
 */
#include "io/output_file.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using tra_test::read_file;
using tra_test::temp_dir;
using tra_test::write_file;

// Writes one byte per reserve and advance pair, so each byte makes its own trip through the
// buffer; advance takes the end of what was written.
void put(tra::output_file& out, const std::string& text) {
  for (char c : text) {
    char* p = out.reserve(1);
    *p = c;
    out.advance(p + 1);
  }
}

// Sorted entries without "." and "..", used to prove that no stray file is left beside the target
// after a commit or discard.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(OutputFile, AppearsOnlyWhenCommitted) {
  temp_dir dir;
  tra::output_file out;
  ASSERT_FALSE(tra::open_output(out, dir / "out", nullptr, 4));
  put(out, "a longer text than the buffer\n");
  // All bytes are handed over, yet nothing exists at the path before the commit.
  EXPECT_FALSE(tra_test::exists(dir / "out"));
  ASSERT_FALSE(tra::commit_output(out));
  EXPECT_EQ(read_file(dir / "out"), "a longer text than the buffer\n");
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"out"});
  // umask can only be read by setting it, so it is put back at once; a new file gets 0666 less the
  // mask, for example 0644 under 022.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(dir / "out"), 0666 & ~mask);
}

TEST(OutputFile, LargeFileIsWrittenWhole) {
  // Writes that straddle the windows handed to the disk early, and an odd tail.
  temp_dir dir;
  write_file(dir / "out", "old");
  std::string text;
  // Builds text longer than three writeback windows plus an odd tail, from numbers of varied
  // length.
  for (std::size_t i = 0; text.size() < 3 * tra::output_file::writeback_window + 12345; ++i)
    text += std::to_string(i * 7919) + (i % 3 == 0 ? "\n" : " ");
  tra::output_file out;
  ASSERT_FALSE(tra::open_output(out, dir / "out", nullptr, 1000003));
  // Chunks of 97 bytes never line up with the windows, and the last chunk is shorter.
  for (std::size_t at = 0; at < text.size(); at += 97) {
    const std::size_t n = std::min<std::size_t>(97, text.size() - at);
    char* p = out.reserve(n);
    text.copy(p, n, at);
    out.advance(p + n);
  }
  EXPECT_EQ(read_file(dir / "out"), "old");
  ASSERT_FALSE(tra::commit_output(out));
  EXPECT_TRUE(read_file(dir / "out") == text);
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"out"});
}

TEST(OutputFile, ReplacesAnExistingFileKeepingItsMode) {
  temp_dir dir;
  write_file(dir / "out", "old\n");
  ::chmod((dir / "out").c_str(), 0640);
  tra::output_file out;
  ASSERT_FALSE(tra::open_output(out, dir / "out"));
  put(out, "new\n");
  // Even flushed bytes do not replace the old contents before the commit.
  out.flush();
  EXPECT_EQ(read_file(dir / "out"), "old\n");
  ASSERT_FALSE(tra::commit_output(out));
  EXPECT_EQ(read_file(dir / "out"), "new\n");
  // The replaced file's 0640 survives rather than the umask default.
  EXPECT_EQ(mode_of(dir / "out"), 0640u);
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"out"});
}

TEST(OutputFile, DiscardedOutputLeavesThePathAsItWas) {
  temp_dir dir;
  write_file(dir / "out", "old\n");
  {
    tra::output_file out;
    ASSERT_FALSE(tra::open_output(out, dir / "out", nullptr, 4));
    put(out, "new content that gets flushed\n");
  }  // never committed
  EXPECT_EQ(read_file(dir / "out"), "old\n");
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"out"});
  {
    tra::output_file out;
    ASSERT_FALSE(tra::open_output(out, dir / "new"));
    put(out, "x");
    tra::discard_output(out);
  }
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"out"});
}

TEST(OutputFile, FollowsSymbolicLinks) {
  temp_dir dir;
  ::mkdir((dir / "sub").c_str(), 0755);
  write_file(dir / "sub/target", "old\n");
  // Builds a relative link, an absolute link to that link, and a link whose target does not exist
  // yet.
  ASSERT_EQ(::symlink("sub/target", (dir / "relative").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "relative").c_str(), (dir / "absolute").c_str()), 0);
  ASSERT_EQ(::symlink("sub/created", (dir / "dangling").c_str()), 0);
  for (const char* name : {"absolute", "dangling"}) {
    tra::output_file out;
    ASSERT_FALSE(tra::open_output(out, dir / name));
    put(out, std::string("via ") + name + "\n");
    ASSERT_FALSE(tra::commit_output(out));
  }
  EXPECT_EQ(read_file(dir / "sub/target"), "via absolute\n");
  EXPECT_EQ(read_file(dir / "sub/created"), "via dangling\n");
  struct stat st {};
  for (const char* name : {"relative", "absolute", "dangling"}) {
    ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
  }
  // The writes went to the link targets: the links stay links, and the dangling one's target is
  // now created.
  EXPECT_EQ(entries(dir / "sub"), (std::vector<std::string>{"created", "target"}));
}

TEST(OutputFile, WritesDevicesDirectly) {
  tra::output_file out;
  ASSERT_FALSE(tra::open_output(out, "/dev/null"));
  // A device is written in place, with no file put beside it.
  EXPECT_EQ(out.kind, tra::output_kind::direct);
  put(out, "gone\n");
  EXPECT_FALSE(tra::commit_output(out));
}

TEST(OutputFile, ReportsFailures) {
  {
    tra::output_file out;
    ASSERT_FALSE(tra::open_output(out, "/dev/full"));
    put(out, "x\n");
    auto d = tra::commit_output(out);
    ASSERT_TRUE(d);
    // The write error surfaces at commit, shown as "path: message".
    EXPECT_EQ(tra::to_string(*d), "/dev/full: No space left on device");
  }
  temp_dir dir;
  tra::output_file out;
  // A missing directory fails at open, and the diagnostic names the requested path.
  auto d = tra::open_output(out, dir / "missing/out");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->file, dir / "missing/out");
  EXPECT_EQ(d->message, "No such file or directory");
}

}  // namespace
