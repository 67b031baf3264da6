#include "format/tra_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "cli/number_text.hpp"
#include "format/plain_lines.hpp"
#include "splitmix.hpp"

namespace {

using tra::parse_status;

std::string header_text(const std::string& line, std::string_view keyword, parse_status want,
                        std::int32_t want_count) {
  std::int32_t count = -77;
  auto r = tra::parse_header(line.data(), line.data() + line.size(), keyword, count);
  if (r.status != want) return "status differs";
  if (want == parse_status::ok && count != want_count) return "count " + std::to_string(count);
  return "";
}

TEST(ParseHeader, FollowsScanfPattern) {
  // line, keyword, status, count
  struct row {
    const char* line;
    std::string_view keyword;
    parse_status status;
    std::int32_t count;
  } rows[] = {
      {"STATES 3", tra::states_keyword, parse_status::ok, 3},
      {"STATES     3", tra::states_keyword, parse_status::ok, 3},
      {"STATES3", tra::states_keyword, parse_status::ok, 3},
      {"STATES\t3\r", tra::states_keyword, parse_status::ok, 3},
      {"STATES +3", tra::states_keyword, parse_status::ok, 3},
      {"STATES -3", tra::states_keyword, parse_status::ok, -3},
      {"STATES 007", tra::states_keyword, parse_status::ok, 7},
      {"STATES 3 states in all", tra::states_keyword, parse_status::ok, 3},
      {"STATES 3.9", tra::states_keyword, parse_status::not_a_number, 0},
      {"STATES 3,", tra::states_keyword, parse_status::not_a_number, 0},
      {"STATES 3\v", tra::states_keyword, parse_status::ok, 3},
      {"STATES 2147483647", tra::states_keyword, parse_status::ok, 2147483647},
      {"STATES -2147483648", tra::states_keyword, parse_status::ok, -2147483647 - 1},
      {"STATES 2147483648", tra::states_keyword, parse_status::out_of_range, 0},
      {"STATES 99999999999999999999", tra::states_keyword, parse_status::out_of_range, 0},
      {"STATES -2147483649", tra::states_keyword, parse_status::out_of_range, 0},
      {"states 3", tra::states_keyword, parse_status::malformed, 0},
      {" STATES 3", tra::states_keyword, parse_status::malformed, 0},
      {"STATE 3", tra::states_keyword, parse_status::malformed, 0},
      {"STATES", tra::states_keyword, parse_status::malformed, 0},
      {"STATES x", tra::states_keyword, parse_status::malformed, 0},
      {"STATES - 3", tra::states_keyword, parse_status::malformed, 0},
      {"", tra::states_keyword, parse_status::malformed, 0},
      {"TRANSITIONS 12", tra::transitions_keyword, parse_status::ok, 12},
      {"TRANSITIONS 12", tra::states_keyword, parse_status::malformed, 0},
      {"TRANSITION 12", tra::transitions_keyword, parse_status::malformed, 0},
  };
  for (const row& r : rows)
    EXPECT_EQ(header_text(r.line, r.keyword, r.status, r.count), "") << "line: " << r.line;
}

struct transition_row {
  const char* line;
  parse_status status;
  std::int32_t from;
  std::int32_t to;
  const char* value;  // the text strtod reads to the same double
};

// Parses the row's line alone, or followed by readable bytes that are not part of it (as the
// line reader delivers lines): digits, a point and an exponent that must all be left alone.
// `padding` bytes (0, or enough for the chunked or the vector reading) follow the line.
std::string check_transition(const transition_row& row, std::size_t padding) {
  std::string text = row.line;
  const std::size_t size = text.size();
  text += std::string("9.5e+7x0123456789 1 2 .5e1x 98765432 ").substr(0, padding);
  tra::rate_line t{-5, -5, -5.0};
  auto r = tra::parse_transition(text.data(), text.data() + size, t,
                                 padding > 0 ? text.data() + text.size() : nullptr);
  if (r.status != row.status) return "status differs";
  if (row.status != parse_status::ok) return "";
  if (t.from != row.from || t.to != row.to) return "states differ";
  double want = std::strtod(row.value, nullptr);
  if (std::isnan(want)) return std::isnan(t.value) ? "" : "value is not NaN";
  if (std::memcmp(&want, &t.value, sizeof want) != 0)
    return "value differs: " + std::to_string(t.value);
  return "";
}

TEST(ParseTransition, FollowsScanfPattern) {
  // line, status, from, to, value as strtod reads it
  const transition_row rows[] = {
      {"1 2 3", parse_status::ok, 1, 2, "3"},
      {"12 345 6.75", parse_status::ok, 12, 345, "6.75"},
      {"1234567 7654321 1234567.1234567", parse_status::ok, 1234567, 7654321, "1234567.1234567"},
      {"12345678 87654321 12345678.12345678", parse_status::ok, 12345678, 87654321,
       "12345678.12345678"},
      {"12345678 87654321 1234567.1234567", parse_status::ok, 12345678, 87654321,
       "1234567.1234567"},
      {"123456789 1 7.5", parse_status::ok, 123456789, 1, "7.5"},
      {"1 2 3.25e", parse_status::not_a_number, 0, 0, ""},
      {"1 2 0x", parse_status::malformed, 0, 0, ""},
      {"1 2 7.", parse_status::ok, 1, 2, "7"},
      {"1 2 0007.5000", parse_status::ok, 1, 2, "7.5"},
      {"01 02 1", parse_status::ok, 1, 2, "1"},
      {"1 2 3.5                          x", parse_status::ok, 1, 2, "3.5"},
      {"1234567 7654321 1234567.1234567e-3", parse_status::ok, 1234567, 7654321,
       "1234567.1234567e-3"},
      {"1 2 0x1p3", parse_status::ok, 1, 2, "8"},
      {"1 2 0x1.fffffffffffff8p0", parse_status::ok, 1, 2, "0x1.fffffffffffff8p0"},
      {"1 2 0x1.00000000000008p0", parse_status::ok, 1, 2, "0x1.00000000000008p0"},
      {"1 2 0x1.0000000000000801p0", parse_status::ok, 1, 2, "0x1.0000000000000801p0"},
      {"1 2 0x1p-1074", parse_status::ok, 1, 2, "0x1p-1074"},
      {"1 2 0x1.8p-1070", parse_status::ok, 1, 2, "0x1.8p-1070"},
      {"1 2 0x1p1024", parse_status::ok, 1, 2, "inf"},
      {"1 2 0xABCDEFp-4", parse_status::ok, 1, 2, "0xABCDEFp-4"},
      {"1 2 0x.8p", parse_status::not_a_number, 0, 0, ""},
      {"1 2 0X1P3", parse_status::ok, 1, 2, "8"},
      {"1 2 00x1", parse_status::not_a_number, 0, 0, ""},
      {"1 2 3.e2", parse_status::ok, 1, 2, "300"},
      {"1 2 3E2", parse_status::ok, 1, 2, "300"},
      {"1 2 ", parse_status::malformed, 0, 0, ""},
      {"1 2 -", parse_status::malformed, 0, 0, ""},
      {"1\t2\t3", parse_status::ok, 1, 2, "3"},
      {"  \t1   2 \t 3", parse_status::ok, 1, 2, "3"},
      {"1 2 3 and some text", parse_status::ok, 1, 2, "3"},
      {"1 2 0.5\r", parse_status::ok, 1, 2, "0.5"},
      {"1 2 5e-1", parse_status::ok, 1, 2, "0.5"},
      {"1 2 1.5E+2", parse_status::ok, 1, 2, "150"},
      {"1 2 +.5", parse_status::ok, 1, 2, "0.5"},
      {"1 2 -2", parse_status::ok, 1, 2, "-2"},
      {"1 2 5.", parse_status::ok, 1, 2, "5"},
      {"1 2 1e", parse_status::not_a_number, 0, 0, ""},
      {"1 2 1e+", parse_status::not_a_number, 0, 0, ""},
      {"1 2 1e5x", parse_status::not_a_number, 0, 0, ""},
      {"1 2 0x1.8p1", parse_status::ok, 1, 2, "3"},
      {"1 2 0X.8", parse_status::ok, 1, 2, "0.5"},
      {"1 2 -0x1p-2", parse_status::ok, 1, 2, "-0.25"},
      {"1 2 inf", parse_status::ok, 1, 2, "inf"},
      {"1 2 -Infinity", parse_status::ok, 1, 2, "-inf"},
      {"1 2 nan", parse_status::ok, 1, 2, "nan"},
      {"1 2 1e400", parse_status::ok, 1, 2, "inf"},
      {"1 2 1e-400", parse_status::ok, 1, 2, "0"},
      {"1 2 4.9406564584124654e-324", parse_status::ok, 1, 2, "4.9406564584124654e-324"},
      {"1 2 0.1000000000000000055511151231257827021181583404541015625", parse_status::ok, 1, 2,
       "0.1"},
      {"1 2 9007199254740993", parse_status::ok, 1, 2, "9007199254740992"},
      {"+1 -2 3", parse_status::ok, 1, -2, "3"},
      {"1-2 3", parse_status::not_a_number, 0, 0, ""},
      {"2147483647 -2147483648 1", parse_status::ok, 2147483647, -2147483647 - 1, "1"},
      {"2147483648 1 1", parse_status::out_of_range, 0, 0, ""},
      // Leading zeros do not make a number too large (found by fuzzing).
      {"1234 000221310000 1", parse_status::ok, 1234, 221310000, "1"},
      {"-0000000000002147483648 00000000000000000000000000001 0", parse_status::ok, -2147483647 - 1,
       1, "0"},
      {"0000000000000000000000000000 2 0", parse_status::ok, 0, 2, "0"},
      {"1 -2147483649 1", parse_status::out_of_range, 0, 0, ""},
      // White space wide enough to put the rate at byte 31 of the line or past it (found by
      // fuzzing).
      {"      12345678      12345678   +5", parse_status::ok, 12345678, 12345678, "5"},
      {"      12345678      12345678    5", parse_status::ok, 12345678, 12345678, "5"},
      {"       12345678      12345678    +5", parse_status::ok, 12345678, 12345678, "5"},
      {"\r\r\r\r\r\r14124010    \r\r14124010     096684 34214 0 4N", parse_status::ok, 14124010,
       14124010, "96684"},
      {"1       2   +1234567.1234567", parse_status::ok, 1, 2, "1234567.1234567"},
      {"", parse_status::malformed, 0, 0, ""},
      {"1", parse_status::malformed, 0, 0, ""},
      {"1 2", parse_status::malformed, 0, 0, ""},
      {"1 2 x", parse_status::malformed, 0, 0, ""},
      {"1 2 .", parse_status::malformed, 0, 0, ""},
      {"1 2 - 5", parse_status::malformed, 0, 0, ""},
      {"1 2 0x", parse_status::malformed, 0, 0, ""},
      {"1 2 0xg", parse_status::malformed, 0, 0, ""},
      {"1 2 infinit", parse_status::malformed, 0, 0, ""},
      {"1 2 na", parse_status::malformed, 0, 0, ""},
      {"1 x 3", parse_status::malformed, 0, 0, ""},
      {"one 2 3", parse_status::malformed, 0, 0, ""},
  };
  for (const transition_row& row : rows) {
    for (std::size_t padding : {0u, 16u, 36u})
      EXPECT_EQ(check_transition(row, padding), "")
          << row.line << " (" << padding << " bytes after it)";
  }
}

TEST(ParseTransition, StopsAtTheEndOfTheText) {
  // The text is not zero-terminated: nothing past `last` may be read.
  const char text[] = "1 2 3456";
  tra::rate_line t{};
  auto r = tra::parse_transition(text, text + 6, t);  // "1 2 34"
  ASSERT_EQ(r.status, parse_status::ok);
  EXPECT_EQ(t.value, 34.0);
  EXPECT_EQ(r.ptr, text + 6);
  r = tra::parse_transition(text, text + 3, t);  // "1 2"
  EXPECT_EQ(r.status, parse_status::malformed);
}

TEST(ParseTransition, ReportsTheFieldThatFailed) {
  std::string line = "1 99999999999 3";
  tra::rate_line t{};
  auto r = tra::parse_transition(line.data(), line.data() + line.size(), t);
  EXPECT_EQ(r.status, parse_status::out_of_range);
  EXPECT_EQ(r.where, tra::field::to);
  EXPECT_EQ(std::string(r.first, r.ptr), "99999999999");
  line = "1 2 -0.25e1 rest";
  r = tra::parse_transition(line.data(), line.data() + line.size(), t);
  EXPECT_EQ(std::string(r.first, r.ptr), "-0.25e1");
}

TEST(ParseTransition, ReadsExportedRatesFromTheirDigits) {
  // Rates as model checkers export them, and their edges: read whole by the fast path or handed
  // to the general parser, always to strtod's value, with the states' prefix where it stands.
  // line, its prefix
  const std::pair<const char*, std::uint8_t> rows[] = {
      {"1 487641 0.000321669713534", 9},
      {"1 487641 0.00032166971353352769", 9},
      {"1234567 7654321 65.17074548818745", 16},
      {"1 2 3.2166971353352769e-05", 4},
      {"1 2 1.5e-05", 4},
      {"1 2 4", 4},
      {"1 2 0.0", 4},
      {"1 2 0.000", 4},
      {"1 2 .5", 4},
      {"1 2 7.", 4},
      {"1 2 0000000.25", 4},
      {"1 2 1234567.123456789012", 4},     // 19 significant digits
      {"1 2 1234567.1234567890123", 4},    // 20: read again from the text
      {"1 2 9007199254740993e-3", 4},      // past 2^53
      {"1 2 2.2250738585072011e-308", 4},  // near the smallest normal
      {"1 2 4.9406564584124654e-324", 4},  // the smallest subnormal
      {"1 2 1.7976931348623157e308", 4},   // the largest double
      {"1 2 1e-400", 4},                   // underflows to 0
      {"1 2 0.1e1 trailing", 4},
      {"1 2 5E+2", 4},
      {"12345678 1 0.25", 11},
      {"12345678 87654321 0.25", 0},  // "<from> <to> " longer than a copy takes
      {"01 2 0.25", 0},               // a leading zero: written otherwise
      {"+1 2 0.25", 0},
  };
  for (const auto& [line, prefix] : rows) {
    for (std::size_t padding : {16u, 36u}) {
      std::string text = std::string(line) + "\n" + std::string(padding, '7');
      tra::rate_line t{};
      const auto r = tra::parse_transition(text.data(), text.data() + std::strlen(line), t,
                                           text.data() + text.size());
      ASSERT_EQ(r.status, parse_status::ok) << line;
      std::string fields(line);
      const auto third = fields.find(' ', fields.find(' ') + 1) + 1;
      const double want = std::strtod(fields.c_str() + third, nullptr);
      EXPECT_EQ(std::memcmp(&want, &t.value, sizeof want), 0)
          << line << ": " << t.value << " +" << padding;
      EXPECT_EQ(r.prefix, prefix) << line;
    }
  }
  // An infinite rate is left to the general parser, which reads it as strtod does.
  const std::string huge = "1 2 1e999\n" + std::string(36, '7');
  tra::rate_line t{};
  const auto r = tra::parse_transition(huge.data(), huge.data() + 9, t, huge.data() + huge.size());
  EXPECT_EQ(r.status, parse_status::ok);
  EXPECT_TRUE(std::isinf(t.value));
  EXPECT_EQ(r.prefix, 0);
}

TEST(ParseTransition, ANumberMustEndWhereItsFieldEnds) {
  // line, field that fails, its whole text
  struct row {
    const char* line;
    tra::field where;
    const char* text;
  } rows[] = {
      {"1 2 0,5", tra::field::value, "0,5"},
      {"1 2 0,5 trailing", tra::field::value, "0,5"},
      {"1_000 2 3", tra::field::from, "1_000"},
      {"1 2 .5.5", tra::field::value, ".5.5"},
      {"1 2.0 3", tra::field::to, "2.0"},
      {"1 2 1.5e5x", tra::field::value, "1.5e5x"},
      {"1 2 0x1p", tra::field::value, "0x1p"},
      {"1 2 0x.p1", tra::field::value, "0x.p1"},
      {"1 2 -0x.", tra::field::value, "-0x."},
      {"1 2 nan(7)", tra::field::value, "nan(7)"},
      {"1 2 3\x01", tra::field::value, "3\x01"},
      {"1 2 12345.5;", tra::field::value, "12345.5;"},
      {"        1        2        3,25", tra::field::value, "3,25"},
      {"1 2 1e5\xc2\xa0", tra::field::value, "1e5\xc2\xa0"},
  };
  for (const row& r : rows) {
    for (std::size_t padding : {0u, 16u, 36u}) {
      std::string text = std::string(r.line) + std::string(padding, ' ');
      const std::size_t size = std::strlen(r.line);
      tra::rate_line t{};
      auto result = tra::parse_transition(text.data(), text.data() + size, t,
                                          padding > 0 ? text.data() + text.size() : nullptr);
      EXPECT_EQ(result.status, parse_status::not_a_number) << r.line << " +" << padding;
      EXPECT_EQ(result.where, r.where) << r.line;
      EXPECT_EQ(std::string(result.first, result.ptr), r.text) << r.line;
    }
  }
  // White space of any kind ends a field.
  for (const char* line : {"1 2 0.5\t", "1 2 0.5\r", "1 2 0.5\v", "1 2 0.5\f", "1\t2\r0.5"}) {
    tra::rate_line t{};
    auto result = tra::parse_transition(line, line + std::strlen(line), t);
    EXPECT_EQ(result.status, parse_status::ok) << line;
    EXPECT_EQ(t.value, 0.5) << line;
  }
}

struct plain_row {
  const char* line;    // followed by a newline and more lines
  std::size_t length;  // what parse_plain_line returns: 0 when it leaves the line alone
  std::int32_t from;
  std::int32_t to;
  const char* value;
  std::uint8_t prefix;
};

// Checks the row with a reading of plain lines: parse_plain_line itself, or that of one of the
// builds of the loops that take them.
using plain_reading = std::size_t (*)(const char*, tra::rate_line&, std::uint8_t&);

std::string check_plain_line(const plain_row& row, plain_reading read) {
  const std::string text = std::string(row.line) + "\n7 7 7\n12 34 5.6\n1 1 1\n99 99 99.99\n";
  tra::rate_line t{-5, -5, -5.0};
  std::uint8_t prefix = 77;
  const std::size_t length = read(text.data(), t, prefix);
  if (length != row.length) return "length " + std::to_string(length);
  if (length == 0) return "";
  if (t.from != row.from || t.to != row.to) return "states differ";
  const double want = std::strtod(row.value, nullptr);
  if (std::memcmp(&want, &t.value, sizeof want) != 0)
    return "value differs: " + std::to_string(t.value);
  if (prefix != row.prefix) return "prefix " + std::to_string(prefix);
  // The general parser reads the line to the same fields.
  tra::rate_line general{};
  auto r = tra::parse_transition(text.data(), text.data() + length - 1, general);
  if (r.status != parse_status::ok || general.from != t.from || general.to != t.to ||
      std::memcmp(&general.value, &t.value, sizeof want) != 0)
    return "the general parser differs";
  return "";
}

TEST(ParsePlainLine, TakesTheCommonShapeWhole) {
  // line, length with newline (0: left alone), from, to, value, prefix
  const plain_row rows[] = {
      {"1 2 3", 6, 1, 2, "3", 4},
      {"12 345 6.75", 12, 12, 345, "6.75", 7},
      {"1234567 7654321 1234567.1234567", 32, 1234567, 7654321, "1234567.1234567", 16},
      {"12345678 1234567 1234567.12", 28, 12345678, 1234567, "1234567.12", 0},
      {"1 2 1234567.1234567", 20, 1, 2, "1234567.1234567", 4},
      {"1 2 9999999.9999999", 20, 1, 2, "9999999.9999999", 4},
      {"3 4 0.0000001", 14, 3, 4, "1e-7", 4},
      {"9 8 0.1234567", 14, 9, 8, "0.1234567", 4},
      {"99999999 99999999 9999999", 26, 99999999, 99999999, "9999999", 0},
      {"01 02 1", 8, 1, 2, "1", 0},
      {"1 02 1", 7, 1, 2, "1", 0},
      {"1 2 7.", 7, 1, 2, "7", 4},
      {"1 2 0007.5000", 14, 1, 2, "7.5", 4},
      {"1 2 0", 6, 1, 2, "0", 4},
      // Any other line is for the general parser.
      {"1 2 .", 0, 0, 0, "", 0},
      {"1 2 .5", 0, 0, 0, "", 0},
      {"1 2 12345678", 0, 0, 0, "", 0},
      {"1 2 12345678.5", 0, 0, 0, "", 0},
      {"1 2 3,5", 0, 0, 0, "", 0},
      {"1,2 3 5", 0, 0, 0, "", 0},
      {"1 2 ", 0, 0, 0, "", 0},
      {"1 2", 0, 0, 0, "", 0},
      {"", 0, 0, 0, "", 0},
      {"1 2 3.5\r", 0, 0, 0, "", 0},
      {"1  2 3", 0, 0, 0, "", 0},
      {" 1 2 3", 0, 0, 0, "", 0},
      {"1 2 3 ", 0, 0, 0, "", 0},
      {"1\t2 3", 0, 0, 0, "", 0},
      {"1 2 1.2.3", 0, 0, 0, "", 0},
      {"1.5 2 3", 0, 0, 0, "", 0},
      {"1 2. 3", 0, 0, 0, "", 0},
      {"1 2 123456789", 0, 0, 0, "", 0},
      {"1 2 0.12345678", 0, 0, 0, "", 0},
      {"123456789 1 1", 0, 0, 0, "", 0},
      {"1 123456789 1", 0, 0, 0, "", 0},
      {"1 2 3e5", 0, 0, 0, "", 0},
      {"1 2 +3", 0, 0, 0, "", 0},
      {"-1 2 3", 0, 0, 0, "", 0},
      {"1 2 0x1", 0, 0, 0, "", 0},
      {"1 2 3 4", 0, 0, 0, "", 0},
      {"1 2 3x", 0, 0, 0, "", 0},
      // The newline must lie within the first 32 bytes.
      {"12345678 87654321 12345678.12345", 0, 0, 0, "", 0},
      {"1 2 3.5                         ", 0, 0, 0, "", 0},
  };
  std::vector<std::pair<std::string, plain_reading>> readings{
      {"parse_plain_line", tra::parse_plain_line},
      {"byte at a time", tra::plain::parse_plain_line_scalar},
      {tra::portable_plain_loops.name, tra::portable_plain_loops.parse}};
  if (const tra::plain_line_loops* avx2 = tra::avx2_plain_loops())
    readings.emplace_back(avx2->name, avx2->parse);
  for (const auto& [name, read] : readings)
    for (const plain_row& row : rows)
      EXPECT_EQ(check_plain_line(row, read), "") << name << ": " << row.line;

  // A zero byte is not white space: such a line is for the general parser.
  const std::string zero("1 2\0 3\n1 2 3\n1 2 3\n1 2 3\n1 2 3\n1 2 3\n1 2 3\n", 42);
  tra::rate_line t{};
  std::uint8_t prefix = 0;
  for (const auto& [name, read] : readings) EXPECT_EQ(read(zero.data(), t, prefix), 0u) << name;
}

TEST(ParseExportedLine, EachBuildTakesWhatTheGeneralParserReadsAlike) {
  // Lines as model checkers export them, read whole where they stand by the loops' second
  // reading: a line taken is read to strtod's value and the general parser's states, with the
  // prefix the general parser gives; the builds may differ only in what they take.
  // (fast: every build where fast_float converts the digits, none without it, since the value
  // is beyond the exact computation and would have to be read again.)
  enum taken { none, every, some, fast };  // builds that take the line
  // line, which builds take it
  const std::pair<const char*, taken> rows[] = {
      {"1 487641 0.000321669713534", every},
      {"1 487641 0.00032166971353352769", fast},  // 20 decimals, 17 significant
      {"1234567 7654321 65.17074548818745", every},
      {"12 34 0.5", every},                   // the common shape, at its edges:
      {"1 2 99.9999999999999999", fast},      // 18 digits
      {"1 2 09.0000000000000001", fast},      // a leading zero
      {"12345678 87654321 1.1234567", some},  // the newline at byte 31
      {"1 2 1.2345678901234567", fast},       // 17 significant digits
      {"1 2 0.9999999999999999", fast},
      {"1 2 0.999999999999999", every},  // 15 digits: exact
      {"1 2 3.2166971353352769e-05", fast},
      {"1 2 1.5e-05", every},
      {"1 2 5E+2", every},
      {"1 2 4", every},
      {"1 2 .5", every},
      {"1 2 7.", every},
      {"1 2 0.000", every},
      {"1 2 1234567.123456789012", fast},  // 19 significant digits
      {"1 2 2.2250738585072011e-308", fast},
      {"1 2 4.9406564584124654e-324", fast},
      {"1 2 1.7976931348623157e308", fast},
      {"1 2 1e-400", fast},  // underflows to 0
      {"01 2 0.25", every},  // read, but its states are written again
      {"12345678 1 0.25", some},
      {"1 2 3.5e-5\r", some},
      {"1 2 0.1e1 trailing", some},
      {"1 2 0.0000000001234567890123456789", some},  // 19 significant after 10 zeros
      {"1 2 1234567.1234567890123", none},           // 20 significant digits
      {"1 2 123456789012.5", none},
      {"1 2 9007199254740993e-3", none},  // more digits before the point than a run of eight
      {"1 2 1e999", none},                // not finite
      {"1 2 1.5e1234", none},
      {"+1 2 0.25", none},
      {"1 2 -0.5", none},
      {"1 2 0x1p3", none},
      {"1 2 1e", none},
      {"1 2 1e+", none},
      {"1 2 e5", none},
      {"1 2 .", none},
      {"1 2 .e1", none},
      {"1 2 1.5.5", none},
      {"1 2 1e5.5", none},
      {"1 2 1.5e-05e", none},
      {"1 2 1.5e+-5", none},
      {"1 2 1-5", none},
      {"1 2 1.5e-", none},
      {"1 2 1.5e1x", none},
      {"1 2 1e1234", none},
      {"1  2 3.5e-5", none},
      {"1\t2 3.5e-5", none},
      {"1 2 3,5e-5", none},
      {"1 2 nan", none},
      {"1 2", none},
      {"1 2 0.000000000000000000000000000000000000000000000000000000000001", none},  // 64 bytes
  };
  std::vector<std::pair<std::string, const tra::plain_line_loops*>> builds{
      {"portable", &tra::portable_plain_loops}};
  if (const tra::plain_line_loops* avx2 = tra::avx2_plain_loops())
    builds.emplace_back("avx2", avx2);
  // Each line with little text after it, and with more (where a build may read the first 32
  // bytes whole).
  for (const auto& [line, which] : rows) {
    for (const std::size_t after : {0, 64}) {
      const std::string text = std::string(line) + "\n7 7 7\n" + std::string(64, '7');
      const char* end = text.data() + text.size() - 64 + after;
      tra::rate_line general{};
      const auto r = tra::parse_transition(text.data(), text.data() + std::strlen(line), general,
                                           text.data() + text.size());
      int takers = 0;
      for (const auto& [name, loops] : builds) {
        tra::rate_line t{-5, -5, -5.0};
        std::uint8_t prefix = 77;
        const std::size_t length = loops->parse_exported(text.data(), end, t, prefix);
        if (length == 0) continue;
        ++takers;
        EXPECT_EQ(length, std::strlen(line) + 1) << name << ": " << line;
        ASSERT_EQ(r.status, parse_status::ok) << line;
        EXPECT_EQ(t.from, general.from) << name << ": " << line;
        EXPECT_EQ(t.to, general.to) << name << ": " << line;
        const double want = std::strtod(r.first, nullptr);
        EXPECT_EQ(std::memcmp(&want, &t.value, sizeof want), 0) << name << ": " << line;
        EXPECT_EQ(prefix, r.prefix) << name << ": " << line;
      }
#ifdef TRA_HAVE_FAST_FLOAT
      const bool all = which == every || which == fast;
#else
      const bool all = which == every;
      if (which == fast) {
        EXPECT_EQ(takers, 0) << line;
      }
#endif
      if (all) {
        EXPECT_EQ(takers, static_cast<int>(builds.size())) << line;
      } else if (which == none) {
        EXPECT_EQ(takers, 0) << line;
      }
    }
  }
  // A line is taken only when its newline lies before the end of the text at hand.
  const std::string cut = "1 2 3.5e-05\n" + std::string(64, '\n');
  for (const auto& [name, loops] : builds) {
    tra::rate_line t{};
    std::uint8_t prefix = 0;
    EXPECT_EQ(loops->parse_exported(cut.data(), cut.data() + 11, t, prefix), 0u) << name;
    EXPECT_EQ(loops->parse_exported(cut.data(), cut.data() + 12, t, prefix), 12u) << name;
  }
}

TEST(IsBlank, TakesOnlyWhiteSpace) {
  for (std::string s : {"", " ", "\t \r", "\v\f"})
    EXPECT_TRUE(tra::is_blank(s.data(), s.data() + s.size())) << s;
  for (std::string s : {"x", " 1", "\t.\r"})
    EXPECT_FALSE(tra::is_blank(s.data(), s.data() + s.size())) << s;
}

std::string value_text(double v) {
  char buffer[64];
  return std::string(buffer, tra::write_value(buffer, v));
}

TEST(WriteValue, MatchesPrintfG12) {
  // value, text
  EXPECT_EQ(value_text(0.25), "0.25");
  EXPECT_EQ(value_text(1.0), "1");
  EXPECT_EQ(value_text(1.0 / 3.0), "0.333333333333");
  EXPECT_EQ(value_text(2.0 / 3.0), "0.666666666667");
  EXPECT_EQ(value_text(0.0001), "0.0001");
  EXPECT_EQ(value_text(0.00001), "1e-05");
  EXPECT_EQ(value_text(1e20), "1e+20");
  EXPECT_EQ(value_text(0.0), "0");
  EXPECT_EQ(value_text(-0.0), "-0");
  EXPECT_EQ(value_text(0.5), "0.5");
  EXPECT_EQ(value_text(100.0), "100");
  EXPECT_EQ(value_text(0.000123456789012345), "0.000123456789012");
  EXPECT_EQ(value_text(0.0000999999999999), "9.99999999999e-05");
  EXPECT_EQ(value_text(123456789012.0), "123456789012");
  EXPECT_EQ(value_text(1234567890123.0), "1.23456789012e+12");
  EXPECT_EQ(value_text(999999999999.4), "999999999999");
  EXPECT_EQ(value_text(999999999999.5), "1e+12");
  EXPECT_EQ(value_text(0.99999999999951), "1");
  EXPECT_EQ(value_text(1e100), "1e+100");
  EXPECT_EQ(value_text(1.7976931348623157e308), "1.79769313486e+308");
  EXPECT_EQ(value_text(4.9406564584124654e-324), "4.94065645841e-324");
  EXPECT_EQ(value_text(-2.5), "-2.5");
  // Exactly between two 12-digit decimals: the tie goes to the even digit.
  EXPECT_EQ(value_text(1234567890.125), "1234567890.12");
  EXPECT_EQ(value_text(1234567890.375), "1234567890.38");
  // Written with 13 digits ending in 5, but a little below the midpoint in binary.
  EXPECT_EQ(value_text(0.1000000000005), "0.1");
  EXPECT_EQ(value_text(99999999999.95), "99999999999.9");
  EXPECT_EQ(value_text(0.00009999999999995), "9.99999999999e-05");
}

// Values at the edges of every binary exponent and near every power of ten that the writer
// handles with integers, where X and the rounding are most easily got wrong: printf decides.
TEST(WriteValue, MatchesPrintfAtTheEdgesOfEveryExponent) {
  std::vector<double> values;
  for (int e = -40; e <= 41; ++e) {
    const double start = std::ldexp(1.0, e);
    values.insert(values.end(), {start, std::nextafter(start, 0.0), std::nextafter(start, 1e300),
                                 start * 1.5, start * 1.25 + std::ldexp(1.0, e - 52)});
  }
  for (int k = -12; k <= 13; ++k) {
    const double p = std::pow(10.0, k);
    values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300),
                                 p * (1 - 4e-13), p * (1 - 6e-13), p * (1 + 5e-12)});
  }
  // Exact midpoints between two 12-digit decimals, at several decades: (2N + 1) / (2 * 10^k)
  // with 5^k dividing 2N + 1. The tie goes to the even digit.
  values.insert(values.end(), {12345678901.25, 1234567890.125, 123456789.0625, 100000000000.5,
                               100000000001.5, 999999999998.5, 0.5000000000005});
  for (const double v : values) {
    for (const double signed_value : {v, -v}) {
      char want[64];
      std::snprintf(want, sizeof want, "%.12g", signed_value);
      EXPECT_EQ(value_text(signed_value), want) << std::hexfloat << signed_value;
    }
  }
}

std::string digits_text(double v, int digits) {
  char buffer[64];
  return std::string(buffer, tra::write_value(buffer, v, digits));
}

std::string shortest_text(double v) {
  char buffer[64];
  return std::string(buffer, tra::write_value_shortest(buffer, v));
}

std::string printf_g(double v, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*g", digits, v);
  return buffer;
}

// "%.Ng" for the least N that reads back as v: the definition, by printf and strtod.
std::string printf_shortest(double v) {
  for (int n = 1;; ++n) {
    const std::string text = printf_g(v, n);
    if (n == 17 || std::strtod(text.c_str(), nullptr) == v) return text;
  }
}

// Values where rounding, the choice of notation and the exponent are most easily got wrong, at
// every scale the writers take: both sides of powers of two and ten, midpoints, and a spread
// of random doubles.
std::vector<double> hard_values() {
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                0.5,
                                0.1,
                                1.0 / 3.0,
                                2.0 / 3.0,
                                9.5,
                                0.95,
                                99.5,
                                0.0001,
                                1e-5,
                                123456.5,
                                1e21,
                                1e22,
                                1e23,
                                5e-324,
                                1e308,
                                1.7976931348623157e308,
                                0.09995,
                                0.00025,
                                1234567.125,
                                2.5,
                                0.125,
                                1e15 + 0.5};
  for (int e = -70; e <= 70; ++e) {
    const double p = std::ldexp(1.0, e);
    values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300), p * 1.5});
  }
  for (int k = -25; k <= 25; ++k) {
    const double p = std::pow(10.0, k);
    values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300),
                                 p * 0.99999995, p * 9.5, p * 9.9999999999999995});
  }
  std::uint64_t state = 12345;
  for (int i = 0; i < 4000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    double v;
    const std::uint64_t bits = (state >> 1) & 0x7fefffffffffffffULL;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);  // any finite double
    values.push_back(std::ldexp(static_cast<double>(state >> 11), -53 - static_cast<int>(i % 40)));
  }
  return values;
}

TEST(WriteValue, EveryDigitCountMatchesPrintf) {
  // value, digits, text
  EXPECT_EQ(digits_text(2.0 / 3.0, 17), "0.66666666666666663");
  EXPECT_EQ(digits_text(2.0 / 3.0, 1), "0.7");
  EXPECT_EQ(digits_text(9.5, 1), "1e+01");
  EXPECT_EQ(digits_text(0.25, 1), "0.2");  // the tie goes to the even digit
  EXPECT_EQ(digits_text(0.35, 1), "0.3");  // 0.35 is a little below 0.35 in binary
  EXPECT_EQ(digits_text(0.1, 17), "0.10000000000000001");
  EXPECT_EQ(digits_text(1e-5, 17), "1.0000000000000001e-05");
  EXPECT_EQ(digits_text(123456.0, 5), "1.2346e+05");
  EXPECT_EQ(digits_text(-0.0, 17), "-0");
  for (const double v : hard_values())
    for (int digits = 1; digits <= 17; ++digits)
      for (const double signed_value : {v, -v})
        ASSERT_EQ(digits_text(signed_value, digits), printf_g(signed_value, digits))
            << std::hexfloat << signed_value << " with " << digits << " digits";
}

TEST(WriteValue, ShortestIsTheLeastDigitCountThatReadsBack) {
  // value, text
  EXPECT_EQ(shortest_text(0.1), "0.1");
  EXPECT_EQ(shortest_text(1.0 / 3.0), "0.3333333333333333");
  EXPECT_EQ(shortest_text(2.0 / 3.0), "0.6666666666666666");
  EXPECT_EQ(shortest_text(1e-5), "1e-05");
  // "%.1g" writes 100 in exponent notation, and reads back.
  EXPECT_EQ(shortest_text(100.0), "1e+02");
  EXPECT_EQ(shortest_text(120.0), "1.2e+02");
  EXPECT_EQ(shortest_text(123.0), "123");
  EXPECT_EQ(shortest_text(1e17), "1e+17");
  EXPECT_EQ(shortest_text(0.0), "0");
  EXPECT_EQ(shortest_text(5e-324), "5e-324");
  for (const double v : hard_values())
    for (const double signed_value : {v, -v})
      ASSERT_EQ(shortest_text(signed_value), printf_shortest(signed_value))
          << std::hexfloat << signed_value;
}

// The least double below 1 that a format writes as "1": printf writes it so, and the double just
// below it otherwise; none from 16 digits on (the double below 1 is 0.99999999999999989) and for
// the shortest texts.
TEST(WriteValue, TheLeastValueWrittenAsOneIsPrintfs) {
  for (int digits = 1; digits <= 15; ++digits) {
    const double least = tra::least_written_as_one({digits, false});
    ASSERT_LT(least, 1.0) << digits;
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, least);
    EXPECT_STREQ(text, "1") << digits;
    std::snprintf(text, sizeof text, "%.*g", digits, std::nextafter(least, 0.0));
    EXPECT_STRNE(text, "1") << digits;
  }
  EXPECT_EQ(tra::least_written_as_one({16, false}), 1.0);
  EXPECT_EQ(tra::least_written_as_one({17, false}), 1.0);
  EXPECT_EQ(tra::least_written_as_one({12, true}), 1.0);
}

TEST(WriteTransition, WritesOneLine) {
  char buffer[tra::max_line_chars];
  char* end = tra::write_transition(buffer, 12, -3, 0.75);
  EXPECT_EQ(std::string(buffer, end), "12 -3 0.75\n");
  end = tra::write_transition(buffer, -2147483647 - 1, 2147483647, -1.7976931348623157e308);
  EXPECT_EQ(std::string(buffer, end), "-2147483648 2147483647 -1.79769313486e+308\n");
  end = tra::write_transition(buffer, 0, 10, 0.0);
  EXPECT_EQ(std::string(buffer, end), "0 10 0\n");
  end = tra::write_transition(buffer, 9, 99999999, 1.0);
  EXPECT_EQ(std::string(buffer, end), "9 99999999 1\n");
  EXPECT_LE(static_cast<std::size_t>(end - buffer), tra::max_line_chars);
}

TEST(WriteTransition, CopiesTheStatesOfALineThatStandsAsWritten) {
  // line, prefix its parse gave, from, to, value, line written, its state's diagonal line
  const struct {
    const char* line;
    std::uint8_t prefix;
    std::int32_t from, to;
    double value;
    const char* written;
    const char* diagonal;
  } rows[] = {
      {"12 345 6.75               ", 7, 12, 345, 0.5, "12 345 0.5\n", "12 12 0.5\n"},
      {"12345678 1 2              ", 11, 12345678, 1, 0.25, "12345678 1 0.25\n",
       "12345678 12345678 0.25\n"},
      {"7 12345678 2              ", 11, 7, 12345678, 1.0, "7 12345678 1\n", "7 7 1\n"},
      {"007 08 1                  ", 0, 7, 8, 0.125, "7 8 0.125\n", "7 7 0.125\n"},
  };
  for (const auto& row : rows) {
    char buffer[2 * tra::max_line_chars];
    const tra::rate_line t{row.from, row.to, 0.0};
    char* end = tra::write_parsed_transition(buffer, row.line, row.prefix, t, row.value);
    EXPECT_EQ(std::string(buffer, end), row.written) << row.line;
    end = tra::write_parsed_diagonal(buffer, row.line, row.prefix, row.from, row.value);
    EXPECT_EQ(std::string(buffer, end), row.diagonal) << row.line;
  }
}

TEST(WriteInt, EveryLengthAndItsEdges) {
  // Each power of ten and its neighbours, every number below 100000, and a spread of others.
  std::vector<std::int32_t> values{0, -1, 2147483647, -2147483647 - 1};
  for (std::int64_t p = 1; p <= 1000000000; p *= 10)
    for (const std::int64_t v : {p - 1, p, p + 1, 2 * p - 1, 5 * p, 9 * p + 9})
      if (v <= 2147483647) values.push_back(static_cast<std::int32_t>(v));
  for (std::int32_t v = 0; v < 100000; ++v) values.push_back(v);
  for (std::int32_t v = 12345; v < 2147483647 - 7654321; v += 7654321) values.push_back(v);
  for (const std::int32_t v : values) {
    char got[24] = {}, want[24] = {};
    char* end = tra::write_int(got, v);
    EXPECT_EQ(std::string(got, end), std::string(want, std::to_chars(want, want + 24, v).ptr));
  }
}

TEST(WriteTransition, RepeatedDiagonalsCountTheirStatesUp) {
  // Runs of states that follow each other across every carry up to ten digits, with gaps
  // between the runs (and a first state of 0), each line against write_transition's.
  std::vector<std::int32_t> states;
  for (const std::int32_t start :
       {0, 7, 95, 998, 9997, 99999, 999998, 9999990, 99999999, 999999995, 2147483640}) {
    for (std::int32_t k = 0; k < 7 && start + k >= start; ++k) states.push_back(start + k);
  }
  for (const tra::value_format format :
       {tra::value_format{12, false}, tra::value_format{3, false}, tra::value_format{12, true}}) {
    for (const double value : {1.0, 0.25, 1e-300}) {
      tra::repeated_diagonals lines(value, format);
      for (const std::int32_t s : states) {
        char got[tra::max_line_chars], want[tra::max_line_chars];
        const std::string line(got, lines.write(got, s));
        EXPECT_EQ(line, std::string(want, tra::write_transition(want, s, s, value, format)));
      }
    }
  }
}

TEST(WriteLines, RecurringValuesAreCopiedAsTheyWereWritten) {
  // Runs of lines whose values recur (the table finds them), then of values that hardly ever
  // recur (the table rests, and is tried again now and then), then recurring ones again; zeros
  // of both signs, and values that share the table's places. Every format; each batch of 64
  // lines as the conversion writes them, against the lines written one by one.
  tra_test::splitmix random{17};
  const double recurring[] = {0.25, 1.0 / 3, 0.1, 2.0 / 7, 0.0, -0.0, 1e-300, 0.999999999999};
  std::vector<tra::line_to_write> lines;
  for (int phase = 0; phase < 3; ++phase) {
    for (int i = 0; i < 20000; ++i) {
      tra::line_to_write e{};
      e.t = {static_cast<std::int32_t>(random.below(100000)),
             static_cast<std::int32_t>(random.below(100000)), 0.0};
      const bool recurs = phase != 1 || random.below(50) == 0;
      e.p = recurs ? recurring[random.below(8)]
                   : std::ldexp(random.unit(), -static_cast<int>(random.below(40)));
      e.add_diagonal = random.below(3) == 0;
      e.p_diagonal = recurs ? 1 - recurring[random.below(4)] : 1 - random.unit() / 4;
      lines.push_back(e);
    }
  }
  for (const tra::value_format format :
       {tra::value_format{12, false}, tra::value_format{6, false}, tra::value_format{17, false},
        tra::value_format{12, true}}) {
    std::string want, got;
    char buffer[2 * tra::max_line_chars];
    for (const tra::line_to_write& e : lines) {
      if (e.add_diagonal)
        want.append(buffer,
                    tra::write_transition(buffer, e.t.from, e.t.from, e.p_diagonal, format));
      want.append(buffer, tra::write_transition(buffer, e.t.from, e.t.to, e.p, format));
    }
    // Every other batch also notes where its added diagonal lines stand: each must be the
    // diagonal line of the state of the next line with one, and nothing else.
    tra::recent_values recent;
    std::vector<char> batch(64 * 2 * tra::max_line_chars);
    std::size_t noted_lines = 0, wrong_places = 0;
    for (std::size_t at = 0; at < lines.size(); at += 64) {
      const std::size_t n = std::min<std::size_t>(64, lines.size() - at);
      tra::written_line added[64];
      tra::written_line* noted = added;
      char* end = (at / 64) % 2 == 0
                      ? tra::write_lines(batch.data(), &lines[at], n, format, recent)
                      : tra::write_lines(batch.data(), &lines[at], n, format, recent, {}, &noted);
      got.append(batch.data(), end);
      const tra::written_line* place = added;
      for (std::size_t i = at; i < at + n; ++i) {
        if (!lines[i].add_diagonal || (at / 64) % 2 == 0) continue;
        if (place == noted) {
          ++wrong_places;
          break;
        }
        char buffer_want[tra::max_line_chars];
        const std::string line(place->begin, place->end);
        wrong_places +=
            place->state != lines[i].t.from ||
            line != std::string(buffer_want,
                                tra::write_transition(buffer_want, lines[i].t.from, lines[i].t.from,
                                                      lines[i].p_diagonal, format));
        ++place;
        ++noted_lines;
      }
      wrong_places += place != noted;
    }
    EXPECT_TRUE(got == want) << "digits " << format.digits << (format.shortest ? " shortest" : "");
    EXPECT_GT(noted_lines, 5000u);
    EXPECT_EQ(wrong_places, 0u);
  }
}

TEST(WriteHeader, WritesKeywordAndCount) {
  char buffer[tra::max_line_chars];
  EXPECT_EQ(std::string(buffer, tra::write_header(buffer, tra::states_keyword, 5)), "STATES 5\n");
  EXPECT_EQ(std::string(buffer, tra::write_header(buffer, tra::transitions_keyword, 0)),
            "TRANSITIONS 0\n");
}

TEST(FormatFixed6, MatchesPrintfF) {
  EXPECT_EQ(tra::cli::format_fixed6(4.0), "4.000000");
  EXPECT_EQ(tra::cli::format_fixed6(1.0), "1.000000");
  EXPECT_EQ(tra::cli::format_fixed6(2.0000005), "2.000001");
  EXPECT_EQ(tra::cli::format_fixed6(1e20), "100000000000000000000.000000");
  EXPECT_EQ(tra::cli::format_fixed6(1.7976931348623157e308).size(), 309u + 7u);
  // The q line never shows a positive q as 0.000000.
  EXPECT_EQ(tra::cli::format_q(6.0), "6.000000");
  EXPECT_EQ(tra::cli::format_q(0.0000006), "0.000001");
  EXPECT_EQ(tra::cli::format_q(0.0000005), "4.9999999999999998e-07");  // "%f": 0.000000
  EXPECT_EQ(tra::cli::format_q(1e-300), "1e-300");
  EXPECT_EQ(tra::cli::format_q(0.0), "0.000000");
}

// A process may have set a locale whose decimal point is a comma; the format must not follow.
TEST(Locale, ParsingAndWritingIgnoreTheProcessLocale) {
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
  // line, value
  const std::pair<std::string, double> rows[] = {
      {"1 2 0.5", 0.5}, {"1 2 0x1.8p1", 3.0}, {"1 2 1.5e-400", 0.0}, {"1 2 2.5e400", INFINITY}};
  for (const auto& [line, value] : rows) {
    tra::rate_line t{};
    tra::parse_transition(line.data(), line.data() + line.size(), t);
    EXPECT_EQ(t.value, value) << line;
  }
  EXPECT_EQ(value_text(0.25), "0.25");
  EXPECT_EQ(tra::cli::format_fixed6(4.0), "4.000000");
  std::setlocale(LC_ALL, "C");
}

}  // namespace
