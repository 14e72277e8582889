#include "acpclient/records.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace acpclient {
namespace {

using testing::HasSubstr;

// Decoding then encoding: what the wire gets back from what it sent.
template <class T>
std::string RoundTrip(const std::string& in) {
  T v;
  auto err = Unmarshal(in, v);
  EXPECT_FALSE(err) << err.Text();
  return Marshal(v);
}

TEST(RecordsTest, EncodingsAreByteExact) {
  McpServer http{.Type = "http", .Name = "x", .URL = "http://127.0.0.1:1/mcp"};
  McpServer stdio{.Name = "terminal", .Command = "/bin/t"};
  McpServer stdio_full{.Type = "stdio", .Name = "t", .Command = "/bin/t", .Args = {"a"}, .Env = {{"K", "v"}}};
  ContentBlock text{.Type = "text", .Text = "hi"};
  ContentBlock link{.Type = "resource_link", .URI = "file:///a", .Name = "a", .Size = 12};
  ToolCallContent diff{.Type = "diff", .Path = "/a", .NewText = "new"};
  ToolCallUpdate upd{.ToolCallID = "t1", .Title = std::string(), .Status = std::string("completed")};
  PermissionOutcome selected{"selected", "allow"};
  PermissionOutcome cancelled{"cancelled", ""};
  ClientCapabilities none;
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"http server without headers", Marshal(http),
       R"({"type":"http","name":"x","url":"http://127.0.0.1:1/mcp","headers":[]})"},
      {"stdio server without type", Marshal(stdio), R"({"name":"terminal","command":"/bin/t","args":[],"env":[]})"},
      {"stdio server with args and env", Marshal(stdio_full),
       R"({"name":"t","command":"/bin/t","args":["a"],"env":[{"name":"K","value":"v"}]})"},
      {"text block", Marshal(text), R"({"type":"text","text":"hi"})"},
      {"resource link", Marshal(link), R"({"type":"resource_link","uri":"file:///a","name":"a","size":12})"},
      {"diff without old text", Marshal(diff), R"({"type":"diff","path":"/a","newText":"new"})"},
      {"update keeps a present empty title", Marshal(upd),
       R"({"toolCallId":"t1","title":"","status":"completed"})"},
      {"selected outcome", Marshal(selected), R"({"outcome":"selected","optionId":"allow"})"},
      {"cancelled outcome", Marshal(cancelled), R"({"outcome":"cancelled"})"},
      {"capabilities without flags", Marshal(none), R"({"fs":{}})"},
      {"null uri dropped", RoundTrip<ContentBlock>(R"({"type":"text","text":"a","uri":null})"),
       R"({"type":"text","text":"a"})"},
      {"unknown block passes through compact",
       RoundTrip<ContentBlock>(R"({ "type" : "widget", "z": [1, 2], "a": {"b": null} })"),
       R"({"type":"widget","z":[1,2],"a":{"b":null}})"},
      {"unknown tool-call content passes through", RoundTrip<ToolCallContent>(R"({"type":"terminal","terminalId":"x"})"),
       R"({"type":"terminal","terminalId":"x"})"},
      {"raw input and meta kept compact",
       RoundTrip<ToolCall>(R"({"toolCallId":"c","title":"T","name":null,"rawInput":{ "b":1, "a":2 },"_meta":{"k":[]}})"),
       R"({"toolCallId":"c","title":"T","rawInput":{"b":1,"a":2},"_meta":{"k":[]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RecordsTest, DecodingRules) {
  InitializeResult init;
  ASSERT_FALSE(Unmarshal(R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"resume":{}}}})", init));
  EXPECT_TRUE(init.Capabilities.Session.Resume);
  EXPECT_FALSE(init.Capabilities.Session.Close);
  ASSERT_FALSE(Unmarshal(R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"resume":null,"close":false}},"agentInfo":null})", init));
  EXPECT_FALSE(init.Capabilities.Session.Resume);
  EXPECT_TRUE(init.Capabilities.Session.Close) << "any non-null value counts";
  EXPECT_EQ(init.AgentInfo.Name, "");

  McpServer s;
  ASSERT_FALSE(Unmarshal(R"({"name":"n","command":"c"})", s));
  EXPECT_EQ(s.Type, "stdio");

  ToolCallUpdate u;
  ASSERT_FALSE(Unmarshal(R"({"toolCallId":"t","title":"","kind":null})", u));
  ASSERT_TRUE(u.Title.has_value());
  EXPECT_EQ(*u.Title, "");
  EXPECT_FALSE(u.Kind.has_value()) << "null counts as absent";
  EXPECT_FALSE(u.Status.has_value());

  SessionInfoUpdate info;
  ASSERT_FALSE(Unmarshal(R"({"title":null})", info));
  EXPECT_FALSE(info.Title.has_value());

  // Wrong JSON types fail the record that holds them.
  ContentBlock b;
  EXPECT_TRUE(Unmarshal(R"({"type":"text","uri":5})", b));
  EXPECT_TRUE(Unmarshal(R"({"type":"text","size":"5"})", b));
  ASSERT_FALSE(Unmarshal(R"({"type":"text","size":null,"title":null})", b));
  EXPECT_EQ(b.Size, 0);
}

TEST(RecordsTest, SelectOptionsExpandGroups) {
  SessionConfigOption o;
  ASSERT_FALSE(Unmarshal(R"({"id":"model","name":"Model","category":"model","type":"select","currentValue":"b",
    "options":[{"group":"g1","options":[{"value":"a","name":"A"},{"value":"b","name":"B"}]},
               {"group":"g2","options":[{"value":"c","name":"C"},{"value":"d","name":"D","description":"dd"}]},
               {"group":"empty","options":[]}]})",
                         o));
  ASSERT_EQ(o.Values.size(), 4u);
  EXPECT_EQ(o.Values[0].Value, "a");
  EXPECT_EQ(o.Values[3].Description, "dd");
  EXPECT_EQ(o.CurrentValue, "b");

  ASSERT_FALSE(Unmarshal(R"({"id":"x","type":"toggle","currentValue":true,"options":5})", o));
  EXPECT_TRUE(o.Values.empty()) << "only select options are expanded";

  auto err = Unmarshal(R"({"id":"m","type":"select","currentValue":3})", o);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("acp: config option \"m\": currentValue: "));
  err = Unmarshal(R"({"id":"m","type":"select","options":[{"value":7}]})", o);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("acp: config option \"m\": "));
}

TEST(RecordsTest, SessionUpdateDecodesItsPayload) {
  SessionUpdate u{.Kind = "usage_update", .SessionID = "s", .Raw = R"({"sessionUpdate":"usage_update","used":10,"size":200,"cost":{"amount":0.5,"currency":"USD"}})"};
  UsageUpdate usage;
  ASSERT_FALSE(u.Decode(usage));
  EXPECT_EQ(usage.UsedTokens, 10);
  EXPECT_EQ(usage.WindowTokens, 200);
  ASSERT_TRUE(usage.Cost.has_value());
  EXPECT_DOUBLE_EQ(usage.Cost->Amount, 0.5);

  SessionUpdate bad{.Kind = "plan", .SessionID = "s", .Raw = R"({"sessionUpdate":"plan","entries":{}})"};
  PlanUpdate plan;
  auto err = bad.Decode(plan);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("acp: decode session update \"plan\": "));

  SessionModelState none;
  EXPECT_FALSE(none.Has("a"));
  SessionModelState some{.AvailableModels = {{"opus", "Opus", ""}}};
  EXPECT_TRUE(some.Has("opus"));
  EXPECT_FALSE(some.Has("Opus"));
}

}  // namespace
}  // namespace acpclient
