// Direct messages across three instances of the test edition, each a
// process with its own database: A hosts a server, users of B and C join
// it. B's user writes C's user through A: the messages wait behind a DM
// request on A until C accepts from C's instance, then arrive oldest
// first; edits, deletes and answers follow; C's block drops B's next
// message without a word to B; the same walk once more with curl. A
// message written before B heard C's X25519 key waits and arrives once the
// key comes. B's images in a DM reach C's browser through C, which fetches
// them from A for the pair alone. B's user's per-server switches reach A,
// which keeps them. The first instance runs on PostgreSQL and the others
// on SQLite, or the other way round.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/chat/three_instances.hpp"
#include "db/db.hpp"
#include "support/run_process.hpp"
#include "db/store.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;

using chattest::Call;
using chattest::Eventually;

using chattest::Form;
using chattest::kForm;

// Bytes whose offsets differ, so a wrong or shifted copy shows.
std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xff);
  return s;
}

class ChatDMAcross : public chattest::ThreeInstances {
 protected:
  void SetUp() override {
    // The benchmark starts no instances unless asked for.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (name.starts_with("Bench") && std::getenv("TERMINAL_CHAT_DM_BENCH") == nullptr) {
      GTEST_SKIP() << "set TERMINAL_CHAT_DM_BENCH to run";
    }
    StartAndInvite("chat-dm-across");
    if (HasFatalFailure() || IsSkipped()) return;
    // Cat takes DM requests from members of shared servers; Bob doesn't.
    json cat_id = Call(*cat_, "POST", "/api/chat/identity", {{"handle", "cat"}});
    ASSERT_EQ(cat_id["result"], true) << cat_id.dump();
    cat_key_ = cat_id["data"]["publicKey"];
    ASSERT_EQ(Call(*cat_, "POST", "/api/chat/identity/dms", {{"enabled", true}})["result"], true);
    json bob_id = Call(*bob_, "POST", "/api/chat/identity", {{"handle", "bob"}});
    ASSERT_EQ(bob_id["result"], true) << bob_id.dump();
    bob_key_ = bob_id["data"]["publicKey"];
    JoinBoth();
    if (HasFatalFailure()) return;
    // A counts both online; each member's instance learns it of the other
    // from A's presence frames, and only then routes DMs through A.
    ASSERT_TRUE(SeesOnline(*bob_, "cat")) << b_->Log();
    ASSERT_TRUE(SeesOnline(*cat_, "bob")) << c_->Log();
  }

  // One call of a walk: through the test's client, or, with curl_ set,
  // through curl with the session's cookie and CSRF token, as a user at a
  // shell would make it.
  json Do(RawClient& who, const std::string& method, const std::string& path, const json& body = nullptr) {
    if (!curl_) return Call(who, method, path, body);
    const int port = &who == &*ann_ ? a_->Port() : &who == &*bob_ ? b_->Port() : c_->Port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string cookie = "Cookie: " + who.CookieHeader();
    const json crumb = json::parse(testsupport::RunProcess({"/usr/bin/curl", "-s", "-H", cookie, base + "/crumb"}).out,
                                   nullptr, false);
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "-X", method, "-H", cookie};
    if (crumb.is_object() && crumb["data"].is_object() && crumb["data"]["crumb"].is_string()) {
      args.insert(args.end(), {"-H", "X-CSRF-Token: " + crumb["data"]["crumb"].get<std::string>()});
    }
    if (!body.is_null()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data", body.dump()});
    args.push_back(base + path);
    const std::string out = testsupport::RunProcess(args).out;
    json j = json::parse(out, nullptr, false);
    if (j.is_discarded()) return json{{"raw", out}, {"path", path}};
    return j;
  }

  json Send(RawClient& who, const std::string& text) {
    return Do(who, "POST", "/api/chat/servers/" + server_ + "/channels/" + channel_ + "/messages/send",
                {{"kind", "message"}, {"body", {{"text", text}}}});
  }
  std::vector<json> Rows(RawClient& who, const std::string& text) {
    std::vector<json> out;
    const json rows = Do(who, "GET", "/api/chat/servers/" + server_ + "/channels/" + channel_ + "/messages")["data"]["messages"];
    for (const json& m : rows) {
      if (m["body"].is_object() && m["body"].value("text", "") == text) out.push_back(m);
    }
    return out;
  }
  json Messages(RawClient& who, const std::string& dm) {
    return Do(who, "GET", "/api/chat/dms/" + dm + "/messages?after=0")["data"]["messages"];
  }
  std::vector<std::string> Texts(RawClient& who, const std::string& dm) {
    std::vector<std::string> out;
    const json rows = Messages(who, dm);
    for (const json& m : rows) out.push_back(m["body"].value("text", ""));
    return out;
  }
  json SendDM(RawClient& who, const std::string& dm, const std::string& text) {
    return Do(who, "POST", "/api/chat/dms/" + dm + "/messages/send", {{"kind", "message"}, {"body", {{"text", text}}}});
  }
  // The user's one conversation, once it exists.
  std::string OnlyDM(RawClient& who) {
    std::string id;
    Eventually([&] {
      json l = Do(who, "GET", "/api/chat/dms");
      if (l["data"].size() != 1) return false;
      id = l["data"][0]["id"];
      return true;
    });
    return id;
  }

  // B's user writes C's user through A: a request until C accepts from
  // C's instance, the held messages oldest first, edits and deletes, read
  // receipts both ways, C's instance down and back, and C's block.
  void WalkRequestAcceptReadAndBlock() {
    // Bob keeps DMs off: Cat cannot open a conversation with him.
    json refused = Do(*cat_, "POST", "/api/chat/dms/create", {{"peerPubkey", bob_key_}});
    EXPECT_EQ(refused["data"], "This user has disabled direct messages.") << refused.dump();
    // Bob's instance learns Cat's switch with the host's roster.
    json conv;
    ASSERT_TRUE(Eventually([&] {
      conv = Do(*bob_, "POST", "/api/chat/dms/create", {{"peerPubkey", cat_key_}});
      return conv["result"] == true;
    })) << conv.dump() << b_->Log();
    const std::string dm = conv["data"]["id"];
    // Cat takes DMs from members but does not know Bob yet: a request.
    for (const char* text : {"first", "second", "third"}) {
      json sent = SendDM(*bob_, dm, text);
      ASSERT_EQ(sent["result"], true) << sent.dump();
      EXPECT_EQ(sent["data"]["status"], "delivered") << "handed to the host" << b_->Log();
    }
    std::string request;
    ASSERT_TRUE(Eventually([&] {
      json l = Do(*cat_, "GET", "/api/chat/dms/requests");
      if (l["data"].size() != 1) return false;
      request = l["data"][0]["id"];
      return l["data"][0]["initiatorPubkey"] == bob_key_;
    })) << c_->Log() << a_->Log();
    EXPECT_EQ(Do(*cat_, "GET", "/api/chat/dms")["data"].size(), 0u) << "nothing delivered before the answer";
    // Bob's instance has no row of the request and forwards his answer; the
    // host refuses it, since only the recipient answers.
    EXPECT_EQ(Do(*bob_, "POST", "/api/chat/dms/requests/" + request + "/respond", {{"action", "accept"}})["result"],
              true);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(Do(*cat_, "GET", "/api/chat/dms")["data"].size(), 0u) << "the initiator's answer changed nothing";
    json bad = Do(*cat_, "POST", "/api/chat/dms/requests/" + request + "/respond", {{"action", "maybe"}});
    EXPECT_EQ(bad["code"], 1009);
    json accepted = Do(*cat_, "POST", "/api/chat/dms/requests/" + request + "/respond", {{"action", "accept"}});
    ASSERT_EQ(accepted["result"], true) << accepted.dump() << c_->Log();

    const std::string cat_dm = OnlyDM(*cat_);
    ASSERT_FALSE(cat_dm.empty()) << c_->Log() << a_->Log();
    ASSERT_TRUE(Eventually([&] { return Texts(*cat_, cat_dm).size() == 3; })) << Messages(*cat_, cat_dm).dump() << c_->Log();
    EXPECT_EQ(Texts(*cat_, cat_dm), (std::vector<std::string>{"first", "second", "third"}));
    ASSERT_TRUE(Eventually([&] { return Do(*cat_, "GET", "/api/chat/dms/requests")["data"].empty(); }));

    // Edits and deletes follow the same road.
    ASSERT_EQ(Do(*bob_, "POST", "/api/chat/dms/" + dm + "/messages/edit", {{"seq", "1"}, {"body", {{"text", "1st"}}}})["result"],
              true);
    ASSERT_EQ(Do(*bob_, "POST", "/api/chat/dms/" + dm + "/messages/delete", {{"seq", "2"}})["result"], true);
    EXPECT_TRUE(Eventually([&] { return Texts(*cat_, cat_dm) == std::vector<std::string>{"1st", "third"}; }))
        << Messages(*cat_, cat_dm).dump() << c_->Log();

    // Cat answers: the pair is open, no second request.
    json back = SendDM(*cat_, cat_dm, "hello bob");
    ASSERT_EQ(back["result"], true) << back.dump();
    EXPECT_TRUE(Eventually([&] { return Texts(*bob_, dm) == std::vector<std::string>{"1st", "third", "hello bob"}; }))
        << Messages(*bob_, dm).dump() << b_->Log() << a_->Log();

    // Read receipts move both ways.
    ASSERT_EQ(Do(*cat_, "POST", "/api/chat/dms/" + cat_dm + "/read", {{"seq", 3}})["data"]["pos"], 3);
    EXPECT_TRUE(Eventually([&] { return Do(*bob_, "GET", "/api/chat/dms/" + dm + "/read-state")["data"]["pos"] == 3; }))
        << b_->Log();
    ASSERT_EQ(Do(*bob_, "POST", "/api/chat/dms/read", json::object())["data"]["count"], 1);
    EXPECT_TRUE(Eventually([&] { return Do(*cat_, "GET", "/api/chat/dms/" + cat_dm + "/read-state")["data"]["pos"] == 4; }))
        << c_->Log();

    // While Cat's instance is down, Bob's messages wait (in his outbox, or
    // as the host's kept copies while the host still counts Cat online) and
    // arrive once, in order, when she is back.
    c_->Stop();
    std::vector<std::string> away;
    json waiting;
    ASSERT_TRUE(Eventually([&] {
      away.push_back("away " + std::to_string(away.size()));
      waiting = SendDM(*bob_, dm, away.back());
      return waiting["data"].value("status", "") == "pending";
    }, std::chrono::seconds(40))) << waiting.dump() << b_->Log();
    c_->Restart();
    ASSERT_TRUE(c_->WaitReady()) << c_->Log();
    // Her browser opens the server again, which starts her relay client.
    ASSERT_EQ(Do(*cat_, "POST", "/api/chat/servers/" + server_ + "/connect")["result"], true) << c_->Log();
    ASSERT_TRUE(BothOnline()) << a_->Log();
    away.push_back("back again");
    ASSERT_EQ(SendDM(*bob_, dm, away.back())["result"], true);
    std::vector<std::string> want{"1st", "third", "hello bob"};
    want.insert(want.end(), away.begin(), away.end());
    EXPECT_TRUE(Eventually([&] { return Texts(*cat_, cat_dm).size() >= want.size(); }, std::chrono::seconds(40)))
        << Messages(*cat_, cat_dm).dump() << c_->Log();
    EXPECT_EQ(Texts(*cat_, cat_dm), want);

    // Cat blocks Bob on her own instance: Bob's next message vanishes and Bob
    // is not told; a later message of Cat still reaches Bob.
    ASSERT_EQ(Do(*cat_, "POST", "/api/chat/blocks", {{"pubkey", bob_key_}})["result"], true);
    json hidden = SendDM(*bob_, dm, "are you there");
    EXPECT_EQ(hidden["data"]["status"], "delivered");
    ASSERT_EQ(SendDM(*cat_, cat_dm, "still me")["result"], true);
    // Listed by number, and the two series interleave: compared as sets.
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    std::vector<std::string> bob_want = want;
    bob_want.push_back("still me");
    bob_want.push_back("are you there");
    ASSERT_TRUE(Eventually([&] { return sorted(Texts(*bob_, dm)) == sorted(bob_want); })) << Messages(*bob_, dm).dump();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    want.push_back("still me");
    EXPECT_EQ(sorted(Texts(*cat_, cat_dm)), sorted(want));
    const json bob_rows = Messages(*bob_, dm);
    for (const json& m : bob_rows) {
      if (m["body"].value("text", "") == "are you there") {
        EXPECT_EQ(m["status"], "delivered") << "no denial reached Bob";
      }
    }
  }

  // The host's kept copies for `pubkey` (its store-and-forward rows).
  // A's chat store: its own PostgreSQL database when it runs on one, else
  // the file under A's directory.
  db::OpenOptions ChatStoreOfA() const {
    return GetParam() ? db::OpenOptions{.dialect = db::Dialect::kPostgres,
                                        .dsn = db::AppendSearchPath(pgs_.front()->DSN(), "chat")}
                      : db::OpenOptions{.dialect = db::Dialect::kSQLite,
                                        .dsn = (dir_ / "a" / "appdata" / "brimel_chat" / "chat.db").string() +
                                               std::string(db::kSQLiteParams)};
  }

  std::int64_t KeptOnHostFor(const std::string& pubkey) {
    auto a = db::Open(ChatStoreOfA());
    EXPECT_TRUE(a.ok()) << a.error().Text();
    if (!a.ok()) return -1;
    auto n = a->Query("SELECT COUNT(*) FROM chat_pending_blobs WHERE recipient_pubkey = ?", {pubkey});
    EXPECT_TRUE(n.ok()) << n.error().Text();
    const std::int64_t got = n.ok() && !n->rows.empty() ? n->rows[0][0].Int() : -1;
    a->Close();
    return got;
  }

  std::string bob_key_, cat_key_;
  bool curl_ = false;
};

TEST_P(ChatDMAcross, ARequestWaitsOnTheHostUntilTheRecipientAcceptsThenMessagesFlowBothWays) {
  WalkRequestAcceptReadAndBlock();
}

// Ann is a user of the hosting instance and never opens the server: her
// browser is not even connected. Bob's DM is handed to A all the same,
// which holds it for her behind a request she finds on her own instance;
// once she accepts, the message is there. Nothing waits in Bob's outbox
// for a connection of hers that may never come.
TEST_P(ChatDMAcross, ADMToAUserOfTheHostReachesHerWithoutHerEverOpeningTheServer) {
  json ann_id = Call(*ann_, "GET", "/api/chat/identity");
  ASSERT_EQ(ann_id["result"], true) << ann_id.dump();
  const std::string ann_key = ann_id["data"]["publicKey"];
  // She takes DMs from the members of her server; Bob's instance learns
  // that with the host's roster.
  json on = Call(*ann_, "POST", "/api/chat/servers/" + server_ + "/members/me/dm-override", {{"override", true}});
  ASSERT_EQ(on["result"], true) << on.dump();
  json conv;
  ASSERT_TRUE(Eventually([&] {
    conv = Call(*bob_, "POST", "/api/chat/dms/create", {{"peerPubkey", ann_key}});
    return conv["result"] == true;
  })) << conv.dump() << b_->Log();
  const std::string dm = conv["data"]["id"];
  json sent = SendDM(*bob_, dm, "hello ann");
  ASSERT_EQ(sent["result"], true) << sent.dump();
  EXPECT_EQ(sent["data"]["status"], "delivered") << "handed to the host that holds her" << b_->Log();

  std::string request;
  ASSERT_TRUE(Eventually([&] {
    json l = Call(*ann_, "GET", "/api/chat/dms/requests");
    if (l["data"].size() != 1) return false;
    request = l["data"][0]["id"];
    return l["data"][0]["initiatorPubkey"] == bob_key_;
  })) << a_->Log() << b_->Log();
  ASSERT_EQ(Call(*ann_, "POST", "/api/chat/dms/requests/" + request + "/respond", {{"action", "accept"}})["result"],
            true);
  const std::string ann_dm = OnlyDM(*ann_);
  ASSERT_FALSE(ann_dm.empty()) << a_->Log();
  EXPECT_TRUE(Eventually([&] { return Texts(*ann_, ann_dm) == std::vector<std::string>{"hello ann"}; }))
      << Messages(*ann_, ann_dm).dump() << a_->Log();
  // Bob's copy is no longer waiting anywhere on his side.
  const json mine = Messages(*bob_, dm);
  ASSERT_EQ(mine.size(), 1u) << mine.dump();
  EXPECT_EQ(mine[0]["status"], "delivered");
}

// The same walk with every step of it typed as curl commands.
// Bob's instance does not host the server: each switch he sets there goes
// to A over his relay client, and A, the host, keeps it on his member row
// in its own column, leaving the other switch as it was.
TEST_P(ChatDMAcross, AMembersSwitchOnAJoinedServerIsKeptByTheHost) {
  struct Case {
    const char* path;
    const char* column;
    json value;
  };
  const Case cases[] = {
      {"dm-override", "dm_override", true},
      {"friend-req-override", "friend_req_override", false},
      {"dm-override", "dm_override", false},
      {"friend-req-override", "friend_req_override", true},
  };
  // The host's value of one switch of Bob's: "null", "true" or "false".
  auto on_host = [&](const std::string& column) {
    auto a = db::Open(ChatStoreOfA());
    if (!a.ok()) return std::string("unopened: ") + a.error().Text();
    auto r = a->Query("SELECT " + column + " FROM chat_members WHERE server_id = ? AND pubkey = ?",
                      {server_, bob_key_});
    std::string got = "no row";
    if (r.ok() && !r->rows.empty()) got = r->rows[0][0].IsNull() ? "null" : r->rows[0][0].Bool() ? "true" : "false";
    a->Close();
    return got;
  };
  ASSERT_EQ(on_host("dm_override"), "null");
  ASSERT_EQ(on_host("friend_req_override"), "null");
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " " + k.value.dump());
    json r = Call(*bob_, "POST", "/api/chat/servers/" + server_ + "/members/me/" + k.path, {{"override", k.value}});
    ASSERT_EQ(r["result"], true) << r.dump();
    EXPECT_EQ(r["data"]["override"], k.value);
    std::string got;
    EXPECT_TRUE(Eventually([&] { return (got = on_host(k.column)) == k.value.dump(); }, std::chrono::seconds(20)))
        << got << a_->Log();
  }
  EXPECT_EQ(on_host("dm_override"), "false");
  EXPECT_EQ(on_host("friend_req_override"), "true");
}

TEST_P(ChatDMAcross, TheSameWalkWithCurlAsANewUserWould) {
  if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is missing";
  curl_ = true;
  WalkRequestAcceptReadAndBlock();
}

// Bob writes Cat before his instance has heard her X25519 key, as when it
// mirrored her membership before her instance first registered with the
// host: his messages and an edit wait in his outbox while she is away;
// her registration brings the key through the host, and they leave with
// the conversation's key wrapped for her, wait behind the request on A and
// arrive once, in order, readable, followed by a later message.
TEST_P(ChatDMAcross, MessagesWrittenBeforeThePeersKeyIsKnownArriveInOrderOnceItIs) {
  c_->Stop();
  // Bob's instance forgets Cat's key: the state of a member row mirrored
  // from a roster sent before her registration. A roster the host sends
  // meanwhile (it re-sends one after registrations) would bring the key
  // back, so a trigger keeps it empty until Cat's instance starts again.
  auto b = db::Open(ChatStoreOfB());
  ASSERT_TRUE(b.ok()) << b.error().Text();
  const std::vector<std::string> hold =
      GetParam()
          ? std::vector<std::string>{"CREATE TABLE held_keys (pubkey TEXT)",
                                     "CREATE TRIGGER hold_key AFTER UPDATE OF x25519_pubkey ON chat_members WHEN "
                                     "NEW.x25519_pubkey <> '' AND NEW.pubkey IN (SELECT pubkey FROM held_keys) BEGIN "
                                     "UPDATE chat_members SET x25519_pubkey = '' WHERE id = NEW.id; END"}
          : std::vector<std::string>{
                "CREATE TABLE held_keys (pubkey TEXT)",
                "CREATE FUNCTION hold_key() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.pubkey IN (SELECT "
                "pubkey FROM held_keys) THEN NEW.x25519_pubkey := ''; END IF; RETURN NEW; END $$",
                "CREATE TRIGGER hold_key BEFORE UPDATE ON chat_members FOR EACH ROW EXECUTE FUNCTION hold_key()"};
  for (const auto& q : hold) {
    auto n = b->Exec(q);
    ASSERT_TRUE(n.ok()) << q << ": " << n.error().Text();
  }
  ASSERT_TRUE(b->Exec("INSERT INTO held_keys (pubkey) VALUES (?)", {cat_key_}).ok());
  for (const char* key : {"a roster's key", ""}) {
    auto n = b->Exec("UPDATE chat_members SET x25519_pubkey = ? WHERE pubkey = ?", {std::string(key), cat_key_});
    ASSERT_TRUE(n.ok()) << n.error().Text();
    ASSERT_GE(*n, 1);
  }
  auto kept = b->Query("SELECT x25519_pubkey FROM chat_members WHERE pubkey = ?", {cat_key_});
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  for (const auto& r : kept->rows) ASSERT_EQ(r[0].Text(), "") << "the trigger holds the key back";
  json conv;
  ASSERT_TRUE(Eventually([&] {
    conv = Call(*bob_, "POST", "/api/chat/dms/create", {{"peerPubkey", cat_key_}});
    return conv["result"] == true;
  })) << conv.dump() << b_->Log();
  const std::string dm = conv["data"]["id"];
  for (const char* text : {"first", "second"}) {
    json sent = SendDM(*bob_, dm, text);
    ASSERT_EQ(sent["result"], true) << sent.dump();
    EXPECT_EQ(sent["data"]["status"], "pending") << b_->Log();
  }
  ASSERT_EQ(Call(*bob_, "POST", "/api/chat/dms/" + dm + "/messages/edit", {{"seq", "1"}, {"body", {{"text", "1st"}}}})
                ["result"],
            true);
  ASSERT_EQ(SendDM(*bob_, dm, "third")["data"]["status"], "pending");

  ASSERT_TRUE(b->Exec("DELETE FROM held_keys").ok());
  b->Close();
  c_->Restart();
  ASSERT_TRUE(c_->WaitReady()) << c_->Log();
  ASSERT_EQ(Call(*cat_, "POST", "/api/chat/servers/" + server_ + "/connect")["result"], true) << c_->Log();
  ASSERT_TRUE(BothOnline()) << a_->Log();
  std::string request;
  ASSERT_TRUE(Eventually([&] {
    json l = Call(*cat_, "GET", "/api/chat/dms/requests");
    if (l["data"].size() != 1) return false;
    request = l["data"][0]["id"];
    return l["data"][0]["initiatorPubkey"] == bob_key_;
  }, std::chrono::seconds(90))) << b_->Log() << a_->Log();
  ASSERT_EQ(Call(*cat_, "POST", "/api/chat/dms/requests/" + request + "/respond", {{"action", "accept"}})["result"],
            true);
  const std::string cat_dm = OnlyDM(*cat_);
  ASSERT_FALSE(cat_dm.empty()) << c_->Log();
  ASSERT_TRUE(Eventually([&] { return Texts(*cat_, cat_dm).size() >= 3; }))
      << Messages(*cat_, cat_dm).dump() << c_->Log();
  EXPECT_EQ(Texts(*cat_, cat_dm), (std::vector<std::string>{"1st", "second", "third"}));

  // Sent at once, or, while a flush of Bob's outbox that a roster or
  // reconnect scheduled still runs, queued behind it: either way it
  // arrives after the others and Bob's copy ends up delivered.
  json later = SendDM(*bob_, dm, "fourth");
  ASSERT_EQ(later["result"], true) << later.dump();
  EXPECT_TRUE(Eventually([&] { return Texts(*cat_, cat_dm).size() >= 4; })) << Messages(*cat_, cat_dm).dump();
  EXPECT_EQ(Texts(*cat_, cat_dm), (std::vector<std::string>{"1st", "second", "third", "fourth"}));
  // Bob's copies say they arrived.
  EXPECT_TRUE(Eventually([&] {
    const json rows = Messages(*bob_, dm);
    return rows.size() == 4 && std::all_of(rows.begin(), rows.end(), [](const json& m) {
      return m.value("status", "") == "delivered";
    });
  })) << Messages(*bob_, dm).dump();
}

// Cat's instance hangs: the host still counts her online, and its write of
// Bob's message goes into a socket that nobody reads any more; then her
// instance dies. The host keeps the message until her instance says it has
// it, so she finds it once she is back, once and in its place; every copy
// the host kept for her is gone once she has them.
TEST_P(ChatDMAcross, AMessageWrittenToAHangingInstanceArrivesWhenItIsBack) {
  json conv;
  ASSERT_TRUE(Eventually([&] {
    conv = Call(*bob_, "POST", "/api/chat/dms/create", {{"peerPubkey", cat_key_}});
    return conv["result"] == true;
  })) << conv.dump() << b_->Log();
  const std::string dm = conv["data"]["id"];
  ASSERT_EQ(SendDM(*bob_, dm, "hello")["result"], true);
  std::string request;
  ASSERT_TRUE(Eventually([&] {
    json l = Call(*cat_, "GET", "/api/chat/dms/requests");
    if (l["data"].size() != 1) return false;
    request = l["data"][0]["id"];
    return true;
  })) << c_->Log() << a_->Log();
  ASSERT_EQ(Call(*cat_, "POST", "/api/chat/dms/requests/" + request + "/respond", {{"action", "accept"}})["result"],
            true);
  const std::string cat_dm = OnlyDM(*cat_);
  ASSERT_FALSE(cat_dm.empty()) << c_->Log();
  ASSERT_TRUE(Eventually([&] { return Texts(*cat_, cat_dm) == std::vector<std::string>{"hello"}; }))
      << Messages(*cat_, cat_dm).dump() << c_->Log();

  // Her process stops short: its connection to the host stays open.
  const int pid = c_->Pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(-pid, SIGSTOP), 0);
  json sent = SendDM(*bob_, dm, "while she hangs");
  ASSERT_EQ(sent["result"], true) << sent.dump();
  EXPECT_EQ(sent["data"]["status"], "delivered") << "handed to the host, which counts her online" << b_->Log();
  // Bob's channel message follows the DM on his one connection to the host,
  // which handles a connection's frames in order: once it is in the
  // channel, the host has written the DM to her connection.
  ASSERT_EQ(Send(*bob_, "after the dm")["result"], true);
  ASSERT_TRUE(Eventually([&] { return !Rows(*ann_, "after the dm").empty(); })) << a_->Log();
  c_->Stop();

  c_->Restart();
  ASSERT_TRUE(c_->WaitReady()) << c_->Log();
  ASSERT_EQ(Call(*cat_, "POST", "/api/chat/servers/" + server_ + "/connect")["result"], true) << c_->Log();
  ASSERT_TRUE(BothOnline()) << a_->Log();
  ASSERT_EQ(SendDM(*bob_, dm, "and after")["result"], true);
  const std::vector<std::string> want{"hello", "while she hangs", "and after"};
  EXPECT_TRUE(Eventually([&] { return Texts(*cat_, cat_dm).size() >= want.size(); }, std::chrono::seconds(40)))
      << Messages(*cat_, cat_dm).dump() << c_->Log() << a_->Log();
  EXPECT_EQ(Texts(*cat_, cat_dm), want);
  EXPECT_TRUE(Eventually([&] { return KeptOnHostFor(cat_key_) == 0; })) << a_->Log();
}

TEST_P(ChatDMAcross, DMMediaReachesThePartnerThroughTheSharedHostAndNobodyElse) {
  json conv;
  ASSERT_TRUE(Eventually([&] {
    conv = Call(*bob_, "POST", "/api/chat/dms/create", {{"peerPubkey", cat_key_}});
    return conv["result"] == true;
  })) << conv.dump() << b_->Log();
  const std::string dm = conv["data"]["id"];
  // Two images from Bob: the first is opened before Cat blocks him, the
  // second only once she lifts the block.
  const std::string image = std::string("\x89PNG\r\n\x1a\n") + Pattern(6000, 5);
  const std::string later = std::string("\x89PNG\r\n\x1a\n") + Pattern(3000, 11);
  auto upload = [&](const std::string& data) {
    auto r = bob_->Send("POST", "/api/chat/dms/" + dm + "/media/upload", Form({{"mimeType", "image/png"}}, data),
                        kForm);
    json got = json::parse(r.body, nullptr, false);
    EXPECT_EQ(got.value("result", false), true) << r.body;
    return got.is_object() && got["data"].is_object() ? got["data"].value("blobId", "") : "";
  };
  const std::string blob = upload(image);
  const std::string blob2 = upload(later);
  ASSERT_FALSE(blob.empty());
  ASSERT_FALSE(blob2.empty());
  for (const std::string& id : {blob, blob2}) {
    json sent = Call(*bob_, "POST", "/api/chat/dms/" + dm + "/messages/send", {{"kind", "media"}, {"body", {{"blobId", id}}}});
    ASSERT_EQ(sent["result"], true) << sent.dump();
  }
  std::string request;
  ASSERT_TRUE(Eventually([&] {
    json l = Call(*cat_, "GET", "/api/chat/dms/requests");
    if (l["data"].size() != 1) return false;
    request = l["data"][0]["id"];
    return true;
  })) << c_->Log();
  ASSERT_EQ(Call(*cat_, "POST", "/api/chat/dms/requests/" + request + "/respond", {{"action", "accept"}})["result"], true);
  const std::string cat_dm = OnlyDM(*cat_);
  ASSERT_FALSE(cat_dm.empty()) << c_->Log();

  // Cat's browser asks her own instance, which fetches the blob from A
  // (the copy Bob's instance left there) once and keeps it.
  const std::string path = "/api/chat/media/" + blob;
  testsupport::RawResponse first;
  ASSERT_TRUE(Eventually([&] {
    first = cat_->Send("GET", path + "?dmId=" + cat_dm);
    return first.status == 200;
  }, std::chrono::seconds(60))) << first.status << c_->Log() << a_->Log();
  EXPECT_EQ(first.body, image);
  EXPECT_EQ(first.headers["x-chat-server-id"], "dm");
  EXPECT_EQ(first.headers["x-chat-mime-type"], "image/png");
  EXPECT_EQ(first.headers["x-chat-channel-id"], cat_dm) << "kept under her conversation";
  auto own = cat_->Send("GET", path, "", "application/json", "Range: bytes=0-99\r\n");
  EXPECT_EQ(own.status, 206);
  EXPECT_EQ(own.body, image.substr(0, 100));

  // A holds its copy for the pair only: its own user is refused it.
  EXPECT_EQ(ann_->Send("GET", path).status, 404);
  // Another user of C, a member of the same server: neither Cat's
  // conversation nor the copy C now keeps is his.
  // C's administrator lets the roles of C's other users use the chat app.
  json roles = Call(*cat_, "GET", "/api/roles/list");
  ASSERT_EQ(roles["result"], true) << roles.dump();
  for (const json& r : roles["data"]) {
    if (r.value("allowAll", false)) continue;
    ASSERT_EQ(Call(*cat_, "POST", "/api/roles/apps/set", {{"roleId", r["id"]}, {"appIds", {"brimel_chat"}}})["result"],
              true)
        << r.dump();
  }
  RawClient dan(c_->Port());
  dan.SignUpAndIn("dan@example.com", "danbrown", "Secret-pass-1");
  json joined = Call(dan, "POST", "/api/chat/servers/join", {{"inviteUrl", link_}, {"handle", "dan"}});
  ASSERT_EQ(joined["result"], true) << joined.dump();
  for (const std::string& q : {"?dmId=" + cat_dm, std::string(), "?serverId=" + server_}) {
    EXPECT_EQ(dan.Send("GET", path + q).status, 404) << q;
    EXPECT_EQ(dan.Send("GET", "/api/chat/media/" + blob2 + q).status, 404) << q;
  }

  // Cat blocks Bob: nothing more is fetched from him, and what she keeps is
  // no longer shown.
  ASSERT_EQ(Call(*cat_, "POST", "/api/chat/blocks", {{"pubkey", bob_key_}})["result"], true);
  EXPECT_EQ(cat_->Send("GET", "/api/chat/media/" + blob2 + "?dmId=" + cat_dm).status, 404);
  EXPECT_EQ(cat_->Send("GET", path).status, 404);
  ASSERT_EQ(Call(*cat_, "DELETE", "/api/chat/blocks/" + bob_key_)["result"], true);
  testsupport::RawResponse second;
  ASSERT_TRUE(Eventually([&] {
    second = cat_->Send("GET", "/api/chat/media/" + blob2 + "?dmId=" + cat_dm);
    return second.status == 200;
  }, std::chrono::seconds(60))) << second.status << c_->Log();
  EXPECT_EQ(second.body, later);
  EXPECT_EQ(cat_->Send("GET", path).body, image);
}

// The figure of docs/performance.md: DMs from B through A to C against
// channel messages from B through A to C in the same run, one message at
// a time, each timed from the send to its arrival in C's listing. Runs
// when TERMINAL_CHAT_DM_BENCH is set.
TEST_P(ChatDMAcross, BenchDMsAgainstChannelMessages) {
  json conv;
  ASSERT_TRUE(Eventually([&] {
    conv = Call(*bob_, "POST", "/api/chat/dms/create", {{"peerPubkey", cat_key_}});
    return conv["result"] == true;
  })) << conv.dump();
  const std::string dm = conv["data"]["id"];
  ASSERT_EQ(SendDM(*bob_, dm, "open")["result"], true);
  std::string request;
  ASSERT_TRUE(Eventually([&] {
    json l = Call(*cat_, "GET", "/api/chat/dms/requests");
    if (l["data"].size() != 1) return false;
    request = l["data"][0]["id"];
    return true;
  }));
  ASSERT_EQ(Call(*cat_, "POST", "/api/chat/dms/requests/" + request + "/respond", {{"action", "accept"}})["result"], true);
  const std::string cat_dm = OnlyDM(*cat_);
  ASSERT_TRUE(Eventually([&] { return Texts(*cat_, cat_dm).size() == 1; }));

  constexpr int kRounds = 3, kPerRound = 10;
  using Clock = std::chrono::steady_clock;
  auto timed = [&](auto send, auto arrived) {
    std::vector<double> ms;
    const auto start = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      const auto t0 = Clock::now();
      send(i);
      const auto until = Clock::now() + std::chrono::seconds(20);
      while (!arrived(i) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_TRUE(arrived(i)) << "message " << i << " did not arrive";
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(ms.begin(), ms.end());
    return std::pair{kPerRound / secs, ms[ms.size() / 2]};
  };
  int dm_count = 1;
  for (int round = 0; round < kRounds; ++round) {
    auto [dm_rate, dm_p50] = timed(
        [&](int i) { ASSERT_EQ(SendDM(*bob_, dm, "dm " + std::to_string(round) + "." + std::to_string(i))["result"], true); },
        [&](int i) { return static_cast<int>(Texts(*cat_, cat_dm).size()) >= dm_count + i + 1; });
    dm_count += kPerRound;
    (void)dm_rate;
    auto [ch_rate, ch_p50] = timed(
        [&](int i) {
          ASSERT_EQ(Send(*bob_, "ch " + std::to_string(round) + "." + std::to_string(i))["result"], true);
        },
        [&](int i) { return !Rows(*cat_, "ch " + std::to_string(round) + "." + std::to_string(i)).empty(); });
    std::fflush(stdout);
    std::printf("round %d: DMs %.1f/s p50 %.1f ms; channel %.1f/s p50 %.1f ms; ratio %.2f\n", round, dm_rate, dm_p50,
                ch_rate, ch_p50, dm_rate / ch_rate);
    std::fflush(stdout);
  }
  EXPECT_EQ(static_cast<int>(Texts(*cat_, cat_dm).size()), dm_count);
}

INSTANTIATE_TEST_SUITE_P(Databases, ChatDMAcross, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HostOnPostgres" : "HostOnSQLite"; });

}  // namespace
