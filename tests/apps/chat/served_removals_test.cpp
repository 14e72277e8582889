// Members leaving a chat server in the running test edition, on SQLite and
// PostgreSQL: a kick or a ban rotates every channel key for the members who
// stay and may view it, after the removal commits and without waiting for a
// busy connection; a member leaves through its key; and, without a server,
// how a sweep reads the host's answer to a leave it sends again.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "appcore/registry.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/servers/pending_leaves.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/presence.hpp"
#include "codec/base64.hpp"
#include "crypto/hex.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "externalapi/manager.hpp"
#include "global/time.hpp"
#include "served_suite.hpp"

namespace chattest {
namespace {

// Every "key_rotated" frame that arrives within the wait.
std::vector<json> RotatedFrames(web::WsClient& ws, std::chrono::milliseconds wait = std::chrono::milliseconds(1500)) {
  std::vector<json> out;
  for (json f = NextFrame(ws, "key_rotated", wait); !f.is_null(); f = NextFrame(ws, "key_rotated", wait)) {
    out.push_back(f);
  }
  return out;
}

TEST_P(ChatServed, AKickRotatesEveryChannelKeyForThoseWhoStayAndEndsTheKickedMembersSession) {
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  const std::string id = Post("/servers", {{"name", "Mod"}})["data"]["id"];
  const std::string other = Post("/servers", {{"name", "Other"}})["data"]["id"];
  for (const char* name : {"two", "three"}) {
    ASSERT_EQ(Post("/servers/" + id + "/channels/create", {{"name", name}})["result"], true);
  }
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const std::string code2 = Post("/servers/" + other + "/invites/create", json::object())["data"]["code"];
  const int port = server_->Port();
  std::vector<OnlineMember> stay;
  for (int i = 0; i < 4; ++i) stay.push_back(GoOnline(port, {code}, {id}));
  OnlineMember no_x = GoOnline(port, {code}, {id}, false);
  // A member row without the key, as one kept before redemptions stored it.
  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET x25519_pubkey = '' WHERE pubkey = ?", {no_x.j.ed}).ok());
  OnlineMember lone = GoOnline(port, {code}, {id});
  OnlineMember both = GoOnline(port, {code, code2}, {id, other});
  ASSERT_TRUE(both.ws && lone.ws);
  auto channels = Store().Find<chat::ChatChannel>("server_id = ?", {id});
  ASSERT_TRUE(channels.ok());
  ASSERT_EQ(channels->size(), 3u);
  std::map<std::string, std::int64_t> before;
  for (const auto& ch : *channels) before[ch.ID] = ch.KeyVersion;

  json kicked = Post("/servers/" + id + "/members/kick", {{"pubkey", lone.j.ed}, {"reason", "spam"}});
  ASSERT_EQ(kicked, (json{{"result", true}, {"data", nullptr}, {"code", 0}})) << kicked.dump();
  // The kicked member hears why, and no new key reaches it first.
  json removed;
  std::vector<std::string> earlier;
  for (json f = NextFrame(*lone.ws, ""); !f.is_null(); f = NextFrame(*lone.ws, "")) {
    if (f["type"] == "membership_removed") {
      removed = f;
      break;
    }
    earlier.push_back(f["type"]);
  }
  EXPECT_EQ(removed, (json{{"type", "membership_removed"}, {"serverId", id}, {"reason", "kicked"}}));
  EXPECT_EQ(std::count(earlier.begin(), earlier.end(), "key_rotated"), 0);
  // Its only connection closes and its member key is gone.
  for (int i = 0; i < 50 && lone.ws->IsOpen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(lone.ws->IsOpen());
  EXPECT_FALSE(externalapi::GetManager()->Keys().GetAPIKey(lone.keys[0].Key).ok());
  EXPECT_EQ(*Store().Count<chat::ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NOT NULL", {id, lone.j.ed}),
            1);
  EXPECT_TRUE(RotatedFrames(*lone.ws, std::chrono::milliseconds(200)).empty());

  // Every channel is one version up; each member who stays and whose X25519
  // key the host knows gets the new key of each channel, sealed to it.
  channels = Store().Find<chat::ChatChannel>("server_id = ?", {id});
  ASSERT_TRUE(channels.ok());
  std::map<std::string, std::string> now_keys;
  for (const auto& ch : *channels) {
    EXPECT_EQ(ch.KeyVersion, before[ch.ID] + 1) << ch.Name;
    auto hex = enc::ForUser(uid_)->Decrypt(ch.ChannelKeyEnc);
    ASSERT_TRUE(hex.ok());
    now_keys[ch.ID] = *hex;
  }
  int frames = 0;
  for (OnlineMember* m : {&stay[0], &stay[1], &stay[2], &stay[3]}) {
    std::vector<json> got = RotatedFrames(*m->ws);
    frames += static_cast<int>(got.size());
    std::set<std::string> seen;
    for (const json& f : got) {
      const std::string ch = f["channelId"];
      seen.insert(ch);
      EXPECT_EQ(f["serverId"], id);
      EXPECT_EQ(f["keyVersion"], before[ch] + 1);
      auto box = codec::Base64Decode(f["channelKeyWrapped"].get<std::string>(), codec::kStdEncoding);
      ASSERT_TRUE(box.ok());
      auto opened = chat::OpenSealedBox(*box, m->j.keys.keys.x25519_private);
      ASSERT_TRUE(opened.ok()) << opened.error().Text();
      EXPECT_EQ(crypto::HexEncode(*opened), now_keys[ch]);
    }
    EXPECT_EQ(seen.size(), 3u);
  }
  // "both" stays too, so four plus one peers hear of three channels.
  frames += static_cast<int>(RotatedFrames(*both.ws).size());
  EXPECT_EQ(frames, 15);
  EXPECT_TRUE(RotatedFrames(*no_x.ws, std::chrono::milliseconds(300)).empty()) << "no known X25519 key, no frame";

  // A member banned from one of its two servers keeps its connection for
  // the other and every key, since a membership remains.
  ASSERT_EQ(Post("/servers/" + id + "/members/ban", {{"pubkey", both.j.ed}})["result"], true);
  EXPECT_EQ(NextFrame(*both.ws, "membership_removed")["reason"], "banned");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(both.ws->IsOpen());
  for (const auto& k : both.keys) EXPECT_TRUE(externalapi::GetManager()->Keys().GetAPIKey(k.Key).ok());

  // The audit keeps a kick's reason only when there is one, a ban's always.
  auto audit = Store().Find<chat::ChatAuditLog>("server_id = ? AND action IN (?)",
                                                {id, std::vector<std::string>{"member.kick", "member.ban"}},
                                                {.order = "id ASC"});
  ASSERT_TRUE(audit.ok());
  ASSERT_EQ(audit->size(), 2u);
  EXPECT_EQ((*audit)[0].Details, R"({"reason":"spam"})");
  EXPECT_EQ((*audit)[0].TargetPubkey, lone.j.ed);
  EXPECT_EQ((*audit)[1].Details, R"({"reason":""})");
}

// A host whose member keeps its connection's writer busy still commits and
// answers a removal at once; the others hear of the new keys only after the
// commit, the busy one once its writer is free, and a removal that rolls
// back sends nothing.
TEST_P(ChatServed, KeyRotationsReachTheMembersAfterTheRemovalCommitsAndAKickNeverWaitsForABusyConnection) {
  auto app = std::dynamic_pointer_cast<chat::ChatApp>(apps::Get()->Find(chat::kAppID));
  ASSERT_TRUE(app);
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  const std::string id = Post("/servers", {{"name", "Stalls"}})["data"]["id"];
  ASSERT_EQ(Post("/servers/" + id + "/channels/create", {{"name", "two"}})["result"], true);
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const int port = server_->Port();
  OnlineMember stays = GoOnline(port, {code}, {id});
  OnlineMember stalled = GoOnline(port, {code}, {id});
  OnlineMember kicked = GoOnline(port, {code}, {id});
  OnlineMember banned = GoOnline(port, {code}, {id});
  ASSERT_TRUE(stays.ws && stalled.ws && kicked.ws && banned.ws);
  auto versions = [&] {
    std::map<std::string, std::int64_t> out;
    auto channels = Store().Find<chat::ChatChannel>("server_id = ?", {id});
    EXPECT_TRUE(channels.ok());
    if (channels.ok()) {
      for (const auto& ch : *channels) out[ch.ID] = ch.KeyVersion;
    }
    return out;
  };
  const std::map<std::string, std::int64_t> before = versions();
  ASSERT_EQ(before.size(), 2u);

  // A ban whose row the store refuses rolls the whole removal back: no
  // member hears of keys that never took effect.
  if (GetParam() == db::Dialect::kPostgres) {
    ASSERT_TRUE(Store().Exec("CREATE FUNCTION refuse_ban() RETURNS trigger LANGUAGE plpgsql AS "
                             "'BEGIN RAISE EXCEPTION ''bans refused''; END'", {}).ok());
    ASSERT_TRUE(Store().Exec("CREATE TRIGGER refuse_bans BEFORE INSERT ON chat_bans FOR EACH ROW EXECUTE FUNCTION "
                             "refuse_ban()", {}).ok());
  } else {
    ASSERT_TRUE(Store().Exec("CREATE TRIGGER refuse_bans BEFORE INSERT ON chat_bans BEGIN SELECT RAISE(ABORT, "
                             "'bans refused'); END", {}).ok());
  }
  json refused = Post("/servers/" + id + "/members/ban", {{"pubkey", banned.j.ed}});
  EXPECT_EQ(refused["result"], false) << refused.dump();
  EXPECT_EQ(versions(), before);
  EXPECT_EQ(*Store().Count<chat::ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {id, banned.j.ed}), 1);
  for (OnlineMember* m : {&stays, &stalled}) {
    EXPECT_TRUE(RotatedFrames(*m->ws).empty()) << "a key the host rolled back was sent";
  }
  EXPECT_TRUE(NextFrame(*banned.ws, "membership_removed", std::chrono::milliseconds(300)).is_null());

  // One member's connection is in the middle of a write that does not end:
  // the kick answers all the same, and the member who stays and the kicked
  // one hear of it while that connection still waits.
  auto peer = app->Presence().GetPeer(id, stalled.j.ed);
  ASSERT_TRUE(peer);
  chat::RelayConn conn = peer->FirstConn();
  ASSERT_TRUE(conn);
  std::unique_lock busy(conn->WriteMu);
  RawClient owner = *client_;
  auto kick = std::async(std::launch::async, [&owner, id, key = kicked.j.ed] {
    auto r = owner.Send("POST", "/api/chat/servers/" + id + "/members/kick", json{{"pubkey", key}}.dump());
    return json::parse(r.body, nullptr, false);
  });
  const bool answered = kick.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the kick waited for a member's busy connection";
  if (answered) {
    EXPECT_EQ(kick.get()["result"], true);
    for (const auto& [ch, v] : versions()) EXPECT_EQ(v, before.at(ch) + 1);
    // The store takes other writes meanwhile.
    EXPECT_TRUE(Store().Exec("UPDATE chat_servers SET name = ? WHERE id = ?", {"Stalls", id}).ok());
  }
  // Each member who stays gets each rotated channel's new key once: the one
  // whose connection is free at once, the stalled one once it is free.
  auto expect_new_keys = [&](web::WsClient& ws, const char* who) {
    std::map<std::string, std::int64_t> seen;
    for (std::size_t i = 0; i < before.size(); ++i) {
      json f = NextFrame(ws, "key_rotated", std::chrono::seconds(20));
      ASSERT_FALSE(f.is_null()) << who << " missed a new key";
      EXPECT_TRUE(seen.emplace(f["channelId"], f["keyVersion"]).second) << who << ": " << f.dump();
    }
    for (const auto& [ch, v] : before) EXPECT_EQ(seen[ch], v + 1) << who << " " << ch;
  };
  expect_new_keys(*stays.ws, "the free member");
  EXPECT_EQ(NextFrame(*kicked.ws, "membership_removed", std::chrono::seconds(20))["reason"], "kicked");
  busy.unlock();
  if (!answered) {
    ASSERT_EQ(kick.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  expect_new_keys(*stalled.ws, "the stalled member");
  for (OnlineMember* m : {&stays, &stalled}) EXPECT_TRUE(RotatedFrames(*m->ws).empty()) << "a key was sent twice";
}

TEST_P(ChatServed, ARemovalsNewKeysReachOnlyTheMembersWhoMayViewEachChannel) {
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  const std::string id = Post("/servers", {{"name", "Desk"}})["data"]["id"];
  const std::string base = "/servers/" + id;
  json made = Post(base + "/channels/create", {{"name", "staff"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string staff = made["data"]["id"];
  const std::string code = Post(base + "/invites/create", json::object())["data"]["code"];
  const int port = server_->Port();
  const Joiner plain = Joiner::Make(), staffer = Joiner::Make(), gone = Joiner::Make();
  const externalapi::APIKey plain_key = RedeemedKey(port, code, plain);
  const externalapi::APIKey staffer_key = RedeemedKey(port, code, staffer);
  RedeemedKey(port, code, gone);
  // The staffer's role may view the staff channel, which @everyone may not;
  // written straight to the store, so no re-keying of a permission change
  // runs beside the kick.
  json role = Post(base + "/roles/create", {{"name", "staffers"}});
  ASSERT_EQ(role["result"], true) << role.dump();
  const std::string role_id = role["data"]["id"];
  auto staffer_row = Store().First<chat::ChatMember>("server_id = ? AND pubkey = ?", {id, staffer.ed});
  auto everyone = Store().First<chat::ChatRole>("server_id = ? AND is_everyone = ?", {id, true});
  ASSERT_TRUE(staffer_row.ok() && everyone.ok());
  chat::ChatMemberRole link{.MemberID = staffer_row->ID, .RoleID = role_id, .ServerID = id};
  ASSERT_FALSE(Store().Insert(link));
  chat::ChatPermissionOverride allow{.ServerID = id, .ChannelID = staff, .RoleID = role_id, .AllowBits = 1};
  chat::ChatPermissionOverride deny{.ServerID = id, .ChannelID = staff, .RoleID = everyone->ID, .DenyBits = 1};
  ASSERT_FALSE(Store().Insert(allow));
  ASSERT_FALSE(Store().Insert(deny));

  // Both members who stay are online when a third is kicked.
  std::map<std::string, std::unique_ptr<web::WsClient>> online;
  for (auto [name, j, key] : {std::tuple{"plain", &plain, &plain_key}, std::tuple{"staffer", &staffer, &staffer_key}}) {
    auto ws = RelaySocket(port, *key);
    ASSERT_TRUE(ws.ok()) << ws.error().Text();
    ASSERT_TRUE((*ws)->Send(json{{"type", "register"}, {"pubkey", j->ed}, {"serverId", id}, {"x25519Pubkey", j->x}}.dump()));
    ASSERT_FALSE(NextFrame(**ws, "registered").is_null()) << name;
    online[name] = std::move(*ws);
  }
  auto channels = Store().Find<chat::ChatChannel>("server_id = ?", {id});
  ASSERT_TRUE(channels.ok());
  ASSERT_EQ(channels->size(), 2u);
  std::map<std::string, std::int64_t> before;
  for (const auto& ch : *channels) before[ch.ID] = ch.KeyVersion;
  ASSERT_EQ(Post(base + "/members/kick", {{"pubkey", gone.ed}})["result"], true);

  // Every channel moves on; each member hears of the channels it may view,
  // sealed to it, and of no other.
  std::map<std::string, std::string> keys;
  channels = Store().Find<chat::ChatChannel>("server_id = ?", {id});
  ASSERT_TRUE(channels.ok());
  for (const auto& ch : *channels) {
    EXPECT_EQ(ch.KeyVersion, before[ch.ID] + 1) << ch.Name;
    auto hex = enc::ForUser(uid_)->Decrypt(ch.ChannelKeyEnc);
    ASSERT_TRUE(hex.ok());
    keys[ch.ID] = *hex;
  }
  std::string general;
  for (const auto& [ch, _] : before) {
    if (ch != staff) general = ch;
  }
  struct Case {
    const char* name;
    const Joiner* j;
    std::set<std::string> want;
  };
  for (const Case& tc : {Case{"plain", &plain, {general}}, Case{"staffer", &staffer, {general, staff}}}) {
    SCOPED_TRACE(tc.name);
    std::set<std::string> seen;
    for (const json& f : RotatedFrames(*online[tc.name])) {
      const std::string ch = f["channelId"];
      EXPECT_TRUE(seen.insert(ch).second) << "twice: " << ch;
      EXPECT_EQ(f["keyVersion"], before[ch] + 1);
      auto box = codec::Base64Decode(f["channelKeyWrapped"].get<std::string>(), codec::kStdEncoding);
      ASSERT_TRUE(box.ok());
      auto opened = chat::OpenSealedBox(*box, tc.j->keys.keys.x25519_private);
      ASSERT_TRUE(opened.ok()) << opened.error().Text();
      EXPECT_EQ(crypto::HexEncode(*opened), keys[ch]);
    }
    EXPECT_EQ(seen, tc.want);
  }
}

TEST_P(ChatServed, AMemberLeavesThroughItsKeyTheOwnerNeverAndTheProfileGoesWithIt) {
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  const std::string id = Post("/servers", {{"name", "Leave"}})["data"]["id"];
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const int port = server_->Port();
  OnlineMember stays = GoOnline(port, {code}, {id});
  const Joiner leaver = Joiner::Make();
  json named = leaver.Body();
  named["displayName"] = "Leo";
  json joined = ExtSend(port, "POST", "/extapi/chat/v1/invite/" + code + "/redeem", named.dump());
  ASSERT_EQ(joined["result"], true);
  externalapi::APIKey key;
  key.Key = joined["data"]["apiKey"];
  key.Secret = joined["data"]["apiSecret"];
  const std::string path = "/extapi/chat/v1/member/servers/" + id + "/leave";
  // The owner leaves neither here nor through a key of its own.
  json own = Post("/servers/" + id + "/leave", json::object());
  EXPECT_EQ(own, (json{{"result", false}, {"data", "The server owner cannot leave their own server."}, {"code", 1009}}));
  ExpectRefused(Post("/servers/srv_nowhere/leave", json::object()), 1018);
  auto general = Store().First<chat::ChatChannel>("server_id = ?", {id});
  ASSERT_TRUE(general.ok());

  EXPECT_EQ(ExtSend(port, "POST", path, "{}", &key), (json{{"result", true}, {"data", nullptr}, {"code", 0}}));
  EXPECT_EQ(*Store().Count<chat::ChatMemberProfile>("server_id = ? AND pubkey = ?", {id, leaver.ed}), 0);
  EXPECT_EQ(*Store().Count<chat::ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NOT NULL", {id, leaver.ed}),
            1);
  EXPECT_EQ(Store().First<chat::ChatChannel>("id = ?", {general->ID})->KeyVersion, general->KeyVersion + 1);
  EXPECT_EQ(RotatedFrames(*stays.ws).size(), 1u);
  // Its last membership ended, so its key no longer works at all.
  EXPECT_FALSE(externalapi::GetManager()->Keys().GetAPIKey(key.Key).ok());
  EXPECT_EQ(ExtSend(port, "POST", path, "{}", &key)["result"], false);
  // A kick, unlike a leave, keeps the profile.
  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET removed_at = NULL WHERE server_id = ? AND pubkey = ?", {id, leaver.ed}).ok());
  chat::ChatMemberProfile p{.ServerID = id, .Pubkey = leaver.ed, .DisplayName = "Leo", .CreatedAt = global::Time::Now(),
                            .UpdatedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(p));
  ASSERT_EQ(Post("/servers/" + id + "/members/kick", {{"pubkey", leaver.ed}})["result"], true);
  EXPECT_EQ(*Store().Count<chat::ChatMemberProfile>("server_id = ? AND pubkey = ?", {id, leaver.ed}), 1);
}

TEST(ChatPendingLeaves, TheHostsAnswersAreReadAsDocumented) {
  using chat::PendingLeaveOutcome;
  struct Answer {
    int status;
    const char* body;
    PendingLeaveOutcome want;
  };
  const Answer answers[] = {
      {404, "not found", PendingLeaveOutcome::kDrop},
      {503, "", PendingLeaveOutcome::kKeep},
      {500, R"({"result":true})", PendingLeaveOutcome::kKeep},
      {429, R"({"result":false})", PendingLeaveOutcome::kKeep},
      {200, "<html>ok</html>", PendingLeaveOutcome::kKeep},
      {200, R"({"result":"yes"})", PendingLeaveOutcome::kKeep},
      {200, R"([true])", PendingLeaveOutcome::kKeep},
      {200, R"({"result":true,"data":null})", PendingLeaveOutcome::kDrop},
      {200, R"({"result":false,"code":1009})", PendingLeaveOutcome::kDrop},
      {302, "", PendingLeaveOutcome::kDrop},
      {403, "", PendingLeaveOutcome::kDrop},
  };
  for (const Answer& a : answers) {
    EXPECT_EQ(chat::ClassifyPendingLeaveAnswer(a.status, a.body), a.want) << a.status << " " << a.body;
  }
}

}  // namespace
}  // namespace chattest
