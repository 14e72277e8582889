// Channel messages across three instances of the test edition, each a
// process with its own database: A hosts a server, users of B and C join
// it. A message of B's user is numbered by A, stored on A and on C, and
// acknowledged to B with the same number; A's answer reaches B and C; a
// message sent while A is down waits in B's outbox and reaches A once when
// A is back; two users of B each hold their own channel key through a
// rotation. The first instance runs on PostgreSQL and the others on
// SQLite, or the other way round.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "db/db.hpp"
#include "db/store.hpp"
#include "three_instances.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;

using chattest::Call;
using chattest::Eventually;

class ChatMessagesAcross : public chattest::ThreeInstances {
 protected:
  void SetUp() override {
    StartAndInvite("chat-across");
    if (HasFatalFailure() || IsSkipped()) return;
    JoinBoth();
  }

  json Send(RawClient& who, const std::string& text) {
    return Call(who, "POST", "/api/chat/servers/" + server_ + "/channels/" + channel_ + "/messages/send",
                {{"kind", "message"}, {"body", {{"text", text}}}});
  }
  json Messages(RawClient& who) {
    return Call(who, "GET", "/api/chat/servers/" + server_ + "/channels/" + channel_ + "/messages?limit=200")["data"]
        ["messages"];
  }
  // The rows of `who` whose body text is `text`.
  std::vector<json> Rows(RawClient& who, const std::string& text) {
    std::vector<json> out;
    for (const json& m : Messages(who)) {
      if (m["body"].is_object() && m["body"].value("text", "") == text) out.push_back(m);
    }
    return out;
  }
  // `who` holds `text` once, numbered by the host and delivered.
  bool Holds(RawClient& who, const std::string& text) {
    auto rows = Rows(who, text);
    return rows.size() == 1 && rows[0].value("hostSeq", 0) > 0 && rows[0].value("status", "") == "delivered";
  }

  // B's administrator lets the other roles use the chat app; dan signs up
  // on B.
  void SecondUserOnB() {
    json roles = Call(*bob_, "GET", "/api/roles/list");
    ASSERT_EQ(roles["result"], true) << roles.dump();
    for (const json& role : roles["data"]) {
      if (role.value("allowAll", false)) continue;
      ASSERT_EQ(
          Call(*bob_, "POST", "/api/roles/apps/set", {{"roleId", role["id"]}, {"appIds", {"brimel_chat"}}})["result"],
          true);
    }
    dan_.emplace(b_->Port());
    dan_->SignUpAndIn("dan@example.com", "danbrown", "Secret-pass-1");
  }

  std::optional<RawClient> dan_;
};

TEST_P(ChatMessagesAcross, AMemberMessageIsNumberedByTheHostStoredEverywhereAndAcknowledgedToItsSender) {
  json sent = Send(*bob_, "long ES at 5120");
  ASSERT_EQ(sent["result"], true) << sent.dump() << b_->Log();
  EXPECT_EQ(sent["data"]["status"], "delivered") << "handed to the relay client";
  EXPECT_EQ(sent["data"]["kind"], "message");

  std::int64_t host_seq = 0;
  ASSERT_TRUE(Eventually([&] {
    auto on_a = Rows(*ann_, "long ES at 5120");
    if (on_a.size() != 1 || !on_a[0].contains("hostSeq")) return false;
    host_seq = on_a[0]["hostSeq"];
    return true;
  })) << Messages(*ann_).dump() << a_->Log();
  EXPECT_GT(host_seq, 0);
  ASSERT_TRUE(Eventually([&] {
    auto on_c = Rows(*cat_, "long ES at 5120");
    return on_c.size() == 1 && on_c[0].value("hostSeq", 0) == host_seq;
  })) << Messages(*cat_).dump() << c_->Log();
  ASSERT_TRUE(Eventually([&] {
    auto on_b = Rows(*bob_, "long ES at 5120");
    return on_b.size() == 1 && on_b[0].value("hostSeq", 0) == host_seq && on_b[0]["status"] == "delivered";
  })) << Messages(*bob_).dump() << b_->Log();

  // The host's own user answers; both members store the answer, numbered
  // after the question.
  json answer = Send(*ann_, "filled, thanks");
  ASSERT_EQ(answer["result"], true) << answer.dump();
  ASSERT_TRUE(answer["data"].contains("hostSeq")) << answer.dump();
  const std::int64_t answer_seq = answer["data"]["hostSeq"];
  EXPECT_GT(answer_seq, host_seq);
  EXPECT_EQ(answer["data"]["status"], "delivered");
  for (auto [who, inst] : {std::pair{&*bob_, &*b_}, std::pair{&*cat_, &*c_}}) {
    EXPECT_TRUE(Eventually([&, who = who] {
      auto rows = Rows(*who, "filled, thanks");
      return rows.size() == 1 && rows[0].value("hostSeq", 0) == answer_seq;
    })) << Messages(*who).dump() << inst->Log();
  }
}

TEST_P(ChatMessagesAcross, AMessageSentWhileTheHostIsDownWaitsAndArrivesOnce) {
  // Room for the sends below within a minute.
  ASSERT_EQ(Call(*ann_, "POST", "/api/chat/servers/" + server_ + "/settings/save",
                 {{"key", "maxSendsPerMinute"}, {"value", 200}, {"type", "int"}})["result"],
            true);
  ASSERT_TRUE(Eventually([&] {
    const json rows = Call(*bob_, "GET", "/api/chat/servers/" + server_ + "/settings")["data"];
    for (const json& row : rows) {
      if (row.value("key", "") == "maxSendsPerMinute") return row["value"] == 200;
    }
    return false;
  })) << b_->Log();
  a_->Stop();
  // Until B's client notices that A is gone, a send is still handed to it;
  // such a message waits for A's acknowledgement all the same.
  std::vector<std::string> texts;
  json sent;
  ASSERT_TRUE(Eventually([&] {
    texts.push_back("queued " + std::to_string(texts.size()));
    sent = Send(*bob_, texts.back());
    EXPECT_EQ(sent["result"], true) << sent.dump();
    return sent["data"].value("status", "") == "pending";
  }, std::chrono::seconds(40))) << sent.dump() << b_->Log();
  EXPECT_FALSE(sent["data"].contains("hostSeq"));
  auto waiting = Rows(*bob_, texts.back());
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["status"], "pending");
  // More than the flush bucket's burst of older messages waiting: each
  // send answers at once, waiting behind them.
  for (int i = 0; i < 50; ++i) {
    texts.push_back("behind " + std::to_string(i));
    json more = Send(*bob_, texts.back());
    ASSERT_EQ(more["result"], true) << more.dump();
    ASSERT_EQ(more["data"]["status"], "pending") << more.dump();
  }

  // A returns; B's client registers again and flushes its outbox.
  a_->Restart();
  ASSERT_TRUE(a_->WaitReady()) << a_->Log();
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Eventually([&] {
      auto on_b = Rows(*bob_, text);
      return on_b.size() == 1 && on_b[0].contains("hostSeq") && on_b[0]["status"] == "delivered";
    }, std::chrono::seconds(40))) << Messages(*bob_).dump() << b_->Log();
  }
  // Another send flushes again; nothing reaches A twice.
  ASSERT_TRUE(BothOnline()) << a_->Log();
  ASSERT_EQ(Send(*bob_, "after the return")["result"], true);
  ASSERT_TRUE(Eventually([&] { return Rows(*cat_, "after the return").size() == 1; })) << c_->Log();
  ASSERT_TRUE(Eventually([&] { return Rows(*ann_, "after the return").size() == 1; })) << a_->Log();
  // Each once, and numbered by A in the order B's user sent them.
  std::int64_t last = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto on_a = Rows(*ann_, text);
    ASSERT_EQ(on_a.size(), 1u) << Messages(*ann_).dump();
    EXPECT_EQ(on_a[0]["hostSeq"], Rows(*bob_, text)[0]["hostSeq"]);
    const std::int64_t seq = on_a[0]["hostSeq"];
    EXPECT_GT(seq, last);
    last = seq;
  }
}

TEST_P(ChatMessagesAcross, MemberInstancesCheckWithTheHostsSettingsAndPaceABurstWithoutLosingOrder) {
  auto save = [&](const std::string& key, const json& value, const std::string& type) {
    json r = Call(*ann_, "POST", "/api/chat/servers/" + server_ + "/settings/save",
                  {{"key", key}, {"value", value}, {"type", type}});
    ASSERT_EQ(r["result"], true) << r.dump();
  };
  auto setting = [&](RawClient& who, const std::string& key) {
    json rows = Call(who, "GET", "/api/chat/servers/" + server_ + "/settings")["data"];
    for (const json& row : rows) {
      if (row.value("key", "") == key) return row["value"];
    }
    return json();
  };
  // Above the default ceiling of 30, which the members would apply on
  // their own.
  save("maxSendsPerMinute", 100, "int");
  save("tombstones.mode", "repliesOnly", "string");
  for (auto [who, inst] : {std::pair{&*bob_, &*b_}, std::pair{&*cat_, &*c_}}) {
    EXPECT_TRUE(Eventually([&, who = who] {
      return setting(*who, "maxSendsPerMinute") == 100 && setting(*who, "tombstones.mode") == "repliesOnly";
    })) << inst->Log();
  }

  // Past the relay client's pace and past 30 in a minute: every send is
  // answered at once, handed over or (while a flush of B's outbox holds the
  // turn) waiting behind it, and A numbers them in sending order.
  const int burst = 40;
  for (int i = 0; i < burst; ++i) {
    json sent = Send(*bob_, "burst " + std::to_string(i));
    ASSERT_EQ(sent["result"], true) << i << sent.dump();
    const std::string status = sent["data"].value("status", "");
    ASSERT_TRUE(status == "delivered" || status == "pending") << i << sent.dump();
  }
  std::int64_t last = 0;
  for (int i = 0; i < burst; ++i) {
    SCOPED_TRACE(i);
    std::vector<json> on_a;
    ASSERT_TRUE(Eventually([&] {
      on_a = Rows(*ann_, "burst " + std::to_string(i));
      return on_a.size() == 1 && on_a[0].contains("hostSeq");
    }, std::chrono::seconds(60))) << a_->Log();
    const std::int64_t seq = on_a[0]["hostSeq"];
    EXPECT_GT(seq, last);
    last = seq;
  }

  // A lower ceiling is applied on B too. The count is per clock minute, so
  // the burst's minute may have ended by now: of three sends in a row at
  // most two pass, and the first refused one says why.
  save("maxSendsPerMinute", 2, "int");
  ASSERT_TRUE(Eventually([&] { return setting(*bob_, "maxSendsPerMinute") == 2; })) << b_->Log();
  int passed = 0;
  json refused;
  for (int i = 0; i < 3 && refused.is_null(); ++i) {
    json sent = Send(*bob_, "one too many " + std::to_string(i));
    if (sent["result"] == true) {
      ++passed;
    } else {
      refused = sent;
    }
  }
  EXPECT_LE(passed, 2);
  EXPECT_NE(refused.dump().find("Sending too fast"), std::string::npos) << refused.dump();
}

// A second user of B joins while the host's roster, arriving over bob's
// relay connection, stores the newcomer's member row on B between the
// join's look-up and its insert. A trigger on B's table plays the roster:
// it stores the row just before the join's own insert.
TEST_P(ChatMessagesAcross, ASecondUserOfAMemberInstanceJoinsWhileTheRosterStoresTheirRow) {
  b_->Stop();
  {
    const bool b_on_sqlite = GetParam();
    auto b = db::Open(ChatStoreOfB());
    ASSERT_TRUE(b.ok()) << b.error().Text();
    const std::vector<std::string> sql =
        b_on_sqlite
            ? std::vector<std::string>{"CREATE TRIGGER roster_first BEFORE INSERT ON chat_members WHEN NEW.source IS NOT "
                                       "'peer' AND NOT EXISTS (SELECT 1 FROM chat_members WHERE server_id = "
                                       "NEW.server_id AND pubkey = NEW.pubkey) BEGIN INSERT INTO chat_members "
                                       "(server_id, pubkey, handle, source) VALUES (NEW.server_id, NEW.pubkey, "
                                       "'from-roster', 'peer'); END"}
            : std::vector<std::string>{
                  "CREATE FUNCTION roster_first() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.source IS "
                  "DISTINCT FROM 'peer' AND NOT EXISTS (SELECT 1 FROM chat_members WHERE server_id = NEW.server_id "
                  "AND pubkey = NEW.pubkey) THEN INSERT INTO chat_members (server_id, pubkey, handle, source) VALUES "
                  "(NEW.server_id, NEW.pubkey, 'from-roster', 'peer'); END IF; RETURN NEW; END $$",
                  "CREATE TRIGGER roster_first BEFORE INSERT ON chat_members FOR EACH ROW EXECUTE FUNCTION "
                  "roster_first()"};
    for (const auto& q : sql) {
      auto n = b->Exec(q);
      ASSERT_TRUE(n.ok()) << n.error().Text();
    }
    b->Close();
  }
  b_->Restart();
  ASSERT_TRUE(b_->WaitReady()) << b_->Log();
  SecondUserOnB();
  if (HasFatalFailure()) return;
  RawClient& dan = *dan_;

  json joined = Call(dan, "POST", "/api/chat/servers/join", {{"inviteUrl", link_}, {"handle", "dan"}});
  ASSERT_EQ(joined["result"], true) << joined.dump() << b_->Log();
  // The row the roster stored is dan's own now: live, with dan's handle.
  const std::string dan_key = Call(dan, "GET", "/api/chat/identity")["data"]["publicKey"];
  json members, mine;
  ASSERT_TRUE(Eventually([&] {
    members = Call(dan, "GET", "/api/chat/servers/" + server_ + "/members");
    for (const json& m : members["data"]) {
      if (m.value("pubkey", "") == dan_key) mine = m;
    }
    return mine.is_object();
  })) << dan_key << " " << members.dump();
  EXPECT_EQ(mine["handle"], "dan");
}

// Two users of B are members of A's server: each sends and reads with its
// own copy of the channel key, through a rotation when a third member is
// kicked, and each can still send with A out of reach, which needs the key
// it holds itself.
TEST_P(ChatMessagesAcross, TwoUsersOfOneMemberInstanceEachSendAndReadThroughAKeyRotation) {
  SecondUserOnB();
  if (HasFatalFailure()) return;
  RawClient& dan = *dan_;
  json joined = Call(dan, "POST", "/api/chat/servers/join", {{"inviteUrl", link_}, {"handle", "dan"}});
  ASSERT_EQ(joined["result"], true) << joined.dump() << b_->Log();
  ASSERT_TRUE(SeesOnline(*ann_, "dan")) << a_->Log();

  // Each of the three writes once; A's user reads the two of B, B's users
  // read each other and A's user.
  for (auto [who, text] : {std::pair{&*bob_, "bob before"}, std::pair{&dan, "dan before"},
                           std::pair{&*ann_, "ann before"}}) {
    json sent = Send(*who, text);
    ASSERT_EQ(sent["result"], true) << text << " " << sent.dump() << b_->Log();
  }
  for (const char* text : {"bob before", "dan before"}) {
    EXPECT_TRUE(Eventually([&] { return Rows(*ann_, text).size() == 1; })) << text << Messages(*ann_).dump()
                                                                           << a_->Log();
  }
  for (RawClient* reader : {&*bob_, &dan}) {
    for (const char* text : {"bob before", "dan before", "ann before"}) {
      EXPECT_TRUE(Eventually([&] { return Holds(*reader, text); })) << text << Messages(*reader).dump() << b_->Log();
    }
  }

  // A kicks cat: the channel's key turns over for those who stay.
  const std::string cat_key = Call(*cat_, "GET", "/api/chat/identity")["data"]["publicKey"];
  json kicked = Call(*ann_, "POST", "/api/chat/servers/" + server_ + "/members/kick", {{"pubkey", cat_key}});
  ASSERT_EQ(kicked["result"], true) << kicked.dump();

  // Each B user writes once more. A send that beats the new key to B is
  // refused by A as sealed with the old one, so a user writes again until
  // a message of its own reaches A.
  std::vector<std::string> after;
  for (auto [who, name] : {std::pair{&*bob_, "bob"}, std::pair{&dan, "dan"}}) {
    bool reached = false;
    for (int attempt = 0; attempt < 5 && !reached; ++attempt) {
      const std::string text = std::string(name) + " after " + std::to_string(attempt);
      json sent = Send(*who, text);
      ASSERT_EQ(sent["result"], true) << text << " " << sent.dump() << b_->Log();
      Eventually([&] {
        if (Rows(*ann_, text).size() == 1) reached = true;
        auto mine = Rows(*who, text);
        return reached || (mine.size() == 1 && mine[0].value("status", "") == "failed");
      });
      if (reached) after.push_back(text);
    }
    ASSERT_TRUE(reached) << name << Messages(*ann_).dump() << b_->Log();
  }
  ASSERT_EQ(Send(*ann_, "ann after")["result"], true);
  after.push_back("ann after");
  for (RawClient* reader : {&*bob_, &dan}) {
    for (const std::string& text : after) {
      EXPECT_TRUE(Eventually([&] { return Holds(*reader, text); })) << text << Messages(*reader).dump() << b_->Log();
    }
  }

  // With A down neither can fetch a key: each seals with its own, and the
  // messages wait for A.
  a_->Stop();
  for (auto [who, text] : {std::pair{&*bob_, "bob offline"}, std::pair{&dan, "dan offline"}}) {
    json sent = Send(*who, text);
    EXPECT_EQ(sent["result"], true) << text << " " << sent.dump() << b_->Log();
  }
  a_->Restart();
  ASSERT_TRUE(a_->WaitReady()) << a_->Log();
  for (const char* text : {"bob offline", "dan offline"}) {
    EXPECT_TRUE(Eventually([&] { return Rows(*ann_, text).size() == 1; }, std::chrono::seconds(90)))
        << text << Messages(*ann_).dump() << b_->Log();
    for (RawClient* reader : {&*bob_, &dan}) {
      EXPECT_TRUE(Eventually([&] { return Holds(*reader, text); })) << text << Messages(*reader).dump() << b_->Log();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, ChatMessagesAcross, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HostOnPostgres" : "HostOnSQLite"; });

}  // namespace
