// Feeds arbitrary bytes through the whole conversion, as the input file. Either the conversion
// fails cleanly (a diagnostic that names a line of the input, and no output file), or its output
// is a well-formed stochastic chain whose counts follow the rules, the same in the tra and the
// explicit formats. The input's size picks the digits (12, 17 or the shortest), the rule for q
// (a margin of 1 or 0, or a factor of 1.5) and the format of the output.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <tra_uniformize/tra_uniformize.hpp>
#include "chain_check.hpp"
#include "convert/uniformize.hpp"
#include "format/tra_format.hpp"
#include "test_support.hpp"

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& input) {
  std::fprintf(stderr, "fuzz_convert: %s\ninput:\n%s\n", what.c_str(), input.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = [] {
    char pattern[] = "/tmp/fuzz-convert.XXXXXX";
    return std::string(::mkdtemp(pattern));
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  // A huge count of states makes an output of as many lines: true, but slow to check.
  std::int32_t n = 0;
  const auto first_line = input.substr(0, input.find('\n'));
  if (tra::parse_header(first_line.data(), first_line.data() + first_line.size(),
                        tra::states_keyword, n)
              .status == tra::parse_status::ok &&
      n > 20000)
    return 0;
  if (std::sscanf(first_line.c_str(), "%d", &n) == 1 && n > 20000) return 0;

  const std::string in = dir + "/in.tra", out = dir + "/out.tra";
  tra_test::write_file(in, input);
  ::unlink(out.c_str());
  tra::chain_measure chain;
  std::vector<tra::diagnostic> warnings;
  const tra::value_format formats[] = {{12, false}, {17, false}, {17, true}};
  const tra::uniformization_rate rates[] = {
      {tra::rate_rule::margin, 1.0}, {tra::rate_rule::margin, 0.0}, {tra::rate_rule::factor, 1.5}};
  // One thread and several, the blocks of lines as small as the input's size makes them: the
  // same outcome, byte for byte.
  {
    tra::conversion_options o;
    o.block_bytes = 1 + size % 97;
    o.format = formats[size % 3];
    o.rate = rates[size / 3 % 3];
    // Every fourth input is written as a Matrix Market matrix, whose size line must count its
    // entries, and every fourth in the explicit format; the others in the input's format.
    o.to = size % 4 == 0   ? tra::output_form::mtx
           : size % 4 == 1 ? tra::output_form::explicit_list
                           : tra::output_form::as_named;
    std::string seen[2];
    for (int k = 0; k < 2; ++k) {
      o.threads = k == 0 ? 1 : 2 + static_cast<unsigned>(size % 3);
      ::unlink(out.c_str());
      const tra::conversion_result r = tra::read_tra_file(in, out, o);
      seen[k] = std::to_string(r.done) + "\n" + (r.error ? tra::to_string(*r.error) : "") + "\n";
      for (const tra::diagnostic& w : r.warnings) seen[k] += tra::to_string(w) + "\n";
      if (tra_test::exists(out)) seen[k] += tra_test::read_file(out);
    }
    if (seen[0] != seen[1])
      fail("threads change the outcome:\n" + seen[0] + "\nagainst:\n" + seen[1], input);
    if (o.to == tra::output_form::mtx && tra_test::exists(out)) {
      const std::string matrix = tra_test::read_file(out);
      std::size_t at = 0, entries = 0, lines = 0;
      while (at < matrix.size() && matrix[at] == '%') at = matrix.find('\n', at) + 1;
      const std::size_t size_line = matrix.find('\n', at);
      entries = std::strtoull(matrix.c_str() + matrix.rfind(' ', size_line) + 1, nullptr, 10);
      for (std::size_t k = size_line + 1; k < matrix.size(); ++k) lines += matrix[k] == '\n';
      if (lines != entries)
        fail("a Matrix Market size line that does not count its entries", input);
    }
    ::unlink(out.c_str());
  }
  auto error = tra::measure_chain(in, chain, warnings);
  if (!error) error = tra::choose_q(in, chain, rates[size / 3 % 3]);
  if (!error) error = tra::write_uniformized(in, out, chain, nullptr, formats[size % 3]);

  // The lines of the text: of a compressed input, only the decompressor knows them, and a
  // message may name any line of at least 1.
  const bool compressed = tra::compression_of(input) != tra::uncompressed;
  std::uint64_t lines = 0;
  for (char c : input) lines += c == '\n';
  if (!input.empty() && input.back() != '\n') ++lines;
  if (compressed) lines = UINT64_MAX - 1;
  if (error) {
    if (error->code == tra::failure::none) fail("error without its code: " + error->message, input);
    // Only a problem of the file as a whole has no line: it is empty, or compressed.
    const bool whole_file = error->message == "the input is empty" ||
                            error->message.starts_with("q would not be finite") ||
                            error->message.find("-compressed") != std::string::npos;
    if ((error->line < 1 && !whole_file) || error->line > lines + 1)
      fail("error without its line: " + error->message, input);
    if (error->line == lines + 1 && error->message != "expected \"TRANSITIONS <count>\"")
      fail("error past the last line: " + error->message, input);
    if (tra_test::exists(out)) fail("an output after an error", input);
    return 0;
  }
  const std::string output = tra_test::read_file(out);
  tra_test::chain_summary summary;
  const std::string problem = tra_test::check_stochastic(output, summary);
  if (!problem.empty()) fail(problem + "\noutput:\n" + output, input);
  if (summary.states != chain.n) fail("STATES changed", input);
  // The count is the input's plus the added lines: it matches the lines written exactly when
  // the input's count matched its lines.
  const long long off =
      static_cast<long long>(chain.m) - static_cast<long long>(chain.transition_lines);
  if (summary.count - summary.lines != off)
    fail("TRANSITIONS count off\noutput:\n" + output, input);
  // Written in the explicit format, the same chain numbered from 0 (whatever the input's).
  tra::conversion_options o;
  o.format = formats[size % 3];
  o.rate = rates[size / 3 % 3];
  o.to = tra::output_form::explicit_list;
  ::unlink(out.c_str());
  if (!tra::read_tra_file(in, out, o).done) fail("the explicit output failed", input);
  if (tra_test::read_file(out) != tra_test::explicit_of(output))
    fail("the explicit output is not the tra output renumbered\noutput:\n" + output, input);
  return 0;
}
