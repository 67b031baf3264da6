/*
 * Tests tra::line_reader by writing text to a temporary file, reading it back line by line through
 * a file descriptor, and comparing each line's bytes and truncation flag. The lines_of helper also
 * checks three things on every read: that line_number counts the lines delivered so far, that
 * reading stops with status end rather than error, and that bytes_read equals the file size. The
 * cases cover splitting at newlines, over-long lines, lines that span buffer refills, and a read
 * error that stays reported.
 */
#include "io/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

struct read_line {
  std::string text;
  bool truncated;
  bool operator==(const read_line&) const = default;
};

std::ostream& operator<<(std::ostream& os, const read_line& l) {
  return os << '"' << l.text << '"' << (l.truncated ? " (truncated)" : "");
}

// Every line of `content` as a reader with a buffer of max_line bytes delivers it.
std::vector<read_line> lines_of(const std::string& content, std::size_t max_line) {
  tra_test::temp_dir dir;
  tra_test::write_file(dir / "f", content);
  int fd = ::open((dir / "f").c_str(), O_RDONLY);
  tra::line_reader reader(fd, max_line);
  std::vector<read_line> out;
  tra::line l{};
  tra::read_status s;
  // The loop stops at the first status other than line, so an error status ends it and then fails
  // the check below.
  while ((s = reader.next(l)) == tra::read_status::line) {
    out.push_back({std::string(l.first, l.last), l.truncated});
    EXPECT_EQ(reader.line_number(), out.size());
  }
  EXPECT_EQ(s, tra::read_status::end);
  // Equality with the file size shows that bytes skipped after a truncated line and every newline
  // are still counted.
  EXPECT_EQ(reader.bytes_read(), content.size());
  ::close(fd);
  return out;
}

using lines = std::vector<read_line>;

TEST(LineReader, SplitsAtNewlines) {
  EXPECT_EQ(lines_of("", 8), lines{});
  EXPECT_EQ(lines_of("ab\n", 8), (lines{{"ab", false}}));
  EXPECT_EQ(lines_of("ab\ncd", 8), (lines{{"ab", false}, {"cd", false}}));
  EXPECT_EQ(lines_of("\n\n", 8), (lines{{"", false}, {"", false}}));
  // Only "\n" ends a line, so a carriage return stays as the line's last byte.
  EXPECT_EQ(lines_of("a\r\nb\r\n", 8), (lines{{"a\r", false}, {"b\r", false}}));
  // The explicit length 5 keeps the NUL byte inside the string, so the test shows a NUL does not
  // end a line.
  EXPECT_EQ(lines_of(std::string("a\0b\nc", 5), 8),
            (lines{{std::string("a\0b", 3), false}, {"c", false}}));
}

TEST(LineReader, AnOverLongLineIsOneTruncatedLine) {
  // A line that fits the buffer with its newline comes whole.
  EXPECT_EQ(lines_of("1234567\nx\n", 8), (lines{{"1234567", false}, {"x", false}}));
  // A longer one comes as its first bytes, and the rest of it is never taken for a line.
  EXPECT_EQ(lines_of("12345678\nx\n", 8), (lines{{"12345678", true}, {"x", false}}));
  // With a buffer of 8, the 26-byte line comes out as its first 8 bytes, and everything up to its
  // newline is dropped before "xy".
  EXPECT_EQ(lines_of("0123456789abcdefghijklmnop\nxy\n", 8),
            (lines{{"01234567", true}, {"xy", false}}));
  // A truncated line at end of file, with no newline after it, still ends in status end.
  EXPECT_EQ(lines_of("ab\n0123456789abcdefghijklmnop", 8),
            (lines{{"ab", false}, {"01234567", true}}));
  // The 40 blanks shrink to 8, and the second newline gives an empty line of its own.
  EXPECT_EQ(lines_of(std::string(40, ' ') + "\n\n", 8),
            (lines{{std::string(8, ' '), true}, {"", false}}));
}

TEST(LineReader, KeepsLinesWholeAcrossRefills) {
  std::string content;
  lines want;
  // Lines run from 0 to 14 bytes, so each fits a 16-byte buffer with its newline, and none should
  // be truncated.
  for (int i = 0; i < 500; ++i) {
    std::string line(static_cast<std::size_t>(i % 15), static_cast<char>('a' + i % 26));
    content += line + "\n";
    want.push_back({line, false});
  }
  EXPECT_EQ(lines_of(content, 16), want);
}

TEST(LineReader, ReportsReadErrors) {
  tra_test::temp_dir dir;
  // Opening a directory succeeds, but reading from it fails with EISDIR, and that failure is what
  // next reports.
  int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  tra::line_reader reader(fd, 64);
  tra::line l{};
  EXPECT_EQ(reader.next(l), tra::read_status::error);
  EXPECT_EQ(reader.error(), std::strerror(EISDIR));
  // A second call after the error still returns error.
  EXPECT_EQ(reader.next(l), tra::read_status::error);
  ::close(fd);
}

}  // namespace
