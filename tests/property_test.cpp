// Property tests over random valid chains of many sizes and shapes: the output matches a plain
// stdio rendering of the conversion byte for byte, is a stochastic chain whose line count
// matches its header, is the same when the input is converted twice, and is the same chain
// when the input or the output is in the explicit format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "splitmix.hpp"

#include "chain_check.hpp"
#include "convert/uniformize.hpp"
#include "format/plain_lines.hpp"
#include "io/compressor.hpp"
#include "test_support.hpp"

namespace {

using rng = tra_test::splitmix;

int pick(rng& r, int n) {
  return static_cast<int>(r.below(static_cast<std::uint64_t>(n)));
}

struct line_spec {
  int from, to;
  double rate;
  std::string text;  // the line as written in the input
};

// A rate written in one of the forms the format takes.
std::string rate_text(rng& r, double rate) {
  char buffer[64];
  switch (pick(r, 7)) {
    case 0:
      std::snprintf(buffer, sizeof buffer, "%.17g", rate);
      break;
    case 1:
      std::snprintf(buffer, sizeof buffer, "%.6e", rate);
      break;
    case 2:
      std::snprintf(buffer, sizeof buffer, "%a", rate);
      break;
    case 3:
      std::snprintf(buffer, sizeof buffer, "+%.4f", rate);
      break;
    case 4:
      std::snprintf(buffer, sizeof buffer, "%.3E", rate);
      break;
    default:
      std::snprintf(buffer, sizeof buffer, "%g", rate);
      break;
  }
  return buffer;
}

struct chain_text {
  std::string input;
  std::vector<line_spec> lines;
  int n;
};

chain_text random_chain(rng& r) {
  chain_text c;
  c.n = 1 + pick(r, pick(r, 4) == 0 ? 200 : 12);
  const char* separators[] = {" ", "\t", "  ", " \t"};
  for (int s = 1; s <= c.n; ++s) {
    const int count = c.n > 1 ? pick(r, 5) : 0;  // no line at all: an absorbing state
    const bool diagonal = pick(r, 3) == 0;
    for (int k = 0; k < count + (diagonal ? 1 : 0); ++k) {
      line_spec l;
      l.from = s;
      if (k == count) {
        l.to = s;
      } else {
        l.to = 1 + pick(r, c.n - 1);
        if (l.to >= s) ++l.to;  // any state but s
      }
      const int kind = pick(r, 10);
      l.rate = kind == 0   ? 0.0
               : kind == 1 ? static_cast<double>(pick(r, 100))
                           : static_cast<double>(r.next() % 1000000) / 997.0;
      std::string value = rate_text(r, l.rate);
      l.rate = std::strtod(value.c_str(), nullptr);  // the rate exactly as the input states it
      l.text = std::to_string(l.from) + separators[pick(r, 4)] + std::to_string(l.to) +
               separators[pick(r, 4)] + value;
      if (pick(r, 8) == 0) l.text += " trailing text";
      if (pick(r, 5) == 0) l.text += "\r";
      c.lines.push_back(l);
    }
  }
  // Shuffle, so that the lines of a state are interleaved with others and its diagonal line
  // may come after its other lines.
  for (std::size_t i = c.lines.size(); i > 1; --i)
    std::swap(c.lines[i - 1], c.lines[static_cast<std::size_t>(pick(r, static_cast<int>(i)))]);
  c.input =
      "STATES " + std::to_string(c.n) + "\nTRANSITIONS " + std::to_string(c.lines.size()) + "\n";
  for (const auto& l : c.lines) {
    c.input += l.text + "\n";
    if (pick(r, 20) == 0) c.input += " \t\n";  // a blank line
  }
  return c;
}

// A value as printf writes it with the format's digits, or, for the shortest, with the least
// digits whose text strtod reads back as it.
std::string g_text(double v, const tra::value_format& f) {
  char buffer[64];
  // (Digits 0 are the tra format's own: 12.)
  for (int n = f.shortest ? 1 : f.digits != 0 ? f.digits : 12;; ++n) {
    std::snprintf(buffer, sizeof buffer, "%.*g", n, v);
    if (!f.shortest || n == 17 || std::strtod(buffer, nullptr) == v) return buffer;
  }
}

// q by the rule, written plainly.
double reference_q(double max_exit, const tra::uniformization_rate& rate) {
  double q = rate.rule == tra::rate_rule::margin   ? max_exit + rate.value
             : rate.rule == tra::rate_rule::factor ? max_exit * rate.value
                                                   : rate.value;
  return q == 0.0 ? 1.0 : q;
}

// The conversion written plainly, with stdio's own number formatting.
std::string reference(const chain_text& c, const tra::conversion_options& options = {}) {
  std::vector<double> exit_rate(static_cast<std::size_t>(c.n), 0.0);
  std::vector<int> has_line(static_cast<std::size_t>(c.n), 0), has_diagonal(exit_rate.size(), 0);
  double max_exit = 0.0;
  for (const auto& l : c.lines) {
    const auto s = static_cast<std::size_t>(l.from - 1);
    exit_rate[s] += l.rate;
    max_exit = std::max(max_exit, exit_rate[s]);
    has_line[s] = 1;
    if (l.from == l.to) has_diagonal[s] = 1;
  }
  const double q = reference_q(max_exit, options.rate);
  auto g12 = [&](double v) { return g_text(v, options.format); };
  int diagonals = 0;
  for (int d : has_diagonal) diagonals += d;
  std::string out = "STATES " + std::to_string(c.n) + "\nTRANSITIONS " +
                    std::to_string(static_cast<long>(c.lines.size()) + c.n - diagonals) + "\n";
  std::vector<int> added(exit_rate.size(), 0);
  for (const auto& l : c.lines) {
    const auto s = static_cast<std::size_t>(l.from - 1);
    const std::string head = std::to_string(l.from) + " ";
    if (l.from == l.to) {
      out += head + std::to_string(l.to) + " " + g12((l.rate - exit_rate[s]) / q + 1.0) + "\n";
      continue;
    }
    if (!has_diagonal[s] && !added[s]) {
      out += head + std::to_string(l.from) + " " + g12((0.0 - exit_rate[s]) / q + 1.0) + "\n";
      added[s] = 1;
    }
    out += head + std::to_string(l.to) + " " + g12(l.rate / q) + "\n";
  }
  for (int s = 1; s <= c.n; ++s)
    if (!has_line[static_cast<std::size_t>(s - 1)])
      out += std::to_string(s) + " " + std::to_string(s) + " 1\n";
  return out;
}

std::string convert(const tra_test::temp_dir& dir, const std::string& input, int& done,
                    const tra::conversion_options& options = {}) {
  tra_test::write_file(dir / "in.tra", input);
  tra::conversion_result r = tra::read_tra_file(dir / "in.tra", dir / "out.tra", options);
  done = r.done;
  return tra_test::read_file(dir / "out.tra");
}

TEST(Properties, RandomChainsConvertExactlyAndStochastically) {
  tra_test::temp_dir dir;
  rng r{20261212};
  for (int round = 0; round < 400; ++round) {
    const chain_text c = random_chain(r);
    int done = 0;
    const std::string output = convert(dir, c.input, done);
    ASSERT_EQ(done, 1) << c.input;
    ASSERT_EQ(output, reference(c)) << c.input;
    tra_test::chain_summary summary;
    ASSERT_EQ(tra_test::check_stochastic(output, summary), "") << c.input;
    EXPECT_EQ(summary.states, c.n);
    EXPECT_EQ(summary.lines, summary.count) << c.input;
    // Converting the same input again, also with the loops built for any processor, gives the
    // same bytes.
    ASSERT_EQ(convert(dir, c.input, done), output);
    tra::use_portable_loops(true);
    const std::string portable = convert(dir, c.input, done);
    tra::use_portable_loops(false);
    ASSERT_EQ(portable, output) << c.input;
    // The same chain in the explicit format gives the same output in its own numbering, and
    // written as tra, the same bytes as the tra file; the tra file written as explicit, the
    // explicit output.
    const std::string explicit_input = tra_test::explicit_of(c.input);
    const std::string explicit_output = tra_test::explicit_of(output);
    ASSERT_EQ(convert(dir, explicit_input, done), explicit_output) << explicit_input;
    tra::use_portable_loops(true);
    ASSERT_EQ(convert(dir, explicit_input, done), explicit_output) << explicit_input;
    tra::use_portable_loops(false);
    tra::conversion_options o;
    o.to = tra::output_form::tra;
    ASSERT_EQ(convert(dir, explicit_input, done, o), output) << explicit_input;
    o.to = tra::output_form::explicit_list;
    ASSERT_EQ(convert(dir, c.input, done, o), explicit_output) << c.input;
  }
}

// Random options: digits, the shortest texts, and each rule for q, with a given rate at or above
// the largest exit rate.
TEST(Properties, RandomOptionsConvertAsStdioWouldWithTheSameQAndFormat) {
  tra_test::temp_dir dir;
  rng r{20261213};
  for (int round = 0; round < 300; ++round) {
    const chain_text c = random_chain(r);
    tra::conversion_options o;
    const int digits = pick(r, 19);
    o.format = {digits == 0 ? 17 : digits > 17 ? 12 : digits, digits == 0};
    double max_exit = 0.0;
    std::vector<double> exit_rate(static_cast<std::size_t>(c.n), 0.0);
    for (const auto& l : c.lines)
      max_exit = std::max(max_exit, exit_rate[static_cast<std::size_t>(l.from - 1)] += l.rate);
    switch (pick(r, 3)) {
      case 0:
        o.rate = {tra::rate_rule::margin, pick(r, 2) == 0 ? 0.0 : pick(r, 100) / 8.0};
        break;
      case 1:
        o.rate = {tra::rate_rule::factor, 1.0 + pick(r, 40) / 16.0};
        break;
      default:
        o.rate = {tra::rate_rule::rate, max_exit == 0.0 ? 1.0 : max_exit * (1.0 + pick(r, 4))};
        break;
    }
    int done = 0;
    // One round in three reads the chain in the explicit format.
    const bool explicit_list = round % 3 == 2;
    const std::string input = explicit_list ? tra_test::explicit_of(c.input) : c.input;
    const std::string output = convert(dir, input, done, o);
    ASSERT_EQ(done, 1) << input;
    ASSERT_EQ(output, explicit_list ? tra_test::explicit_of(reference(c, o)) : reference(c, o))
        << input << " digits " << o.format.digits << (o.format.shortest ? " shortest" : "");
    // With fewer digits the rounding errors of a row add up past the check's tolerance.
    if (!explicit_list && (o.format.shortest || o.format.digits >= 12)) {
      tra_test::chain_summary summary;
      ASSERT_EQ(tra_test::check_stochastic(output, summary), "") << c.input;
    }
  }
}

// Large chains, compressed or not, some with a bad line near where the reading's blocks meet:
// every number of threads gives the same bytes, the same outcome and the same message.
TEST(Properties, ThreadsChangeNoByteNorMessage) {
  tra_test::temp_dir dir;
  rng r{20261214};
  const tra::compression formats[] = {tra::uncompressed, tra::compression_for_name("x.gz"),
                                      tra::compression_for_name("x.zst"),
                                      tra::compression_for_name("x.bz2")};
  for (int round = 0; round < 8; ++round) {
    // About 3 MB of text: more than the blocks that a thread reads ahead (1 MiB each).
    std::string text = "STATES 5000\nTRANSITIONS 150000\n";
    for (int i = 0; i < 150000; ++i) {
      // (The last four rounds give each state's lines in a run, which blocks split.)
      const int from = round < 4 ? 1 + pick(r, 5000) : 1 + i / 30;
      const int to = 1 + (from + pick(r, 4998)) % 5000;  // never from itself
      text += std::to_string(from) + " " + std::to_string(to) + " " +
              std::to_string(pick(r, 100000) / 1000.0) + "\n";
    }
    if (round % 2 == 1) {
      // A bad line just before or after the first or second mebibyte of text.
      std::size_t at = (std::size_t{1} << 20) * (1 + static_cast<std::size_t>(pick(r, 2)));
      at = text.rfind('\n', at - static_cast<std::size_t>(pick(r, 64)) + 32) + 1;
      text.insert(at, round % 4 == 1 ? "1 2 0,5\n" : "7 7 -1\n");
    }
    const tra::compression format = formats[round % 4];
    std::string file = text;
    if (format != tra::uncompressed) {
      auto packer = tra::make_compressor(format);
      if (!packer) continue;  // a build without that library
      file.clear();
      ASSERT_EQ(packer->put(text.data(), text.size(), true, file), nullptr);
    }
    tra_test::write_file(dir / "in", file);
    std::string want_output, want_error;
    int want_done = -1;
    // The second pass works out the records that the first kept, or, with a temporary
    // directory that is not there to keep them in, reads the text again: the same outcome.
    for (const bool kept : {true, false}) {
      for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        ::unlink((dir / "out.tra").c_str());
        tra::conversion_options o;
        o.threads = threads;
        if (!kept) o.temp_dir = dir / "none";
        const tra::conversion_result result = tra::read_tra_file(dir / "in", dir / "out.tra", o);
        const std::string output = tra_test::read_file(dir / "out.tra");
        const std::string error = result.error ? tra::to_string(*result.error) : "";
        const std::string what = "round " + std::to_string(round) + ", " + std::to_string(threads) +
                                 " threads" + (kept ? "" : ", read again");
        if (threads == 1 && kept) {
          want_output = output;
          want_error = error;
          want_done = result.done;
          EXPECT_EQ(result.done, round % 2 == 0 ? 1 : 0) << error;
          continue;
        }
        EXPECT_EQ(result.done, want_done) << what;
        EXPECT_EQ(error, want_error) << what;
        EXPECT_TRUE(output == want_output) << what;
      }
    }
  }
}

}  // namespace

namespace {

// The outcome of a conversion, all of it that a user sees.
struct outcome {
  int done = -1;
  std::string error, warnings, output;
  bool operator==(const outcome&) const = default;
};

outcome convert_with(const std::string& dir, unsigned threads, bool strict,
                     std::size_t block_bytes = 0) {
  ::unlink((dir + "/out.tra").c_str());
  tra::conversion_options o;
  o.threads = threads;
  o.block_bytes = block_bytes;
  o.strict = strict;
  const tra::conversion_result result = tra::read_tra_file(dir + "/in", dir + "/out.tra", o);
  outcome out;
  out.done = result.done;
  if (result.error) out.error = tra::to_string(*result.error);
  for (const tra::diagnostic& w : result.warnings) out.warnings += tra::to_string(w) + "\n";
  out.output = tra_test::read_file(dir + "/out.tra");
  return out;
}

// Chains of every shape, with lines that are wrong in every way, cut into blocks as small as a
// byte and as large as many lines: 2, 3 and 8 threads, with either build of the line loops,
// give what one thread gives.
TEST(Properties, BlocksOfEveryShapeGiveTheOneThreadOutcome) {
  tra_test::temp_dir dir;
  rng r{20261213};
  const std::string bad_lines[] = {
      "1 2 0,5",
      "3 3 -1",
      "0 1 2",
      "1 99999 2",
      "1 2 1e999",
      "1 2 nan",
      "1 2",
      "1 1 1\n1 1 2",
      "x y z",
      "1 2 3x",
      "1\t2\t",
      "2147483648 1 1",
      "5 6 1e308\n5 7 1e308",  // an exit rate that overflows, found by the ordered sums
  };
  const std::size_t block_sizes[] = {1, 37, 4096};
  for (int round = 0; round < 40; ++round) {
    std::string text;
    if (round % 3 == 0) {
      text = random_chain(r).input;
    } else {
      // States in order with runs of lines that blocks split, some with their diagonal line
      // among them, some with no line at all; in one chain of three, the last lines of a state
      // come back after the next state's, its first ones at times with rates of 0.
      const int n = 8 + pick(r, 40);
      const int back = pick(r, 3) == 0 ? 1 + pick(r, n - 1) : 0;
      std::string body, later;
      int count = 0;
      for (int s = 1; s <= n; ++s) {
        const int lines = s == back         ? 2 + pick(r, 30)
                          : s == back + 1   ? 1 + pick(r, 30)
                          : pick(r, 4) == 0 ? 0
                                            : 1 + pick(r, 30);
        const int diagonal_at = pick(r, 3) == 0 ? pick(r, lines + 1) : -1;
        const bool zeros = s == back && pick(r, 2) == 0;
        for (int k = 0; k < lines; ++k, ++count) {
          const int to = k == diagonal_at ? s : 1 + (s + k) % n;
          const double rate = zeros && k < lines / 2 ? 0.0 : pick(r, 5000) / 7.0;
          (s == back && k >= lines / 2 ? later : body) +=
              std::to_string(s) + " " + std::to_string(to == s && k != diagonal_at ? 1 : to) + " " +
              rate_text(r, rate) + "\n";
        }
        if (s == back + 1) body += later;
      }
      text = "STATES " + std::to_string(n) + "\nTRANSITIONS " + std::to_string(count) + "\n" + body;
    }
    const int shape = pick(r, 6);
    if (shape < 3) {
      // A bad line anywhere after the header.
      std::size_t at = text.find('\n', text.find('\n') + 1) + 1;
      const std::size_t line_count = static_cast<std::size_t>(
          std::count(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), '\n'));
      for (int skip = pick(r, static_cast<int>(line_count) + 1); skip > 0; --skip)
        at = text.find('\n', at) + 1;
      text.insert(at, bad_lines[pick(r, std::size(bad_lines))] + std::string("\n"));
    } else if (shape == 3 && !text.empty()) {
      text.pop_back();  // the last line without its newline
    } else if (shape == 4) {
      // A line longer than the reader keeps, valid or not after its cut.
      const std::size_t at = text.find('\n', text.find('\n') + 1) + 1;
      text.insert(at, (pick(r, 2) == 0 ? "1 1 0.5 " : "1 1 ") + std::string(1u << 20, '7') + "\n");
    }
    // One round in four in the explicit format.
    if (round % 4 == 2) text = tra_test::explicit_of(text);
    tra_test::write_file(dir / "in", text);
    const bool strict = pick(r, 4) == 0;
    const outcome want = convert_with(dir.path, 1, strict);
    // The threads read with the loops built for any processor in every other round, the
    // reference with those that suit this one.
    tra::use_portable_loops(round % 2 == 1);
    for (const std::size_t block : block_sizes) {
      // (A line of a mebibyte in blocks of a few bytes is a great many blocks: slow, and no
      // other case than in blocks of thousands.)
      if (shape == 4 && block < 4096) continue;
      for (const unsigned threads : {2u, 3u, 8u}) {
        const outcome got = convert_with(dir.path, threads, strict, block);
        EXPECT_EQ(got.done, want.done) << "round " << round << ", block " << block << ", "
                                       << threads << " threads: " << got.error;
        EXPECT_EQ(got.error, want.error) << "round " << round << ", block " << block;
        EXPECT_EQ(got.warnings, want.warnings) << "round " << round << ", block " << block;
        EXPECT_TRUE(got.output == want.output)
            << "round " << round << ", block " << block << ", " << threads << " threads";
      }
    }
    tra::use_portable_loops(false);
  }
}

}  // namespace
