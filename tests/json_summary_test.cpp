#include "cli/json_summary.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonString, EscapesWhatJsonRequires) {
  // text, JSON
  EXPECT_EQ(tra::json_string("in.tra"), "\"in.tra\"");
  EXPECT_EQ(tra::json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(tra::json_string("tab\there\nnew"), "\"tab\\there\\nnew\"");
  // DEL (0x7f) is escaped too, although JSON does not require it.
  EXPECT_EQ(tra::json_string(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\\u007f\"");
  EXPECT_EQ(tra::json_string("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
            "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"");
  // Bytes that are no UTF-8: a lone continuation byte, a cut sequence, an overlong form, a
  // surrogate.
  EXPECT_EQ(tra::json_string("a\x80z"), "\"a\\ufffdz\"");
  // The cut sequence E2 82 gives one replacement for each of its two bytes, not one for the whole
  // sequence.
  EXPECT_EQ(tra::json_string("a\xe2\x82"), "\"a\\ufffd\\ufffd\"");
  EXPECT_EQ(tra::json_string("\xc0\xaf"), "\"\\ufffd\\ufffd\"");
  // ED A0 80 would encode a surrogate: three bytes, three replacements.
  EXPECT_EQ(tra::json_string("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");
  // The edges of the code space: U+10FFFF is taken, what lies above it, an overlong 4-byte form
  // and a cut 4-byte sequence are not.
  EXPECT_EQ(tra::json_string("\xf4\x8f\xbf\xbf"), "\"\xf4\x8f\xbf\xbf\"");
  EXPECT_EQ(tra::json_string("\xf4\x90\x80\x80"), "\"\\ufffd\\ufffd\\ufffd\\ufffd\"");
  EXPECT_EQ(tra::json_string("\xf0\x8f\xbf\xbf"), "\"\\ufffd\\ufffd\\ufffd\\ufffd\"");
  EXPECT_EQ(tra::json_string("\xf0\x9f\x98"), "\"\\ufffd\\ufffd\\ufffd\"");
  // EF BF BF and E0 A0 80 are taken: the last three-byte code and the smallest three-byte form
  // that is not overlong.
  EXPECT_EQ(tra::json_string("\xef\xbf\xbf\xe0\xa0\x80"), "\"\xef\xbf\xbf\xe0\xa0\x80\"");
}

TEST(JsonSummary, AConversionThatRanToTheEnd) {
  // The warning's message starts with "warning: ", and the JSON below carries it without that
  // prefix.
  tra::conversion_result r{1, std::nullopt, {{"in.tra", 2, "warning: TRANSITIONS says 7"}}, {}};
  tra::conversion_summary& s = r.summary;
  s.measured = true;
  s.states = 3;
  s.declared_transitions = 7;
  s.transition_lines = 4;
  s.added_diagonals = 2;
  s.absorbing_states = 1;
  s.max_exit_state = 2;
  // In doubles this sum is 0.30000000000000004, and the JSON keeps every digit rather than
  // printing 0.3.
  s.max_exit_rate = 0.1 + 0.2;
  s.q_chosen = true;
  s.q = 1.3;
  s.values = {17, false};
  s.input = tra::input_form::tra;
  EXPECT_EQ(tra::json_summary("in.tra", std::string("out.tra"), r),
            "{\"input\": \"in.tra\", \"output\": \"out.tra\", \"input_format\": \"tra\", "
            "\"states\": 3, "
            "\"declared_transitions\": 7, \"transition_lines\": 4, \"added_diagonals\": 2, "
            "\"absorbing_states\": 1, \"max_exit_rate\": 0.30000000000000004, "
            "\"max_exit_state\": 2, \"q\": 1.3, \"digits\": 17, \"done\": 1, "
            "\"warnings\": [{\"file\": \"in.tra\", \"line\": 2, \"message\": \"TRANSITIONS "
            "says 7\"}], \"error\": null}");
  // The elapsed time last, to the millisecond.
  const std::string timed = tra::json_summary("in.tra", std::string("out.tra"), r, 1.23456);
  // 1.23456 seconds is written as 1.235.
  EXPECT_TRUE(timed.ends_with("\"error\": null, \"elapsed_seconds\": 1.235}")) << timed;
  // A file that numbers its states from 0: state 0 is one, -1 none.
  s.first_state = 0;
  // Numbered from 0, state 0 is a real state and is printed; -1 stands for none and becomes null.
  for (const auto& [state, text] : {std::pair{0, "0"}, std::pair{-1, "null"}}) {
    s.max_exit_state = state;
    const std::string json = tra::json_summary("in.tra", std::string("out.tra"), r);
    EXPECT_NE(json.find(std::string("\"max_exit_state\": ") + text + ","), std::string::npos)
        << json;
  }
}

TEST(JsonSummary, AFailureBeforeTheChainWasMeasured) {
  tra::conversion_result r{0, tra::diagnostic{"in.tra", 0, "No such file or directory"}, {}, {}};
  r.summary.values = {12, true};
  EXPECT_EQ(tra::json_summary("in.tra", std::nullopt, r),
            "{\"input\": \"in.tra\", \"output\": null, \"input_format\": null, \"states\": null, "
            "\"declared_transitions\": null, \"transition_lines\": null, \"added_diagonals\": "
            "null, \"absorbing_states\": null, \"max_exit_rate\": null, \"max_exit_state\": "
            "null, \"q\": null, \"digits\": \"shortest\", \"done\": 0, \"warnings\": [], "
            "\"error\": {\"file\": \"in.tra\", \"line\": null, \"message\": \"No such file or "
            "directory\"}}");
}

}  // namespace
