// The public interface as another program uses it: include/tra_uniformize alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <tra_uniformize/tra_uniformize.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tar_writer.hpp"
#include "test_support.hpp"

namespace {

using tra_test::read_file;
using tra_test::temp_dir;
using tra_test::write_file;

// Interleaved states, a diagonal line, an absorbing state (4) and a blank line.
const std::string chain =
    "STATES 4\nTRANSITIONS 6\n1 2 0.5\n2 3 1.25\n1 3 2\n\n3 3 0.5\n3 1 1e-3\n2 1 3\n";

// What a sink receives, as lines of the 17-digit file (its states numbered from 0, written as
// the input numbers them).
struct recording_sink : tra::transition_sink {
  std::string lines;
  tra::conversion_summary chain;
  int stop_after = -1;  // batches to take before stopping; -1 for all
  std::size_t batches = 0;
  bool begin(const tra::conversion_summary& c) override {
    chain = c;
    return stop_after != 0;
  }
  bool transitions(const tra::transition* t, std::size_t count) override {
    ++batches;
    for (std::size_t k = 0; k < count; ++k) {
      char line[64];
      std::snprintf(line, sizeof line, "%d %d %.17g\n", t[k].from + chain.first_state,
                    t[k].to + chain.first_state, t[k].probability);
      lines += line;
    }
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
  ASSERT_TRUE(file.done);
  recording_sink sink;
  const tra::conversion_result r = tra::uniformize_tra_file(dir / "in.tra", {}, sink);
  EXPECT_TRUE(r.done);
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
  ASSERT_TRUE(tra::read_tra_file(dir / "in.txt", dir / "out.txt", seventeen).done);
  recording_sink zero_based;
  tra::conversion_options summarize;
  summarize.summarize = true;
  const tra::conversion_result e = tra::uniformize_tra_file(dir / "in.txt", summarize, zero_based);
  EXPECT_TRUE(e.done);
  EXPECT_EQ("4 9\n" + zero_based.lines, read_file(dir / "out.txt"));
  EXPECT_EQ(e.summary.first_state, 0);
  EXPECT_EQ(e.summary.max_exit_state, 1);
  EXPECT_EQ(r.summary.first_state, 1);
}

TEST(Library, ACallbackStopsTheRunOrFailsItWithoutThrowing) {
  temp_dir dir;
  write_file(dir / "in.tra", chain);
  for (int stop_after : {0, 1}) {
    recording_sink sink;
    sink.stop_after = stop_after;
    const tra::conversion_result r = tra::uniformize_tra_file(dir / "in.tra", {}, sink);
    EXPECT_FALSE(r.done) << stop_after;
    ASSERT_TRUE(r.error) << stop_after;
    EXPECT_EQ(r.error->code, tra::failure::stopped);
    EXPECT_EQ(tra::to_string(*r.error), dir / "in.tra" + ": stopped by the caller");
  }
  // A callback that throws: the run fails as the caller's, with what it said and with what the
  // summary had gathered, and the output is left alone.
  write_file(dir / "out.tra", "previous\n");
  tra::conversion_options options;
  options.measured = [](const tra::conversion_summary&) { throw std::runtime_error("no room"); };
  tra::conversion_result r = tra::read_tra_file(dir / "in.tra", dir / "out.tra", options);
  EXPECT_FALSE(r.done);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, tra::failure::stopped);
  EXPECT_EQ(r.error->message, "the measured callback threw: no room");
  EXPECT_TRUE(r.summary.measured);
  EXPECT_TRUE(r.summary.q_chosen);
  EXPECT_EQ(r.summary.states, 4);
  EXPECT_EQ(read_file(dir / "out.tra"), "previous\n");
  // The sink's exception, likewise.
  struct throwing_sink : tra::transition_sink {
    bool begin(const tra::conversion_summary&) override { return true; }
    bool transitions(const tra::transition*, std::size_t) override { throw 42; }
  } thrower;
  r = tra::uniformize_tra_file(dir / "in.tra", {}, thrower);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, tra::failure::stopped);
  EXPECT_EQ(r.error->message,
            "the sink's transitions callback threw: an exception that is not a std::exception");
  EXPECT_TRUE(r.summary.q_chosen);
  options.measured = nullptr;
  options.progress = [](const tra::progress_report&) { throw std::bad_alloc(); };
  r = tra::read_tra_file(dir / "in.tra", dir / "out.tra", options);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, tra::failure::out_of_memory);
  EXPECT_EQ(read_file(dir / "out.tra"), "previous\n");
}

// The temporary_file callback is told of each named temporary file as it appears and as it
// goes; one that throws fails the run before the file could stay behind, and never ends the
// process (it is called again as the run unwinds).
TEST(Library, ATemporaryFileCallbackThatThrowsFailsTheRun) {
  temp_dir dir;
  write_file(dir / "in.tra", chain);
  auto files = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const bool named : {false, true}) {
    write_file(dir / "out.tra", "previous\n");
    tra::conversion_options options;
    options.named_temporaries = named;
    options.q_path = dir / "q.txt";
    std::vector<std::string> told;
    options.temporary_file = [&](int, const char* name, bool exists) {
      told.push_back(std::string(exists ? "+" : "-") + name);
      if (exists) throw std::runtime_error("no room in the table");
    };
    tra::conversion_result r = tra::read_tra_file(dir / "in.tra", dir / "out.tra", options);
    EXPECT_FALSE(r.done) << named;
    ASSERT_TRUE(r.error) << named;
    EXPECT_EQ(r.error->code, tra::failure::stopped) << named;
    EXPECT_EQ(r.error->message, "the temporary_file callback threw: no room in the table");
    EXPECT_EQ(read_file(dir / "out.tra"), "previous\n");
    EXPECT_FALSE(tra_test::exists(dir / "q.txt"));
    ASSERT_EQ(told.size(), 2u) << named;  // told once it appeared, and once it was removed
    EXPECT_EQ(told[0].substr(1), told[1].substr(1));
    EXPECT_EQ(files(), (std::vector<std::string>{"in.tra", "out.tra"})) << named;

    // One that throws when told that a file has gone (renamed into place): the run is done.
    told.clear();
    options.temporary_file = [&](int, const char* name, bool exists) {
      told.push_back(std::string(exists ? "+" : "-") + name);
      if (!exists) throw 7;
    };
    r = tra::read_tra_file(dir / "in.tra", dir / "out.tra", options);
    EXPECT_TRUE(r.done) << named;
    EXPECT_EQ(told.size(), 4u) << named;  // both files, each named and then renamed
    EXPECT_EQ(read_file(dir / "q.txt"), "5.25\n");
    ::unlink((dir / "q.txt").c_str());
  }
}

// The library takes only what the command line takes, and refuses the rest before it touches a
// file.
TEST(Library, RefusesOptionsThatNoConversionTakes) {
  temp_dir dir;
  write_file(dir / "in.tra", chain);
  struct row {
    std::function<void(tra::conversion_options&)> set;
    std::string message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  using tra::rate_rule;
  const std::vector<row> rows = {
      {[](auto& o) {
         o.rate = {rate_rule::margin, -2};
       },
       "the margin -2 is not a finite number of at least 0"},
      {[&](auto& o) {
         o.rate = {rate_rule::margin, inf};
       },
       "the margin inf is not a finite number of at least 0"},
      {[](auto& o) {
         o.rate = {rate_rule::factor, 0.5};
       },
       "the factor 0.5 is not a finite number of at least 1"},
      {[&](auto& o) {
         o.rate = {rate_rule::factor, nan};
       },
       "the factor nan is not a finite number of at least 1"},
      {[](auto& o) {
         o.rate = {rate_rule::rate, 0};
       },
       "the rate 0 is not a positive finite number"},
      {[&](auto& o) {
         o.rate = {rate_rule::rate, -inf};
       },
       "the rate -inf is not a positive finite number"},
      {[](auto& o) {
         o.rate = {static_cast<rate_rule>(9), 1};
       },
       "the rate rule 9 is none of margin, rate and factor"},
      {[](auto& o) { o.format.digits = 30; }, "the number of digits, 30, is not from 1 to 17"},
      {[](auto& o) { o.format.digits = -1; }, "the number of digits, -1, is not from 1 to 17"},
      {[](auto& o) { o.threads = 1025; }, "the number of threads, 1025, is more than 1024"},
      {[](auto& o) { o.from = static_cast<tra::input_form>(7); }, "the input form 7 is unknown"},
      {[](auto& o) { o.to = static_cast<tra::output_form>(9); }, "the output form 9 is unknown"},
  };
  for (const row& r : rows) {
    write_file(dir / "out.tra", "previous\n");
    tra::conversion_options options;
    options.q_path = dir / "q.txt";
    r.set(options);
    bool measured = false;
    options.measured = [&](const tra::conversion_summary&) { measured = true; };
    const tra::conversion_result result =
        tra::read_tra_file(dir / "in.tra", dir / "out.tra", options);
    EXPECT_FALSE(result.done) << r.message;
    ASSERT_TRUE(result.error) << r.message;
    EXPECT_EQ(result.error->code, tra::failure::bad_option);
    EXPECT_EQ(tra::to_string(*result.error), r.message);
    EXPECT_FALSE(measured) << r.message;
    EXPECT_EQ(read_file(dir / "out.tra"), "previous\n") << r.message;
    EXPECT_FALSE(tra_test::exists(dir / "q.txt")) << r.message;
  }
  // The edges that are taken; shortest makes any digits count.
  for (auto set : std::vector<std::function<void(tra::conversion_options&)>>{
           [](auto& o) {
             o.rate = {rate_rule::margin, 0};
           },
           [](auto& o) {
             o.rate = {rate_rule::factor, 1};
           },
           [](auto& o) {
             o.rate = {rate_rule::rate, 5};
           },
           [](auto& o) {
             o.format = {1, false};
           },
           [](auto& o) {
             o.format = {17, false};
           },
           [](auto& o) {
             o.format = {0, true};
           },
           [](auto& o) {
             o.format = {0, false};  // the output format's own
           },
           [](auto& o) { o.threads = 1024; },
       }) {
    tra::conversion_options options;
    set(options);
    const tra::conversion_result result =
        tra::read_tra_file(dir / "in.tra", dir / "out.tra", options);
    EXPECT_TRUE(result.done) << (result.error ? result.error->message : "");
  }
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
  EXPECT_TRUE(r.done);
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
    ASSERT_TRUE(r.done);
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

// A descriptor (a file from where it stands, a pipe) and bytes in memory are read as the path
// is: the same output, and messages that name the source's name.
TEST(Library, ReadsADescriptorOrBytesInMemoryAsAPath) {
  temp_dir dir;
  write_file(dir / "in.tra", chain);
  ASSERT_TRUE(tra::read_tra_file(dir / "in.tra", dir / "want.tra").done);
  const std::string want = read_file(dir / "want.tra");
  for (const unsigned threads : {1u, 3u}) {
    tra::conversion_options options;
    options.threads = threads;
    options.block_bytes = 16;
    // A file open past a prefix that is not the chain's.
    write_file(dir / "prefixed", "junk\n" + chain);
    const int fd = ::open((dir / "prefixed").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
    tra::conversion_result r =
        tra::read_tra_file(tra::input_source::descriptor(fd, "prefixed"), dir / "fd.tra", options);
    EXPECT_TRUE(r.done) << (r.error ? tra::to_string(*r.error) : "");
    EXPECT_EQ(read_file(dir / "fd.tra"), want);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);  // the caller's to close
    ::close(fd);
    // A pipe, kept in temp_dir for the second pass.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread writer([&] {
      EXPECT_EQ(::write(ends[1], chain.data(), chain.size()), static_cast<ssize_t>(chain.size()));
      ::close(ends[1]);
    });
    options.temp_dir = dir.path;
    r = tra::read_tra_file(tra::input_source::descriptor(ends[0]), dir / "pipe.tra", options);
    writer.join();
    ::close(ends[0]);
    EXPECT_TRUE(r.done) << (r.error ? tra::to_string(*r.error) : "");
    EXPECT_EQ(read_file(dir / "pipe.tra"), want);
    // Bytes in memory.
    r = tra::read_tra_file(tra::input_source::memory(chain.data(), chain.size()),
                           dir / "memory.tra", options);
    EXPECT_TRUE(r.done);
    EXPECT_EQ(read_file(dir / "memory.tra"), want);
  }
  const std::string bad = "STATES 2\nTRANSITIONS 1\n1 3 1\n";
  const tra::conversion_result r = tra::read_tra_file(
      tra::input_source::memory(bad.data(), bad.size(), "model"), dir / "bad.tra");
  EXPECT_FALSE(r.done);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(tra::to_string(*r.error), "model:3: state 3 is outside 1..2");
  EXPECT_FALSE(tra_test::exists(dir / "bad.tra"));
}

// The matrix, ready to use: rows numbered from 0 whatever the input's numbering, each row's
// entries in the order of the file, the same for every number of threads.
TEST(Library, ReadMatrixGivesCompressedRowsFromZero) {
  temp_dir dir;
  write_file(dir / "in.tra", chain);
  write_file(dir / "in.txt", "4 6\n0 1 0.5\n1 2 1.25\n0 2 2\n\n2 2 0.5\n2 0 1e-3\n1 0 3\n");
  // The same lines, each state's one after the other (which blocks split).
  write_file(dir / "runs.txt", "4 6\n0 1 0.5\n0 2 2\n1 2 1.25\n\n1 0 3\n2 2 0.5\n2 0 1e-3\n");
  for (const char* name : {"in.tra", "in.txt", "runs.txt"}) {
    for (const unsigned threads : {1u, 2u, 3u}) {
      tra::conversion_options options;
      options.threads = threads;
      // (Three threads take blocks of a line or two: a state's lines meet in several.)
      if (threads == 3) options.block_bytes = 12;
      const tra::uniformized_matrix m = tra::read_matrix(dir / name, options);
      ASSERT_TRUE(m.result.done) << name;
      EXPECT_FALSE(m.result.error);
      EXPECT_EQ(m.result.summary.q, 5.25);
      EXPECT_EQ(m.result.summary.first_state, std::string(name) == "in.tra" ? 1 : 0);
      // Row 0: 0->1 (0.5), 0->2 (2) and the added diagonal before them; row 3 absorbing.
      const double q = 5.25;
      EXPECT_EQ(m.row_start, (std::vector<std::int64_t>{0, 3, 6, 8, 9})) << name;
      EXPECT_EQ(m.column, (std::vector<std::int32_t>{0, 1, 2, 1, 2, 0, 2, 0, 3})) << name;
      const std::vector<double> want{1 - 2.5 / q,           0.5 / q,  2 / q,
                                     1 - 4.25 / q,          1.25 / q, 3 / q,
                                     1 + (0.5 - 0.501) / q, 1e-3 / q, 1.0};
      ASSERT_EQ(m.value.size(), want.size());
      for (std::size_t k = 0; k < want.size(); ++k)
        EXPECT_NEAR(m.value[k], want[k], 1e-15) << name << " entry " << k;
    }
  }
  // A failure: no arrays, the error, and done false.
  write_file(dir / "bad.tra", "STATES 2\nTRANSITIONS 1\n1 2 -1\n");
  const tra::uniformized_matrix m = tra::read_matrix(dir / "bad.tra");
  EXPECT_FALSE(m.result.done);
  ASSERT_TRUE(m.result.error);
  EXPECT_EQ(m.result.error->code, tra::failure::bad_rate);
  EXPECT_TRUE(m.row_start.empty() && m.column.empty() && m.value.empty());
}

// A tar archive of the members given.
std::string tar_of(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string tar;
  for (const auto& [name, data] : members)
    tar +=
        tra_test::tar_header_block(name, data.size()) + data + tra_test::tar_padding(data.size());
  return tar + std::string(1024, '\0');
}

template <typename T>
std::string bytes_of(std::vector<T> values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// The chain above as a UMB CTMC: each state's exit rate and the probabilities of its branches,
// whose products are the rates of the tra file exactly.
std::string umb_chain_index() {
  return R"({"format-version": 1, "format-revision": 0, "transition-system": {"time": "stochastic", )"
         R"("#players": 0, "#states": 4, "#initial-states": 1, "#choices": 4, "#branches": 6, )"
         R"("branch-probability-type": {"type": "double", "size": 64}, )"
         R"("exit-rate-type": {"type": "double", "size": 64}}})";
}
std::vector<std::pair<std::string, std::string>> umb_chain_members() {
  return {
      {"index.json", umb_chain_index()},
      {"state-is-initial.bin", bytes_of<std::uint64_t>({4})},
      {"state-to-exit-rate.bin", bytes_of<double>({2.5, 4.25, 0.5 + 1e-3, 0})},
      {"choice-to-branches.bin", bytes_of<std::uint64_t>({0, 2, 4, 6, 6})},
      {"branch-to-target.bin", bytes_of<std::uint64_t>({1, 2, 2, 0, 2, 0})},
      {"branch-to-probability.bin", bytes_of<double>({0.2, 0.8, 1.25 / 4.25, 3 / 4.25,
                                                      0.5 / (0.5 + 1e-3), 1e-3 / (0.5 + 1e-3)})},
  };
}
std::string umb_chain() {
  return tar_of(umb_chain_members());
}

// The matrix of a UMB input also gives its initial states and the labels of its states (from 0);
// initial states asked for replace them, in the input's numbering, for a text input too.
TEST(Library, ReadMatrixGivesInitialStatesAndLabels) {
  temp_dir dir;
  std::string archive = umb_chain();
  const std::string plain_index = "\"exit-rate-type\": {\"type\": \"double\", \"size\": 64}}}";
  const std::string labelled_index =
      "\"exit-rate-type\": {\"type\": \"double\", \"size\": 64}}, \"annotations\": {\"aps\": {"
      "\"a0\": {\"alias\": \"goal\", \"applies-to\": [\"states\"], \"type\": {\"type\": "
      "\"bool\"}}, "
      "\"done\": {\"applies-to\": [\"states\"], \"type\": {\"type\": \"bool\"}}, "
      "\"edge\": {\"applies-to\": [\"branches\"], \"type\": {\"type\": \"bool\"}}}}}";
  auto labelled = [&](const std::string& done_bits) {
    std::string index = umb_chain_index();
    index.replace(index.find(plain_index), plain_index.size(), labelled_index);
    std::vector<std::pair<std::string, std::string>> members = umb_chain_members();
    members[0].second = index;
    members.push_back({"annotations/aps/a0/states/values.bin", bytes_of<std::uint64_t>({10})});
    members.push_back({"annotations/aps/done/states/values.bin", done_bits});
    return tar_of(members);
  };
  write_file(dir / "in.umb", labelled(bytes_of<std::uint64_t>({8})));
  tra::uniformized_matrix m = tra::read_matrix(dir / "in.umb");
  ASSERT_TRUE(m.result.done) << (m.result.error ? tra::to_string(*m.result.error) : "");
  EXPECT_EQ(m.initial_states, (std::vector<std::int64_t>{2}));
  ASSERT_EQ(m.labels.size(), 2u);
  EXPECT_EQ(m.labels[0].name, "goal");
  EXPECT_EQ(m.labels[0].states, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(m.labels[1].name, "done");
  EXPECT_EQ(m.labels[1].states, (std::vector<std::int64_t>{3}));
  tra::conversion_options options;
  options.initial_states = std::vector<std::int64_t>{3, 0, 3};
  m = tra::read_matrix(dir / "in.umb", options);
  EXPECT_EQ(m.initial_states, (std::vector<std::int64_t>{0, 3}));
  // A text input has no labels, and initial states only where asked, in its own numbering.
  write_file(dir / "in.tra", chain);
  m = tra::read_matrix(dir / "in.tra");
  EXPECT_TRUE(m.initial_states.empty() && m.labels.empty());
  options.initial_states = std::vector<std::int64_t>{4, 1};
  m = tra::read_matrix(dir / "in.tra", options);
  EXPECT_EQ(m.initial_states, (std::vector<std::int64_t>{0, 3}));
  // A label's values of the wrong size: the archive does not hold together.
  write_file(dir / "short.umb", labelled(bytes_of<std::uint8_t>({8})));
  m = tra::read_matrix(dir / "short.umb");
  ASSERT_TRUE(m.result.error);
  EXPECT_EQ(m.result.error->code, tra::failure::malformed_container);
  EXPECT_EQ(m.result.error->message,
            "annotations/aps/done/states/values.bin: 1 bytes, where 8 are due");
  EXPECT_TRUE(m.row_start.empty() && m.labels.empty());
}

// A UMB input gives the matrix its rates give as tra lines, through the sink as through a file;
// the options name the UMB output, and its initial states.
TEST(Library, ReadsAndWritesUmb) {
  temp_dir dir;
  const std::string archive = umb_chain();
  write_file(dir / "in.umb", archive);
  // The tra lines of the same rates, state by state.
  std::string lines = "STATES 4\nTRANSITIONS 6\n";
  const double e[] = {2.5, 4.25, 0.5 + 1e-3};
  const double p[] = {0.2, 0.8, 1.25 / 4.25, 3 / 4.25, 0.5 / (0.5 + 1e-3), 1e-3 / (0.5 + 1e-3)};
  const int from[] = {1, 1, 2, 2, 3, 3}, to[] = {2, 3, 3, 1, 3, 1};
  for (int k = 0; k < 6; ++k) {
    char line[80];
    std::snprintf(line, sizeof line, "%d %d %.17g\n", from[k], to[k], e[from[k] - 1] * p[k]);
    lines += line;
  }
  write_file(dir / "same.tra", lines);
  const tra::uniformized_matrix want = tra::read_matrix(dir / "same.tra");
  ASSERT_TRUE(want.result.done);
  for (const unsigned threads : {1u, 2u}) {
    tra::conversion_options options;
    options.threads = threads;
    const tra::uniformized_matrix m = tra::read_matrix(dir / "in.umb", options);
    ASSERT_TRUE(m.result.done) << (m.result.error ? tra::to_string(*m.result.error) : "");
    EXPECT_EQ(m.result.summary.input, tra::input_form::umb);
    EXPECT_EQ(m.result.summary.first_state, 0);
    EXPECT_EQ(m.result.summary.q, want.result.summary.q);
    EXPECT_EQ(m.row_start, want.row_start);
    EXPECT_EQ(m.column, want.column);
    EXPECT_EQ(m.value, want.value);  // the same doubles
    // Bytes in memory are read as a file is.
    const tra::uniformized_matrix from_memory = tra::read_matrix(
        tra::input_source::memory(archive.data(), archive.size(), "chain.umb"), options);
    EXPECT_EQ(from_memory.value, want.value);
  }
  // A UMB output by its form, uncompressed as asked, its initial states in the input's numbering.
  tra::conversion_options options;
  options.to = tra::output_form::umb;
  options.compress = tra::output_compression::none;
  options.initial_states = std::vector<std::int64_t>{1, 2};
  const tra::conversion_result r = tra::read_tra_file(dir / "same.tra", dir / "out", options);
  ASSERT_TRUE(r.done);
  EXPECT_TRUE(r.warnings.empty());
  const std::string out = read_file(dir / "out");
  ASSERT_GT(out.size(), 1024u);
  EXPECT_EQ(out.substr(257, 5), "ustar");
  EXPECT_EQ(out.substr(0, 11), std::string("index.json\0", 11));
  // A state that the input lacks fails the run, the output untouched.
  options.initial_states = std::vector<std::int64_t>{0};
  const tra::conversion_result bad = tra::read_tra_file(dir / "same.tra", dir / "out", options);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->code, tra::failure::state_out_of_range);
  EXPECT_EQ(bad.error->message, "the initial state 0 is not a state of the input (from 1 to 4)");
  EXPECT_EQ(read_file(dir / "out"), out);
  // A name that asks for another compression than the one asked.
  options.initial_states.reset();
  options.compress = tra::output_compression::xz;
  const tra::conversion_result named =
      tra::read_tra_file(dir / "same.tra", dir / "x.umb.gz", options);
  ASSERT_TRUE(named.error);
  EXPECT_EQ(named.error->code, tra::failure::bad_option);
}

// A compression level is the format's own: outside its range, or for an output that is not
// compressed, the run fails before the output is touched.
TEST(Library, CompressionLevelsAreEachFormatsOwn) {
  temp_dir dir;
  write_file(dir / "in.tra", chain);
  tra::conversion_options options;
  options.compression_level = 0;
  tra::conversion_result r = tra::read_tra_file(dir / "in.tra", dir / "out.xz", options);
  EXPECT_TRUE(r.done);
  r = tra::read_tra_file(dir / "in.tra", dir / "out.gz", options);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, tra::failure::bad_option);
  EXPECT_EQ(r.error->message, "the level 0 is not one of gzip's, 1 to 9");
  EXPECT_FALSE(tra_test::exists(dir / "out.gz"));
  options.compression_level = 9;
  r = tra::read_tra_file(dir / "in.tra", dir / "out.tra", options);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "a compression level (9) is given, but the output is not compressed");
}

// The library names no option of the command line: what a caller can do about a failure is in
// the diagnostic's fields instead.
TEST(Library, MessagesNameNoOptionButCarryWhatHelps) {
  temp_dir dir;
  write_file(dir / "in.txt", "3 1\n0 1 2\n");
  tra::conversion_options tra_form;
  tra_form.from = tra::input_form::tra;
  tra::conversion_result r = tra::read_tra_file(dir / "in.txt", dir / "out.tra", tra_form);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message,
            "expected \"STATES <count>\": the first line looks like a \"<states> <transitions>\" "
            "header of another explicit format");
  EXPECT_EQ(r.error->looks_like, tra::input_form::explicit_list);
  write_file(dir / "tiny.tra", "STATES 2\nTRANSITIONS 1\n1 2 0.001\n");
  r = tra::read_tra_file(dir / "tiny.tra", dir / "out.tra");
  ASSERT_TRUE(r.done);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].code, tra::failure::margin_dominates);
  EXPECT_EQ(r.warnings[0].message.find("--"), std::string::npos) << r.warnings[0].message;
  r = tra::read_tra_file(dir / "missing.tra", dir / "out.tra");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->error_number, ENOENT);
  EXPECT_EQ(r.error->looks_like, tra::input_form::detect);
  EXPECT_FALSE(r.done);
}

TEST(Library, TheVersionIsTheHeadersOne) {
  EXPECT_STREQ(tra::version(), TRA_UNIFORMIZE_VERSION);
  EXPECT_EQ(std::string(TRA_UNIFORMIZE_VERSION),
            std::to_string(TRA_UNIFORMIZE_VERSION_MAJOR) + "." +
                std::to_string(TRA_UNIFORMIZE_VERSION_MINOR) + "." +
                std::to_string(TRA_UNIFORMIZE_VERSION_PATCH));
}

}  // namespace
