// A chat session's events as chat messages: tool records joined to their
// answer, cut texts, cleared ranges, and the states of confirmation cards
// against a live gate; the title and time texts the chat shows.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agentcore/confirm.hpp"
#include "apps/agents/aichat_compat.hpp"
#include "apps/agents/chat_projection.hpp"
#include "apps/agents/chat_session.hpp"
#include "global/json.hpp"

namespace {

using agentcore::Event;

Event E(std::int64_t seq, std::string type, json::Value data, std::int64_t time = 0) {
  return Event{.SessionID = "s1", .Seq = seq, .Type = std::move(type), .Time = time == 0 ? seq * 1000 : time,
               .Data = json::Dump(data)};
}

Event RawE(std::int64_t seq, std::string type, std::string data) {
  return Event{.SessionID = "s1", .Seq = seq, .Type = std::move(type), .Time = seq * 1000, .Data = std::move(data)};
}

// One line per message: id, role, type, content, state, and the tool
// records' name/state/output.
std::vector<std::string> Lines(const std::vector<agents::CompatMessage>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) {
    std::string line = std::to_string(m.ID) + "|" + m.Role + "|" + m.Type + "|" + m.Content;
    if (!m.State.empty()) line += "|" + m.State;
    if (m.Meta)
      for (const auto& t : m.Meta->ToolEvents) line += "|" + t.Name + ":" + t.State + ":" + t.Output;
    out.push_back(line);
  }
  return out;
}

json::Value Asked(const std::string& id) {
  return {{"confirmID", id}, {"tool", "order"}, {"title", "Buy?"},
          {"fields", json::Value::array({{{"label", "qty"}, {"value", "1"}, {"code", true}}})}};
}

TEST(ChatProjection, EventsBecomeMessages) {
  const std::string r250 = std::string(199, 'a') + "é" + std::string(49, 'b');  // byte 200 inside "é"
  ASSERT_EQ(r250.size(), 250u);
  const std::string r200(200, 'c');
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"answer with two tool results in result order",
       {E(1, "user/message", {{"text", "hi"}}), E(2, "assistant/message", {{"text", "let me look"}}),
        E(3, "tool/call", {{"callID", "a"}, {"name", "one"}, {"args", "{}"}}),
        E(4, "tool/call", {{"callID", "b"}, {"name", "two"}, {"args", "{}"}}),
        E(5, "tool/result", {{"callID", "b"}, {"name", "two"}, {"text", "B"}, {"isError", true}}),
        E(6, "tool/result", {{"callID", "a"}, {"name", "one"}, {"text", "A"}, {"isError", false}})},
       {"1|user|message|hi", "2|assistant|message|let me look|two:error:B|one:done:A"}},
      {"a result after a user message starts an empty answer",
       {E(1, "user/message", {{"text", "q"}}), E(2, "tool/call", {{"callID", "x"}, {"name", "t"}, {"args", "{}"}}),
        E(3, "tool/result", {{"callID", "x"}, {"name", "t"}, {"text", "r"}})},
       {"1|user|message|q", "3|assistant|message||t:done:r"}},
      {"a result without its call keeps its own name",
       {E(1, "user/message", {{"text", "q"}}), E(2, "tool/result", {{"callID", "zz"}, {"name", "lost"}, {"text", "r"}})},
       {"1|user|message|q", "2|assistant|message||lost:done:r"}},
      {"250-byte output cut on a character boundary, 200 bytes kept whole",
       {E(1, "assistant/message", {{"text", ""}}), E(2, "tool/result", {{"callID", "1"}, {"name", "t"}, {"text", r250}}),
        E(3, "tool/result", {{"callID", "2"}, {"name", "u"}, {"text", r200}})},
       {"1|assistant|message||t:done:" + std::string(199, 'a') + "…|u:done:" + r200}},
      {"replace range clears earlier messages, later ones show",
       {E(1, "user/message", {{"text", "a"}}), E(2, "assistant/message", {{"text", "b"}}), E(3, "approval/asked", Asked("k")),
        E(4, "user/message", {{"text", ""}, {"surfaceOp", {{"replace", {{"start", 1}, {"end", 3}}}}}}),
        E(5, "approval/decided", {{"confirmID", "k"}, {"decision", "allowedOnce"}}),
        E(6, "user/message", {{"text", "again"}})},
       {"6|user|message|again"}},
      {"a partial replace keeps what lies outside it",
       {E(1, "user/message", {{"text", "a"}}), E(2, "assistant/message", {{"text", "b"}}),
        E(3, "user/message", {{"text", "c"}}),
        E(4, "user/message", {{"text", "summary"}, {"surfaceOp", {{"replace", {{"start", 2}, {"end", 2}}}}}})},
       {"1|user|message|a", "3|user|message|c"}},
      {"a surfaceOp without a range is an ordinary message",
       {E(1, "user/message", {{"text", "x"}, {"surfaceOp", {{"other", 1}}}})}, {"1|user|message|x"}},
      {"decisions: allowedOnce confirmed, rejected rejected, cancelled (the run ended) and undecided expired",
       {E(1, "approval/asked", Asked("c1")), E(2, "approval/asked", Asked("c2")), E(3, "approval/asked", Asked("c3")),
        E(4, "approval/asked", Asked("c4")), E(5, "approval/decided", {{"confirmID", "c1"}, {"decision", "allowedOnce"}}),
        E(6, "approval/decided", {{"confirmID", "c2"}, {"decision", "rejected"}}),
        E(7, "approval/decided", {{"confirmID", "c3"}, {"decision", "cancelled"}}),
        E(8, "approval/decided", {{"confirmID", "nope"}, {"decision", "allowedOnce"}})},
       {"1||tool-confirm||confirmed", "2||tool-confirm||rejected", "3||tool-confirm||expired",
        "4||tool-confirm||expired"}},
      {"undecodable events and other types are left out",
       {E(1, "user/message", {{"text", "a"}}), RawE(2, "assistant/message", "{not json"), E(3, "assistant/chunk", {{"delta", "x"}}),
        E(4, "turn/start", json::Value::object()), E(5, "turn/end", json::Value::object()),
        E(6, "assistant/message", {{"text", "b"}})},
       {"1|user|message|a", "6|assistant|message|b"}},
  };
  for (const auto& k : cases) EXPECT_EQ(Lines(agents::ProjectChatMessages("s1", k.events, nullptr)), k.want) << k.name;
}

TEST(ChatProjection, RecordFieldsAndPendingCards) {
  agentcore::ConfirmationGate gate({});
  auto req = gate.NewRequest(7, "s1", "order", "Buy?", {});
  ASSERT_TRUE(req.ok());
  std::thread asker([&] { (void)gate.Ask(context::Background(), *req); });
  while (!gate.Pending(req->ConfirmID)) std::this_thread::yield();
  std::vector<Event> log = {
      E(1, "user/message", {{"text", "buy"}}, 1700000000120),
      E(2, "assistant/message",
        {{"text", "ok"}, {"reasoning", "think"}, {"usage", {{"inputTokens", 11}, {"outputTokens", 4}}}}, 1700000001000),
      E(3, "tool/call", {{"callID", "c"}, {"name", "order"}, {"args", R"({"qty":1})"}}, 1700000002000),
      E(4, "approval/asked", Asked(req->ConfirmID), 1700000003000),
      E(5, "tool/result", {{"callID", "c"}, {"name", "order"}, {"text", "placed"}}, 1700000004000),
      E(6, "assistant/message", {{"text", "done"}}, 1700000005000),
  };
  json::Value got = agents::ToJSON(agents::ProjectChatMessages("s1", log, &gate));
  ASSERT_EQ(got.size(), 5u) << json::Dump(got);
  EXPECT_EQ(got[0]["createdAt"], "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(got[0]["conversationID"], "s1");
  EXPECT_FALSE(got[0].contains("usage"));
  EXPECT_EQ(got[1]["usage"], (json::Value{{"inputTokens", 11}, {"outputTokens", 4}}));
  EXPECT_EQ(got[1]["reasoning"], "think");
  EXPECT_EQ(got[1]["createdAt"], "2023-11-14T22:13:21Z");
  EXPECT_EQ(got[2]["state"], "pending");
  EXPECT_EQ(got[2]["role"], "");
  EXPECT_EQ(got[2]["meta"]["confirmID"], req->ConfirmID);
  EXPECT_EQ(got[2]["meta"]["fields"], json::Value::array({{{"label", "qty"}, {"value", "1"}, {"code", true}}}));
  // The result follows the card: a new answer with the call's time and input.
  EXPECT_EQ(got[3]["id"], 5);
  EXPECT_EQ(got[3]["content"], "");
  EXPECT_EQ(got[3]["createdAt"], "2023-11-14T22:13:22Z");
  EXPECT_EQ(got[3]["meta"]["toolEvents"][0],
            (json::Value{{"name", "order"}, {"label", "order"}, {"state", "done"}, {"input", R"({"qty":1})"},
                         {"output", "placed"}, {"detail", "placed"}}));
  EXPECT_FALSE(got[4].contains("meta"));
  ASSERT_TRUE(gate.Resolve(req->ConfirmID, 7, agentcore::kRejected));
  asker.join();
  EXPECT_EQ(agents::ToJSON(agents::ProjectChatMessages("s1", log, &gate))[2]["state"], "expired");
}

TEST(ChatText, TitlesCutOnCharactersAndTimesTrimmed) {
  // 59 ASCII bytes, then "é" over bytes 60 and 61.
  const std::string text = std::string(59, 'x') + "é" + std::string(39, 'y');
  ASSERT_EQ(text.size(), 100u);
  struct Case {
    std::string title, text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"New Conversation", text, std::string(59, 'x') + "…"},
      {"New Conversation 2", "short", "short"},
      {"Mine", text, std::nullopt},
      {"New Conversation", std::string(60, 'z'), std::string(60, 'z')},
      {"New Conversation", std::string(61, 'z'), std::string(60, 'z') + "…"},
  };
  for (const auto& k : cases) EXPECT_EQ(agents::TitleFromMessage(k.title, k.text), k.want) << k.title << "/" << k.text;

  const std::vector<std::pair<std::int64_t, std::string>> times = {
      {0, "1970-01-01T00:00:00Z"},
      {1500, "1970-01-01T00:00:01.5Z"},
      {1001, "1970-01-01T00:00:01.001Z"},
      {1700000000100, "2023-11-14T22:13:20.1Z"},
  };
  for (const auto& [ms, want] : times) EXPECT_EQ(agents::RFC3339Millis(ms), want) << ms;

  EXPECT_EQ(agents::ChatContextBlock(json::Value{{"symbol", "BTC"}}), "## User Context\n```json\n{\"symbol\":\"BTC\"}\n```");
  EXPECT_EQ(agents::ChatContextBlock(nullptr), "");
}

}  // namespace
