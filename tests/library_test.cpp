// The public interface as another program uses it: include/tra_uniformize alone.
#include <gtest/gtest.h>
#include <tra_uniformize/tra_uniformize.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

using tra_test::read_file;
using tra_test::temp_dir;
using tra_test::write_file;

// Interleaved states, a diagonal line, an absorbing state (4) and a blank line.
const std::string chain =
    "STATES 4\nTRANSITIONS 6\n1 2 0.5\n2 3 1.25\n1 3 2\n\n3 3 0.5\n3 1 1e-3\n2 1 3\n";

// What a sink receives, as lines of the 17-digit file.
struct recording_sink : tra::transition_sink {
  std::string lines;
  tra::conversion_summary chain;
  int stop_after = -1;  // transitions to take before stopping; -1 for all
  bool begin(const tra::conversion_summary& c) override {
    chain = c;
    return stop_after != 0;
  }
  bool transition(std::int32_t from, std::int32_t to, double p) override {
    char line[64];
    std::snprintf(line, sizeof line, "%d %d %.17g\n", from, to, p);
    lines += line;
    return stop_after < 0 || --stop_after > 0;
  }
};

TEST(Library, ASinkGetsTheLinesOfTheFileInTheirOrder) {
  temp_dir dir;
  write_file(dir / "in.tra", chain);
  tra::conversion_options seventeen;
  seventeen.format.digits = 17;
  const tra::conversion_result file =
      tra::read_tra_file(dir / "in.tra", dir / "out.tra", seventeen);
  ASSERT_EQ(file.done, 1);
  recording_sink sink;
  const tra::conversion_result r = tra::uniformize_tra_file(dir / "in.tra", {}, sink);
  EXPECT_EQ(r.done, 1);
  EXPECT_FALSE(r.error);
  const std::string written = read_file(dir / "out.tra");
  EXPECT_EQ("STATES 4\nTRANSITIONS 9\n" + sink.lines, written);
  EXPECT_EQ(sink.chain.q, 5.25);  // state 2's exit rate, 4.25, plus 1
  EXPECT_EQ(sink.chain.states, 4);
  EXPECT_EQ(sink.chain.transition_lines, 6u);
  EXPECT_EQ(sink.chain.added_diagonals, 3);
  EXPECT_EQ(r.summary.q, 5.25);

  // The same chain in the explicit format: the sink hears its states as the file numbers them,
  // and the summary says so.
  write_file(dir / "in.txt", "4 6\n0 1 0.5\n1 2 1.25\n0 2 2\n\n2 2 0.5\n2 0 1e-3\n1 0 3\n");
  seventeen.to = tra::output_form::explicit_list;
  ASSERT_EQ(tra::read_tra_file(dir / "in.txt", dir / "out.txt", seventeen).done, 1);
  recording_sink zero_based;
  tra::conversion_options summarize;
  summarize.summarize = true;
  const tra::conversion_result e = tra::uniformize_tra_file(dir / "in.txt", summarize, zero_based);
  EXPECT_EQ(e.done, 1);
  EXPECT_EQ("4 9\n" + zero_based.lines, read_file(dir / "out.txt"));
  EXPECT_EQ(e.summary.first_state, 0);
  EXPECT_EQ(e.summary.max_exit_state, 1);
  EXPECT_EQ(r.summary.first_state, 1);
}

TEST(Library, ACallbackStopsTheRunOrFailsItWithoutThrowing) {
  temp_dir dir;
  write_file(dir / "in.tra", chain);
  for (int stop_after : {0, 1, 3}) {
    recording_sink sink;
    sink.stop_after = stop_after;
    const tra::conversion_result r = tra::uniformize_tra_file(dir / "in.tra", {}, sink);
    EXPECT_EQ(r.done, 0) << stop_after;
    ASSERT_TRUE(r.error) << stop_after;
    EXPECT_EQ(r.error->code, tra::failure::stopped);
    EXPECT_EQ(tra::to_string(*r.error), dir / "in.tra" + ": stopped by the caller");
  }
  // A callback that throws: the run fails with what it said, and the output is left alone.
  write_file(dir / "out.tra", "previous\n");
  tra::conversion_options options;
  options.measured = [](const tra::conversion_summary&) { throw std::runtime_error("no room"); };
  tra::conversion_result r = tra::read_tra_file(dir / "in.tra", dir / "out.tra", options);
  EXPECT_EQ(r.done, 0);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, tra::failure::internal);
  EXPECT_EQ(r.error->message, "no room");
  EXPECT_EQ(read_file(dir / "out.tra"), "previous\n");
  options.measured = nullptr;
  options.progress = [](const tra::progress_report&) { throw std::bad_alloc(); };
  r = tra::read_tra_file(dir / "in.tra", dir / "out.tra", options);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, tra::failure::out_of_memory);
  EXPECT_EQ(read_file(dir / "out.tra"), "previous\n");
}

TEST(Library, ProgressAndQAreToldAsTheRunGoes) {
  temp_dir dir;
  // Enough lines for reports within the passes (one every 65,536 lines or so).
  std::string text = "STATES 2\nTRANSITIONS 200000\n";
  for (int i = 0; i < 100000; ++i) text += "1 2 0.5\n2 1 0.25\n";
  write_file(dir / "in.tra", text);
  std::vector<tra::progress_report> reports;
  std::vector<double> qs;
  tra::conversion_options options;
  options.progress = [&](const tra::progress_report& r) { reports.push_back(r); };
  options.measured = [&](const tra::conversion_summary& s) {
    qs.push_back(s.q);
    EXPECT_TRUE(reports.empty() || reports.back().pass == 1);  // between the passes
  };
  const tra::conversion_result r = tra::read_tra_file(dir / "in.tra", dir / "out.tra", options);
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(qs, std::vector<double>{50001.0});  // state 1: 100,000 x 0.5, plus 1
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front().pass, 1);
  EXPECT_EQ(reports.front().bytes_read, 0u);
  EXPECT_EQ(reports.back().pass, 2);
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].bytes_total, text.size());
    if (reports[i].pass == reports[i - 1].pass) {
      EXPECT_GE(reports[i].bytes_read, reports[i - 1].bytes_read);
    }
    EXPECT_LE(reports[i].bytes_read, text.size());
  }
}

TEST(Library, ConversionsRunInSeveralThreadsAtOnce) {
  temp_dir dir;
  constexpr int threads = 4;
  std::vector<std::string> want(threads);
  for (int i = 0; i < threads; ++i) {
    std::string text = "STATES 50\nTRANSITIONS 5000\n";
    for (int k = 0; k < 5000; ++k) {
      const int from = 1 + (k * 7 + i) % 50;  // no diagonal lines: every other state next
      text += std::to_string(from) + " " + std::to_string(from % 50 + 1) + " " +
              std::to_string(0.001 * (k % 997) + i) + "\n";
    }
    write_file(dir / ("in" + std::to_string(i)), text);
    const auto r =
        tra::read_tra_file(dir / ("in" + std::to_string(i)), dir / ("want" + std::to_string(i)));
    ASSERT_EQ(r.done, 1);
    want[static_cast<std::size_t>(i)] = read_file(dir / ("want" + std::to_string(i)));
  }
  std::vector<std::thread> running;
  std::vector<int> done(threads, 0);
  for (int i = 0; i < threads; ++i)
    running.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round)
        done[static_cast<std::size_t>(i)] +=
            tra::read_tra_file(dir / ("in" + std::to_string(i)), dir / ("out" + std::to_string(i)))
                .done;
    });
  for (std::thread& t : running) t.join();
  for (int i = 0; i < threads; ++i) {
    EXPECT_EQ(done[static_cast<std::size_t>(i)], 5);
    EXPECT_EQ(read_file(dir / ("out" + std::to_string(i))), want[static_cast<std::size_t>(i)]);
  }
}

TEST(Library, TheVersionIsTheHeadersOne) {
  EXPECT_STREQ(tra::version(), TRA_UNIFORMIZE_VERSION);
  EXPECT_EQ(std::string(TRA_UNIFORMIZE_VERSION),
            std::to_string(TRA_UNIFORMIZE_VERSION_MAJOR) + "." +
                std::to_string(TRA_UNIFORMIZE_VERSION_MINOR) + "." +
                std::to_string(TRA_UNIFORMIZE_VERSION_PATCH));
}

}  // namespace
