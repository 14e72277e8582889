// The relay of the chat app in the running test edition, on SQLite and
// PostgreSQL, as member instances dial it: registration for the member's
// own identity and live memberships with presence and the connection cap,
// the reconcile each minute on a stopped clock, and what a member missed
// while offline in acknowledged batches.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "appcore/registry.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/moderation/bans.hpp"
#include "apps/chat/offline.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/dirty_marks.hpp"
#include "db/store.hpp"
#include "global/time.hpp"
#include "served_suite.hpp"

namespace chattest {
namespace {

TEST_P(ChatServed, TheRelayRegistersAMemberOnlyForItsOwnIdentityAndLiveMemberships) {
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  const std::string a = Post("/servers", {{"name", "Relay A"}})["data"]["id"];
  const std::string b = Post("/servers", {{"name", "Relay B"}})["data"]["id"];
  const std::string c = Post("/servers", {{"name", "Relay C"}})["data"]["id"];
  const std::string code = Post("/servers/" + a + "/invites/create", json::object())["data"]["code"];
  // The test writes the store itself after the redemption; the system bot's
  // join row would write it at the same time.
  ASSERT_EQ(Post("/servers/" + a + "/settings/save", {{"key", "systemMessages.joinLeave"}, {"value", false}, {"type", "bool"}})["result"],
            true);
  const Joiner j = Joiner::Make(), other = Joiner::Make();
  const externalapi::APIKey key = RedeemedKey(server_->Port(), code, j);
  chat::ChatBan ban{.ID = chat::moderation::BanIDFor(b, j.ed), .ServerID = b, .Pubkey = j.ed, .Handle = "bob",
                    .CreatedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(ban));

  auto ws = RelaySocket(server_->Port(), key);
  ASSERT_TRUE(ws.ok()) << ws.error().Text();
  web::WsClient& conn = **ws;
  // Nothing but a registration is answered before one succeeded; a frame
  // that is no object or of an unknown type is dropped too.
  for (const std::string& dropped : {json{{"type", "route"}, {"serverId", a}}.dump(), std::string("[1]"),
                                     json{{"type", "nonsense"}}.dump(), json{{"type", "members"}}.dump()}) {
    ASSERT_TRUE(conn.Send(dropped));
  }
  struct Refusal {
    json frame;
    const char* error;
  };
  const Refusal refusals[] = {
      {{{"type", "register"}, {"pubkey", other.ed}, {"servers", {a}}}, "identity_mismatch"},
      {{{"type", "register"}, {"pubkey", ""}, {"servers", {a}}}, "identity_mismatch"},
      {{{"type", "register"}, {"pubkey", j.ed}, {"servers", {c}}}, "not_a_member"},
      {{{"type", "register"}, {"pubkey", j.ed}, {"servers", {b, c}}}, "banned"},
      {{{"type", "register"}, {"pubkey", j.ed}, {"serverId", "nope"}}, "not_a_member"},
  };
  for (const Refusal& r : refusals) {
    ASSERT_TRUE(conn.Send(r.frame.dump()));
    EXPECT_EQ(NextFrame(conn, ""), (json{{"type", "error"}, {"error", r.error}})) << r.frame.dump();
  }
  // An empty list asks for nothing and gets no answer: the next answer is
  // the registration's.
  ASSERT_TRUE(conn.Send(json{{"type", "register"}, {"pubkey", j.ed}, {"servers", json::array()}, {"serverId", a}}.dump()));
  ASSERT_TRUE(conn.Send(json{{"type", "register"},
                             {"pubkey", j.ed},
                             {"handle", "bobby"},
                             {"accountName", "bobjones"},
                             {"servers", {a, b, a, 5, c}}}
                            .dump()));
  json registered = NextFrame(conn, "");
  EXPECT_EQ(registered, (json{{"type", "registered"},
                              {"serverId", a},
                              {"servers", {a}},
                              {"rejected", {{{"serverId", b}, {"error", "banned"}}, {{"serverId", c}, {"error", "not_a_member"}}}}}))
      << registered.dump();
  auto row = Store().First<chat::ChatMember>("server_id = ? AND pubkey = ?", {a, j.ed});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Handle, "bobby");
  EXPECT_EQ(row->AccountName, "bobjones");

  // A second member comes online over two connections: the first member
  // hears it once per registration, and only when the last connection
  // closes does it hear the member go offline. A second "register" on a
  // registered connection is dropped, and the hash it reports is asked for.
  const Joiner second = Joiner::Make();
  const externalapi::APIKey key2 = RedeemedKey(server_->Port(), code, second);
  auto s1 = RelaySocket(server_->Port(), key2);
  auto s2 = RelaySocket(server_->Port(), key2);
  ASSERT_TRUE(s1.ok() && s2.ok());
  const json reg2{{"type", "register"}, {"pubkey", second.ed}, {"handle", "sue"}, {"serverId", a}, {"x25519Pubkey", second.x},
                  {"avatarHash", std::string(64, 'a')}, {"emojiPackHash", ""}};
  ASSERT_TRUE((*s1)->Send(reg2.dump()));
  EXPECT_EQ(NextFrame(**s1, "registered")["servers"], json({a}));
  EXPECT_EQ(NextFrame(**s1, "avatar_sync_request"), json({{"type", "avatar_sync_request"}}));
  EXPECT_TRUE(NextFrame(**s1, "emoji_sync_request", std::chrono::milliseconds(300)).is_null());
  json online = NextFrame(conn, "presence_update");
  EXPECT_EQ(online, (json{{"type", "presence_update"},
                          {"serverId", a},
                          {"peer", {{"pubkey", second.ed}, {"handle", "sue"}, {"online", true}, {"x25519", second.x}}}}))
      << online.dump();
  ASSERT_TRUE((*s2)->Send(reg2.dump()));
  ASSERT_FALSE(NextFrame(**s2, "registered").is_null());
  EXPECT_EQ(NextFrame(conn, "presence_update")["peer"]["online"], true);
  ASSERT_TRUE(conn.Send(json{{"type", "register"}, {"pubkey", j.ed}, {"serverId", a}}.dump()));
  (*s1)->Close();
  s1->reset();
  EXPECT_TRUE(NextFrame(conn, "presence_update", std::chrono::milliseconds(500)).is_null());
  (*s2)->Close();
  json offline = NextFrame(conn, "presence_update");
  EXPECT_EQ(offline["peer"]["pubkey"], second.ed);
  EXPECT_EQ(offline["peer"]["online"], false);
  EXPECT_TRUE(NextFrame(conn, "registered", std::chrono::milliseconds(300)).is_null());

  // One key holds at most twelve relay connections.
  std::vector<std::unique_ptr<web::WsClient>> more;
  for (int i = 1; i < chat::kRelayConnsPerKey; ++i) {
    auto extra = RelaySocket(server_->Port(), key);
    ASSERT_TRUE(extra.ok()) << i << " " << extra.error().Text();
    more.push_back(std::move(*extra));
  }
  EXPECT_FALSE(RelaySocket(server_->Port(), key).ok());
}

// Every frame a socket receives until nothing came for the wait.
std::vector<std::string> FrameTypes(web::WsClient& ws, std::chrono::milliseconds quiet = std::chrono::milliseconds(700)) {
  std::vector<std::string> out;
  for (json f = NextFrame(ws, "", quiet); !f.is_null(); f = NextFrame(ws, "", quiet)) out.push_back(f.value("type", ""));
  std::sort(out.begin(), out.end());
  return out;
}

TEST_P(ChatServedOnAFakeClock, EveryMinuteTheReconcileRepeatsMarkedRostersAndAsksForHashesThatDiffer) {
  auto app = std::dynamic_pointer_cast<chat::ChatApp>(apps::Get()->Find(chat::kAppID));
  ASSERT_TRUE(app);
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  const std::string id = Post("/servers", {{"name", "Ticks"}})["data"]["id"];
  const std::string quiet = Post("/servers", {{"name", "Nobody online"}})["data"]["id"];
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const std::string stored_avatar(64, 'a'), stored_pack(64, 'b'), other(64, 'c');
  struct Case {
    const char* name;
    std::string avatar, pack;
    bool profile;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"both differ", other, other, true, {"avatar_sync_request", "emoji_sync_request"}},
      {"avatar as stored", stored_avatar, other, true, {"emoji_sync_request"}},
      {"pack as stored", other, stored_pack, true, {"avatar_sync_request"}},
      {"nothing reported", "", "", true, {}},
      {"no profile", other, other, false, {}},
  };
  std::vector<std::unique_ptr<web::WsClient>> peers;
  for (const Case& k : cases) {
    const Joiner j = Joiner::Make();
    const externalapi::APIKey key = RedeemedKey(server_->Port(), code, j);
    if (k.profile) {
      chat::ChatMemberProfile p{.ServerID = id, .Pubkey = j.ed, .IdentityAvatarHash = stored_avatar,
                                .EmojiPackHash = stored_pack, .CreatedAt = global::Time::Now(),
                                .UpdatedAt = global::Time::Now()};
      auto err = Store().Insert(p);
      ASSERT_FALSE(err) << k.name << ": " << err.Text();
    }
    auto ws = RelaySocket(server_->Port(), key);
    ASSERT_TRUE(ws.ok()) << k.name << ": " << ws.error().Text();
    json reg{{"type", "register"}, {"pubkey", j.ed}, {"serverId", id}, {"avatarHash", k.avatar},
             {"emojiPackHash", k.pack}};
    ASSERT_TRUE((*ws)->Send(reg.dump()));
    ASSERT_FALSE(NextFrame(**ws, "registered").is_null()) << k.name;
    peers.push_back(std::move(*ws));
  }
  // What registration itself sent (roster, presence, first requests) is
  // read away.
  for (auto& ws : peers) (void)FrameTypes(*ws);

  // The hosted server's roster is marked as not delivered, and so is a
  // server none of whose members is online.
  app->RelayDirty().Mark(id, chat::kDirtyRoster);
  app->RelayDirty().Mark(quiet, chat::kDirtyRoster);

  // Nothing before the minute is up.
  clock_.Advance(std::chrono::seconds(59));
  for (size_t i = 0; i < peers.size(); ++i) {
    EXPECT_EQ(FrameTypes(*peers[i]), std::vector<std::string>{}) << cases[i].name;
  }
  // The first pass: every peer gets the marked roster, and the requests its
  // hashes call for; the delivered mark is cleared, the other one kept.
  clock_.Advance(std::chrono::seconds(1));
  for (size_t i = 0; i < peers.size(); ++i) {
    std::vector<std::string> want = cases[i].asked;
    want.push_back("members");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(FrameTypes(*peers[i]), want) << cases[i].name;
  }
  EXPECT_FALSE(app->RelayDirty().Has(id, chat::kDirtyRoster));
  EXPECT_TRUE(app->RelayDirty().Has(quiet, chat::kDirtyRoster));
  // The next pass asks again while the profiles still differ, without a
  // roster this time.
  clock_.Advance(std::chrono::seconds(60));
  for (size_t i = 0; i < peers.size(); ++i) {
    EXPECT_EQ(FrameTypes(*peers[i]), cases[i].asked) << cases[i].name;
  }
  EXPECT_TRUE(app->RelayDirty().Has(quiet, chat::kDirtyRoster));
}

TEST_P(ChatServed, AMemberWhoWasOfflineGetsWhatItMissedInBatchesAndEachAckFreesItsCopy) {
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  const std::string a = Post("/servers", {{"name", "Away"}})["data"]["id"];
  ASSERT_EQ(Post("/servers/" + a + "/settings/save", {{"key", "systemMessages.joinLeave"}, {"value", false}, {"type", "bool"}})["result"],
            true);
  // The owner posts faster than the default ceiling of 30 a minute allows.
  ASSERT_EQ(Post("/servers/" + a + "/settings/save", {{"key", "maxSendsPerMinute"}, {"value", 0}, {"type", "int"}})["result"],
            true);
  const std::string code = Post("/servers/" + a + "/invites/create", json::object())["data"]["code"];
  const Joiner j = Joiner::Make();
  const externalapi::APIKey key = RedeemedKey(server_->Port(), code, j);
  db::DB h = Store();
  const std::string ch = h.First<chat::ChatChannel>("server_id = ?", {a}).value().ID;
  const std::string path = "/servers/" + a + "/channels/" + ch + "/messages/send";
  constexpr int kSent = 250;
  for (int i = 1; i <= kSent; ++i) {
    ASSERT_EQ(Post(path, {{"kind", "message"}, {"body", {{"text", "m" + std::to_string(i)}}}})["result"], true) << i;
  }
  // The copies are kept by the fan-out in the background; the owner, whose
  // identity lives here, gets none.
  std::int64_t kept = 0;
  for (int i = 0; i < 200 && (kept = *h.Count<chat::ChatPendingBlob>("recipient_pubkey = ?", {j.ed})) < kSent; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(kept, kSent);
  EXPECT_EQ(*h.Count<chat::ChatPendingBlob>(""), kSent);

  auto ws = RelaySocket(server_->Port(), key);
  ASSERT_TRUE(ws.ok()) << ws.error().Text();
  web::WsClient& conn = **ws;
  ASSERT_TRUE(conn.Send(json{{"type", "register"}, {"pubkey", j.ed}, {"handle", "bob"}, {"servers", {a}}}.dump()));
  ASSERT_FALSE(NextFrame(conn, "registered").is_null());
  // Three batches, oldest first, each asked for by "pull_pending" after the
  // last one was acknowledged. Acks are paced under the relay's message
  // limit, as a member instance's client paces them.
  std::int64_t next_seq = 1;
  std::set<std::int64_t> seqs;
  for (std::size_t batch : {100u, 100u, 50u}) {
    std::vector<json> got;
    for (std::size_t i = 0; i < batch; ++i) {
      json f = NextFrame(conn, "pending_blob");
      ASSERT_FALSE(f.is_null()) << "frame " << i << " of a batch of " << batch;
      got.push_back(f);
    }
    for (const json& f : got) {
      EXPECT_EQ(f["serverId"], a);
      EXPECT_EQ(f["channelId"], ch);
      EXPECT_EQ(f["kind"], "message");
      EXPECT_EQ(f["isDM"], false);
      // Two fan-outs in the background may keep their copies in either
      // order; each number comes once.
      EXPECT_TRUE(seqs.insert(f.value("hostSeq", 0)).second) << f.dump();
      ++next_seq;
      ASSERT_TRUE(conn.Send(json{{"type", "ack_blob"}, {"blobId", f["blobId"]}}.dump()));
      std::this_thread::sleep_for(std::chrono::milliseconds(110));
    }
    const std::int64_t left = kSent - (next_seq - 1);
    for (int i = 0; i < 100 && *h.Count<chat::ChatPendingBlob>("recipient_pubkey = ?", {j.ed}) > left; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(*h.Count<chat::ChatPendingBlob>("recipient_pubkey = ?", {j.ed}), left);
    ASSERT_TRUE(conn.Send(json{{"type", "pull_pending"}, {"serverId", a}}.dump()));
  }
  EXPECT_EQ(next_seq, kSent + 1);
  ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kSent));
  EXPECT_EQ(*seqs.begin(), 1);
  EXPECT_EQ(*seqs.rbegin(), kSent);
  EXPECT_TRUE(NextFrame(conn, "pending_blob", std::chrono::milliseconds(500)).is_null()) << "nothing is left to send";
}

}  // namespace
}  // namespace chattest
