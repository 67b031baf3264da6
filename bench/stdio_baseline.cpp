// The straightforward reading of the format with C stdio, for comparison: fgets into a
// 1024-byte buffer, sscanf per line, fprintf per line. It follows the same rules as the tool
// (blank lines skipped, states and rates checked, a diagonal line added where a state has none,
// "s s 1" for states without lines) but does none of its buffering or number work.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool blank(const char* s) {
  for (; *s; ++s)
    if (!std::strchr(" \t\r\n\v\f", *s)) return false;
  return true;
}

int fail(const char* what, long line) {
  std::fprintf(stderr, "stdio_baseline: line %ld: %s\n", line, what);
  std::puts("done: 0");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::puts("FORMAT: <infile> <outfile> ");
    return 2;
  }
  char buf[1024];
  int n = 0, m = 0, from = 0, to = 0;
  double value = 0;
  std::FILE* in = std::fopen(argv[1], "r");
  if (!in) return fail("cannot open input", 0);
  if (!std::fgets(buf, sizeof buf, in) || std::sscanf(buf, "STATES %d\n", &n) != 1 || n < 0)
    return fail("bad STATES line", 1);
  if (!std::fgets(buf, sizeof buf, in) || std::sscanf(buf, "TRANSITIONS %d\n", &m) != 1 || m < 0)
    return fail("bad TRANSITIONS line", 2);
  std::vector<double> exit_rate(static_cast<std::size_t>(n));
  std::vector<unsigned char> marks(static_cast<std::size_t>(n));
  double max_exit = 0.0;
  long missing = n, line = 2;
  while (std::fgets(buf, sizeof buf, in)) {
    ++line;
    if (blank(buf)) continue;
    if (std::sscanf(buf, "%d %d %lg\n", &from, &to, &value) != 3) return fail("bad line", line);
    if (from < 1 || from > n || to < 1 || to > n) return fail("state out of range", line);
    if (!(value >= 0) || std::isinf(value)) return fail("bad rate", line);
    std::size_t s = static_cast<std::size_t>(from - 1);
    exit_rate[s] += value;
    if (std::isinf(exit_rate[s])) return fail("exit rate overflows", line);
    if (exit_rate[s] > max_exit) max_exit = exit_rate[s];
    marks[s] |= 1;
    if (from == to) {
      if (marks[s] & 2) return fail("second diagonal line", line);
      marks[s] |= 2;
      --missing;
    }
  }
  std::fclose(in);
  const double q = max_exit + 1.0;
  std::printf("q = %lf\n", q);
  in = std::fopen(argv[1], "r");
  std::FILE* out = std::fopen(argv[2], "w");
  if (!in || !out) return fail("cannot open files", 0);
  std::fgets(buf, sizeof buf, in);
  std::fprintf(out, "STATES %d\n", n);
  std::fgets(buf, sizeof buf, in);
  std::fprintf(out, "TRANSITIONS %ld\n", m + missing);
  while (std::fgets(buf, sizeof buf, in)) {
    if (blank(buf)) continue;
    std::sscanf(buf, "%d %d %lg\n", &from, &to, &value);
    std::size_t s = static_cast<std::size_t>(from - 1);
    if (from == to) {
      std::fprintf(out, "%d %d %.12lg\n", from, to, (value - exit_rate[s]) / q + 1.0);
    } else {
      if (!(marks[s] & 6)) {
        std::fprintf(out, "%d %d %.12lg\n", from, from, (0.0 - exit_rate[s]) / q + 1.0);
        marks[s] |= 4;
      }
      std::fprintf(out, "%d %d %.12lg\n", from, to, value / q);
    }
  }
  for (int i = 0; i < n; ++i)
    if (!(marks[static_cast<std::size_t>(i)] & 1)) std::fprintf(out, "%d %d 1\n", i + 1, i + 1);
  std::fclose(in);
  if (std::fclose(out) != 0) return fail("cannot write output", 0);
  std::puts("done: 1");
  return 0;
}
