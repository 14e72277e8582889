// The file of scripted model turns the served test edition plays: a whole
// file read into steps as the run engine's tests write them, and each kind
// of fault refused with the script and step it lies in.

#include <gtest/gtest.h>

#include "testedition/scripted_ai.hpp"

namespace {

TEST(ScriptedFile, ReadsEveryKindOfStep) {
  auto got = testedition::ParseAIScripts(R"({
    "two": [
      {"reasoning": ["hm", "m"], "chunks": ["Hel", "lo"],
       "usage": {"input": 40, "output": 5, "reasoning": 2, "cacheRead": 7, "cacheWrite": 1}},
      {"calls": [{"id": "c1", "name": "todo", "arguments": {"action": "list"}},
                 {"id": "c2", "name": "ask", "arguments": "{\"q\":1}"},
                 {"id": "c3", "name": "ping"}],
       "finish": "tool_calls"},
      {"hold": true},
      {"hold": false, "error": "the service is down"}
    ],
    "one": [{}]
  })");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  const auto& two = got->at("two");
  ASSERT_EQ(two.size(), 4u);
  EXPECT_EQ(two[0].reasoning, (std::vector<std::string>{"hm", "m"}));
  EXPECT_EQ(two[0].chunks, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(two[0].usage.input_tokens, 40);
  EXPECT_EQ(two[0].usage.output_tokens, 5);
  EXPECT_EQ(two[0].usage.reasoning_tokens, 2);
  EXPECT_EQ(two[0].usage.cache_read_tokens, 7);
  EXPECT_EQ(two[0].usage.cache_write_tokens, 1);
  EXPECT_EQ(two[0].finish, "stop");
  EXPECT_EQ(two[0].hold, nullptr);
  ASSERT_EQ(two[1].calls.size(), 3u);
  EXPECT_EQ(two[1].calls[0].name, "todo");
  EXPECT_EQ(two[1].calls[0].arguments, R"({"action":"list"})");
  EXPECT_EQ(two[1].calls[1].arguments, R"({"q":1})");
  EXPECT_EQ(two[1].calls[2].arguments, "{}");
  EXPECT_EQ(two[1].finish, "tool_calls");
  ASSERT_NE(two[2].hold, nullptr);
  EXPECT_FALSE(two[2].hold->Released());
  EXPECT_EQ(two[3].hold, nullptr);
  EXPECT_EQ(two[3].error, "the service is down");
  EXPECT_EQ(got->at("one").size(), 1u);
}

TEST(ScriptedFile, RefusesFaultsNamingWhereTheyAre) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"{", "not JSON"},
      {"[]", "not an object of scripts"},
      {"{}", "no scripts"},
      {R"({"a": []})", R"(script "a": not a list of steps)"},
      {R"({"a": {"chunks": []}})", R"(script "a": not a list of steps)"},
      {R"({"a": [{}, 3]})", R"(script "a", step 2: the step is not an object)"},
      {R"({"a": [{"chunk": ["x"]}]})", R"(script "a", step 1: unknown key "chunk")"},
      {R"({"a": [{"chunks": "x"}]})", R"(script "a", step 1: chunks is not a list of texts)"},
      {R"({"a": [{"reasoning": [1]}]})", R"(script "a", step 1: reasoning is not a list of texts)"},
      {R"({"a": [{"usage": {"input": -1}}]})", R"(script "a", step 1: usage.input is not a count)"},
      {R"({"a": [{"usage": {"input": 1.5}}]})", R"(script "a", step 1: usage.input is not a count)"},
      {R"({"a": [{"usage": {"prompt": 1}}]})", R"(script "a", step 1: usage has an unknown key "prompt")"},
      {R"({"a": [{"calls": [{"name": "x"}]}]})", R"(script "a", step 1: a call has no id)"},
      {R"({"a": [{"calls": [{"id": "c", "name": ""}]}]})", R"(script "a", step 1: a call has no name)"},
      {R"({"a": [{"calls": [{"id": "c", "name": "x", "arguments": 3}]}]})",
       R"(script "a", step 1: call "c": arguments are neither an object nor its text)"},
      {R"({"a": [{"calls": [{"id": "c", "name": "x", "args": {}}]}]})",
       R"(script "a", step 1: a call has an unknown key "args")"},
      {R"({"a": [{"hold": "yes"}]})", R"(script "a", step 1: hold is not true or false)"},
      {R"({"a": [{"finish": ""}]})", R"(script "a", step 1: finish is empty)"},
      {R"({"a": [{"error": 1}]})", R"(script "a", step 1: error is not a text)"},
      {R"({"": [{}]})", "a script without a name"},
  };
  for (const auto& c : cases) {
    auto got = testedition::ParseAIScripts(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Text(), c.why) << c.text;
  }
}

}  // namespace
