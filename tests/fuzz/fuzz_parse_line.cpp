// Checks the line parser against sscanf on arbitrary lines: every line it accepts, sscanf reads
// to the same fields ("%d %d %lg" and the header patterns), each ending at white space or at the
// end of the line; every line it calls malformed, sscanf cannot read whole; every field it calls
// no number, sscanf does not read past; every number it calls out of range does not fit in 32 bits.
// And the parser reads a line the same whether or not other text follows it in memory, and as the
// readings of whole lines in the loops do (plain ones, and ones as model checkers export them)
// where they take it.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "format/plain_lines.hpp"
#include "format/tra_format.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& line) {
  std::fprintf(stderr, "fuzz_parse_line: %s\nline: \"%s\"\n", what, line.c_str());
  std::abort();
}

bool same_double(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// True when the text of an integer field does not fit in 32 bits.
bool too_big(const char* first, const char* last) {
  std::string text(first, last);
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  return errno == ERANGE || v > INT32_MAX || v < INT32_MIN;
}

// True when sscanf's reading of the fields stopped at offset `at`, where a field may end.
bool ends_field(const std::string& line, int at) {
  return static_cast<std::size_t>(at) == line.size() ||
         tra::is_space(line[static_cast<std::size_t>(at)]);
}

// A field that the parser calls no number: it has no white space in it, it ends at white space
// or at the end of the line, and sscanf's reading of it stops inside it.
void check_not_a_number(const std::string& line, const tra::parse_result& r, int stop) {
  const char* base = line.data();
  if (r.ptr <= r.first) fail("no number: an empty field", line);
  for (const char* p = r.first; p != r.ptr; ++p)
    if (tra::is_space(*p)) fail("no number: white space inside the field", line);
  if (!ends_field(line, static_cast<int>(r.ptr - base))) fail("no number: field cut short", line);
  if (stop >= 0 && (stop <= r.first - base || stop > r.ptr - base))
    fail("no number: sscanf reads past the field", line);
}

void check_header(const std::string& line, std::string_view keyword, const char* pattern) {
  std::int32_t ours = 0;
  auto r = tra::parse_header(line.data(), line.data() + line.size(), keyword, ours);
  int theirs = 0, stop = -1;
  const int k = std::sscanf(line.c_str(), (std::string(pattern) + "%n").c_str(), &theirs, &stop);
  if (r.status == tra::parse_status::ok && (k != 1 || theirs != ours || !ends_field(line, stop)))
    fail("header: accepted, sscanf differs", line);
  if (r.status == tra::parse_status::not_a_number) check_not_a_number(line, r, k == 1 ? stop : -1);
  if (r.status == tra::parse_status::malformed && k == 1)
    fail("header: malformed, sscanf reads it", line);
  if (r.status == tra::parse_status::out_of_range && !too_big(r.first, r.ptr))
    fail("header: out of range, but fits", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One line: sscanf stops at a zero byte, the reader at a newline.
  std::string line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find_first_of(std::string("\n\0", 2)));

  tra::rate_line ours{};
  const auto r = tra::parse_transition(line.data(), line.data() + line.size(), ours);
  // A prefix that the parser gives is "<from> <to> " as the writer writes it, and comes only
  // with a finite rate of at least 0.
  auto check_prefix = [&line](const tra::parse_result& result, const tra::rate_line& fields) {
    if (result.status != tra::parse_status::ok || result.prefix == 0) return;
    char head[32];
    const int length = std::snprintf(head, sizeof head, "%d %d ", fields.from, fields.to);
    if (result.prefix != length || line.compare(0, static_cast<std::size_t>(length), head) != 0)
      fail("wrong prefix", line);
    if (!(fields.value >= 0 && fields.value <= 1.7976931348623157e308))
      fail("a prefix with a rate that is negative or not finite", line);
  };
  check_prefix(r, ours);

  // The same line followed by more text, as the line reader holds it.
  // Enough bytes after it for the chunked reading, then for the vector reading.
  const std::string padded = line + "\n9.5e+7x0123456789abcdef 1 2 .5e1x 98765432 ";
  for (std::size_t padding : {20, 40}) {
    tra::rate_line fast{};
    const auto rf = tra::parse_transition(padded.data(), padded.data() + line.size(), fast,
                                          padded.data() + line.size() + padding);
    if (rf.status != r.status) fail("padding changes the status", line);
    check_prefix(rf, fast);
    if (r.status == tra::parse_status::ok &&
        (fast.from != ours.from || fast.to != ours.to || !same_double(fast.value, ours.value) ||
         rf.ptr - padded.data() != r.ptr - line.data()))
      fail("padding changes the fields", line);
  }

  // The reading of whole plain lines, where it takes the line, reads it as the parser does, and
  // the "<from> <to> " it says may be copied is what the writer would write.
  // So does each build of the loops that take such lines, and they agree.
  const std::string file_text = line + "\n" + std::string(40, '7');
  tra::rate_line whole{};
  std::uint8_t prefix = 0;
  const std::size_t length = tra::parse_plain_line(file_text.data(), whole, prefix);
  {
    tra::rate_line other{};
    std::uint8_t other_prefix = 0;
    if (tra::plain::parse_plain_line_scalar(file_text.data(), other, other_prefix) != length ||
        (length != 0 && (other.from != whole.from || other.to != whole.to ||
                         !same_double(other.value, whole.value) || other_prefix != prefix)))
      fail("the byte-at-a-time whole-line reading differs", line);
  }
  for (const tra::plain_line_loops* loops : {&tra::portable_plain_loops, tra::avx2_plain_loops()}) {
    if (loops == nullptr) continue;
    tra::rate_line other{};
    std::uint8_t other_prefix = 0;
    if (loops->parse(file_text.data(), other, other_prefix) != length ||
        (length != 0 && (other.from != whole.from || other.to != whole.to ||
                         !same_double(other.value, whole.value) || other_prefix != prefix)))
      fail("the builds of the whole-line reading differ", line);
  }
  // The loops' reading of lines as model checkers export them, likewise, each build on its own
  // (they may differ in what they take, not in what they read).
  const std::string exported_text = line + "\n" + std::string(64, '\n');
  for (const tra::plain_line_loops* loops : {&tra::portable_plain_loops, tra::avx2_plain_loops()}) {
    if (loops == nullptr) continue;
    tra::rate_line other{};
    std::uint8_t other_prefix = 0;
    const char* text = exported_text.data();
    if (loops->parse_exported(text, text + line.size(), other, other_prefix) != 0)
      fail("an exported line taken without its newline", line);
    // With more text after the line, as the loops see a line within a file: a line taken is
    // read as it would be at the end of the text.
    {
      tra::rate_line more{};
      std::uint8_t more_prefix = 0;
      const std::size_t taken =
          loops->parse_exported(text, text + line.size() + 33, more, more_prefix);
      if (taken != 0 && (taken != line.size() + 1 || r.status != tra::parse_status::ok ||
                         more.from != ours.from || more.to != ours.to ||
                         !same_double(more.value, ours.value) || more_prefix != r.prefix))
        fail("exported reading within a file differs", line);
    }
    const std::size_t taken =
        loops->parse_exported(text, text + line.size() + 1, other, other_prefix);
    if (taken == 0) continue;
    if (taken != line.size() + 1) fail("exported reading: wrong length", line);
    if (r.status != tra::parse_status::ok || other.from != ours.from || other.to != ours.to ||
        !same_double(other.value, ours.value) || other_prefix != r.prefix)
      fail("exported reading differs", line);
  }
  if (length != 0) {
    if (length != line.size() + 1) fail("whole-line reading: wrong length", line);
    if (r.status != tra::parse_status::ok || whole.from != ours.from || whole.to != ours.to ||
        !same_double(whole.value, ours.value))
      fail("whole-line reading differs", line);
    char head[32];
    const int head_length = std::snprintf(head, sizeof head, "%d %d ", whole.from, whole.to);
    if (prefix != 0 && (prefix != head_length || line.compare(0, prefix, head) != 0))
      fail("whole-line reading: wrong prefix", line);
  }

  int from = 0, to = 0, stop = -1;
  double value = 0;
  const int k = std::sscanf(line.c_str(), "%d %d %lg%n", &from, &to, &value, &stop);
  switch (r.status) {
    case tra::parse_status::ok:
      if (k != 3 || from != ours.from || to != ours.to || !same_double(value, ours.value) ||
          !ends_field(line, stop))
        fail("accepted, sscanf differs", line);
      break;
    case tra::parse_status::not_a_number:
      // Where the value is no number, sscanf has read the states and stops within the value.
      check_not_a_number(line, r, r.where == tra::field::value && k == 3 ? stop : -1);
      break;
    case tra::parse_status::malformed:
      if (k == 3) fail("malformed, sscanf reads three fields", line);
      break;
    case tra::parse_status::out_of_range:
      if (!too_big(r.first, r.ptr)) fail("out of range, but fits", line);
      break;
  }
  check_header(line, tra::states_keyword, "STATES %d");
  check_header(line, tra::transitions_keyword, "TRANSITIONS %d");
  check_header(line, "", "%d");  // each count of the explicit format's "<states> <transitions>"
  return 0;
}
