// A source read on a thread of its own gives the same bytes, and its failure at the same place,
// as the source read directly, however the reads are cut.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "io/byte_source.hpp"
#include "splitmix.hpp"

namespace {

// Bytes of a pattern, handed out in pieces of varying size, then the end or a failure.
class pattern_source final : public tra::byte_source {
 public:
  pattern_source(std::size_t length, bool fails) : length_(length), fails_(fails) {}
  std::ptrdiff_t read(char* buffer, std::size_t n) override {
    if (at_ == length_) return fails_ ? -1 : 0;
    std::size_t k = 1 + static_cast<std::size_t>(random_.next() % 70000);
    k = std::min({k, n, length_ - at_});
    for (std::size_t i = 0; i < k; ++i) buffer[i] = byte_at(at_ + i);
    at_ += k;
    return static_cast<std::ptrdiff_t>(k);
  }
  std::string error() const override { return "the pattern is broken"; }
  tra::failure error_code() const override { return tra::failure::compressed_corrupt; }
  std::uint64_t raw_bytes() const override { return at_ / 3; }
  static char byte_at(std::size_t i) { return static_cast<char>((i * 131 + i / 7) & 0xff); }

 private:
  std::size_t length_, at_ = 0;
  bool fails_;
  tra_test::splitmix random_{42};
};

TEST(ReadAhead, GivesTheSourcesBytesAndItsFailureWhereItCame) {
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{5'000'000}}) {
    for (const bool fails : {false, true}) {
      auto source = tra::reading_ahead(std::make_unique<pattern_source>(length, fails));
      tra_test::splitmix cuts{7};
      std::string got;
      std::ptrdiff_t n = 0;
      std::uint64_t raw = 0;
      std::string buffer(300000, '\0');
      while ((n = source->read(buffer.data(), 1 + cuts.next() % buffer.size())) > 0) {
        got.append(buffer.data(), static_cast<std::size_t>(n));
        EXPECT_GE(source->raw_bytes(), raw);
        raw = source->raw_bytes();
      }
      ASSERT_EQ(got.size(), length);
      bool same = true;
      for (std::size_t i = 0; i < length && same; ++i) same = got[i] == pattern_source::byte_at(i);
      EXPECT_TRUE(same) << length;
      EXPECT_EQ(n, fails ? -1 : 0);
      EXPECT_EQ(source->raw_bytes(), length / 3);
      if (fails) {
        EXPECT_EQ(source->error(), "the pattern is broken");
        EXPECT_EQ(source->error_code(), tra::failure::compressed_corrupt);
      }
      // Read again after the end or the failure: the same answer.
      EXPECT_EQ(source->read(buffer.data(), buffer.size()), n);
    }
  }
}

TEST(ReadAhead, AReaderThatStopsEarlyEndsTheThread) {
  for (int i = 0; i < 20; ++i) {
    auto source = tra::reading_ahead(std::make_unique<pattern_source>(50'000'000, false));
    char buffer[100];
    EXPECT_GT(source->read(buffer, sizeof buffer), 0);
    // Destroyed here, mid-way: the thread stops after the block it is filling.
  }
}

}  // namespace
