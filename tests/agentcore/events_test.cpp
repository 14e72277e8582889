#include "agentcore/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using agentcore::DeriveMessages;
using agentcore::ErrInvalidEvent;
using agentcore::ErrUnknownEventType;
using agentcore::Event;
using agentcore::Message;
using agentcore::Validate;

Event Ev(std::int64_t seq, std::string type, std::string data = "{}") {
  return Event{.SessionID = "s1", .Seq = seq, .Type = std::move(type), .Time = 1700000000000, .Data = std::move(data)};
}

// A compact picture of a projection: role, seq, text, call id, then the
// call ids of its tool calls or results.
std::string Show(const std::vector<Message>& msgs) {
  std::string out;
  for (const auto& m : msgs) {
    out += m.Role + "@" + std::to_string(m.Seq);
    if (!m.Text.empty()) out += " text=" + m.Text;
    if (!m.CallID.empty()) out += " call=" + m.CallID;
    for (const auto& c : m.ToolCalls) out += " +" + c.CallID;
    for (const auto& r : m.ToolResults) out += " <" + r.CallID + ":" + r.Text;
    out += "\n";
  }
  return out;
}

TEST(Validate, ChecksInOrderAndNamesTheFailure) {
  struct Case {
    const char* name;
    Event ev;
    std::string want;  // empty: valid
    bool unknown_type;
  };
  const std::vector<Case> cases = {
      {"time zero is stamped later", {.SessionID = "s", .Type = "turn/start", .Time = 0, .Data = "{}"}, "", false},
      {"empty session before bad type", {.SessionID = "", .Type = "Turn/Start", .Time = -1, .Data = ""},
       "invalid event: empty session id", false},
      {"letter case", {.SessionID = "s", .Type = "Tool/Call", .Time = 1, .Data = "{}"},
       "unknown event type: Tool/Call", true},
      {"one extra letter", {.SessionID = "s", .Type = "tool/calls", .Time = 1, .Data = "{}"},
       "unknown event type: tool/calls", true},
      {"type before time", {.SessionID = "s", .Type = "x", .Time = -5, .Data = ""}, "unknown event type: x", true},
      {"negative time", {.SessionID = "s", .Type = "tool/call", .Time = -1, .Data = ""},
       "invalid event: negative timestamp", false},
      {"empty payload", {.SessionID = "s", .Type = "compaction/end", .Time = 3, .Data = ""},
       "invalid event: empty data payload", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = Validate(c.ev);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    if (c.unknown_type) {
      ASSERT_NE(err.As<ErrUnknownEventType>(), nullptr);
      EXPECT_EQ(err.As<ErrUnknownEventType>()->Type, c.ev.Type);
    } else {
      ASSERT_NE(err.As<ErrInvalidEvent>(), nullptr);
      EXPECT_EQ("invalid event: " + err.As<ErrInvalidEvent>()->Reason, c.want);
    }
  }
  for (auto t : agentcore::kEventTypes) EXPECT_FALSE(Validate(Ev(1, std::string(t)))) << t;
}

TEST(DeriveMessages, ProjectsLogsIntoMessages) {
  struct Case {
    const char* name;
    std::vector<Event> log;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty log", {}, ""},
      {"markers only",
       {Ev(1, "turn/start"), Ev(2, "step/start"), Ev(3, "request/header", R"({"model":"m"})"),
        Ev(4, "assistant/chunk", R"({"delta":"x"})"), Ev(5, "approval/auto", R"({"tool":"t"})"),
        Ev(6, "compaction/start", R"({"from":1,"to":2})"), Ev(7, "compaction/end"), Ev(8, "step/end"),
        Ev(9, "turn/end", R"({"reason":"completed"})")},
       ""},
      {"assistant text then one call and its result",
       {Ev(1, "assistant/message", R"({"text":"A"})"), Ev(2, "tool/call", R"({"callID":"c1","name":"t","args":"{}"})"),
        Ev(3, "tool/result", R"({"callID":"c1","name":"t","text":"r1"})")},
       "assistant@1 text=A +c1\ntool@3 text=r1 call=c1 <c1:r1\n"},
      {"two calls, results c2 before c1",
       {Ev(1, "assistant/message", R"({"text":"A"})"), Ev(2, "tool/call", R"({"callID":"c1"})"),
        Ev(3, "tool/call", R"({"callID":"c2"})"), Ev(4, "tool/result", R"({"callID":"c2","text":"r2"})"),
        Ev(5, "tool/result", R"({"callID":"c1","text":"r1"})")},
       "assistant@1 text=A +c1 +c2\ntool@4 <c2:r2 <c1:r1\n"},
      {"approval events split the run: the result is an orphan",
       {Ev(1, "assistant/message", R"({"text":"A"})"), Ev(2, "tool/call", R"({"callID":"c1"})"),
        Ev(3, "approval/asked", R"({"confirmID":"x"})"), Ev(4, "approval/decided", R"({"decision":"rejected"})"),
        Ev(5, "tool/result", R"({"callID":"c1","text":"no"})")},
       "assistant@1 text=A +c1\ntool@5 text=no call=c1 <c1:no\n"},
      {"orphan and matched results sorted by seq",
       {Ev(1, "tool/call", R"({"callID":"c1"})"), Ev(2, "turn/end"), Ev(3, "tool/result", R"({"callID":"c1","text":"o"})"),
        Ev(4, "tool/call", R"({"callID":"c2"})"), Ev(5, "tool/result", R"({"callID":"c2","text":"m"})")},
       "assistant@1 +c1 +c2\ntool@3 text=o call=c1 <c1:o\ntool@5 text=m call=c2 <c2:m\n"},
      {"run after a user message opens an assistant message at the run's seq",
       {Ev(7, "user/message", R"({"text":"hi"})"), Ev(8, "tool/call", R"({"callID":"c1"})"),
        Ev(9, "tool/result", R"({"callID":"c1","text":"r"})")},
       "user@7 text=hi\nassistant@8 +c1\ntool@9 text=r call=c1 <c1:r\n"},
      {"a call without result invents none",
       {Ev(1, "assistant/message", R"({"text":"A"})"), Ev(2, "tool/call", R"({"callID":"c1"})"),
        Ev(3, "turn/end", R"({"reason":"aborted"})")},
       "assistant@1 text=A +c1\n"},
      {"summary over 1..40 keeps 41 and itself",
       {Ev(1, "user/message", R"({"text":"u1"})"), Ev(2, "assistant/message", R"({"text":"a2"})"),
        Ev(40, "user/message", R"({"text":"u40"})"), Ev(41, "assistant/message", R"({"text":"a41"})"),
        Ev(42, "compaction/start", R"({"from":1,"to":40})"),
        Ev(43, "user/message", R"({"text":"sum","surfaceOp":{"replace":{"start":1,"end":40}}})"),
        Ev(44, "compaction/end"), Ev(45, "user/message", R"({"text":"next"})")},
       "assistant@41 text=a41\nuser@43 text=sum\nuser@45 text=next\n"},
      {"a second summary removes only what came before it",
       {Ev(1, "user/message", R"({"text":"u1"})"),
        Ev(2, "user/message", R"({"text":"s1","surfaceOp":{"replace":{"start":1,"end":1}}})"),
        Ev(3, "assistant/message", R"({"text":"a3"})"),
        Ev(4, "user/message", R"({"text":"s2","surfaceOp":{"replace":{"start":2,"end":3}}})")},
       "user@4 text=s2\n"},
      {"surfaceOp without replace or null removes nothing",
       {Ev(1, "user/message", R"({"text":"u1"})"), Ev(2, "user/message", R"({"text":"u2","surfaceOp":{}})"),
        Ev(3, "user/message", R"({"text":"u3","surfaceOp":null})")},
       "user@1 text=u1\nuser@2 text=u2\nuser@3 text=u3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DeriveMessages(c.log);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Show(*got), c.want);
  }
}

TEST(DeriveMessages, KeepsImagesReasoningAndArguments) {
  auto got = DeriveMessages({
      Ev(1, "user/message", R"({"text":"look","queued":true,"images":["data:image/png;base64,QUJD"]})"),
      Ev(2, "assistant/message", R"({"text":"ok","reasoning":"think","usage":{"inputTokens":3}})"),
      Ev(3, "tool/call", R"({"callID":"c1","name":"read_file","args":"{\"path\":\"a\"}"})"),
  });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Images, std::vector<std::string>{"data:image/png;base64,QUJD"});
  EXPECT_EQ((*got)[1].Reasoning, "think");
  ASSERT_EQ((*got)[1].ToolCalls.size(), 1u);
  EXPECT_EQ((*got)[1].ToolCalls[0].Name, "read_file");
  EXPECT_EQ((*got)[1].ToolCalls[0].Args, R"({"path":"a"})");
}

TEST(DeriveMessages, FailsWholeOnBadPayloadOrType) {
  struct Case {
    const char* name;
    std::vector<Event> log;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"result not JSON", {Ev(1, "user/message", R"({"text":"a"})"), Ev(6, "tool/result", "not json")},
       "tool/result @6: invalid JSON at offset 1"},
      {"call not JSON", {Ev(2, "tool/call", "{")}, "tool/call @2: unexpected end of JSON input"},
      {"user text of the wrong type", {Ev(3, "user/message", R"({"text":5})")}, "user/message @3: json: cannot unmarshal number into field text of type string"},
      {"assistant payload a list", {Ev(4, "assistant/message", "[]")}, "assistant/message @4: json: cannot unmarshal array into value of type struct"},
      {"unknown type", {Ev(1, "user/message", R"({"text":"a"})"), Ev(2, "User/message", "{}")},
       "unknown event type: User/message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DeriveMessages(c.log);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // The decoder's error stays reachable as the cause.
  auto bad = DeriveMessages({Ev(6, "tool/result", "not json")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Unwrap().Text(), "invalid JSON at offset 1");
}

}  // namespace
