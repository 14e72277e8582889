// The checks of a channel send in the running test edition, on SQLite and
// PostgreSQL: a message that breaks two rules at once is answered by the
// earlier check, so a member who may not post learns nothing of the
// server's rules and the interceptors hear only what every rule let
// through; nothing refused is stored.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "db/store.hpp"
#include "served_fixture.hpp"
#include "support/running_server.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;

class ChatSendChecks : public chattest::ChatServerTest {
 protected:
  ChatSendChecks() : ChatServerTest("chatsend") {}

  json Owner(const std::string& path, const json& body) {
    return Call(*client_, "POST", "/api/chat" + path, body);
  }
  void Save(const std::string& server, const std::string& key, const json& value, const char* type) {
    json r = Owner("/servers/" + server + "/settings/save", {{"key", key}, {"value", value}, {"type", type}});
    ASSERT_EQ(r["result"], true) << key << ": " << r.dump();
  }

  // A local account with the app on that joins `server` through an invite
  // of its own; its identity's public key.
  std::string Join(RawClient& who, const std::string& email, const std::string& server, const std::string& handle) {
    GrantApps(*client_, email, {"brimel_chat"});
    EnableApp(who, "brimel_chat");
    const std::string code = Owner("/servers/" + server + "/invites/create", json::object())["data"]["code"];
    const std::string link = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/public/chat/join#" + code;
    json joined = Call(who, "POST", "/api/chat/servers/join", {{"inviteUrl", link}, {"handle", handle}});
    EXPECT_EQ(joined["result"], true) << joined.dump();
    return Call(who, "GET", "/api/chat/identity")["data"].value("publicKey", "");
  }
};

TEST_P(ChatSendChecks, TheEarlierOfTwoFailedChecksAnswersAndNothingRefusedIsStored) {
  const std::string id = Owner("/servers", {{"name", "Checks"}})["data"]["id"];
  ASSERT_FALSE(id.empty());
  // No join lines: the channels then hold only what the cases send.
  ASSERT_NO_FATAL_FAILURE(Save(id, "systemMessages.joinLeave", false, "bool"));
  const std::string general = Store().First<chat::ChatChannel>("server_id = ?", {id}).value().ID;
  json kb = Owner("/servers/" + id + "/channels/create", {{"name", "docs"}, {"type", "kb"}});
  ASSERT_EQ(kb["result"], true) << kb.dump();
  const std::string docs = kb["data"]["id"];

  RawClient& bob = SignUp("bob@example.com", "bobjones");
  RawClient& carol = SignUp("carol@example.com", "carolking");
  RawClient& dave = SignUp("dave@example.com", "davewood");
  const std::string bob_pub = Join(bob, "bob@example.com", id, "bobby");
  const std::string carol_pub = Join(carol, "carol@example.com", id, "caro");
  ASSERT_FALSE(bob_pub.empty());
  ASSERT_FALSE(carol_pub.empty());
  // dave has the app on but is no member of the server.
  GrantApps(*client_, "dave@example.com", {"brimel_chat"});
  EnableApp(dave, "brimel_chat");
  ASSERT_EQ(Call(dave, "POST", "/api/chat/identity", {{"handle", "dave"}})["result"], true);

  // Every rule at once: members may not create polls, polls and charts are
  // switched off, texts are short, a word is blocked and mentions capped.
  json bits = Owner("/servers/" + id + "/permissions/roles/update",
                    {{"roleId", chat::EveryoneRoleID(id)},
                     {"permissionBits", chat::perm::kEveryoneDefault & ~chat::perm::kCreatePoll}});
  ASSERT_EQ(bits["result"], true) << bits.dump();
  ASSERT_NO_FATAL_FAILURE(Save(id, "postTypes.poll", false, "bool"));
  ASSERT_NO_FATAL_FAILURE(Save(id, "postTypes.chart", false, "bool"));
  ASSERT_NO_FATAL_FAILURE(Save(id, "maxMessageLength", 20, "int"));
  ASSERT_NO_FATAL_FAILURE(Save(id, "blockedWords", json::array({"spam"}), "strings"));
  ASSERT_NO_FATAL_FAILURE(Save(id, "maxMentionsPerMessage", 3, "int"));
  // An interceptor blocks every text with "forbidden" in it.
  json icpt = Owner("/servers/" + id + "/hooks/save",
                    {{"category", "chat-intercept"}, {"name", "words"}, {"event", "message.send"}, {"enabled", true},
                     {"body", "event.text.indexOf('forbidden') >= 0 ? {block: true, reason: 'blocked word'} : null;"}});
  ASSERT_EQ(icpt["result"], true) << icpt.dump();
  // bob is timed out; carol is not, but after one message she is in slow mode.
  json timeout = Owner("/servers/" + id + "/members/timeout", {{"pubkey", bob_pub}, {"durationSeconds", 3600}});
  ASSERT_EQ(timeout["result"], true) << timeout.dump();
  auto send = [&](RawClient& who, const std::string& channel, const std::string& kind, const json& body) {
    return Call(who, "POST", "/api/chat/servers/" + id + "/channels/" + channel + "/messages/send",
                {{"kind", kind}, {"body", body}});
  };
  json first = send(carol, general, "message", {{"text", "hello"}});
  ASSERT_EQ(first["result"], true) << first.dump();
  json slow = Owner("/servers/" + id + "/members/slowmode", {{"pubkey", carol_pub}, {"seconds", 3600}});
  ASSERT_EQ(slow["result"], true) << slow.dump();

  const json four = json::array({"ed_a", "ed_b", "ed_c", "ed_d"});
  const json big_chart = {{"note", std::string(300000, 'n')}};
  const json big_op = {{"targetSeq", 999}, {"op", std::string(40000, 'o')}};
  const std::string kb_refusal = "This message type is not allowed in this channel type.";
  const std::string timed_out = "You are timed out and cannot send messages in this server.";
  struct Case {
    const char* name;
    RawClient* who;
    std::string channel, kind;
    json body;
    int code;
    // Null: a refusal without a sentence; a text ending in '*' is a prefix.
    json sentence;
  };
  const Case cases[] = {
      {"a kind that cannot be sent, into a knowledge base", &bob, docs, "system", {{"text", "x"}}, 1009, nullptr},
      {"a non-member's article into a chat channel", &dave, general, "kb-article", {{"title", "t"}}, 1009, nullptr},
      {"a poll without its bit into a knowledge base", &bob, docs, "poll", {{"question", "q"}}, 1009, kb_refusal},
      {"a switched-off poll without its bit", &bob, general, "poll", {{"question", "q"}}, 1009, nullptr},
      {"a switched-off chart over its size", &bob, general, "chart", big_chart, 0,
       "Chart posts are switched off in this server."},
      {"an op over its size on no chart, timed out", &bob, general, "chart-op", big_op, 1009,
       "Message body exceeds the size limit."},
      {"an op on no chart, timed out", &bob, general, "chart-op",
       {{"v", 1}, {"targetSeq", 999}, {"rev", 0}, {"op", {{"type", "remove"}, {"id", "d1"}}}}, 1009,
       "chart_target_invalid"},
      {"a malformed op, timed out", &bob, general, "chart-op", {{"v", 1}, {"targetSeq", 999}}, 1009,
       "chart-op type must be \"add\", \"update\" or \"remove\""},
      {"a long blocked text, timed out", &bob, general, "message", {{"text", "spam spam spam spam spam!"}}, 0,
       timed_out},
      {"a long blocked text in slow mode", &carol, general, "message", {{"text", "spam spam spam spam spam!"}}, 0,
       "Message exceeds this server's maximum length of 20 characters."},
      {"a blocked word with too many mentions", &carol, general, "message", {{"text", "spam"}, {"mentions", four}},
       0, "Your message was blocked by this server's content rules."},
      {"too many mentions in slow mode", &carol, general, "message", {{"text", "hi"}, {"mentions", four}}, 0,
       "Too many mentions \xE2\x80\x94 this server limits mentions per message."},
      {"an intercepted text in slow mode", &carol, general, "message", {{"text", "forbidden"}}, 0,
       "Slow mode is active \xE2\x80\x94 try again in *"},
      // The owner is bound by the length but by no content rule, and is in no slow mode.
      {"a long intercepted text", client_, general, "message", {{"text", "forbidden forbidden forbidden"}}, 0,
       "Message exceeds this server's maximum length of 20 characters."},
      {"an intercepted text", client_, general, "message", {{"text", "forbidden spam"}}, 0, "blocked word"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    json r = send(*k.who, k.channel, k.kind, k.body);
    if (k.sentence.is_null()) {
      ExpectRefused(r, k.code);
      continue;
    }
    EXPECT_EQ(r["result"], false) << r.dump();
    EXPECT_EQ(r["code"], k.code) << r.dump();
    const std::string want = k.sentence;
    ASSERT_TRUE(r["data"].is_string()) << r.dump();
    const std::string got = r["data"];
    if (want.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
  const std::string owner_pub = Call(*client_, "GET", "/api/chat/identity")["data"].value("publicKey", "");
  ASSERT_FALSE(owner_pub.empty());
  EXPECT_EQ(*Store().Count<chat::ChatMessage>("server_id = ? AND sender_pubkey = ?", {id, owner_pub}), 0);
  EXPECT_EQ(*Store().Count<chat::ChatMessage>("server_id = ? AND sender_pubkey = ?", {id, bob_pub}), 0);
  EXPECT_EQ(*Store().Count<chat::ChatMessage>("server_id = ? AND sender_pubkey = ?", {id, carol_pub}), 1);
  EXPECT_EQ(*Store().Count<chat::ChatMessage>("server_id = ? AND channel_id = ?", {id, docs}), 0);
}

// An edit of a plain message on a server hosted here is held to the same
// longest message as a send, with the same sentence, and to the words of
// the content rules, which a moderator skips; a timed-out member is turned
// away before either. A refused edit leaves the stored text as it was.
TEST_P(ChatSendChecks, EditsAreHeldToTheLengthAndTheWordsInTheirOrder) {
  const std::string id = Owner("/servers", {{"name", "Edits"}})["data"]["id"];
  ASSERT_FALSE(id.empty());
  ASSERT_NO_FATAL_FAILURE(Save(id, "systemMessages.joinLeave", false, "bool"));
  const std::string general = Store().First<chat::ChatChannel>("server_id = ?", {id}).value().ID;
  RawClient& carol = SignUp("carol@example.com", "carolking");
  const std::string carol_pub = Join(carol, "carol@example.com", id, "caro");
  ASSERT_FALSE(carol_pub.empty());
  ASSERT_NO_FATAL_FAILURE(Save(id, "maxMessageLength", 20, "int"));
  ASSERT_NO_FATAL_FAILURE(Save(id, "blockedWords", json::array({"spam"}), "strings"));

  const std::string base = "/api/chat/servers/" + id + "/channels/" + general + "/messages";
  // The stored row of a sent text and the position an edit names.
  struct Sent {
    std::uint64_t row = 0;
    std::string pos;
  };
  auto post = [&](RawClient& who, const std::string& text) {
    json r = Call(who, "POST", base + "/send", {{"kind", "message"}, {"body", {{"text", text}}}});
    EXPECT_EQ(r["result"], true) << r.dump();
    const json& d = r["data"];
    return Sent{d.value("id", std::uint64_t{0}),
                d.contains("hostSeq") ? std::to_string(d["hostSeq"].get<std::int64_t>()) : std::string()};
  };
  auto text_of = [&](const Sent& s) {
    return json::parse(Store().First<chat::ChatMessage>("id = ?", {s.row}).value().Body).value("text", "");
  };
  const Sent hers = post(carol, "hello");
  const Sent mine = post(*client_, "note");
  ASSERT_FALSE(hers.pos.empty());
  ASSERT_FALSE(mine.pos.empty());

  const std::string too_long = "Message exceeds this server's maximum length of 20 characters.";
  const std::string blocked = "Your edit was blocked by this server's content rules.";
  struct Case {
    const char* name;
    RawClient* who;
    const Sent* target;
    std::string text;
    std::string sentence;
  };
  const Case cases[] = {
      {"a long text with a blocked word", &carol, &hers, "spam spam spam spam spam!", too_long},
      {"a blocked word", &carol, &hers, "buy my spam", blocked},
      // The owner moderates the server: bound by the length, not by the words.
      {"a moderator's long text with a blocked word", client_, &mine, "quoting the spam at length", too_long},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    json r = Call(*k.who, "POST", base + "/edit", {{"seq", k.target->pos}, {"body", {{"text", k.text}}}});
    EXPECT_EQ(r, json({{"result", false}, {"data", k.sentence}, {"code", 0}})) << r.dump();
  }
  EXPECT_EQ(text_of(hers), "hello");
  EXPECT_EQ(text_of(mine), "note");

  json quoted = Call(*client_, "POST", base + "/edit", {{"seq", mine.pos}, {"body", {{"text", "the spam"}}}});
  ASSERT_EQ(quoted["result"], true) << quoted.dump();
  EXPECT_EQ(text_of(mine), "the spam");

  json timeout = Owner("/servers/" + id + "/members/timeout", {{"pubkey", carol_pub}, {"durationSeconds", 3600}});
  ASSERT_EQ(timeout["result"], true) << timeout.dump();
  json late = Call(carol, "POST", base + "/edit", {{"seq", hers.pos}, {"body", {{"text", "spam spam spam spam spam!"}}}});
  EXPECT_EQ(late, json({{"result", false}, {"data", "You are timed out and cannot edit messages in this server."},
                        {"code", 0}}))
      << late.dump();
  EXPECT_EQ(text_of(hers), "hello");
}

// Chart and whiteboard bodies are checked for their structure on the send
// and on the edit route: a refusal names the broken rule, and neither a
// refused send nor a refused edit changes what is stored.
TEST_P(ChatSendChecks, ChartAndWhiteboardBodiesAreCheckedOnSendAndEdit) {
  const std::string id = Owner("/servers", {{"name", "Boards"}})["data"]["id"];
  ASSERT_FALSE(id.empty());
  ASSERT_NO_FATAL_FAILURE(Save(id, "systemMessages.joinLeave", false, "bool"));
  const std::string general = Store().First<chat::ChatChannel>("server_id = ?", {id}).value().ID;
  const std::string base = "/servers/" + id + "/channels/" + general + "/messages";
  auto send = [&](const std::string& kind, const json& body) {
    return Owner(base + "/send", {{"kind", kind}, {"body", body}});
  };
  auto stored = [&] { return *Store().Count<chat::ChatMessage>("server_id = ?", {id}); };
  auto refused = [](const json& r, const std::string& sentence) {
    EXPECT_EQ(r["result"], false) << r.dump();
    EXPECT_EQ(r["code"], 1009) << r.dump();
    EXPECT_EQ(r["data"], sentence) << r.dump();
  };
  // The position an edit names.
  auto position = [](const json& sent) {
    const json& d = sent["data"];
    return d.contains("hostSeq") ? std::to_string(d["hostSeq"].get<std::int64_t>()) : d["seq"].get<std::string>();
  };
  const json chart = {{"v", 1},
                      {"source", {{"service", "binance"}, {"market", "BTCUSDT"}, {"timeframe", "1h"}}},
                      {"candles", {{"blobId", "blob_candles"}, {"bars", 120}}},
                      {"view", json::object()},
                      {"drawings", json::array()},
                      {"note", "breakout"},
                      {"rev", 0},
                      {"collab", {{"mode", "author"}, {"roles", json::array()}, {"tools", json::array()}}}};
  const json board = {{"v", 1},
                      {"name", "Plan"},
                      {"collab", {{"mode", "open"}}},
                      {"rev", 0},
                      {"snapshot", {{"ref", {{"blobId", "blob_snap"}}}, {"elementCount", 0}, {"bytes", 10}}},
                      {"tags", json::array({{{"id", 1}, {"label", "todo"}, {"color", "#00aa00"}}})}};

  json no_bars = chart;
  no_bars["candles"]["bars"] = 0;
  refused(send("chart", no_bars), "chart candle count must be between 1 and 50000");
  json bad_board = board;
  bad_board["tags"][0]["color"] = "green";
  refused(send("whiteboard", bad_board), "whiteboard tag 0 color must be a hex color like #1e1e1e");
  EXPECT_EQ(stored(), 0);

  json sent_chart = send("chart", chart);
  ASSERT_EQ(sent_chart["result"], true) << sent_chart.dump();
  json sent_board = send("whiteboard", board);
  ASSERT_EQ(sent_board["result"], true) << sent_board.dump();
  ASSERT_EQ(stored(), 2);
  const std::uint64_t chart_row = sent_chart["data"]["id"];
  const std::uint64_t board_row = sent_board["data"]["id"];
  const std::string chart_body = Store().First<chat::ChatMessage>("id = ?", {chart_row}).value().Body;
  const std::string board_body = Store().First<chat::ChatMessage>("id = ?", {board_row}).value().Body;

  auto edit = [&](const json& sent, const json& body) {
    return Owner(base + "/edit", {{"seq", position(sent)}, {"body", body}});
  };
  json unnamed = board;
  unnamed["name"] = "";
  refused(edit(sent_board, unnamed), "whiteboard name must not be empty");
  json other_candles = chart;
  other_candles["candles"]["blobId"] = "blob_other";
  refused(edit(sent_chart, other_candles), "chart edits must keep the same candle blob id");
  json long_note = chart;
  long_note["note"] = std::string(2001, 'n');
  refused(edit(sent_chart, long_note), "chart note exceeds 2000 characters");
  EXPECT_EQ(Store().First<chat::ChatMessage>("id = ?", {chart_row}).value().Body, chart_body);
  EXPECT_EQ(Store().First<chat::ChatMessage>("id = ?", {board_row}).value().Body, board_body);
  EXPECT_EQ(stored(), 2) << "a refused edit routes no edit envelope";

  json renamed = board;
  renamed["name"] = "Plan B";
  json ok = edit(sent_board, renamed);
  ASSERT_EQ(ok["result"], true) << ok.dump();
  EXPECT_EQ(json::parse(Store().First<chat::ChatMessage>("id = ?", {board_row}).value().Body)["name"], "Plan B");
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatSendChecks, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
