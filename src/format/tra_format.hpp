// The tra text format: how a line is parsed and how a line is written.
//
//   STATES <n>
//   TRANSITIONS <m>
//   <from> <to> <value>      one line per transition, any order
//
// Parsing follows the scanf conventions of the patterns "STATES %d", "TRANSITIONS %d" and
// "%d %d %lg", with one rule more: every number must end where its field ends, at white space
// or at the end of the line ("0,5" or "1_000" is no number, where scanf would read 0 or 1).
// White space between fields may be any run of blanks, tabs or carriage returns (or none
// between a keyword and its count), and text after the last field and white space is ignored.
// Writing follows "%d %d %.<digits>g\n" (12 digits by default), or the shortest text that reads
// back as the same value. Neither depends on the process locale.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <tra_uniformize/tra_uniformize.hpp>

#include "format/tra_types.hpp"

namespace tra {

// True when [first, last) holds nothing but white space.
bool is_blank(const char* first, const char* last);

// The parsers take the line [first, last). When readable_end is given, the bytes in
// [last, readable_end) may be read too (never taken as part of the line): with sixteen or more
// of them, digits are read eight at a time, and with 32 or more, common lines are read with
// vector compares.

// Parses "<keyword> <count>" at the very start of the line.
parse_result parse_header(const char* first, const char* last, std::string_view keyword,
                          std::int32_t& count, const char* readable_end = nullptr);

// Parses "<from> <to> <value>". The value takes every form that strtod takes, except that a
// hexadecimal form needs a digit or a point after its "0x" (as scanf does); infinity and NaN
// parse, and it is for the caller to reject them.
[[gnu::always_inline]] inline parse_result parse_transition(const char* first, const char* last,
                                                            rate_line& t,
                                                            const char* readable_end = nullptr);

// Reads a whole line of the plainest shape, "<from> <to> <digits>[.<digits>]" and its newline,
// from the 32 bytes at text, which must all be text of the file; 40 bytes at text must be
// readable. Returns the length of the line with its newline, with the fields in t and in prefix
// the length of "<from> <to> " when it stands as write_transition would write it (or 0); returns
// 0 for any other line, which parse_transition then reads.
[[gnu::always_inline]] inline std::size_t parse_plain_line(const char* text, rate_line& t,
                                                           std::uint8_t& prefix);

// The same, without the inline fast path.
parse_result parse_transition_general(const char* first, const char* last, rate_line& t,
                                      const char* readable_end = nullptr);

// The most characters that write_transition and write_header produce.
inline constexpr std::size_t max_line_chars = 64;

// Writes "<keyword> <count>\n" at out and returns the end.
char* write_header(char* out, std::string_view keyword, std::int64_t count);

// Writes n in decimal (up to 16 bytes at out may be written) and returns the end.
char* write_int(char* out, std::int32_t value);

// "0000" to "9999": the four digits of each number below 10^4 as text, the first in the lowest
// byte.
extern const std::array<std::uint32_t, 10000> four_digits;

// The same, inlined where it is called (write_int itself is this).
[[gnu::always_inline]] inline char* write_int_inline(char* out, std::int32_t value) {
  std::uint32_t n = static_cast<std::uint32_t>(value);
  if (value < 0) {
    *out++ = '-';
    n = 0u - n;
  }
  if (n >= 100000000) return std::to_chars(out, out + 12, n).ptr;
  // Eight digits with leading zeros, from two halves of four; then the leading zeros, whose low
  // four bits are 0, are skipped (all but the last digit's).
  const std::uint32_t high = n / 10000, low = n - high * 10000;
  std::uint64_t text = four_digits[high] | std::uint64_t{four_digits[low]} << 32;
  const int zeros = __builtin_ctzll((text & 0x0f0f0f0f0f0f0f0f) | std::uint64_t{1} << 56) / 8;
  text >>= 8 * zeros;
  std::memcpy(out, &text, 8);
  return out + 8 - zeros;
}

// Writes "<from> <to> <value>\n", the value as "%.12g" does, and returns the end.
char* write_transition(char* out, std::int32_t from, std::int32_t to, double value);

// Writes the value as "%.12g" does (at most 24 characters, but up to 32 bytes at out may be
// overwritten) and returns the end.
char* write_value(char* out, double value);

// Writes the value as "%.<digits>g" does, 1 <= digits <= 17 (at most 24 characters, but up to
// 32 bytes at out may be overwritten), and returns the end.
char* write_value(char* out, double value, int digits);

// Writes the value with the fewest digits that read back as the same double, as value_format
// describes (at most 24 characters, up to 32 bytes overwritten), and returns the end.
char* write_value_shortest(char* out, double value);

// Writes the value as `format` says.
char* write_value(char* out, double value, const value_format& format);

// The least double below 1 that `format` writes as "1" (rounded up), or 1 when there is none
// (the shortest texts, 17 digits): a probability p is written as 1 though it is not when
// least_written_as_one(format) <= p < 1.
double least_written_as_one(const value_format& format);

// The value writers, as objects that the line writers below take.
struct twelve_digit_writer {
  char* operator()(char* out, double value) const { return write_value(out, value); }
};
struct digit_writer {
  int digits;
  char* operator()(char* out, double value) const { return write_value(out, value, digits); }
};
struct shortest_writer {
  char* operator()(char* out, double value) const { return write_value_shortest(out, value); }
};

// Writes "<from> <to> <value>\n", the value as `format` says, and returns the end.
char* write_transition(char* out, std::int32_t from, std::int32_t to, double value,
                       const value_format& format);

// Writes the lines "<s> <s> <value>\n" of states s in increasing order, all with one value, as
// write_transition(out, s, s, value, format) would: the value's text is made once, and the
// state's number is kept as text from one line to the next, counted up by one where the states
// follow each other.
class repeated_diagonals {
 public:
  repeated_diagonals(double value, const value_format& format);
  // Writes the line of state s, 0 <= s, greater than the state of the line before (max_line_chars
  // at out may be overwritten), and returns the end.
  char* write(char* out, std::int32_t s) {
    return write_each(out, s, 1, [](std::int32_t) { return true; });
  }
  // Writes the lines of the states first + k, 0 <= k < count, for which wanted(k) is true, the
  // first greater than the state of the line before (max_line_chars a line at out may be
  // overwritten), and returns the end. (The number is kept where the writes cannot reach it
  // meanwhile, for the compiler to see that they do not.)
  template <typename Wanted>
  [[gnu::always_inline]] char* write_each(char* out, std::int32_t first, std::int32_t count,
                                          Wanted&& wanted) {
    char number[48];
    __builtin_memcpy(number, number_, sizeof number);
    int length = length_;
    std::int32_t state = state_;
    char tail[32];
    __builtin_memcpy(tail, tail_, sizeof tail);
    const std::size_t tail_length = tail_length_;
    for (std::int32_t k = 0; k < count; ++k) {
      if (!wanted(k)) continue;
      const std::int32_t s = first + k;
      if (s != state + 1) [[unlikely]] {
        set(s);
        __builtin_memcpy(number, number_, sizeof number);
        length = length_;
        state = s;
      } else {
        ++state;
        int i = 31;
        while (number[i] == '9') number[i--] = '0';
        if (i < 32 - length) {
          number[i] = '1';
          ++length;
        } else {
          ++number[i];
        }
      }
      const auto n = static_cast<std::size_t>(length);
      const char* digits = number + 32 - n;
      __builtin_memcpy(out, digits, 16);  // (a number has at most 10 digits)
      out[n] = ' ';
      __builtin_memcpy(out + n + 1, digits, 16);
      out += 2 * n + 1;
      __builtin_memcpy(out, tail, sizeof tail);
      out += tail_length;
    }
    __builtin_memcpy(number_, number, sizeof number);
    length_ = length;
    state_ = state;
    return out;
  }

 private:
  void set(std::int32_t s);
  // The number right-aligned at the end, with 16 bytes after its first digit readable.
  char number_[48] = {};
  int length_ = 0;
  std::int32_t state_ = -2;
  char tail_[32] = {};  // " <value>\n"
  std::size_t tail_length_ = 0;
};

// Writes "<from> <to> <value>\n" for a transition read from the line starting at line_first,
// with prefix the length that its parse gave for "<from> <to> ": the states are copied from the
// line when they stand there as they are written.
template <typename Writer = twelve_digit_writer>
inline char* write_parsed_transition(char* out, const char* line_first, std::uint8_t prefix,
                                     const rate_line& t, double value, Writer write = {}) {
  if (prefix == 0) {
    out = write_int(out, t.from);
    *out++ = ' ';
    out = write_int(out, t.to);
    *out++ = ' ';
  } else {
    // The prefix is at most 16 bytes, and the line reader leaves bytes to spare after a line.
    __builtin_memcpy(out, line_first, 16);
    out += prefix;
  }
  out = write(out, value);
  *out++ = '\n';
  return out;
}

// Writes "<from> <from> <value>\n", the diagonal line of the state of a line read as for
// write_parsed_transition: the state is copied from the line when it stands there as it is
// written.
template <typename Writer = twelve_digit_writer>
[[gnu::always_inline]] inline char* write_parsed_diagonal(char* out, const char* line_first,
                                                          std::uint8_t prefix, std::int32_t from,
                                                          double value, Writer write = {}) {
  if (prefix == 0) {
    out = write_int(out, from);
    *out++ = ' ';
    out = write_int(out, from);
    *out++ = ' ';
  } else {
    // "<from> " ends at the first blank, within the first 9 bytes.
    std::size_t length = 1;
    while (line_first[length - 1] != ' ') ++length;
    __builtin_memcpy(out, line_first, 16);
    __builtin_memcpy(out + length, line_first, 16);
    out += 2 * length;
  }
  out = write(out, value);
  *out++ = '\n';
  return out;
}

// A transition line as the conversion has worked it out, waiting to be written: its
// probability, and the probability of its state's diagonal line when that line is to be written
// before it. head holds the start of the line as read, where prefix says "<from> <to> " stands
// (write_parsed_transition).
struct line_to_write {
  rate_line t;
  double p;
  double p_diagonal;  // when add_diagonal
  bool add_diagonal;
  std::uint8_t prefix;
  char head[16];
};

// The texts of the values written lately, by the values' bits, kept from one call of
// write_lines to the next. The rates of a model are mostly a few constants and their sums, so
// most of its probabilities recur, and a recurring one is copied instead of written again. One
// table serves one value_format.
struct recent_values {
  struct entry {
    std::uint64_t bits = 0;  // +0.0, which every format writes as "0"
    std::uint8_t length = 1;
    char text[24] = {'0'};
  };
  entry entries[256];
  // Where few values recur, the table costs more than it saves: it then rests for a while.
  std::uint32_t looked = 0;   // lines written through the table since the last count
  std::uint32_t found = 0;    // values found there (a line with its diagonal line has two)
  std::uint32_t resting = 0;  // calls of write_lines left without the table
};

// How the lines' states are written: `shift` less than they are held (1 for a file that numbers
// states from 0), and the start of a line copied where it stands as written (prefix) only when
// the output numbers states as the input did (`copy`).
struct output_numbering {
  std::int32_t shift = 0;  // 0 or 1
  bool copy = true;
};

// Where an added diagonal line was written: its text [begin, end), and its state (as held).
struct written_line {
  char* begin;
  char* end;
  std::int32_t state;
};

// Writes the lines, each after its state's added diagonal line if it has one, the values as
// `format` says; up to 2 * max_line_chars bytes a line. Returns the end. Where `added` is given,
// the place of each added diagonal line is put at *added, which moves past it (room for `count`
// is needed there).
char* write_lines(char* out, const line_to_write* lines, std::size_t count,
                  const value_format& format, recent_values& recent,
                  const output_numbering& numbering = {}, written_line** added = nullptr);

// The shortest text that reads back as the value (std::to_chars's), for messages and summaries.
std::string format_shortest(double value);

}  // namespace tra

#include "format/tra_format_plain.hpp"

namespace tra {

[[gnu::always_inline]] inline parse_result parse_transition(const char* first, const char* last,
                                                            rate_line& t,
                                                            const char* readable_end) {
  parse_result r;
  if (readable_end != nullptr) {
#ifdef __SSE2__
    if (readable_end - last >= 32) {
      // A line that ends with its newline needs no bound on its digits: the newline is one.
      if (*last == '\n' ? plain::parse_exported_transition<false>(first, last, t, r)
                        : plain::parse_exported_transition<true>(first, last, t, r))
        return r;
      const plain::line_masks m = plain::masks_of(first, last);
      if (plain::parse_simple_line_sse(first, m, t, r) ||
          plain::parse_common_line_sse(first, m, t, r))
        return r;
    } else
#endif
        if (readable_end - last >= 16 && plain::parse_exported_transition<true>(first, last, t, r))
      return r;
  }
  return parse_transition_general(first, last, t, readable_end);
}

[[gnu::always_inline]] inline std::size_t parse_plain_line(const char* text, rate_line& t,
                                                           std::uint8_t& prefix) {
#ifdef __SSE2__
  return plain::parse_plain_line(text, t, prefix);
#else
  return plain::parse_plain_line_scalar(text, t, prefix);
#endif
}

}  // namespace tra
