// Feeds arbitrary bytes to the conversion as a UMB file (the checksums of whatever looks like a
// tar header put right first, so that mutations reach the index and the arrays). Either the
// conversion fails cleanly (a message that names the file, a code, no output), or its UMB output
// is a well-formed DTMC: a CSR from 0 to #branches that never decreases, targets among the
// states, probabilities from 0 to 1, the tra output as many lines; one thread and several give
// the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tra_uniformize/tra_uniformize.hpp>
#include "io/tar.hpp"
#include "test_support.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_umb: %s\n", what.c_str());
  std::abort();
}

// Puts right the checksum of each block that has the ustar mark.
void fix_checksums(std::string& data) {
  for (std::size_t at = 0; at + tra::tar_block <= data.size(); at += tra::tar_block) {
    char* b = data.data() + at;
    if (std::memcmp(b + 257, "ustar", 5) != 0) continue;
    std::memset(b + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < tra::tar_block; ++i) sum += static_cast<unsigned char>(b[i]);
    std::snprintf(b + 148, 8, "%06o", sum & 0777777);
    b[155] = ' ';
  }
}

template <typename T>
std::vector<T> values_of(const std::string& archive, const tra::tar_member& m) {
  std::vector<T> v(m.size / sizeof(T));
  std::memcpy(v.data(), archive.data() + m.offset, v.size() * sizeof(T));
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = [] {
    char pattern[] = "/tmp/fuzz-umb.XXXXXX";
    return std::string(::mkdtemp(pattern));
  }();
  std::string input(reinterpret_cast<const char*>(data), size);
  fix_checksums(input);
  const std::string in = dir + "/in.umb", out = dir + "/out.umb", text = dir + "/out.tra";
  tra_test::write_file(in, input);
  std::string seen[2];
  for (int k = 0; k < 2; ++k) {
    tra::conversion_options o;
    o.from = tra::input_form::umb;
    o.compress = tra::output_compression::none;
    o.threads = k == 0 ? 1 : 2;
    ::unlink(out.c_str());
    const tra::conversion_result r = tra::read_tra_file(in, out, o);
    seen[k] = std::to_string(r.done) + "\n" + (r.error ? tra::to_string(*r.error) : "") + "\n";
    if (r.error) {
      if (r.error->code == tra::failure::none) fail("an error without its code");
      if (r.error->file != in) fail("an error that names another file: " + r.error->file);
      if (tra_test::exists(out)) fail("an output after an error");
      continue;
    }
    seen[k] += tra_test::read_file(out);
  }
  if (seen[0] != seen[1])
    fail("threads change the outcome:\n" + seen[0] + "\nagainst:\n" + seen[1]);
  if (!tra_test::exists(out)) return 0;

  // The output, read by the archive reader and checked as a DTMC.
  const std::string archive = tra_test::read_file(out);
  std::vector<tra::tar_member> members;
  const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  const auto fault = tra::read_tar_members(fd, 0, archive.size(), members);
  ::close(fd);
  if (fault) fail("the output is no archive: " + *fault);
  auto member = [&](const char* name) {
    for (const tra::tar_member& m : members)
      if (m.name == name) return m;
    fail(std::string("the output lacks ") + name);
  };
  if (members.empty() || members[0].name != "index.json") fail("index.json is not first");
  const auto csr = values_of<std::uint64_t>(archive, member("choice-to-branches.bin"));
  const auto targets = values_of<std::uint64_t>(archive, member("branch-to-target.bin"));
  const auto p = values_of<double>(archive, member("branch-to-probability.bin"));
  const std::size_t n = csr.size() - 1;
  if (csr.empty() || csr[0] != 0 || csr.back() != targets.size() || p.size() != targets.size())
    fail("the output's CSR does not span its branches");
  for (std::size_t s = 0; s < n; ++s) {
    if (csr[s + 1] <= csr[s]) fail("a state with no branch, or a CSR that decreases");
    for (std::uint64_t k = csr[s]; k < csr[s + 1]; ++k)
      if (targets[k] >= n || !(p[k] >= 0.0 && p[k] <= 1.0)) fail("a branch out of bounds");
  }
  // The tra output holds the same number of lines.
  tra::conversion_options o;
  o.from = tra::input_form::umb;
  ::unlink(text.c_str());
  if (!tra::read_tra_file(in, text, o).done) fail("the tra output failed");
  const std::string lines = tra_test::read_file(text);
  std::size_t count = 0;
  for (const char c : lines) count += c == '\n';
  if (count != targets.size() + 2) fail("the tra output has other lines");
  return 0;
}
