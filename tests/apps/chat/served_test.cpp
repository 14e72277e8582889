// The chat app in the running test edition, on SQLite and PostgreSQL, as a
// new user's browser uses it: identity, handle, regeneration behind the
// second factor, a new server with its roles and first channel, and the
// rest of the app beside its rooms.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "appcore/registry.hpp"
#include "apps/chat/media.hpp"
#include "apps/chat/emojis/limits.hpp"
#include "concurrency/task.hpp"
#include "concurrency/worker_pool.hpp"
#include "support/run_process.hpp"
#include "apps/chat/moderation/bans.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/invites.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/join.hpp"
#include "apps/chat/members.hpp"
#include "apps/chat/system_bot.hpp"
#include "apps/chat/sequence.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/pending_leaves.hpp"
#include "apps/chat/server_settings.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/public_sw.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/settings.hpp"
#include "apps/chat/uploads.hpp"
#include "userscripts/script.hpp"
#include "conf/config.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/roles.hpp"
#include "auth/password.hpp"
#include "clk/clock.hpp"
#include "codec/base64.hpp"
#include "crypto/hex.hpp"
#include "db/store.hpp"
#include "externalapi/manager.hpp"
#include "global/format.hpp"
#include "global/sign.hpp"
#include "enc/enc.hpp"
#include "httpclient/keys.hpp"
#include "stunturn/turn_client.hpp"
#include "support/loopback_http_server.hpp"
#include "support/pg_database.hpp"
#include "support/pg_server.hpp"
#include "support/run_process.hpp"
#include "support/wait_until.hpp"
#include "support/running_server.hpp"
#include "served_fixture.hpp"
#include "testedition/testedition.hpp"
#include "web/routes.hpp"
#include "web/ws_client.hpp"

namespace {

using chattest::ExtSend;
using chattest::Joiner;
using chattest::MediaForm;
using chattest::RedeemedKey;
using nlohmann::json;
using testsupport::RawClient;
namespace fs = std::filesystem;

// Routes that answer the length of the body they were let through, behind
// the upload guards and caps the upload routes use.
void AnswerLength(web::Ctx& c) { c.SendString(std::to_string(c.Body().size())); }
void MountUploadProbes(web::RouteGroup& api) {
  static constexpr web::Guard kEmoji[] = {chat::EmojiSizeGuard};
  static constexpr web::Guard kOneShot[] = {chat::OneShotSizeGuard};
  static constexpr web::Route<> kProbes[] = {
      {"POST", "/upload-probe/emoji", &AnswerLength, {.max_body = 4 * 1024 * 1024}, kEmoji},
      {"POST", "/upload-probe/one-shot", &AnswerLength, {.max_body = 4 * 1024 * 1024}, kOneShot},
      {"POST", "/upload-probe/chunk", &AnswerLength, chat::kMediaChunkRoute},
      {"POST", "/upload-probe/import", &AnswerLength, chat::kEmojiImportRoute},
  };
  ASSERT_FALSE(web::Mount(api, kProbes));
}

class ChatServed : public chattest::ChatServerTest {
 protected:
  ChatServed() : ChatServerTest("chat", [](web::RouteGroup& api) { MountUploadProbes(api); }) {}
};

TEST_P(ChatServed, ANewUserMakesAnIdentitySetsAHandleAndRegeneratesOnlyBehindTheSecondFactor) {
  json before = Get("/identity");
  EXPECT_EQ(before["result"], true);
  EXPECT_EQ(before["data"]["publicKey"], "");
  EXPECT_EQ(before["data"]["accountName"], "annsmith");

  json made = Post("/identity", {{"handle", "ann"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string ed = made["data"]["publicKey"], x = made["data"]["x25519PublicKey"];
  EXPECT_EQ(ed.size(), 72u);
  EXPECT_EQ(x.size(), 71u);
  EXPECT_EQ(ed.rfind("ed25519_", 0), 0u);
  ExpectRefused(Post("/identity", {{"handle", "again"}}), 1017);

  json got = Get("/identity")["data"];
  EXPECT_EQ(got["publicKey"], ed);
  EXPECT_EQ(got["hasPrivateKey"], true);
  EXPECT_EQ(got["dmsEnabled"], false);
  EXPECT_EQ(got["friendReqEnabled"], true);

  // Handles count code points: 32 two-byte letters pass, 33 do not.
  json too_long = Post("/identity/handle", {{"handle", std::string(33, 'h')}});
  EXPECT_EQ(too_long["code"], 1009);
  EXPECT_EQ(too_long["result"], false);
  std::string umlauts;
  for (int i = 0; i < 32; ++i) umlauts += "\xc3\xbc";
  EXPECT_EQ(Post("/identity/handle", {{"handle", umlauts}})["result"], true);
  EXPECT_EQ(Get("/identity")["data"]["handle"], umlauts);
  EXPECT_EQ(Post("/identity/dms", {{"enabled", true}})["result"], true);
  EXPECT_EQ(Get("/identity")["data"]["dmsEnabled"], true);
  // A server made now has the owner's row with the identity's key and
  // switches at once, not only after a restart's backfill.
  const std::string owned = Post("/servers", {{"name", "Own"}})["data"]["id"];
  auto owner_row = Store().First<chat::ChatMember>("server_id = ? AND pubkey = ?", {owned, ed});
  ASSERT_TRUE(owner_row.ok());
  EXPECT_TRUE(owner_row->DMDefault);
  EXPECT_TRUE(owner_row->FriendReqDefault);
  EXPECT_EQ(owner_row->X25519Pubkey, x);

  ExpectRefused(Post("/identity/regenerate", {{"code", "123456"}}), 1009);
  // Two-factor sign-in with one recovery code.
  const std::string recovery = "abcd-efgh-ijkl-mnop";
  auto hash = auth::HashPassword(recovery);
  ASSERT_TRUE(hash.ok());
  ASSERT_TRUE(db::MainDB()
                  .Exec("UPDATE users SET totp_enabled = ?, totp_recovery_codes = ? WHERE id = ?",
                        {true, json::array({*hash}).dump(), uid_})
                  .ok());
  ExpectRefused(Post("/identity/regenerate", {{"code", "zzzz-zzzz-zzzz-zzzz"}}), 1010);
  EXPECT_EQ(Get("/identity")["data"]["publicKey"], ed);
  json fresh = Post("/identity/regenerate", {{"code", recovery}});
  ASSERT_EQ(fresh["result"], true) << fresh.dump();
  EXPECT_NE(fresh["data"]["publicKey"], ed);
  EXPECT_EQ(fresh["data"]["handle"], umlauts);
  ExpectRefused(Post("/identity/regenerate", {{"code", recovery}}), 1010);
}

TEST_P(ChatServed, ANewServerHasItsOwnerRoleEveryBitAndAGeneralWelcomeChannel) {
  EXPECT_EQ(Get("/servers")["data"], json::array());
  json bad = Post("/servers", {{"name", ""}});
  EXPECT_EQ(bad["code"], 1009);
  // The first server makes the identity too.
  json made = Post("/servers", {{"name", "Traders"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string id = made["data"]["id"];
  EXPECT_EQ(id.size(), 20u);
  EXPECT_EQ(id.rfind("srv_", 0), 0u);
  EXPECT_EQ(made["data"]["role"], "owner");
  EXPECT_EQ(made["data"]["isHost"], true);

  json list = Get("/servers");
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  const json s = list["data"][0];
  EXPECT_EQ(s["id"], id);
  EXPECT_EQ(s["role"], "owner");
  EXPECT_EQ(s["myPermissions"], -1);
  EXPECT_EQ(s["memberCount"], 2) << "the owner and the system bot";
  EXPECT_EQ(s["isHost"], true);
  EXPECT_EQ(std::string(s["createdAt"]).size(), 20u);
  EXPECT_EQ(s.dump().find("systemBot"), std::string::npos) << "the bot's columns never reach a client";

  db::DB h = Store();
  auto general = h.First<chat::ChatChannel>("server_id = ?", {id});
  ASSERT_TRUE(general.ok());
  EXPECT_EQ(general->Name, "general");
  EXPECT_EQ(s["welcomeChannelId"], general->ID);
  EXPECT_EQ(general->KeyVersion, 1);
  EXPECT_EQ(general->Type, "chat");
  EXPECT_FALSE(general->ChannelKeyEnc.empty());
  auto key = enc::ForUser(uid_)->Decrypt(general->ChannelKeyEnc);
  ASSERT_TRUE(key.ok()) << "the key is sealed for its owner";
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto roles = h.Find<chat::ChatRole>("server_id = ?", {id}, {.order = "id"});
  ASSERT_TRUE(roles.ok());
  ASSERT_EQ(roles->size(), 4u);
  EXPECT_EQ((*roles)[0].ID, "role_everyone_" + id);
  EXPECT_EQ((*roles)[0].Permissions, 3487);
  EXPECT_EQ((*roles)[1].ID, "role_guest_" + id);
  EXPECT_EQ((*roles)[2].Name, "@owner \xF0\x9F\x91\x91");
  EXPECT_EQ((*roles)[2].Permissions, -1);
  EXPECT_EQ((*roles)[3].ID, "role_system_" + id);
  EXPECT_EQ((*roles)[3].Name, "@system");
  EXPECT_EQ((*roles)[3].Permissions, 0);
  // The system bot came with the server: its member row, link and profile,
  // its key on the server row and its bundle sealed for the owner.
  auto row = h.First<chat::ChatServer>("id = ?", {id});
  ASSERT_TRUE(row.ok());
  auto bot = h.First<chat::ChatMember>("server_id = ? AND is_bot = ?", {id, true});
  ASSERT_TRUE(bot.ok());
  EXPECT_EQ(bot->Pubkey, row->SystemBotPubkey);
  EXPECT_EQ(bot->Handle, "terminal-bot");
  auto keys = chat::SystemBotKeySet(*row, uid_);
  ASSERT_TRUE(keys.ok()) << keys.error().Text();
  EXPECT_EQ(chat::Ed25519PubkeyText(keys->ed25519_public), bot->Pubkey);
  EXPECT_EQ(h.Count<chat::ChatMemberRole>("member_id = ? AND role_id = ?", {bot->ID, (*roles)[3].ID}).value(), 1);
  auto profile = h.First<chat::ChatMemberProfile>("server_id = ? AND pubkey = ?", {id, bot->Pubkey});
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->DisplayName, "Terminal Bot");
}

TEST_P(ChatServed, ChannelsCategoriesRolesAndOverridesFollowTheirRules) {
  json made = Post("/servers", {{"name", "Desk"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string id = made["data"]["id"], base = "/servers/" + id;
  auto ok = [](const json& r) { return r["result"] == true; };

  // Categories and channels.
  const std::string cat_a = Post(base + "/categories/create", {{"name", "A"}})["data"]["id"];
  const std::string cat_b = Post(base + "/categories/create", {{"name", "B"}})["data"]["id"];
  json voice = Post(base + "/channels/create", {{"name", "room"}, {"type", "voice"}, {"categoryId", cat_a}});
  ASSERT_TRUE(ok(voice)) << voice.dump();
  EXPECT_EQ(voice["data"]["position"], 1) << "after general";
  EXPECT_EQ(voice["data"]["perms"], -1);
  const std::string room = voice["data"]["id"];
  EXPECT_EQ(Post(base + "/channels/create", {{"name", "x"}, {"type", "forum"}})["code"], 1009);
  ExpectRefused(Post(base + "/channels/create", {{"name", "x"}, {"categoryId", "cat_nowhere"}}), 1009);
  ExpectRefused(Post("/servers/srv_nowhere/channels/create", {{"name", "x"}}), 1018);
  const std::string general = Get(base + "/channels")["data"][0]["id"];

  struct Reorder {
    const char* name;
    std::string path;
    json body;
    int code;  // 0: accepted
  } reorders[] = {
      {"categories: foreign id", "/categories/reorder", {{"orderedIds", {cat_b, "cat_nowhere"}}}, 1000},
      {"categories: repeated id", "/categories/reorder", {{"orderedIds", {cat_b, cat_b}}}, 1000},
      {"categories: empty list", "/categories/reorder", {{"orderedIds", json::array()}}, 1009},
      {"channels: one channel in two groups", "/channels/reorder",
       {{"groups", {{{"categoryId", cat_a}, {"channelIds", {room}}}, {{"categoryId", ""}, {"channelIds", {room}}}}}},
       1000},
      {"channels: one category named twice", "/channels/reorder",
       {{"groups", {{{"categoryId", cat_a}, {"channelIds", {room}}}, {{"categoryId", cat_a}, {"channelIds", {general}}}}}},
       1000},
      {"channels: foreign category", "/channels/reorder",
       {{"groups", {{{"categoryId", "cat_nowhere"}, {"channelIds", {room}}}}}}, 1000},
      {"channels: no groups", "/channels/reorder", {{"groups", json::array()}}, 1009},
      {"categories: accepted", "/categories/reorder", {{"orderedIds", {cat_b, cat_a}}}, 0},
      {"channels: accepted", "/channels/reorder",
       {{"groups", {{{"categoryId", cat_b}, {"channelIds", {room, general}}}}}}, 0},
  };
  for (const Reorder& r : reorders) {
    SCOPED_TRACE(r.name);
    json res = Post(base + r.path, r.body);
    EXPECT_EQ(res["code"], r.code) << res.dump();
  }
  json cats = Get(base + "/categories")["data"];
  ASSERT_EQ(cats.size(), 2u);
  EXPECT_EQ(cats[0]["id"], cat_b);
  json chans = Get(base + "/channels")["data"];
  ASSERT_EQ(chans.size(), 2u);
  EXPECT_EQ(chans[0]["id"], room);
  EXPECT_EQ(chans[0]["categoryId"], cat_b);
  EXPECT_EQ(chans[1]["position"], 1);
  EXPECT_TRUE(ok(Post(base + "/categories/delete", {{"id", cat_b}})));
  EXPECT_EQ(Get(base + "/channels")["data"][0]["categoryId"], "");

  // Roles enter at the bottom of the custom roles.
  std::map<std::string, std::string> role;
  for (const char* name : {"A", "B", "C"}) {
    json r = Post(base + "/roles/create", {{"name", name}, {"color", "#123456"}});
    ASSERT_TRUE(ok(r)) << r.dump();
    EXPECT_EQ(r["data"]["position"], 2);
    EXPECT_EQ(r["data"]["color"], "");
    role[name] = r["data"]["id"];
  }
  auto positions = [&] {
    std::map<std::string, int> out;
    const json roles = Get(base + "/roles");
    for (const json& r : roles["data"]) out[r["name"]] = r["position"];
    return out;
  };
  EXPECT_EQ((positions()), (std::map<std::string, int>{
                               {"@everyone", 0}, {"@guest", 1}, {"@owner \xF0\x9F\x91\x91", 1}, {"@system", 4},
                               {"A", 4}, {"B", 3}, {"C", 2}}));
  struct RoleOrder {
    const char* name;
    json ids;
    int code;
  } orders[] = {
      {"misses a custom role", {role["C"], role["A"]}, 1009},
      {"one too many", {role["C"], role["A"], role["B"], "role_x"}, 1009},
      {"a built-in role in a list of the right length", {role["C"], role["A"], "role_everyone_" + id}, 1000},
      {"a repeated id", {role["C"], role["A"], role["A"]}, 1000},
      {"every custom role once", {role["C"], role["A"], role["B"]}, 0},
  };
  for (const RoleOrder& o : orders) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(Post(base + "/roles/reorder", {{"roleIds", o.ids}})["code"], o.code);
  }
  EXPECT_EQ(positions()["C"], 2);
  EXPECT_EQ(positions()["A"], 3);
  EXPECT_EQ(positions()["B"], 4);

  // Assigning: never to oneself, the owner role to nobody, others freely.
  db::DB h = Store();
  auto me = h.First<chat::ChatMember>("server_id = ?", {id}).value();
  chat::ChatMember guest{.ServerID = id, .Pubkey = "ed25519_" + std::string(64, 'b'), .Handle = "bob"};
  ASSERT_FALSE(h.Insert(guest));
  json self = Post(base + "/roles/assign", {{"memberId", me.ID}, {"roleId", role["A"]}});
  EXPECT_EQ(self["code"], 1009);
  EXPECT_EQ(self["data"], "You cannot assign a role to yourself.");
  ExpectRefused(Post(base + "/roles/assign", {{"memberId", guest.ID}, {"roleId", "role_owner_" + id}}), 1009);
  ExpectRefused(Post(base + "/roles/assign", {{"memberId", guest.ID}, {"roleId", "role_nowhere"}}), 1018);
  EXPECT_TRUE(ok(Post(base + "/roles/assign", {{"memberId", guest.ID}, {"roleId", role["A"]}})));
  EXPECT_TRUE(ok(Post(base + "/roles/assign", {{"memberId", guest.ID}, {"roleId", role["A"]}}))) << "held already";
  json revoke_owner = Post(base + "/roles/revoke", {{"memberId", me.ID}, {"roleId", "role_owner_" + id}});
  EXPECT_EQ(revoke_owner["data"], "The @owner role cannot be revoked.");

  // Role bits and overrides.
  ExpectRefused(Post(base + "/permissions/roles/update", {{"roleId", "role_owner_" + id}, {"permissionBits", 0}}), 1009);
  EXPECT_TRUE(ok(Post(base + "/permissions/roles/update", {{"roleId", role["B"]}, {"permissionBits", -1}})));
  EXPECT_EQ(h.First<chat::ChatRole>("id = ?", {role["B"]}).value().Permissions, -4294967297LL);
  ExpectRefused(Post(base + "/permissions/overrides/save",
                     {{"roleId", role["A"]}, {"categoryId", cat_a}, {"channelId", room}, {"denyBits", 2}}),
                1009);
  ExpectRefused(Post(base + "/permissions/overrides/save", {{"roleId", role["A"]}, {"denyBits", 2}}), 1009);
  ExpectRefused(Post(base + "/permissions/overrides/save", {{"roleId", "role_x"}, {"channelId", room}}), 1018);
  json first = Post(base + "/permissions/overrides/save", {{"roleId", role["A"]}, {"channelId", room}, {"denyBits", 2}});
  json second = Post(base + "/permissions/overrides/save", {{"roleId", role["A"]}, {"channelId", room}, {"denyBits", 6}});
  ASSERT_TRUE(ok(first)) << first.dump();
  EXPECT_EQ(second["data"]["id"], first["data"]["id"]);
  json page = Get(base + "/permissions")["data"];
  ASSERT_EQ(page["overrides"].size(), 1u);
  EXPECT_EQ(page["overrides"][0]["denyBits"], 6);
  EXPECT_EQ(page["permissionInfos"].size(), 21u);
  EXPECT_EQ(page["instanceMediaQuotaMb"], 1024);
  ExpectRefused(Post(base + "/permissions/overrides/delete", {{"id", 999999}}), 1018);
  EXPECT_TRUE(ok(Post(base + "/permissions/overrides/delete", {{"id", first["data"]["id"]}})));

  // Each of these changes left its entry.
  const json log_page = Get(base + "/audit-log?limit=200");
  const json& log = log_page["data"]["entries"];
  std::map<std::string, int> actions;
  for (const json& e : log) actions[e["action"]]++;
  EXPECT_EQ(actions["role.created"], 3);
  EXPECT_EQ(actions["role.reordered"], 1);
  EXPECT_EQ(actions["member.role_assigned"], 2);
  EXPECT_EQ(actions["role.permissions_updated"], 1);
  EXPECT_EQ(actions["override.saved"], 2);
  EXPECT_EQ(actions["override.deleted"], 1);
  json assigned = Get(base + "/audit-log?actions=member.role_assigned&limit=1")["data"]["entries"][0];
  EXPECT_EQ(assigned["targetHandle"], "bob");
  EXPECT_EQ(assigned["actorPubkey"], me.Pubkey);
}

// A 1x1 PNG.
std::string Png() {
  return crypto::HexDecode(
             "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d49444154789c6360000002"
             "000154a24f5d0000000049454e44ae426082")
      .value();
}

// A form with one file field of `data`, padded with trailing bytes inside
// the file so the whole body is `total` bytes when that is larger.
std::string Form(const std::string& filename, std::string data, std::size_t total = 0) {
  const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                           "\"\r\nContent-Type: image/png\r\n\r\n";
  const std::string tail = "\r\n--XyZ--\r\n";
  const std::size_t bare = head.size() + data.size() + tail.size();
  if (total > bare) data.append(total - bare, '\0');
  return head + data + tail;
}

TEST_P(ChatServed, PicturesPassTheSizeGuardTheTypeCheckAndTheNameCheck) {
  ASSERT_EQ(Post("/identity", {{"handle", "pic"}})["result"], true);
  const std::size_t limit = 1024 * 1024;
  const std::string type = "multipart/form-data; boundary=XyZ";
  auto upload = [&](const std::string& body) { return client_->Send("POST", "/api/chat/identity/avatar", body, type); };

  EXPECT_EQ(upload(Form("a.png", Png(), limit + 1)).status, 413);
  auto exact = upload(Form("../../evil.png", Png(), limit));
  ASSERT_EQ(exact.status, 200);
  json got = json::parse(exact.body, nullptr, false);
  ASSERT_EQ(got["result"], true) << exact.body;
  const std::string url = got["data"]["avatarUrl"];
  const std::string name = url.substr(url.rfind('/') + 1);
  EXPECT_EQ(name.size(), 36u + 4u) << name;
  EXPECT_EQ(name.substr(36), ".png");
  EXPECT_TRUE(fs::exists(server_->Dir() / "appdata" / "brimel_chat" / "identity_avatars" / name));
  EXPECT_FALSE(fs::exists(server_->Dir() / "appdata" / "evil.png"));
  EXPECT_EQ(Get("/identity")["data"]["avatarUrl"], url);
  auto served = client_->Send("GET", url);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body.substr(0, 8), Png().substr(0, 8));

  json text = json::parse(upload(Form("x.png", "just some words, not a picture")).body, nullptr, false);
  EXPECT_EQ(text["result"], false);
  EXPECT_EQ(text["code"], 1009);
  EXPECT_EQ(text["data"], "File type not allowed.");
  EXPECT_EQ(Get("/identity")["data"]["avatarUrl"], url) << "a refused file changes nothing";

  for (const char* bad : {"/api/chat/identity/avatar/a/b", "/api/chat/identity/avatar/a%5cb",
                          "/api/chat/identity/avatar/nothing-here.png"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(client_->Send("GET", bad).status, 404);
  }
  // A ".." segment is resolved before routing: the request is the identity
  // route's, never a file's.
  auto dots = client_->Send("GET", "/api/chat/identity/avatar/%2e%2e");
  EXPECT_EQ(json::parse(dots.body, nullptr, false)["data"]["handle"], "pic");

  EXPECT_EQ(Post("/identity/avatar/remove", json::object())["result"], true);
  EXPECT_FALSE(fs::exists(server_->Dir() / "appdata" / "brimel_chat" / "identity_avatars" / name));
  EXPECT_EQ(Get("/identity")["data"]["avatarUrl"], "");
  EXPECT_EQ(Post("/identity/avatar/remove", json::object())["result"], true) << "nothing to remove";
}

TEST_P(ChatServed, TheJoinPageAndItsWorkerAreServedWithoutSignIn) {
  RawClient visitor(server_->Port());
  auto page = visitor.Send("GET", "/public/chat/join");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Brimel Chat</title>"), std::string::npos) << page.body.substr(0, 200);
  EXPECT_NE(page.body.find("<chat-public>"), std::string::npos);
  EXPECT_EQ(page.headers["cache-control"], "no-cache, no-store, must-revalidate");
  auto sw = visitor.Send("GET", "/public/chat/sw.js");
  EXPECT_EQ(sw.status, 200);
  EXPECT_EQ(sw.headers["content-type"].rfind("application/javascript", 0), 0u);
  EXPECT_NE(sw.body.find("const BUILD_ID = '" + chat::PublicSWBuildID() + "';"), std::string::npos);
}

TEST_P(ChatServed, SettingsHoldTheUploadCapTwiceAndKeepTheirRules) {
  // The one-shot cap exists as a global row and as a row of the user.
  auto rows = db::MainDB().Query(
      "SELECT user_id, is_user_specific, value FROM settings WHERE app_id = ? AND key LIKE ? ORDER BY is_user_specific",
      {"brimel_chat", "%chat.oneShotMaxKB"});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  bool global_row = false, user_row = false;
  for (const auto& r : rows->rows) {
    if (!r[1].Bool() && r[0].Int() == 0) global_row = true;
    if (r[1].Bool() && static_cast<std::uint64_t>(r[0].Int()) == uid_) user_row = true;
    EXPECT_NE(r[2].Text().find("10240"), std::string::npos) << r[2].Text();
  }
  EXPECT_TRUE(global_row);
  EXPECT_TRUE(user_row);

  conf::Config& cfg = conf::Instance(chat::kAppID);
  struct Case {
    const conf::IntKey& key;
    std::int64_t value;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {chat::kEmojiMaxSizeKB, 15, "Emoji max size must be at least 16 KB."},
      {chat::kEmojiMaxSizeKB, 16, nullptr},
      {chat::kMaxDestinationsPerUser, 0, "At least 1 destination."},
      {chat::kMaxDestinationsPerUser, 1, nullptr},
      {chat::kMaxDestinationsPerUser, 64, nullptr},
      {chat::kMaxDestinationsPerUser, 65, "At most 64 destinations."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key.name) + "=" + std::to_string(c.value));
    auto err = cfg.Set(0, c.key, c.value);
    if (c.refusal) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.refusal), std::string::npos) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(cfg.Get(0, c.key), c.value);
    }
  }
  // Enabling the app again keeps what is stored.
  Send("POST", "/api/apps/disable", R"({"appId":"brimel_chat"})");
  Send("POST", "/api/apps/enable", R"({"appId":"brimel_chat"})");
  EXPECT_EQ(cfg.Get(0, chat::kMaxDestinationsPerUser), 64);
  EXPECT_EQ(cfg.Get(0, chat::kEmojiMaxSizeKB), 16);
}

// A test server's relay runs on ports of its own with loopback as its public
// host, and relays to a loopback peer with the credentials of its ICE list:
// the test harness lets it, where the product never would.
TEST_P(ChatServed, TheCallRelayServesOnItsOwnPortsAndRelaysWithTheIceListsCredentials) {
  namespace st = stunturn;
  auto app = std::dynamic_pointer_cast<chat::ChatApp>(apps::Get()->Find(chat::kAppID));
  ASSERT_TRUE(app);
  const chat::CallIceRuntime* rt = app->IceRuntime();
  ASSERT_NE(rt, nullptr);
  EXPECT_TRUE(rt->turn_running);
  EXPECT_EQ(rt->public_host, "127.0.0.1");
  EXPECT_NE(rt->udp_port, 0);
  EXPECT_NE(rt->udp_port, chat::kTurnPort.fallback);
  const auto list = app->Ice().IceServersFor("ed25519_served");
  ASSERT_FALSE(list.empty());
  const auto& turn = list.back();
  ASSERT_TRUE(turn.contains("username")) << list.dump();
  EXPECT_EQ(turn["urls"][0], "turn:127.0.0.1:" + std::to_string(rt->udp_port) + "?transport=udp");

  constexpr int kWait = 30000;  // each wait ends as soon as the answer comes
  st::testing::TestSocket client;
  st::testing::TestSocket peer;
  const auto port = static_cast<std::uint16_t>(rt->udp_port);
  st::testing::TurnSession session(
      client, port, {.username = turn["username"].get<std::string>(), .credential = turn["credential"].get<std::string>()},
      kWait);
  auto allocated = session.Allocate();
  ASSERT_EQ(st::testing::ErrorOf(allocated), 0);
  const st::Endpoint relayed = *allocated->Address(st::attr::kXorRelayedAddress);
  // The test server's own relay range, not the settings' default one.
  EXPECT_GE(relayed.port, rt->relay_min);
  EXPECT_LE(relayed.port, rt->relay_max);
  EXPECT_NE(rt->relay_min, chat::kTurnRelayPortMin.fallback);
  st::Message bind = st::testing::Request(st::method::kChannelBind);
  bind.AddU32(st::attr::kChannelNumber, 0x4000u << 16);
  bind.AddAddress(st::attr::kXorPeerAddress, peer.Local());
  ASSERT_EQ(st::testing::ErrorOf(session.Signed(bind)), 0);
  client.SendTo(st::EncodeChannelData(0x4000, "to the peer", false), port);
  EXPECT_EQ(peer.Receive(kWait), "to the peer");
  peer.SendTo("to the client", relayed.port);
  EXPECT_EQ(client.Receive(kWait), st::EncodeChannelData(0x4000, "to the client", false));
}

TEST_P(ChatServed, AUsersOwnKeyReachesTheIdentityAndServerRoutes) {
  json made = Post("/servers", {{"name", "Keyed"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  auto signed_get = [&](const externalapi::APIKey& key, const std::string& path) {
    const std::string ts = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const std::string sig = global::SignHMAC(key.Secret, ts, "GET", path, "");
    auto r = RawClient(server_->Port())
                 .Send("GET", path, "", "application/json",
                       "X-API-Key: " + key.Key + "\r\nX-Timestamp: " + ts + "\r\nX-Signature: " + sig + "\r\n");
    return json::parse(r.body, nullptr, false);
  };
  auto all = externalapi::GetManager()->Keys().CreateAPIKey({.name = "mine", .scopes = {"chat.*"}, .user_id = uid_});
  ASSERT_TRUE(all.ok()) << all.error().Text();
  auto read = externalapi::GetManager()->Keys().CreateAPIKey({.name = "ro", .scopes = {"chat.read"}, .user_id = uid_});
  ASSERT_TRUE(read.ok());
  json identity = signed_get(*all, "/extapi/chat/v1/identity");
  EXPECT_EQ(identity["data"]["publicKey"], Get("/identity")["data"]["publicKey"]) << identity.dump();
  json servers = signed_get(*read, "/extapi/chat/v1/servers");
  ASSERT_EQ(servers["data"].size(), 1u) << servers.dump();
  EXPECT_EQ(servers["data"][0]["id"], made["data"]["id"]);
  EXPECT_EQ(servers["data"][0]["myPermissions"], -1);
  json refused = signed_get(*read, "/extapi/chat/v1/identity");
  EXPECT_NE(refused["result"], true) << "a read key holds no identity scope: " << refused.dump();
}

TEST_P(ChatServed, AServerIsRenamedGetsItsChannelsChosenAndIsDeletedWithItsRows) {
  json made = Post("/servers", {{"name", "Old"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string id = made["data"]["id"];
  ExpectRefused(Post("/servers/rename", {{"id", "srv_nowhere"}, {"name", "x"}}), 1018);
  EXPECT_EQ(Post("/servers/rename", {{"id", id}, {"name", std::string(101, 'n')}})["code"], 1009);
  EXPECT_EQ(Post("/servers/rename", {{"id", id}, {"name", "New"}})["result"], true);
  EXPECT_EQ(Get("/servers")["data"][0]["name"], "New");

  const std::string general = Get("/servers")["data"][0]["welcomeChannelId"];
  ExpectRefused(Post("/servers/update", {{"id", id}, {"welcomeChannelId", "ch_elsewhere"}}), 1009);
  EXPECT_EQ(Post("/servers/update", {{"id", id}, {"welcomeChannelId", general}, {"greetingChannelId", general}})["result"],
            true);
  EXPECT_EQ(Get("/servers")["data"][0]["greetingChannelId"], general);
  EXPECT_EQ(Post("/servers/update", {{"id", id}, {"welcomeChannelId", ""}})["result"], true);
  EXPECT_EQ(Get("/servers")["data"][0]["welcomeChannelId"], "");
  EXPECT_EQ(Get("/servers")["data"][0]["greetingChannelId"], general) << "left alone when absent";

  ASSERT_EQ(Post("/servers/" + id + "/roles/create", {{"name", "R"}})["result"], true);
  // Messages, counters and relay queues of the server go with it; another
  // channel's counter stays.
  db::DB h = Store();
  const global::Time now = global::Time::Now();
  chat::ChatMessage msg{.ServerID = id, .ChannelID = general, .SenderPubkey = "ed25519_x", .Seq = 1,
                        .Kind = "message", .Body = "{}", .SentAt = now, .CreatedAt = now, .UpdatedAt = now};
  ASSERT_FALSE(h.Insert(msg));
  for (std::string key : {general, "sender:" + general, std::string("ch_other")}) {
    chat::ChatSeqCounter counter{.ChannelID = key, .NextSeq = 3};
    ASSERT_FALSE(h.Insert(counter));
  }
  chat::ChatOutboxEntry out{.UserID = uid_, .ServerID = id, .ChannelID = general, .Payload = "p",
                            .CreatedAt = now, .ExpiresAt = now};
  ASSERT_FALSE(h.Insert(out));
  chat::ChatProcessedEnvelope seen{.EnvelopeID = std::string(64, 'e'), .ServerID = id, .ChannelID = general,
                                   .SenderPubkey = "ed25519_x", .HostSeq = 1, .CreatedAt = now, .ExpiresAt = now};
  ASSERT_FALSE(h.Insert(seen));
  EXPECT_EQ(Post("/servers/delete", {{"id", id}})["result"], true);
  EXPECT_EQ(Get("/servers")["data"], json::array());
  for (const char* table : {"chat_roles", "chat_channels", "chat_members", "chat_member_roles", "chat_audit_log",
                            "chat_member_profiles", "chat_messages", "chat_outbox", "chat_processed_envelopes"}) {
    auto n = h.Query(std::string("SELECT COUNT(*) FROM ") + table + " WHERE server_id = ?", {id});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->rows[0][0].Int(), 0) << table;
  }
  auto counters = h.Find<chat::ChatSeqCounter>("", {}, {.order = "channel_id"});
  ASSERT_TRUE(counters.ok());
  ASSERT_EQ(counters->size(), 1u);
  EXPECT_EQ((*counters)[0].ChannelID, "ch_other");
  ExpectRefused(Post("/servers/delete", {{"id", id}}), 1018);
}

// The same body sent chunked, with no declared length.
testsupport::RawResponse SendChunked(testsupport::RawClient& client, const std::string& target,
                                     const std::string& body) {
  std::ostringstream hex;
  hex << std::hex << body.size();
  // The request ends in the blank line the client adds after these lines.
  return client.Send("POST", target, "", "",
                     "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n" + hex.str() +
                         "\r\n" + body + "\r\n0\r\n");
}

TEST_P(ChatServed, UploadGuardsRefuseABodyOverTheirLimitAndPassOneAtIt) {
  conf::Config& cfg = conf::Instance(chat::kAppID);
  ASSERT_FALSE(cfg.Set(0, chat::kEmojiMaxSizeKB, 20));
  ASSERT_FALSE(cfg.Set(uid_, chat::kOneShotMaxKB, 10));
  ASSERT_FALSE(cfg.Set(0, chat::kOneShotMaxKB, 10240));
  struct Case {
    const char* route;
    std::size_t size;
    bool chunked;
    int status;
    std::string body;  // the answer's body; empty for a 413
  };
  const std::size_t emoji = 20 * 1024, one_shot = 10 * 1024, chunk = 2 * 1024 * 1024;
  const std::string too_large = R"({"result":false,"data":"File too large: 20480 bytes exceeds the 10 KB limit.","code":1009})";
  const Case cases[] = {
      {"emoji", emoji, false, 200, std::to_string(emoji)},
      {"emoji", emoji + 1, false, 413, ""},
      {"emoji", emoji, true, 200, std::to_string(emoji)},
      {"emoji", emoji + 1, true, 413, ""},
      // The user's 10 KB is below the host's 10240 KB. Refused bodies stay
      // below what the server reads before the guards run, so the refusal
      // is never raced by a connection closed on unread bytes.
      {"one-shot", one_shot, false, 200, std::to_string(one_shot)},
      {"one-shot", 20 * 1024, false, 200, too_large},
      {"one-shot", 20 * 1024, true, 200, too_large},
      {"one-shot", one_shot, true, 200, std::to_string(one_shot)},
      {"chunk", chunk, false, 200, std::to_string(chunk)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.route) + " " + std::to_string(k.size) + (k.chunked ? " chunked" : ""));
    const std::string target = std::string("/api/upload-probe/") + k.route;
    const std::string body(k.size, 'e');
    auto r = k.chunked ? SendChunked(*client_, target, body)
                       : client_->Send("POST", target, body, "application/octet-stream");
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
  }

  // The host's cap binds when it is the smaller one.
  ASSERT_FALSE(cfg.Set(0, chat::kOneShotMaxKB, 5));
  auto capped = client_->Send("POST", "/api/upload-probe/one-shot", std::string(6 * 1024, 'h'),
                              "application/octet-stream");
  EXPECT_EQ(capped.body, R"({"result":false,"data":"File too large: 6144 bytes exceeds the 5 KB limit.","code":1009})");

  // A chunk or an import declaring one byte over its cap is refused before
  // its body is sent (the server does not wait for it); an import of 65 MiB
  // is read whole.
  const std::size_t import = 65u * 1024 * 1024;
  for (const auto& [route, cap] : {std::pair{"chunk", chunk}, std::pair{"import", import}}) {
    SCOPED_TRACE(route);
    auto over = client_->Send("POST", std::string("/api/upload-probe/") + route, "", "",
                              "Content-Type: application/octet-stream\r\nContent-Length: " +
                                  std::to_string(cap + 1) + "\r\n");
    EXPECT_EQ(over.status, 413);
  }
  auto whole = client_->Send("POST", "/api/upload-probe/import", std::string(import, 'i'), "application/octet-stream");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, std::to_string(import));
}

TEST_P(ChatServed, InvitesAreCreatedListedNewestFirstAndRevokedOnceOnTheirOwnServerOnly) {
  const std::string id = Post("/servers", {{"name", "Inv"}})["data"]["id"];
  const std::string other = Post("/servers", {{"name", "Other"}})["data"]["id"];
  const std::string base = "/servers/" + id + "/invites";
  EXPECT_EQ(Post(base + "/create", {{"maxUses", -1}})["code"], 1009);
  EXPECT_EQ(Post(base + "/create", {{"note", std::string(257, 'n')}})["code"], 1009);
  std::string note256;
  for (int i = 0; i < 256; ++i) note256 += "\xc3\xa9";
  json first = Post(base + "/create", {{"maxUses", 0}, {"expiresInHours", 0}, {"note", note256}});
  ASSERT_EQ(first["result"], true) << first.dump();
  json second = Post(base + "/create", {{"maxUses", 3}, {"expiresInHours", 2}});
  ASSERT_EQ(second["result"], true) << second.dump();
  const std::string code = second["data"]["code"];
  EXPECT_EQ(code.size(), 12u);
  EXPECT_EQ(code.find_first_not_of(chat::kInviteCodeAlphabet), std::string::npos) << code;
  EXPECT_NE(code, first["data"]["code"]);
  EXPECT_TRUE(first["data"]["expiresAt"].is_null());
  EXPECT_TRUE(second["data"]["expiresAt"].is_string());
  EXPECT_EQ(second["data"]["createdBy"], Get("/identity")["data"]["publicKey"]);
  const std::string other_code = Post("/servers/" + other + "/invites/create", json::object())["data"]["code"];

  // A code of the other server is not revoked through this one.
  ExpectRefused(Post(base + "/revoke", {{"code", other_code}}), 1018);
  EXPECT_EQ(Post(base + "/revoke", {{"code", code}})["result"], true);
  ExpectRefused(Post(base + "/revoke", {{"code", code}}), 1018);
  json list = Get(base);
  ASSERT_EQ(list["data"].size(), 2u) << list.dump();
  EXPECT_EQ(list["data"][0]["code"], code) << "newest first";
  EXPECT_TRUE(list["data"][0]["revokedAt"].is_string());
  EXPECT_FALSE(list["data"][0].contains("id"));
  EXPECT_FALSE(list["data"][0].contains("serverId"));
  EXPECT_EQ(list["data"][1]["note"], note256);
  EXPECT_TRUE(Get("/servers/" + other + "/invites")["data"][0]["revokedAt"].is_null());

  // Nobody manages the invites of a server that does not exist; only the
  // session create route looks for the server first.
  ExpectRefused(Post("/servers/srv_nowhere/invites/create", json::object()), 1018);
  ExpectRefused(Get("/servers/srv_nowhere/invites"), 1009);
  ExpectRefused(Post("/servers/srv_nowhere/invites/revoke", {{"code", other_code}}), 1009);
}

TEST_P(ChatServed, ThePublicValidationNamesWhyACodeCannotBeUsed) {
  const std::string id = Post("/servers", {{"name", "Valid"}})["data"]["id"];
  auto make = [&](const json& body) -> std::string {
    return Post("/servers/" + id + "/invites/create", body)["data"]["code"];
  };
  const std::string good = make({{"maxUses", 3}}), revoked = make(json::object()), expired = make(json::object()),
                    used = make({{"maxUses", 2}}), both = make(json::object()), used_expired = make({{"maxUses", 1}});
  ASSERT_EQ(Post("/servers/" + id + "/invites/revoke", {{"code", revoked}})["result"], true);
  ASSERT_EQ(Post("/servers/" + id + "/invites/revoke", {{"code", both}})["result"], true);
  const global::Time past = global::Time::Now().Add(-std::chrono::hours(1));
  ASSERT_TRUE(Store().Exec("UPDATE chat_invites SET expires_at = ? WHERE code IN (?)",
                           {past, std::vector<std::string>{expired, both, used_expired}}).ok());
  ASSERT_TRUE(Store().Exec("UPDATE chat_invites SET uses = max_uses WHERE code IN (?)",
                           {std::vector<std::string>{used, used_expired}}).ok());
  ASSERT_TRUE(Store().Exec("UPDATE chat_invites SET uses = 2 WHERE code = ?", {good}).ok());
  struct Case {
    std::string code;
    const char* reason;
  };
  for (const Case& k : {Case{"NoSuchCode12", "not_found"}, Case{revoked, "revoked"}, Case{expired, "expired"},
                        Case{used, "max_uses_reached"}, Case{both, "revoked"}, Case{used_expired, "max_uses_reached"},
                        Case{good, ""}}) {
    SCOPED_TRACE(k.code);
    json r = ExtSend(server_->Port(), "POST", "/extapi/chat/v1/invite/" + k.code + "/validate", "");
    ASSERT_EQ(r["result"], true) << r.dump();
    EXPECT_EQ(r["data"]["reason"], k.reason);
    EXPECT_EQ(r["data"]["valid"], std::string(k.reason).empty());
    EXPECT_EQ(r["data"]["hostUrl"], "");
    EXPECT_EQ(r["data"]["serverName"], std::string(k.reason).empty() ? "Valid" : "");
    EXPECT_EQ(r["data"]["memberCount"], std::string(k.reason).empty() ? 2 : 0) << "the owner and the system bot";
  }
}

TEST_P(ChatServed, ARedemptionAdmitsTheJoinerWithTheKeysOfTheChannelsItMayViewAndABoundHiddenKey) {
  const std::string id = Post("/servers", {{"name", "Host"}})["data"]["id"];
  const std::string base = "/servers/" + id;
  const std::string room = Post(base + "/channels/create", {{"name", "room"}, {"type", "voice"}})["data"]["id"];
  const std::string staff = Post(base + "/channels/create", {{"name", "staff"}})["data"]["id"];
  ASSERT_FALSE(room.empty());
  // Staff is hidden from @everyone and shown to @guest.
  for (auto [role, allow, deny] : {std::tuple{chat::EveryoneRoleID(id), 0, 1}, std::tuple{chat::GuestRoleID(id), 1, 0}}) {
    chat::ChatPermissionOverride o{.ServerID = id, .ChannelID = staff, .RoleID = role, .AllowBits = allow,
                                   .DenyBits = deny, .CreatedAt = global::Time::Now(), .UpdatedAt = global::Time::Now()};
    ASSERT_FALSE(Store().Insert(o));
  }
  const std::string code = Post(base + "/invites/create", json::object())["data"]["code"];
  const std::string path = "/extapi/chat/v1/invite/" + code + "/redeem";
  const Joiner peer = Joiner::Make(), guest = Joiner::Make();

  json short_key = peer.Body();
  short_key["x25519Pubkey"] = "x25519_" + std::string(62, 'a');
  json refused = ExtSend(server_->Port(), "POST", path, short_key.dump());
  EXPECT_EQ(refused["code"], 1009);
  EXPECT_EQ(refused["data"], "Invalid joining keys.");
  EXPECT_EQ(*Store().Count<chat::ChatMember>("server_id = ? AND is_bot = ?", {id, false}), 1);
  EXPECT_EQ(*Store().Count<chat::ChatInvite>("code = ? AND uses = 0", {code}), 1);

  json named = peer.Body();
  named["displayName"] = "Bobby B";
  json joined = ExtSend(server_->Port(), "POST", path, named.dump());
  ASSERT_EQ(joined["result"], true) << joined.dump();
  const json d = joined["data"];
  EXPECT_EQ(*Store().Count<chat::ChatMemberProfile>("server_id = ? AND pubkey = ? AND display_name = ?",
                                                     {id, peer.ed, "Bobby B"}),
            1);
  EXPECT_EQ(d["serverId"], id);
  EXPECT_EQ(d["serverName"], "Host");
  EXPECT_EQ(d["hostUrl"], "");
  EXPECT_EQ(d["everyonePermissions"], chat::perm::kEveryoneDefault);
  EXPECT_EQ(d["ownerPubkey"], Get("/identity")["data"]["publicKey"]);
  std::vector<std::string> seen;
  for (const json& ch : d["channels"]) {
    seen.push_back(ch["name"]);
    auto row = Store().First<chat::ChatChannel>("id = ?", {ch["id"].get<std::string>()});
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(ch["type"], row->Type);
    EXPECT_EQ(ch["keyVersion"], row->KeyVersion);
    auto hex = enc::ForUser(uid_)->Decrypt(row->ChannelKeyEnc);
    auto box = codec::Base64Decode(ch["channelKeyWrapped"].get<std::string>(), codec::kStdEncoding);
    ASSERT_TRUE(hex.ok() && box.ok());
    auto opened = chat::OpenSealedBox(*box, peer.keys.keys.x25519_private);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(crypto::HexEncode(*opened), *hex) << ch["name"];
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"general", "room"})) << "staff stays hidden from a peer";

  auto key = externalapi::GetManager()->Keys().GetAPIKey(d["apiKey"].get<std::string>());
  ASSERT_TRUE(key.ok()) << key.error().Text();
  EXPECT_EQ(key->Name, "chat-relay-" + peer.ed.substr(0, 16));
  EXPECT_TRUE(key->Hidden);
  EXPECT_EQ(key->Subject, peer.ed);
  EXPECT_EQ(key->UserID, uid_);
  EXPECT_EQ(key->Scopes, (std::vector<std::string>{"chat.relay.connect", "chat.media.read", "chat.media.upload",
                                                   "chat.member.read", "chat.member.write"}));
  auto member = Store().First<chat::ChatMember>("server_id = ? AND pubkey = ?", {id, peer.ed});
  ASSERT_TRUE(member.ok());
  EXPECT_EQ(member->Source, "peer");
  EXPECT_EQ(member->Handle, "bob");
  EXPECT_EQ(member->X25519Pubkey, peer.x) << "the joiner's key is kept for the rosters";
  EXPECT_TRUE(member->DMDefault);
  EXPECT_FALSE(member->FriendReqDefault);
  EXPECT_EQ(*Store().Count<chat::ChatMemberRole>("member_id = ?", {member->ID}), 0);

  ExpectRefused(ExtSend(server_->Port(), "POST", path, peer.Body().dump()), 1017);
  // A guest needs a handle, checked before the code is looked up.
  json blank = guest.Body("   ");
  blank["client"] = "";
  json no_handle = ExtSend(server_->Port(), "POST", "/extapi/chat/v1/invite/NoSuchCode12/redeem", blank.dump());
  EXPECT_EQ(no_handle["data"], "A handle is required to join as a guest.");
  json as_guest = guest.Body("gus");
  as_guest["client"] = "";
  json guest_joined = ExtSend(server_->Port(), "POST", path, as_guest.dump());
  ASSERT_EQ(guest_joined["result"], true) << guest_joined.dump();
  seen.clear();
  for (const json& ch : guest_joined["data"]["channels"]) seen.push_back(ch["name"]);
  EXPECT_EQ(seen, (std::vector<std::string>{"general", "room", "staff"}));
  auto guest_row = Store().First<chat::ChatMember>("server_id = ? AND pubkey = ?", {id, guest.ed});
  ASSERT_TRUE(guest_row.ok());
  EXPECT_EQ(guest_row->Source, "guest");
  EXPECT_EQ(*Store().Count<chat::ChatMemberRole>("member_id = ? AND role_id = ?",
                                                  {guest_row->ID, chat::GuestRoleID(id)}),
            1);
  EXPECT_EQ(*Store().Count<chat::ChatInvite>("code = ? AND uses = 2", {code}), 1);
}

TEST_P(ChatServed, TwoParallelRedemptionsOfAOneUseInviteAdmitOneMember) {
  const std::string id = Post("/servers", {{"name", "Once"}})["data"]["id"];
  const std::string code = Post("/servers/" + id + "/invites/create", {{"maxUses", 1}})["data"]["code"];
  const Joiner a = Joiner::Make(), b = Joiner::Make();
  json replies[2];
  {
    std::thread t1([&] { replies[0] = ExtSend(server_->Port(), "POST", "/extapi/chat/v1/invite/" + code + "/redeem",
                                              a.Body().dump()); });
    std::thread t2([&] { replies[1] = ExtSend(server_->Port(), "POST", "/extapi/chat/v1/invite/" + code + "/redeem",
                                              b.Body().dump()); });
    t1.join();
    t2.join();
  }
  const int won = (replies[0]["result"] == true) + (replies[1]["result"] == true);
  EXPECT_EQ(won, 1) << replies[0].dump() << replies[1].dump();
  const json& lost = replies[0]["result"] == true ? replies[1] : replies[0];
  EXPECT_EQ(lost["code"], 1009);
  EXPECT_EQ(lost["data"], "This invite is no longer valid.");
  EXPECT_EQ(*Store().Count<chat::ChatInvite>("code = ? AND uses = 1", {code}), 1);
  EXPECT_EQ(*Store().Count<chat::ChatMember>("server_id = ? AND is_bot = ?", {id, false}), 2);
  ExpectRefused(ExtSend(server_->Port(), "POST", "/extapi/chat/v1/invite/NoSuchCode12/redeem", a.Body().dump()),
                1018);
}

TEST_P(ChatServed, ARedemptionWhoseKeyCannotBeIssuedLeavesNeitherMemberNorUseNorKey) {
  const std::string id = Post("/servers", {{"name", "Undo"}})["data"]["id"];
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const global::Error broken = global::Error::New("key store down");
  chat::MemberKeyIssuer no_create = chat::GatewayKeyIssuer(), no_bind = chat::GatewayKeyIssuer();
  no_create.create = [&](std::uint64_t, std::string_view) -> global::Result<chat::IssuedKey> { return broken; };
  no_bind.bind = [&](std::uint64_t, std::string_view) { return broken; };
  struct Case {
    const char* name;
    const chat::MemberKeyIssuer* keys;
    bool left_before;
    const char* wrapped;
  };
  const Joiner j = Joiner::Make();
  chat::RedeemRequest req{.IdentityPubkey = j.ed, .X25519Pubkey = j.x, .Handle = "bob",
                          .Client = std::string(chat::kPeerClient)};
  for (const Case& k : {Case{"no key made", &no_create, false, "create relay API key"},
                        Case{"key not bound", &no_bind, false, "bind relay API key"},
                        Case{"a former member", &no_bind, true, "bind relay API key"}}) {
    SCOPED_TRACE(k.name);
    std::uint64_t former = 0;
    if (k.left_before) {
      chat::ChatMember m{.ServerID = id, .Pubkey = j.ed, .AddedAt = global::Time::Now(),
                         .RemovedAt = global::Time::Now(), .Source = "peer"};
      ASSERT_FALSE(Store().Insert(m));
      former = m.ID;
    }
    auto r = chat::RedeemInviteCore(Store(), code, req, *k.keys);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(k.wrapped), std::string::npos) << r.error().Text();
    EXPECT_TRUE(r.error().Is(broken));
    EXPECT_EQ(*Store().Count<chat::ChatInvite>("code = ? AND uses = 0", {code}), 1);
    EXPECT_EQ(*Store().Count<chat::ChatMember>("pubkey = ? AND removed_at IS NULL", {j.ed}), 0);
    EXPECT_EQ(*Store().Count<chat::ChatMember>("pubkey = ?", {j.ed}), k.left_before ? 1 : 0);
    if (k.left_before) EXPECT_TRUE(Store().First<chat::ChatMember>("id = ?", {former}).ok()) << "same row kept";
    auto keys = externalapi::GetManager()->Keys().ListAPIKeys({});
    ASSERT_TRUE(keys.ok());
    for (const auto& key : *keys) EXPECT_NE(key.Name, chat::MemberKeyName(j.ed));
    ASSERT_TRUE(Store().Exec("DELETE FROM chat_members WHERE pubkey = ?", {j.ed}).ok());
  }
}

// The public endpoints as a program outside this code base uses them: the
// system's python3 with its standard library only.
TEST_P(ChatServed, APython3ClientOfThePublicEndpointsGetsEveryReasonAndOneWinnerOfARace) {
  const char* python = "/usr/bin/python3";
  if (!fs::exists(python)) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string id = Post("/servers", {{"name", "Public"}})["data"]["id"];
  const std::string base = "/servers/" + id + "/invites";
  auto make = [&](const json& body) { return Post(base + "/create", body)["data"]["code"].get<std::string>(); };
  const std::string revoked = make({{"expiresInHours", 1}}), expired = make({{"expiresInHours", 1}});
  const std::string one_use = make({{"maxUses", 1}}), open = make(json::object());
  ASSERT_EQ(Post(base + "/revoke", {{"code", revoked}})["result"], true);
  ASSERT_TRUE(Store().Exec("UPDATE chat_invites SET expires_at = ? WHERE code IN (?)",
                           {global::Time::FromUnix(1577934245), std::vector<std::string>{revoked, expired}}).ok());
  const Joiner banned = Joiner::Make();
  chat::ChatBan ban{.ID = chat::moderation::BanIDFor(id, banned.ed), .ServerID = id, .Pubkey = banned.ed,
                    .CreatedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(ban));

  auto r = testsupport::RunProcess({python, (fs::path(CHAT_TEST_DIR) / "public_client.py").string(),
                                    "http://127.0.0.1:" + std::to_string(server_->Port()), revoked, expired, one_use,
                                    open, banned.ed});
  ASSERT_EQ(r.status, 0) << "the client found a wrong answer (its standard error names it)";
  const json made = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(made.is_object()) << r.out;
  EXPECT_EQ(*Store().Count<chat::ChatInvite>("code = ? AND uses = 1", {one_use}), 1);
  int admitted = 0;
  for (const json& k : made["racers"]) admitted += *Store().Count<chat::ChatMember>("pubkey = ?", {k.get<std::string>()});
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(*Store().Count<chat::ChatMember>("pubkey = ?", {made["short"].get<std::string>()}), 0);
  EXPECT_EQ(*Store().Count<chat::ChatMember>("pubkey = ?", {banned.ed}), 0);
  EXPECT_EQ(*Store().Count<chat::ChatInvite>("code = ? AND uses = 0", {open}), 1);
}

TEST_P(ChatServed, TheMemberInviteRoutesActForTheKeysBoundMemberNeverForAKeysName) {
  const std::string id = Post("/servers", {{"name", "Ext"}})["data"]["id"];
  const std::string owner_pub = Get("/identity")["data"]["publicKey"];
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const Joiner j = Joiner::Make();
  json joined = ExtSend(server_->Port(), "POST", "/extapi/chat/v1/invite/" + code + "/redeem", j.Body().dump());
  ASSERT_EQ(joined["result"], true) << joined.dump();
  externalapi::APIKey member;
  member.Key = joined["data"]["apiKey"];
  member.Secret = joined["data"]["apiSecret"];
  auto& keys = externalapi::GetManager()->Keys();
  const std::vector<std::string> scopes = {"chat.member.read", "chat.member.write"};
  auto own = keys.CreateAPIKey({.name = "mine", .scopes = scopes, .user_id = uid_});
  auto named = keys.CreateAPIKey({.name = "chat-relay-" + owner_pub.substr(0, 16), .scopes = scopes,
                                  .user_id = uid_, .hidden = true});
  ASSERT_TRUE(own.ok() && named.ok());
  const std::string list = "/extapi/chat/v1/member/servers/" + id + "/invites";
  const std::string create = list + "/create";

  ExpectRefused(ExtSend(server_->Port(), "GET", list, "", &member), 1009);  // no MANAGE_INVITES
  ExpectRefused(ExtSend(server_->Port(), "GET", list, "", &*named), 1009);
  json made = ExtSend(server_->Port(), "POST", create, R"({"maxUses":2,"note":"ext"})", &*own);
  ASSERT_EQ(made["result"], true) << made.dump();
  EXPECT_EQ(made["data"]["createdBy"], owner_pub);
  EXPECT_EQ(ExtSend(server_->Port(), "GET", list, "", &*own)["data"].size(), 2u);

  // Given the bit, the member acts as itself; once it has left, its key
  // names nobody.
  auto row = Store().First<chat::ChatMember>("server_id = ? AND pubkey = ?", {id, j.ed});
  ASSERT_TRUE(row.ok());
  chat::ChatMemberRole link{.MemberID = row->ID, .RoleID = chat::OwnerRoleID(id), .ServerID = id,
                            .CreatedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(link));
  json by_member = ExtSend(server_->Port(), "POST", create, "{}", &member);
  ASSERT_EQ(by_member["result"], true) << by_member.dump();
  EXPECT_EQ(by_member["data"]["createdBy"], j.ed);
  const std::string revoke = list + "/revoke";
  const std::string body = json{{"code", by_member["data"]["code"]}}.dump();
  EXPECT_EQ(ExtSend(server_->Port(), "POST", revoke, body, &member)["result"], true);
  // (A second body text: the gateway refuses a replayed signature.)
  ExpectRefused(ExtSend(server_->Port(), "POST", revoke, body + " ", &member), 1018);
  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET removed_at = ? WHERE id = ?", {global::Time::Now(), row->ID}).ok());
  ExpectRefused(ExtSend(server_->Port(), "GET", list, "", &member), 1009);
}

TEST_P(ChatServed, AJoinOnThisInstanceRedeemsDirectlyAndLeavesNoKey) {
  const std::string id = Post("/servers", {{"name", "Local"}})["data"]["id"];
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const std::string link = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/public/chat/join#" + code;
  // The owner is a member already, by link or by bare code; nothing changes.
  for (const std::string& pasted : {link, code}) {
    SCOPED_TRACE(pasted);
    json again = Post("/servers/join", {{"inviteUrl", pasted}});
    ASSERT_EQ(again["result"], true) << again.dump();
    EXPECT_EQ(again["data"]["alreadyMember"], true);
    EXPECT_EQ(again["data"]["serverId"], id);
    EXPECT_EQ(again["data"]["serverName"], "Local");
  }
  EXPECT_EQ(*Store().Count<chat::ChatInvite>("code = ? AND uses = 0", {code}), 1);
  ExpectRefused(Post("/servers/join", {{"inviteUrl", std::string(65, 'c')}}), 1009);
  ExpectRefused(Post("/servers/join", {{"inviteUrl", "NoSuchCode12"}}), 1018);

  // Bob has no identity yet; the join makes it with his handle.
  RawClient bob(server_->Port());
  bob.SignUpAndIn("bob@example.com", "bobjones", "Secret-pass-1");
  auto role = db::MainDB().Query("SELECT role_id FROM users WHERE email = ?", {"bob@example.com"});
  ASSERT_TRUE(role.ok() && role->size() == 1);
  ASSERT_EQ(Send("POST", "/api/roles/apps/set",
                 json{{"roleId", role->rows[0][0].Int()}, {"appIds", {"brimel_chat"}}}.dump())["result"],
            true);
  bob.Send("POST", "/api/apps/enable", R"({"appId":"brimel_chat"})");
  const std::size_t keys_before = externalapi::GetManager()->Keys().ListAPIKeys({})->size();
  json joined = json::parse(bob.Send("POST", "/api/chat/servers/join",
                                     json{{"inviteUrl", link}, {"handle", "bobby"}}.dump()).body, nullptr, false);
  ASSERT_EQ(joined["result"], true) << joined.dump();
  EXPECT_EQ(joined["data"]["alreadyMember"], false);
  EXPECT_EQ(joined["data"]["role"], "member");
  EXPECT_EQ(joined["data"]["hostUrl"], "http://127.0.0.1:" + std::to_string(server_->Port()));
  EXPECT_FALSE(joined["data"].contains("warning"));
  json ident = json::parse(bob.Send("GET", "/api/chat/identity").body, nullptr, false);
  EXPECT_EQ(ident["data"]["handle"], "bobby");
  auto member = Store().First<chat::ChatMember>("server_id = ? AND pubkey = ?",
                                                {id, ident["data"]["publicKey"].get<std::string>()});
  ASSERT_TRUE(member.ok());
  EXPECT_EQ(member->Source, "peer");
  EXPECT_EQ(member->AccountName, "bobjones");
  EXPECT_EQ(externalapi::GetManager()->Keys().ListAPIKeys({})->size(), keys_before) << "no key left behind";
  EXPECT_EQ(*Store().Count<chat::ChatRelayCred>(""), 0);
  EXPECT_EQ(*Store().Count<chat::ChatInvite>("code = ? AND uses = 1", {code}), 1);
}

// A stand-in host: answers the redeem endpoint as the mode says, sealing a
// known channel key to the X25519 key the joiner sends.
class FakeHost {
 public:
  enum Mode { kAccept, kBanned, kNullRefusal, kNotEnvelope, kHuge, kClaimsServer };
  FakeHost()
      : http_([this](const testsupport::Request& r) { return Answer(r); }) {}
  void Set(Mode m, std::string server_id = "srv_remote00000000001") {
    std::lock_guard lock(mu_);
    mode_ = m;
    server_id_ = std::move(server_id);
  }
  std::string URL() const { return http_.URL(); }
  std::vector<testsupport::Request> Requests() const { return http_.Requests(); }
  const std::string channel_key = std::string(32, '\x5a');

 private:
  testsupport::Reply Answer(const testsupport::Request& r) {
    std::lock_guard lock(mu_);
    testsupport::Reply out;
    out.headers = {{"Content-Type", "application/json"}};
    // The joined instance's relay client dials too; this host has no relay.
    if (r.target.find("/redeem") == std::string::npos) {
      out.status = 404;
      out.reason = "Not Found";
      return out;
    }
    switch (mode_) {
      case kBanned: out.body = R"({"result":false,"data":"You are banned from this server.","code":1009})"; break;
      case kNullRefusal: out.body = R"({"result":false,"data":null,"code":1017})"; break;
      case kNotEnvelope: out.body = "<html>proxy error</html>"; break;
      case kHuge: out.body = R"({"result":false,"data":")" + std::string(2 << 20, 'x') + "\"}"; break;
      case kAccept:
      case kClaimsServer: {
        json req = json::parse(r.body, nullptr, false);
        auto x = chat::ParseX25519Pubkey(req.value("x25519Pubkey", ""));
        auto box = x.ok() ? chat::SealedBox(channel_key, *x) : global::Result<std::string>(x.error());
        json data = {{"serverId", server_id_}, {"serverName", "Remote"}, {"hostUrl", ""}, {"apiKey", "k_remote"},
                     {"apiSecret", "s_remote"}, {"everyonePermissions", 3}, {"ownerPubkey", "ed25519_" + std::string(64, '1')},
                     {"channels", {{{"id", "ch_remote0000000001"}, {"name", "lobby"}, {"keyVersion", 4}, {"type", "chat"},
                                    {"channelKeyWrapped", box.ok() ? codec::Base64Encode(*box) : ""}}}}};
        out.body = json{{"result", true}, {"data", data}, {"code", 0}}.dump();
        break;
      }
    }
    return out;
  }
  std::mutex mu_;
  Mode mode_ = kAccept;
  std::string server_id_;
  testsupport::LoopbackHTTPServer http_;
};

TEST_P(ChatServed, AJoinElsewhereRedeemsAtTheHostAndMirrorsTheServerWithItsSealedKeys) {
  FakeHost host;
  const std::string link = host.URL() + "/public/chat/join#Remote123456";
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  // Loopback is an internal address: refused until the administrator
  // allows it.
  json blocked = Post("/servers/join", {{"inviteUrl", link}});
  EXPECT_EQ(blocked["code"], 1000);
  EXPECT_EQ(blocked["data"],
            "Failed to redeem invite at host: an administrator must allow 127.0.0.1 in Outbound Allowed Hosts");
  EXPECT_TRUE(host.Requests().empty());
  ASSERT_FALSE(conf::Instance(conf::kCoreAppID).Set(0, httpclient::kOutboundAllowedHosts, {"127.0.0.1"}));

  struct Refusal {
    FakeHost::Mode mode;
    int code;
    const char* sentence;
  };
  for (const Refusal& k : {Refusal{FakeHost::kBanned, 1009, "You are banned from this server."},
                           Refusal{FakeHost::kNullRefusal, 1009, "invite redemption rejected by host"},
                           Refusal{FakeHost::kNotEnvelope, 1000, "Failed to redeem invite at host"},
                           Refusal{FakeHost::kHuge, 1000, "Failed to redeem invite at host"}}) {
    SCOPED_TRACE(k.sentence);
    host.Set(k.mode);
    json r = Post("/servers/join", {{"inviteUrl", link}});
    EXPECT_EQ(r["code"], k.code) << r.dump();
    EXPECT_EQ(r["data"], k.sentence);
  }
  EXPECT_EQ(*Store().Count<chat::ChatServer>(""), 0) << "a refusal writes nothing";

  // A host naming a server hosted here gets no mirror written into it.
  const std::string mine = Post("/servers", {{"name", "Mine"}})["data"]["id"];
  host.Set(FakeHost::kClaimsServer, mine);
  EXPECT_EQ(Post("/servers/join", {{"inviteUrl", link}})["data"], "Failed to store joined server");
  EXPECT_EQ(*Store().Count<chat::ChatMember>("server_id = ? AND is_bot = ?", {mine, false}), 1);
  EXPECT_EQ(*Store().Count<chat::ChatChannel>("id = ?", {"ch_remote0000000001"}), 0);

  host.Set(FakeHost::kAccept);
  json joined = Post("/servers/join", {{"inviteUrl", link}, {"handle", "annie"}});
  ASSERT_EQ(joined["result"], true) << joined.dump();
  EXPECT_EQ(joined["data"]["serverId"], "srv_remote00000000001");
  EXPECT_EQ(joined["data"]["hostUrl"], host.URL());
  EXPECT_EQ(joined["data"]["alreadyMember"], false);
  EXPECT_TRUE(joined["data"]["warning"].is_string()) << "the member key crossed plain HTTP";
  testsupport::Request sent;
  for (const testsupport::Request& r : host.Requests()) {
    if (r.target.find("/redeem") != std::string::npos) sent = r;
  }
  EXPECT_EQ(sent.target, "/extapi/chat/v1/invite/Remote123456/redeem");
  EXPECT_EQ(sent.Header("X-API-Key"), "");
  json sent_body = json::parse(sent.body);
  const json me = Get("/identity")["data"];
  EXPECT_EQ(sent_body["client"], "terminal-peer");
  EXPECT_EQ(sent_body["identityPubkey"], me["publicKey"]);
  EXPECT_EQ(sent_body["displayName"], "annie");
  EXPECT_EQ(sent_body["accountName"], "annsmith");
  EXPECT_EQ(*Store().Count<chat::ChatMemberProfile>("server_id = ? AND display_name = ?",
                                                     {"srv_remote00000000001", "annie"}),
            1);

  auto mirror = Store().First<chat::ChatServer>("id = ?", {"srv_remote00000000001"});
  ASSERT_TRUE(mirror.ok());
  EXPECT_EQ(mirror->HostURL, host.URL());
  EXPECT_EQ(mirror->OwnerPubkey, "ed25519_" + std::string(64, '1'));
  EXPECT_EQ(Store().First<chat::ChatRole>("id = ?", {chat::EveryoneRoleID(mirror->ID)})->Permissions, 3);
  EXPECT_EQ(*Store().Count<chat::ChatRole>("server_id = ?", {mirror->ID}), 3);
  EXPECT_EQ(*Store().Count<chat::ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL",
                                             {mirror->ID, me["publicKey"].get<std::string>()}),
            1);
  EXPECT_EQ(chat::LoadRelayCreds(Store(), uid_, *mirror), "k_remote|s_remote");
  auto open_key = [&](const std::string& sealed) -> std::string {
    auto wrapped = enc::ForUser(uid_)->Decrypt(sealed);
    auto keys = chat::LoadIdentityKeysForUser(Store(), uid_);
    auto box = wrapped.ok() ? codec::Base64Decode(*wrapped) : global::Result<std::string>(wrapped.error());
    if (!keys.ok() || !box.ok()) return "";
    auto opened = chat::OpenSealedBox(*box, keys->keys.x25519_private);
    return opened.ok() ? *opened : "";
  };
  auto lobby = Store().First<chat::ChatChannel>("id = ?", {"ch_remote0000000001"});
  ASSERT_TRUE(lobby.ok());
  EXPECT_EQ(lobby->Name, "lobby");
  EXPECT_EQ(lobby->KeyVersion, 4);
  // The key is the joiner's own copy; the channel row, which every local
  // member of the server shares, holds none.
  EXPECT_EQ(lobby->ChannelKeyEnc, "");
  auto own = [&] {
    return Store().First<chat::ChatUserChannelKey>("channel_id = ? AND user_id = ?", {lobby->ID, uid_});
  };
  ASSERT_TRUE(own().ok());
  EXPECT_EQ(own()->ServerID, mirror->ID);
  EXPECT_EQ(own()->KeyVersion, 4);
  EXPECT_EQ(open_key(own()->ChannelKeyEnc), host.channel_key);
  EXPECT_EQ(Get("/servers")["data"].size(), 2u);

  // Later keys: a newer version keeps the stored key as the previous one, an
  // older one changes nothing, the same version replaces the key only.
  struct Frame {
    std::int64_t version;
    const char* text;
    std::int64_t want_version, want_prev_version;
    const char* want_key;
  };
  const std::string v4 = *enc::ForUser(uid_)->Decrypt(own()->ChannelKeyEnc);
  for (const Frame& f : {Frame{5, "five", 5, 4, "five"}, Frame{3, "three", 5, 4, "five"},
                         Frame{5, "five-again", 5, 4, "five-again"}}) {
    SCOPED_TRACE(f.text);
    chat::StoreWrappedChannelKey(Store(), uid_, mirror->ID, lobby->ID, "", f.text, f.version);
    auto row = Store().First<chat::ChatChannel>("id = ?", {lobby->ID});
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->KeyVersion, f.want_version);
    EXPECT_EQ(row->Name, "lobby");
    auto mine = own();
    ASSERT_TRUE(mine.ok());
    EXPECT_EQ(mine->KeyVersion, f.want_version);
    EXPECT_EQ(mine->PrevKeyVersion, f.want_prev_version);
    EXPECT_EQ(*enc::ForUser(uid_)->Decrypt(mine->ChannelKeyEnc), f.want_key);
    EXPECT_EQ(*enc::ForUser(uid_)->Decrypt(mine->PrevChannelKeyEnc), v4);
  }
}

TEST_P(ChatServed, CallsToAHostAreSignedWithTheMembersKeyAndWaitOutRateLimits) {
  std::mutex mu;
  int refusals = 0;
  testsupport::LoopbackHTTPServer host([&](const testsupport::Request&) {
    std::lock_guard lock(mu);
    testsupport::Reply r;
    if (refusals > 0) {
      --refusals;
      r.status = 429;
      r.reason = "Too Many Requests";
    }
    r.body = "{}";
    return r;
  });
  ASSERT_FALSE(conf::Instance(conf::kCoreAppID).Set(0, httpclient::kOutboundAllowedHosts, {"127.0.0.1"}));
  const std::string hosted = Post("/servers", {{"name", "Here"}})["data"]["id"];
  chat::ChatServer mirror{.ID = "srv_elsewhere0000001", .Name = "There", .HostURL = host.URL(),
                          .OwnerPubkey = "ed25519_x", .CreatedAt = global::Time::Now(),
                          .UpdatedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(mirror));
  EXPECT_FALSE(chat::RelayCredsFor(Store(), hosted, uid_).ok()) << "a server hosted here has no host";
  EXPECT_FALSE(chat::RelayCredsFor(Store(), mirror.ID, uid_).ok()) << "no credentials yet";
  chat::StoreRelayCredentials(Store(), uid_, mirror.ID, "k_member", "s_member");
  auto creds = chat::RelayCredsFor(Store(), mirror.ID, uid_);
  ASSERT_TRUE(creds.ok()) << creds.error().Text();
  EXPECT_EQ(creds->host_url, host.URL());

  auto signed_by_member = [](const testsupport::Request& r, const std::string& method, const std::string& path,
                             const std::string& body) {
    EXPECT_EQ(r.Header("X-API-Key"), "k_member");
    EXPECT_EQ(r.Header("X-Signature"), global::SignHMAC("s_member", r.Header("X-Timestamp"), method, path, body));
  };
  auto got = chat::HostExtapiGet(Store(), mirror.ID, uid_, "/extapi/chat/v1/member/servers?x=1");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(host.Requests().size(), 1u);
  EXPECT_EQ(host.Requests()[0].target, "/extapi/chat/v1/member/servers?x=1");
  signed_by_member(host.Requests()[0], "GET", "/extapi/chat/v1/member/servers", "");

  // Three 429s, then an answer: four attempts, each signed afresh.
  refusals = 3;
  auto posted = chat::HostMirrorPostWithRetry(*creds, "/extapi/chat/v1/x", "application/json", R"({"a":1})",
                                              std::chrono::milliseconds(1100));
  ASSERT_TRUE(posted.ok()) << posted.error().Text();
  EXPECT_EQ(posted->status_code, 200);
  auto reqs = host.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  std::set<std::string> stamps;
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    signed_by_member(reqs[i], "POST", "/extapi/chat/v1/x", R"({"a":1})");
    EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json");
    stamps.insert(reqs[i].Header("X-Timestamp"));
  }
  EXPECT_EQ(stamps.size(), 4u);
  // A host that never stops refusing: the first try and 120 more.
  refusals = 1000;
  auto gave_up = chat::HostMirrorPostWithRetry(*creds, "/extapi/chat/v1/x", "application/json", "{}",
                                               std::chrono::milliseconds(0));
  ASSERT_FALSE(gave_up.ok());
  EXPECT_TRUE(gave_up.error().Is(chat::kHostRateLimited)) << gave_up.error().Text();
  EXPECT_EQ(host.Requests().size(), 5u + 121u);
}

TEST_P(ChatServed, AMirrorWaitingOutARateLimitEndsWhenItsPoolIsStopped) {
  testsupport::LoopbackHTTPServer host([](const testsupport::Request&) {
    testsupport::Reply r;
    r.status = 429;
    r.reason = "Too Many Requests";
    r.body = "{}";
    return r;
  });
  ASSERT_FALSE(conf::Instance(conf::kCoreAppID).Set(0, httpclient::kOutboundAllowedHosts, {"127.0.0.1"}));
  const chat::HostCreds creds{host.URL(), "k_member", "s_member"};
  // The mirror pool of the app: a copy whose host keeps refusing waits an
  // hour between attempts here, far past any shutdown.
  std::promise<global::Error> ended;
  auto result = ended.get_future();
  concurrency::WorkerPool pool(1, 4);
  ASSERT_TRUE(pool.Submit(std::function<void(std::stop_token)>([&](std::stop_token stop) {
    auto r = chat::HostMirrorPostWithRetry(creds, "/extapi/chat/v1/x", "application/json", "{}",
                                           std::chrono::hours(1), stop);
    ended.set_value(r.ok() ? global::Error() : r.error());
  })));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (host.Requests().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(host.Requests().size(), 1u) << "the first attempt never came";
  pool.RequestStop();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready)
      << "the wait between attempts outlived the stop";
  const global::Error err = result.get();
  EXPECT_TRUE(err.Is(chat::kHostRequestStopped)) << err.Text();
  pool.Stop();
  EXPECT_EQ(host.Requests().size(), 1u) << "no attempt after the stop";
  // A token stopped before the first attempt sends nothing at all.
  std::stop_source gone;
  gone.request_stop();
  auto none = chat::HostMirrorPostWithRetry(creds, "/extapi/chat/v1/x", "application/json", "{}",
                                            std::chrono::hours(1), gone.get_token());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(chat::kHostRequestStopped));
  EXPECT_EQ(host.Requests().size(), 1u);
}

TEST_P(ChatServed, TheMemberListIsPlainOrAFilteredPageWithIdsAsTheCursor) {
  const std::string id = Post("/servers", {{"name", "Roster"}})["data"]["id"];
  const std::string owner_pub = Get("/identity")["data"]["publicKey"];
  // The roster below is the owner and 60 peers; the system bot the server
  // came with is left out of it.
  ASSERT_TRUE(Store().Exec("DELETE FROM chat_members WHERE server_id = ? AND is_bot = ?", {id, true}).ok());
  const std::string role = Post("/servers/" + id + "/roles/create", {{"name", "Mods"}, {"color", "#112233"}})["data"]["id"];
  ASSERT_FALSE(role.empty());
  const global::Time now = global::Time::Now();
  // 60 peer members: every 10th a moderator, #3 timed out, #4 timed out
  // until yesterday, #5 in slow mode, #6 a guest with a profile name, #7
  // removed.
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 60; ++i) {
    chat::ChatMember m{.ServerID = id, .Pubkey = "ed25519_" + std::string(62, 'a') + global::Sprintf("%02d", i),
                       .Handle = "peer" + std::to_string(i), .AccountName = "acct" + std::to_string(i),
                       .AddedAt = now.Add(std::chrono::seconds(i + 1)), .Source = "peer"};
    if (i == 3) m.TimeoutUntil = now.Add(std::chrono::hours(1));
    if (i == 4) m.TimeoutUntil = now.Add(-std::chrono::hours(24));
    if (i == 5) m.SlowModeSeconds = 30;
    if (i == 7) m.RemovedAt = now;
    ASSERT_FALSE(Store().Insert(m));
    ids.push_back(m.ID);
    auto link = [&](const std::string& r) {
      chat::ChatMemberRole l{.MemberID = m.ID, .RoleID = r, .ServerID = id, .CreatedAt = now};
      ASSERT_FALSE(Store().Insert(l));
    };
    if (i % 10 == 0) link(role);
    if (i == 6) link(chat::GuestRoleID(id));
  }
  ASSERT_FALSE(chat::UpsertMemberProfileDisplayName(Store(), id, "ed25519_" + std::string(62, 'a') + "06", "Zelda"));
  const std::string base = "/servers/" + id + "/members";

  json plain = Get(base);
  ASSERT_EQ(plain["result"], true) << plain.dump();
  ASSERT_EQ(plain["data"].size(), 60u) << "59 live peers and the owner";
  const json first = plain["data"][0];
  EXPECT_EQ(first["pubkey"], owner_pub);
  EXPECT_EQ(first["role"], "owner");
  EXPECT_EQ(first["topRoleName"], "@owner");
  EXPECT_EQ(first["hasAccount"], true);
  EXPECT_EQ(first["accountName"], "annsmith");
  EXPECT_EQ(first["online"], false);
  EXPECT_TRUE(first["roleIds"].is_array());
  for (const json& m : plain["data"]) EXPECT_NE(m["handle"], "peer7") << "removed members never appear";
  const json guest = plain["data"][7];
  EXPECT_EQ(guest["handle"], "peer6");
  EXPECT_EQ(guest["displayName"], "Zelda");
  EXPECT_EQ(guest["role"], "member");
  EXPECT_EQ(guest["topRoleName"], "@guest");
  EXPECT_EQ(plain["data"][1]["role"], "custom");
  EXPECT_EQ(plain["data"][1]["topRoleName"], "Mods");
  EXPECT_EQ(plain["data"][1]["topRoleColor"], "#112233");
  EXPECT_EQ(plain["data"][4]["timeoutUntil"].get<std::string>().empty(), false);
  EXPECT_TRUE(plain["data"][1]["dmOverride"].is_null());

  struct Case {
    std::string query;
    int size, total;
    bool more;
    std::vector<std::string> handles;  // when given, the whole page in order
  };
  const std::string upper_prefix = "ED25519_" + std::string(16, 'A');
  const Case cases[] = {
      {"?limit=0", 50, 60, true, {}},
      {"?limit=201", 50, 60, true, {}},
      {"?limit=abc", 50, 60, true, {}},
      {"?limit=200", 60, 60, false, {}},
      {"?after=x", 50, 60, true, {}},
      {"?after=" + std::to_string(ids[57]), 2, 60, false, {"peer58", "peer59"}},
      {"?after=" + std::to_string(ids[59]), 0, 60, false, {}},
      {"?q=%20PEER1%20&limit=3", 3, 11, true, {"peer1", "peer10", "peer11"}},
      {"?q=zel", 1, 1, false, {"peer6"}},
      {"?q=" + upper_prefix, 50, 59, true, {}},
      {"?q=%25", 0, 0, false, {}},
      {"?roles=" + role, 6, 6, false, {"peer0", "peer10", "peer20", "peer30", "peer40", "peer50"}},
      {"?roles=,", 50, 60, true, {}},
      {"?states=timed_out", 1, 1, false, {"peer3"}},
      {"?states=slow_mode", 1, 1, false, {"peer5"}},
      {"?states=timed_out,%20slow_mode", 2, 2, false, {"peer3", "peer5"}},
      {"?states=bogus", 50, 60, true, {}},
      {"?roles=" + role + "&q=peer5", 1, 1, false, {"peer50"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    json r = Get(base + k.query);
    ASSERT_EQ(r["result"], true) << r.dump();
    const json page = r["data"];
    ASSERT_TRUE(page.is_object()) << page.dump();
    EXPECT_EQ(page["members"].size(), static_cast<std::size_t>(k.size));
    EXPECT_EQ(page["total"], k.total);
    EXPECT_EQ(page["hasMore"], k.more);
    std::uint64_t last = 0;
    std::vector<std::string> handles;
    for (const json& m : page["members"]) {
      EXPECT_GT(m["id"].get<std::uint64_t>(), last) << "ids ascend";
      last = m["id"];
      handles.push_back(m["handle"]);
    }
    if (!k.handles.empty()) EXPECT_EQ(handles, k.handles);
  }
  // Walking the pages with the cursor meets every member once.
  std::set<std::uint64_t> seen;
  std::uint64_t after = 0;
  for (int pages = 0; pages < 10; ++pages) {
    json page = Get(base + "?limit=7&after=" + std::to_string(after))["data"];
    for (const json& m : page["members"]) seen.insert(m["id"].get<std::uint64_t>());
    if (page["members"].empty() || page["hasMore"] == false) break;
    after = page["members"].back()["id"];
  }
  EXPECT_EQ(seen.size(), 60u);
  ExpectRefused(Get("/servers/srv_nowhere/members"), 1009);
}

TEST_P(ChatServed, ServerSettingsListTheCatalogueAndSaveOnlyValuesTheValidatorAccepts) {
  const std::string id = Post("/servers", {{"name", "Tuned"}})["data"]["id"];
  const std::string base = "/servers/" + id + "/settings";
  json list = Get(base);
  ASSERT_EQ(list["result"], true) << list.dump();
  ASSERT_EQ(list["data"].size(), 26u);
  EXPECT_EQ(list["data"][0]["key"], "maxMessageLength");
  EXPECT_EQ(list["data"][0]["value"], 2000);
  EXPECT_EQ(list["data"][0]["appId"], "brimel_chat");
  EXPECT_EQ(list["data"][13]["key"], "tombstones.mode");
  EXPECT_EQ(list["data"][14]["key"], "postTypes.poll");
  EXPECT_EQ(list["data"][14]["hideFromSettingsUI"], true);
  EXPECT_EQ(list["data"][25]["key"], "postTypes.media.roles");

  struct Case {
    const char* key;
    json value;
    const char* type;
    int code;
    json data;  // the refusal's data, or null for an accepted value
  };
  const Case cases[] = {
      {"maxMessageLength", 0, "int", 0, "The limit must be at least 1 character."},
      {"maxMessageLength", 2500.5, "int", 0, "expected an integer value"},
      {"maxMessageLength", 2500, "int", 0, nullptr},
      {"maxSendsPerMinute", 0, "int", 0, nullptr},
      {"maxMentionsPerMessage", 51, "int", 0, "The cap cannot exceed 50 mentions."},
      {"tombstones.mode", "sometimes", "string", 0, "Choose Always or Replies only."},
      {"tombstones.mode", "repliesOnly", "string", 0, nullptr},
      {"noSuchSetting", 1, "int", 1009, nullptr},
      {"callsEnabled", "false", "string", 1009, nullptr},
      {"retentionMediaDays", -1, "int", 0, nullptr},
      {"retentionMediaDays", -2, "int", 0, "Use -1 to keep everything or a positive number of days."},
      {"blockedWords", json::array({"spam", "scam"}), "strings", 0, nullptr},
      {"greetingEnabled", true, "bool", 0, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.key) + "=" + k.value.dump());
    json r = Post(base + "/save", {{"key", k.key}, {"value", k.value}, {"type", k.type}});
    const bool accepted = k.code == 0 && k.data.is_null();
    EXPECT_EQ(r["result"], accepted) << r.dump();
    EXPECT_EQ(r["code"], k.code) << r.dump();
    if (accepted) {
      ASSERT_EQ(r["data"].size(), 26u);
      bool found = false;
      for (const json& row : r["data"]) found = found || (row["key"] == k.key && row["value"] == k.value);
      EXPECT_TRUE(found) << "the saved value is listed";
    } else {
      EXPECT_EQ(r["data"], k.data);
    }
  }
  // Saved values read back typed; unsaved keys read their defaults; the
  // second save of a key replaced the first.
  EXPECT_EQ(chat::ServerSettingInt(Store(), id, "maxMessageLength"), 2500);
  EXPECT_EQ(chat::ServerSettingInt(Store(), id, "maxMentionsPerMessage"), 50);
  EXPECT_EQ(chat::ServerSettingString(Store(), id, "tombstones.mode"), "repliesOnly");
  EXPECT_EQ(chat::ServerSettingString(Store(), id, "greetingText"), "Welcome {user} to the server!");
  EXPECT_TRUE(chat::ServerSettingBool(Store(), id, "greetingEnabled"));
  EXPECT_TRUE(chat::ServerSettingBool(Store(), id, "callsEnabled"));
  EXPECT_EQ(chat::ServerSettingInt(Store(), id, "retentionMediaDays"), -1);
  EXPECT_EQ(*Store().Count<chat::ChatServerSetting>("server_id = ?", {id}), 6) << "one row per saved key";
  // Not a member: no list, and no save without MANAGE_SERVER.
  const std::string elsewhere = "srv_nowhere";
  ExpectRefused(Get("/servers/" + elsewhere + "/settings"), 1009);
  json denied = Post("/servers/" + elsewhere + "/settings/save", {{"key", "greetingEnabled"}, {"value", true},
                                                                 {"type", "bool"}});
  EXPECT_EQ(denied["code"], 0);
  EXPECT_EQ(denied["data"], "You need the Manage Server permission to change server settings.");
  EXPECT_EQ(*Store().Count<chat::ChatServerSetting>("server_id = ?", {elsewhere}), 0);
}

TEST_P(ChatServed, AMembersKeyReadsTheRosterAndSettingsButSavesOnlyWithTheServerBit) {
  const std::string id = Post("/servers", {{"name", "Api"}})["data"]["id"];
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const Joiner j = Joiner::Make();
  json joined = ExtSend(server_->Port(), "POST", "/extapi/chat/v1/invite/" + code + "/redeem", j.Body().dump());
  ASSERT_EQ(joined["result"], true) << joined.dump();
  externalapi::APIKey member;
  member.Key = joined["data"]["apiKey"];
  member.Secret = joined["data"]["apiSecret"];
  const std::string base = "/extapi/chat/v1/member/servers/" + id;

  json roster = ExtSend(server_->Port(), "GET", base + "/members", "", &member);
  ASSERT_EQ(roster["result"], true) << roster.dump();
  ASSERT_EQ(roster["data"].size(), 3u) << "the owner, the system bot and the member";
  EXPECT_EQ(roster["data"][1]["systemBot"], true);
  EXPECT_EQ(roster["data"][2]["pubkey"], j.ed);
  json page = ExtSend(server_->Port(), "GET", base + "/members?q=BOB", "", &member);
  EXPECT_EQ(page["data"]["total"], 1) << page.dump();
  json settings = ExtSend(server_->Port(), "GET", base + "/settings", "", &member);
  EXPECT_EQ(settings["data"].size(), 26u) << settings.dump();
  const std::string save = R"({"key":"greetingEnabled","value":true,"type":"bool"})";
  json denied = ExtSend(server_->Port(), "POST", base + "/settings/save", save, &member);
  EXPECT_EQ(denied["data"], "You need the Manage Server permission to change server settings.");
  EXPECT_FALSE(chat::ServerSettingBool(Store(), id, "greetingEnabled"));

  auto row = Store().First<chat::ChatMember>("server_id = ? AND pubkey = ?", {id, j.ed});
  ASSERT_TRUE(row.ok());
  chat::ChatMemberRole link{.MemberID = row->ID, .RoleID = chat::OwnerRoleID(id), .ServerID = id,
                            .CreatedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(link));
  json saved = ExtSend(server_->Port(), "POST", base + "/settings/save", save + " ", &member);
  EXPECT_EQ(saved["result"], true) << saved.dump();
  EXPECT_TRUE(chat::ServerSettingBool(Store(), id, "greetingEnabled"));
  // Another server's roster stays closed to this member.
  const std::string other = Post("/servers", {{"name", "Closed"}})["data"]["id"];
  ExpectRefused(ExtSend(server_->Port(), "GET", "/extapi/chat/v1/member/servers/" + other + "/members", "", &member),
                1009);
  ExpectRefused(ExtSend(server_->Port(), "GET", "/extapi/chat/v1/member/servers/" + other + "/settings", "", &member),
                1009);
}

TEST_P(ChatServed, AMemberSetsItsOwnNameHereOrThroughItsKeyAndTheRosterShowsIt) {
  const std::string id = Post("/servers", {{"name", "Names"}})["data"]["id"];
  const std::string base = "/servers/" + id + "/profile";
  const std::string handle = Get("/identity")["data"]["handle"];
  const std::string own_key = Get("/identity")["data"]["publicKey"];
  // Without a profile: the handle and the chat-wide picture, three keys.
  json fresh = Get(base);
  ASSERT_EQ(fresh["result"], true) << fresh.dump();
  EXPECT_EQ(fresh["data"], (json{{"displayName", ""}, {"handle", handle}, {"avatarUrl", ""}}));
  // A server the user does not belong to takes no name.
  ExpectRefused(Post("/servers/no-such-server/profile", {{"displayName", "X"}}), 1009);

  struct Case {
    std::string name;
    bool stored;
  };
  for (const Case& k : {Case{std::string(101, 'n'), false}, Case{std::string(100, 'n'), true},
                        Case{"Ann of Names", true}, Case{"", true}}) {
    SCOPED_TRACE(k.name.size());
    json r = Post(base, {{"displayName", k.name}});
    EXPECT_EQ(r["result"], k.stored) << r.dump();
    if (k.stored) EXPECT_EQ(r["data"]["displayName"], k.name);
    if (!k.stored) EXPECT_EQ(r["code"], 1009);
    auto row = Store().First<chat::ChatMemberProfile>("server_id = ? AND pubkey = ?", {id, own_key});
    if (k.stored) {
      ASSERT_TRUE(row.ok());
      EXPECT_EQ(row->DisplayName, k.name);
    } else {
      EXPECT_FALSE(row.ok()) << "a refused name writes no row";
    }
  }
  ASSERT_EQ(Post(base, {{"displayName", "Ann of Names"}})["result"], true);
  // The same name again writes nothing but is still answered.
  const global::Time old = global::Time::FromUnix(1577934245);
  ASSERT_TRUE(Store().Exec("UPDATE chat_member_profiles SET updated_at = ? WHERE server_id = ? AND pubkey = ?",
                           {old, id, own_key}).ok());
  EXPECT_EQ(Post(base, {{"displayName", "Ann of Names"}})["data"]["displayName"], "Ann of Names");
  EXPECT_EQ(*Store().Count<chat::ChatMemberProfile>("server_id = ? AND pubkey = ? AND updated_at = ?",
                                                    {id, own_key, old}),
            1);
  json own = Get(base);
  EXPECT_EQ(own["data"], (json{{"displayName", "Ann of Names"}, {"handle", handle}, {"avatarUrl", ""},
                               {"fallbackAvatarUrl", ""}}));
  EXPECT_EQ(Get("/servers/" + id + "/members")["data"][0]["displayName"], "Ann of Names");

  // A member of another instance names itself through its key, on the
  // server of the path only and while it is a member.
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const Joiner j = Joiner::Make();
  const externalapi::APIKey member = RedeemedKey(server_->Port(), code, j);
  ASSERT_FALSE(member.Key.empty());
  const std::string ext = "/extapi/chat/v1/member/servers/" + id + "/profile";
  json too_long = ExtSend(server_->Port(), "POST", ext, json{{"displayName", std::string(101, 'b')}}.dump(), &member);
  EXPECT_EQ(too_long["code"], 1009) << too_long.dump();
  json set = ExtSend(server_->Port(), "POST", ext, R"({"displayName":"Bobby"})", &member);
  ASSERT_EQ(set["result"], true) << set.dump();
  EXPECT_EQ(set["data"]["displayName"], "Bobby");
  json roster = Get("/servers/" + id + "/members");
  ASSERT_EQ(roster["data"].size(), 3u);
  EXPECT_EQ(roster["data"][2]["pubkey"], j.ed);
  EXPECT_EQ(roster["data"][2]["displayName"], "Bobby");
  const std::string other = Post("/servers", {{"name", "Other"}})["data"]["id"];
  ExpectRefused(ExtSend(server_->Port(), "POST", "/extapi/chat/v1/member/servers/" + other + "/profile",
                        R"({"displayName":"Intruder"})", &member),
                1009);
  EXPECT_EQ(*Store().Count<chat::ChatMemberProfile>("server_id = ? AND pubkey = ?", {other, j.ed}), 0);
  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET removed_at = ? WHERE pubkey = ?", {global::Time::Now(), j.ed}).ok());
  ExpectRefused(ExtSend(server_->Port(), "POST", ext, R"({"displayName":"Gone"})", &member), 1009);
  EXPECT_EQ(*Store().Count<chat::ChatMemberProfile>("pubkey = ? AND display_name = ?", {j.ed, "Bobby"}), 1);
}

TEST_P(ChatServed, AMembersPictureOnAServerReplacesTheLastOneAndIsServedToMembersOnly) {
  const std::string id = Post("/servers", {{"name", "Faces"}})["data"]["id"];
  const std::string me = Get("/identity")["data"]["publicKey"];
  const std::string type = "multipart/form-data; boundary=XyZ";
  const fs::path dir = server_->Dir() / "appdata" / "brimel_chat" / "member_avatars";
  auto upload = [&](const std::string& server, const std::string& body) {
    return json::parse(client_->Send("POST", "/api/chat/servers/" + server + "/profile/avatar", body, type).body,
                       nullptr, false);
  };
  auto name_of = [](const json& r) {
    const std::string url = r["data"]["avatarUrl"];
    return url.substr(url.rfind('/') + 1);
  };
  ExpectRefused(upload("no-such-server", Form("a.png", Png())), 1009);
  json first = upload(id, Form("a.png", Png()));
  ASSERT_EQ(first["result"], true) << first.dump();
  const std::string url = first["data"]["avatarUrl"];
  EXPECT_EQ(url.rfind("/api/chat/servers/" + id + "/members/" + me + "/avatar/", 0), 0u) << url;
  const std::string one = name_of(first);
  EXPECT_EQ(one.substr(36), ".png");
  EXPECT_TRUE(fs::exists(dir / one));
  auto served = client_->Send("GET", url);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body.substr(0, 8), Png().substr(0, 8));
  EXPECT_EQ(Get("/servers/" + id + "/profile")["data"]["avatarUrl"], url);

  json text = upload(id, Form("b.png", "words, not a picture"));
  EXPECT_EQ(text["data"], "File type not allowed.");
  json second = upload(id, Form("b.png", Png()));
  ASSERT_EQ(second["result"], true) << second.dump();
  const std::string two = name_of(second);
  EXPECT_NE(two, one);
  EXPECT_FALSE(fs::exists(dir / one)) << "the replaced picture is deleted";
  EXPECT_EQ(*Store().Count<chat::ChatMemberProfile>("server_id = ? AND avatar_blob_id = ?", {id, two}), 1);
  // The current picture without a name; unsafe and unknown names are 404.
  auto current = client_->Send("GET", "/api/chat/servers/" + id + "/members/" + me + "/avatar");
  EXPECT_EQ(current.status, 200);
  for (const std::string bad : {"a%5cb", "missing.png"}) {
    EXPECT_EQ(client_->Send("GET", "/api/chat/servers/" + id + "/members/" + me + "/avatar/" + bad).status, 404)
        << bad;
  }
  // A member of another instance sees it through its key; a non-member
  // does not.
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const Joiner j = Joiner::Make();
  const externalapi::APIKey member = RedeemedKey(server_->Port(), code, j);
  ASSERT_FALSE(member.Key.empty());
  auto signed_get = [&](const std::string& path) {
    const std::string ts = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    const std::string headers = "X-API-Key: " + member.Key + "\r\nX-Timestamp: " + ts +
                                "\r\nX-Signature: " + global::SignHMAC(member.Secret, ts, "GET", path, "") + "\r\n";
    return RawClient(server_->Port()).Send("GET", path, "", "application/json", headers);
  };
  const std::string ext = "/extapi/chat/v1/member/servers/" + id + "/members/" + me + "/avatar/" + two;
  auto fetched = signed_get(ext);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body.substr(0, 8), Png().substr(0, 8));
  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET removed_at = ? WHERE pubkey = ?", {global::Time::Now(), j.ed}).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a fresh signature, not a replay
  ExpectRefused(json::parse(signed_get(ext).body, nullptr, false), 1009);

  // Removing clears the row and the file, and a second removal still
  // succeeds.
  EXPECT_EQ(Post("/servers/" + id + "/profile/avatar/remove", json::object())["result"], true);
  EXPECT_FALSE(fs::exists(dir / two));
  EXPECT_EQ(*Store().Count<chat::ChatMemberProfile>(
                "server_id = ? AND avatar_blob_id = '' AND pubkey IN (SELECT public_key FROM chat_identities)", {id}),
            1);
  EXPECT_EQ(Post("/servers/" + id + "/profile/avatar/remove", json::object())["result"], true);
  EXPECT_EQ(client_->Send("GET", "/api/chat/servers/" + id + "/members/" + me + "/avatar").status, 404);
}

TEST_P(ChatServed, AServerPictureIsStoredByItsContentReplacedRemovedAndServedToMembers) {
  const std::string id = Post("/servers", {{"name", "Pictured"}})["data"]["id"];
  const std::string type = "multipart/form-data; boundary=XyZ";
  const fs::path dir = server_->Dir() / "appdata" / "brimel_chat" / "server_pictures";
  auto upload = [&](const std::string& server, const std::string& body) {
    return json::parse(client_->Send("POST", "/api/chat/servers/" + server + "/picture", body, type).body, nullptr,
                       false);
  };
  auto stored = [&] { return Store().First<chat::ChatServer>("id = ?", {id}).value().Picture; };
  ExpectRefused(upload("no-such-server", Form("a.png", Png())), 1009);
  ASSERT_EQ(upload(id, Form("a.png", Png()))["result"], true);
  const std::string first = stored();
  EXPECT_EQ(first.substr(36), ".png");
  EXPECT_TRUE(fs::exists(dir / first));
  // A GIF named like a PNG is kept as what it is; the last picture goes.
  const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
  ASSERT_EQ(upload(id, Form("b.png", gif))["result"], true);
  const std::string second = stored();
  EXPECT_EQ(second.substr(36), ".gif");
  EXPECT_FALSE(fs::exists(dir / first));
  EXPECT_EQ(upload(id, Form("c.png", "plain words"))["data"], "File type not allowed.");
  EXPECT_EQ(stored(), second);
  auto served = client_->Send("GET", "/api/chat/servers/" + id + "/picture/" + second);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, gif);
  EXPECT_EQ(client_->Send("GET", "/api/chat/servers/" + id + "/picture/a%5cb").status, 404);
  EXPECT_EQ(client_->Send("GET", "/api/chat/servers/" + id + "/picture/missing.png").status, 404);

  // Members of other instances fetch it through their key.
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const externalapi::APIKey member = RedeemedKey(server_->Port(), code, Joiner::Make());
  ASSERT_FALSE(member.Key.empty());
  const std::string path = "/extapi/chat/v1/member/servers/" + id + "/picture/" + second;
  const std::string ts = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto fetched = RawClient(server_->Port())
                     .Send("GET", path, "", "application/json",
                           "X-API-Key: " + member.Key + "\r\nX-Timestamp: " + ts +
                               "\r\nX-Signature: " + global::SignHMAC(member.Secret, ts, "GET", path, "") + "\r\n");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, gif);

  EXPECT_EQ(Post("/servers/" + id + "/picture/remove", json::object())["result"], true);
  EXPECT_EQ(stored(), "");
  EXPECT_FALSE(fs::exists(dir / second));
  EXPECT_EQ(Post("/servers/" + id + "/picture/remove", json::object())["result"], true) << "nothing to remove";
  ExpectRefused(Post("/servers/no-such-server/picture/remove", json::object()), 1009);
  // Deleting the server takes its picture file along.
  ASSERT_EQ(upload(id, Form("d.png", Png()))["result"], true);
  const std::string last = stored();
  ASSERT_TRUE(fs::exists(dir / last));
  ASSERT_EQ(Post("/servers/delete", {{"id", id}})["result"], true);
  EXPECT_FALSE(fs::exists(dir / last));
}

TEST_P(ChatServed, TheMemberAPIListsTheCallersServersTheChannelsItMayViewAndEveryCategory) {
  const std::string id = Post("/servers", {{"name", "Views"}})["data"]["id"];
  const std::string base = "/servers/" + id;
  const std::string owner_pub = Get("/identity")["data"]["publicKey"];
  const std::string hidden = Post(base + "/channels/create", {{"name", "hidden"}})["data"]["id"];
  const std::string voice = Post(base + "/channels/create", {{"name", "talk"}, {"type", "voice"}})["data"]["id"];
  const std::string cat = Post(base + "/categories/create", {{"name", "Desk"}})["data"]["id"];
  ASSERT_FALSE(hidden.empty() || voice.empty() || cat.empty());
  chat::ChatPermissionOverride deny{.ServerID = id, .ChannelID = hidden, .RoleID = chat::EveryoneRoleID(id),
                                    .DenyBits = chat::perm::kViewChannel, .CreatedAt = global::Time::Now(),
                                    .UpdatedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(deny));
  const std::string code = Post(base + "/invites/create", json::object())["data"]["code"];
  const Joiner j = Joiner::Make();
  const externalapi::APIKey member = RedeemedKey(server_->Port(), code, j);
  ASSERT_FALSE(member.Key.empty());
  Post("/servers", {{"name", "Not joined"}});

  json servers = ExtSend(server_->Port(), "GET", "/extapi/chat/v1/member/servers", "", &member);
  ASSERT_EQ(servers["result"], true) << servers.dump();
  ASSERT_EQ(servers["data"].size(), 1u) << "only the joined server";
  const json& s = servers["data"][0];
  EXPECT_EQ(s["id"], id);
  EXPECT_EQ(s["isHost"], true);
  EXPECT_EQ(s["role"], "member");
  EXPECT_EQ(s["myPermissions"], chat::perm::kEveryoneDefault);
  EXPECT_EQ(s["memberCount"], *Store().Count<chat::ChatMember>("server_id = ? AND removed_at IS NULL", {id}));
  EXPECT_EQ(s["ownerPubkey"], owner_pub);

  json channels = ExtSend(server_->Port(), "GET", "/extapi/chat/v1/member/servers/" + id + "/channels", "", &member);
  ASSERT_EQ(channels["result"], true) << channels.dump();
  std::vector<std::string> names;
  for (const json& ch : channels["data"]) {
    names.push_back(ch["name"]);
    auto row = Store().First<chat::ChatChannel>("id = ?", {ch["id"].get<std::string>()});
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(ch["keyVersion"], row->KeyVersion);
    EXPECT_EQ(ch["type"], row->Type);
    EXPECT_NE(ch["perms"].get<std::int64_t>() & chat::perm::kViewChannel, 0);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"general", "talk"})) << "the denied channel stays out";
  json cats = ExtSend(server_->Port(), "GET", "/extapi/chat/v1/member/servers/" + id + "/categories", "", &member);
  ASSERT_EQ(cats["data"].size(), 1u) << cats.dump();
  EXPECT_EQ(cats["data"][0], (json{{"id", cat}, {"name", "Desk"}, {"position", 0}}));

  // The owner's own visible key sees both servers as their owner.
  auto own = externalapi::GetManager()->Keys().CreateAPIKey(
      {.name = "mine", .scopes = {"chat.member.read"}, .user_id = uid_});
  ASSERT_TRUE(own.ok());
  json mine = ExtSend(server_->Port(), "GET", "/extapi/chat/v1/member/servers", "", &*own);
  ASSERT_EQ(mine["data"].size(), 2u) << mine.dump();
  for (const json& v : mine["data"]) EXPECT_EQ(v["role"], "owner");
  // Once the member has left everywhere its key names nobody.
  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET removed_at = ? WHERE pubkey = ?", {global::Time::Now(), j.ed}).ok());
  for (const std::string& path : std::vector<std::string>{"/extapi/chat/v1/member/servers", "/extapi/chat/v1/member/servers/" + id + "/channels",
                                 "/extapi/chat/v1/member/servers/" + id + "/categories"}) {
    ExpectRefused(ExtSend(server_->Port(), "GET", path, "", &member), 1009);
  }
}

TEST_P(ChatServed, PostTypesAreSwitchedOffOrKeptToRolesForEveryoneButTheOwnerOnHostedServersOnly) {
  const std::string id = Post("/servers", {{"name", "Kinds"}})["data"]["id"];
  // The test writes the store itself after the redemption; the system bot's
  // join row would write it at the same time.
  ASSERT_EQ(Post("/servers/" + id + "/settings/save", {{"key", "systemMessages.joinLeave"}, {"value", false}, {"type", "bool"}})["result"],
            true);
  const std::string owner_pub = Get("/identity")["data"]["publicKey"];
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const Joiner j = Joiner::Make();
  ASSERT_EQ(ExtSend(server_->Port(), "POST", "/extapi/chat/v1/invite/" + code + "/redeem", j.Body().dump())["result"],
            true);
  const std::string desk = Post("/servers/" + id + "/roles/create", {{"name", "desk"}})["data"]["id"];
  ASSERT_FALSE(desk.empty());
  auto save = [&](const std::string& key, const json& value, const char* type) {
    auto r = chat::SaveServerSettingCore(Store(), id, key, value, type);
    ASSERT_TRUE(r.ok() && !r->unknown && r->refusal.empty()) << key;
  };
  save("postTypes.poll", false, "bool");
  save("postTypes.chart.roles", json::array({chat::EveryoneRoleID(id)}), "strings");
  save("postTypes.code-block.roles", json::array({desk}), "strings");
  auto row = Store().First<chat::ChatMember>("server_id = ? AND pubkey = ?", {id, j.ed});
  ASSERT_TRUE(row.ok());
  chat::ChatMemberRole link{.MemberID = row->ID, .RoleID = desk, .ServerID = id, .CreatedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(link));
  // A mirror's switches are the host's to apply.
  chat::ChatServer mirror{.ID = "mirror-1", .Name = "M", .HostURL = "https://host.example", .OwnerPubkey = "x",
                          .ServerKeyEnc = "k", .CreatedAt = global::Time::Now(), .UpdatedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(mirror));
  ASSERT_TRUE(chat::SaveServerSettingCore(Store(), "mirror-1", "postTypes.poll", false, "bool").ok());

  using V = chat::PostTypeVerdict;
  struct Case {
    std::string server, kind, sender;
    V verdict;
    const char* sentence;
  };
  for (const Case& k : std::vector<Case>{
           {id, "poll", j.ed, V::kSwitchedOff, "Polls are switched off in this server."},
           {id, "poll", owner_pub, V::kAllowed, ""},
           {id, "chart", j.ed, V::kRoleNotAllowed, "Your roles don't allow posting chart posts in this server."},
           {id, "code-block", j.ed, V::kAllowed, ""},
           {id, "code-block", Joiner::Make().ed, V::kRoleNotAllowed,
            "Your roles don't allow posting code blocks in this server."},
           {id, "media", j.ed, V::kAllowed, ""},
           {id, "message", j.ed, V::kAllowed, ""},
           {"mirror-1", "poll", j.ed, V::kAllowed, ""},
       }) {
    SCOPED_TRACE(k.server + " " + k.kind);
    EXPECT_EQ(chat::PostTypeCheck(Store(), k.server, k.kind, k.sender), k.verdict);
    EXPECT_EQ(chat::PostTypeDenyMessage(Store(), k.server, k.kind, k.sender), k.sentence);
  }
  // A member who left no longer holds its role.
  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET removed_at = ? WHERE id = ?", {global::Time::Now(), row->ID}).ok());
  EXPECT_EQ(chat::PostTypeCheck(Store(), id, "code-block", j.ed), V::kRoleNotAllowed);
}

TEST_P(ChatServed, StartUpGivesEveryServerWithoutOneItsGuestRoleOnce) {
  const std::string kept = Post("/servers", {{"name", "Kept"}})["data"]["id"];
  const std::string lost = Post("/servers", {{"name", "Lost"}})["data"]["id"];
  ASSERT_TRUE(Store().Exec("DELETE FROM chat_roles WHERE server_id = ? AND is_guest = ?", {lost, true}).ok());
  chat::ChatServer mirror{.ID = "mirror-g", .Name = "M", .HostURL = "https://host.example", .OwnerPubkey = "x",
                          .ServerKeyEnc = "k", .CreatedAt = global::Time::Now(), .UpdatedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(mirror));
  for (int run = 0; run < 2; ++run) {
    chat::BackfillGuestRoles(Store());
    for (const std::string& id : {kept, lost, std::string("mirror-g")}) {
      SCOPED_TRACE(id);
      EXPECT_EQ(*Store().Count<chat::ChatRole>("server_id = ? AND is_guest = ? AND id = ? AND name = ?",
                                               {id, true, chat::GuestRoleID(id), "@guest"}),
                1);
      EXPECT_EQ(*Store().Count<chat::ChatRole>("server_id = ? AND is_guest = ?", {id, true}), 1);
    }
  }
}

TEST_P(ChatServed, TheCallSwitchConvergesOnceAndOnlySwitchingOffEndsCalls) {
  const std::string id = Post("/servers", {{"name", "Calls"}})["data"]["id"];
  EXPECT_TRUE(chat::ServerSettingBool(Store(), id, "callsEnabled"));
  struct Step {
    bool enabled, written;
  };
  for (const Step& k : {Step{false, true}, Step{false, false}, Step{true, true}, Step{true, false}}) {
    EXPECT_EQ(chat::ConvergeServerCallsEnabled(Store(), id, k.enabled), k.written) << k.enabled;
    EXPECT_EQ(chat::ServerSettingBool(Store(), id, "callsEnabled"), k.enabled);
  }
  EXPECT_EQ(*Store().Count<chat::ChatServerSetting>("server_id = ?", {id}), 1);
  struct Save {
    const char* key;
    json value;
    const char* type;
    bool ends_calls;
  };
  for (const Save& k : {Save{"callsEnabled", false, "bool", true}, Save{"callsEnabled", true, "bool", false},
                        Save{"greetingEnabled", false, "bool", false}}) {
    auto r = chat::SaveServerSettingCore(Store(), id, k.key, k.value, k.type);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->calls_switched_off, k.ends_calls) << k.key << k.value.dump();
  }
}


// A relay socket signed with a member key, as a member instance dials it.
global::Result<std::unique_ptr<web::WsClient>> RelaySocket(int port, const externalapi::APIKey& key) {
  const std::string ts = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string path = "/extapi/chat/v1/relay";
  web::WsClientOptions o;
  o.headers = {{"X-API-Key", key.Key}, {"X-Timestamp", ts},
               {"X-Signature", global::SignHMAC(key.Secret, ts, "GET", path, "")}};
  o.connect_timeout = std::chrono::seconds(5);
  return web::WsClient::Connect("ws://127.0.0.1:" + std::to_string(port) + path, std::move(o));
}

// The next frame of the given type (others are skipped), or null when none
// comes within the wait.
json NextFrame(web::WsClient& ws, const std::string& type, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    auto m = ws.Receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!m.ok()) return nullptr;
    json f = json::parse(m->data, nullptr, false);
    if (type.empty() || f.value("type", "") == type) return f;
  }
  return nullptr;
}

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

// A member instance online on the relay: its keys, its member key and its
// registered socket.
struct OnlineMember {
  Joiner j;
  std::vector<externalapi::APIKey> keys;
  std::unique_ptr<web::WsClient> ws;
};

// Redeems each code for a fresh joiner and registers one socket for all the
// servers; without `with_x25519` the registration names no X25519 key (the
// redemption still leaves one in the member row).
OnlineMember GoOnline(int port, const std::vector<std::string>& codes, const std::vector<std::string>& servers,
                      bool with_x25519 = true) {
  OnlineMember m{Joiner::Make(), {}, nullptr};
  for (const std::string& code : codes) m.keys.push_back(RedeemedKey(port, code, m.j));
  auto ws = RelaySocket(port, m.keys[0]);
  EXPECT_TRUE(ws.ok()) << ws.error().Text();
  if (!ws.ok()) return m;
  m.ws = std::move(*ws);
  json reg{{"type", "register"}, {"pubkey", m.j.ed}, {"servers", servers}};
  if (with_x25519) reg["x25519Pubkey"] = m.j.x;
  EXPECT_TRUE(m.ws->Send(reg.dump()));
  EXPECT_EQ(NextFrame(*m.ws, "registered")["servers"], json(servers));
  return m;
}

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

// The served program with the process's clock stopped: the chat app's
// timers, made at set-up, run only when the test moves the clock.
class ChatServedOnAFakeClock : public ChatServed {
 protected:
  clk::Fake clock_{clk::Real().Now()};
  clk::ScopedDefault use_clock_{clock_};
};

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

// A member's route frame signed by `signer` under the channel key.
json RouteFrame(const std::string& server, const std::string& channel, const Joiner& signer, const std::string& kind,
                const json& body, std::int64_t seq, const std::string& key, std::int64_t key_version = 1) {
  auto payload = chat::SignAndEncrypt(kind, body.dump(), signer.ed, seq, signer.keys.keys.ed25519_private, key);
  EXPECT_TRUE(payload.ok());
  return {{"type", "route"},    {"serverId", server},         {"channelId", channel},
          {"kind", kind},       {"payload", payload.value()}, {"keyVersion", key_version},
          {"clientSeq", seq},   {"id", chat::EnvelopeID(payload.value(), seq, "2026-01-01T00:00:00Z")}};
}

TEST_P(ChatServed, ARoutedEnvelopeIsCheckedInOrderNumberedOnceAndSpreadToWhoMayViewIt) {
  const std::string a = Post("/servers", {{"name", "Route"}})["data"]["id"];
  // The system bot's join rows would take the channel's first numbers.
  ASSERT_EQ(Post("/servers/" + a + "/settings/save", {{"key", "systemMessages.joinLeave"}, {"value", false}, {"type", "bool"}})["result"],
            true);
  const std::string code = Post("/servers/" + a + "/invites/create", json::object())["data"]["code"];
  OnlineMember bob = GoOnline(server_->Port(), {code}, {a});
  OnlineMember sue = GoOnline(server_->Port(), {code}, {a});
  ASSERT_TRUE(bob.ws && sue.ws);
  db::DB h = Store();
  auto general = h.First<chat::ChatChannel>("server_id = ? AND name = ?", {a, "general"});
  ASSERT_TRUE(general.ok());
  const std::string ch = general->ID;
  auto hex = enc::ForUser(uid_)->Decrypt(general->ChannelKeyEnc);
  ASSERT_TRUE(hex.ok());
  const std::string key = chat::HexDecodeChannelKey(*hex).value();
  json kb = Post("/servers/" + a + "/channels/create", {{"name", "docs"}, {"type", "kb"}});
  ASSERT_EQ(kb["result"], true) << kb.dump();
  const std::string kb_id = kb["data"]["id"];
  auto kb_row = h.First<chat::ChatChannel>("id = ?", {kb_id});
  const std::string kb_key = chat::HexDecodeChannelKey(enc::ForUser(uid_)->Decrypt(kb_row->ChannelKeyEnc).value()).value();

  // Refusals, each answered to the sender alone with its context.
  json foreign = RouteFrame(a, ch, sue.j, "message", {{"text", "hi"}}, 7, key);
  json mismatch = RouteFrame(a, ch, bob.j, "reaction", {{"targetSeq", 1}, {"emoji", "x"}}, 8, key);
  mismatch["kind"] = "message";
  json garbage = RouteFrame(a, ch, bob.j, "message", {{"text", "hi"}}, 9, key);
  garbage["payload"] = "bm90IGEgcGF5bG9hZA==";
  json unknown_channel = RouteFrame(a, "ch_nowhere", bob.j, "message", {{"text", "hi"}}, 10, key);
  json unknown_kind = RouteFrame(a, ch, bob.j, "nonsense", {{"text", "hi"}}, 11, key);
  // Signed with bob's own key, so the signature holds, but naming sue as
  // its sender.
  json impostor = RouteFrame(a, ch, bob.j, "message", {{"text", "hi"}}, 17, key);
  impostor["payload"] =
      chat::SignAndEncrypt("message", R"({"text":"hi"})", sue.j.ed, 17, bob.j.keys.keys.ed25519_private, key).value();
  impostor["id"] = chat::EnvelopeID(impostor["payload"].get<std::string>(), 17, "2026-01-01T00:00:00Z");
  std::string long_text;
  for (int i = 0; i < 2001; ++i) long_text += "\xc3\xa9";
  struct Refusal {
    const char* name;
    json frame;
    const char* error;
  } refusals[] = {
      {"no such channel", unknown_channel, "unknown_channel"},
      {"no such kind", unknown_kind, "unknown_kind"},
      {"a system row from a member", RouteFrame(a, ch, bob.j, "system", {{"text", "x"}}, 12, key),
       "permission_denied"},
      {"a key version above the channel's", RouteFrame(a, ch, bob.j, "message", {{"text", "x"}}, 13, key, 2),
       "stale_key"},
      {"an article in a chat channel", RouteFrame(a, ch, bob.j, "kb-article", {{"title", "t"}}, 14, key),
       "kind_not_allowed"},
      {"a message in a knowledge-base channel", RouteFrame(a, kb_id, bob.j, "message", {{"text", "x"}}, 15, kb_key),
       "kind_not_allowed"},
      {"another member's signed payload", foreign, "permission_denied"},
      {"a payload naming another member as its sender", impostor, "permission_denied"},
      {"a payload the host cannot open", garbage, "permission_denied"},
      {"a payload of another kind", mismatch, "kind_mismatch"},
      {"2001 code points", RouteFrame(a, ch, bob.j, "message", {{"text", long_text}}, 16, key), "message_too_long"},
      {"an edit of another member's message", RouteFrame(a, ch, bob.j, "edit", {{"targetSeq", 1}, {"text", "x"}}, 0, key),
       "permission_denied"},
  };
  for (const Refusal& r : refusals) {
    ASSERT_TRUE(bob.ws->Send(r.frame.dump()));
    json want{{"type", "error"}, {"error", r.error}, {"channelId", r.frame["channelId"]}, {"envelopeId", r.frame["id"]}};
    if (r.frame["clientSeq"].get<std::int64_t>() > 0) want["clientSeq"] = r.frame["clientSeq"];
    EXPECT_EQ(NextFrame(*bob.ws, "error"), want) << r.name;
  }
  EXPECT_TRUE(NextFrame(*sue.ws, "route", std::chrono::milliseconds(300)).is_null()) << "nothing refused spreads";
  EXPECT_EQ(h.Count<chat::ChatProcessedEnvelope>("server_id = ?", {a}).value(), 0);

  // Accepted: 2000 code points, numbered after nothing, acknowledged to the
  // sender and written to the other member with the host number and the
  // connection's identity as sender.
  std::string text2000 = long_text.substr(2);
  json post = RouteFrame(a, ch, bob.j, "message", {{"text", text2000}}, 5, key);
  post["senderPubkey"] = sue.j.ed;
  ASSERT_TRUE(bob.ws->Send(post.dump()));
  EXPECT_EQ(NextFrame(*bob.ws, "seq_ack"),
            (json{{"type", "seq_ack"}, {"channelId", ch}, {"clientSeq", 5}, {"hostSeq", 1}}));
  json got = NextFrame(*sue.ws, "route");
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["hostSeq"], 1);
  EXPECT_EQ(got["payload"], post["payload"]);
  EXPECT_EQ(got["senderPubkey"], bob.j.ed);
  // The host's own member stores it once, with its number.
  const std::string history = "/servers/" + a + "/channels/" + ch + "/messages";
  json listed;
  for (int i = 0; i < 100; ++i) {
    listed = Get(history)["data"]["messages"];
    if (listed.size() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["hostSeq"], 1);
  EXPECT_EQ(listed[0]["seq"], "1");
  EXPECT_EQ(listed[0]["senderPubkey"], bob.j.ed);
  EXPECT_EQ(listed[0]["status"], "delivered");
  EXPECT_EQ(listed[0]["body"]["text"], text2000);
  // The same envelope again: the same number, acknowledged, not spread.
  post.erase("senderPubkey");
  ASSERT_TRUE(bob.ws->Send(post.dump()));
  EXPECT_EQ(NextFrame(*bob.ws, "seq_ack")["hostSeq"], 1);
  EXPECT_TRUE(NextFrame(*sue.ws, "route", std::chrono::milliseconds(500)).is_null());
  // Sue's answer is number 2; an edit carries no number and gets no ack.
  ASSERT_TRUE(sue.ws->Send(RouteFrame(a, ch, sue.j, "message", {{"text", "yes"}}, 1, key).dump()));
  EXPECT_EQ(NextFrame(*sue.ws, "seq_ack")["hostSeq"], 2);
  EXPECT_EQ(NextFrame(*bob.ws, "route")["hostSeq"], 2);
  // Bob may edit the message the host stored at position 1.
  const global::Time now = global::Time::Now();
  auto stored = [&] { return h.Count<chat::ChatMessage>("server_id = ? AND channel_id = ?", {a, ch}).value(); };
  for (int i = 0; i < 100 && stored() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stored(), 2) << "one row per envelope on the host";
  ASSERT_TRUE(bob.ws->Send(RouteFrame(a, ch, bob.j, "edit", {{"targetSeq", 1}, {"text", "fixed"}}, 0, key).dump()));
  json edit = NextFrame(*sue.ws, "route");
  ASSERT_FALSE(edit.is_null());
  EXPECT_EQ(edit["kind"], "edit");
  EXPECT_FALSE(edit.contains("hostSeq"));
  EXPECT_TRUE(NextFrame(*bob.ws, "seq_ack", std::chrono::milliseconds(300)).is_null());

  // A frame without a payload is dropped unanswered. A channel whose key
  // moved to version 2 takes only frames naming 2.
  json bare = RouteFrame(a, ch, bob.j, "message", {{"text", "x"}}, 20, key);
  bare.erase("payload");
  ASSERT_TRUE(bob.ws->Send(bare.dump()));
  EXPECT_TRUE(NextFrame(*bob.ws, "", std::chrono::milliseconds(300)).is_null());
  ASSERT_TRUE(h.Exec("UPDATE chat_channels SET key_version = 2 WHERE id = ?", {ch}).ok());
  struct Version {
    std::int64_t named;
    const char* answer;
  };
  for (const Version& v : {Version{0, "error"}, Version{1, "error"}, Version{2, "seq_ack"}}) {
    ASSERT_TRUE(bob.ws->Send(RouteFrame(a, ch, bob.j, "message", {{"text", "v"}}, 30 + v.named, key, v.named).dump()));
    json answer = NextFrame(*bob.ws, "");
    EXPECT_EQ(answer.value("type", ""), v.answer) << v.named << " " << answer.dump();
    if (std::string(v.answer) == "error") {
      EXPECT_EQ(answer["error"], "stale_key") << v.named;
    }
  }
  EXPECT_EQ(NextFrame(*sue.ws, "route")["keyVersion"], 2);

  // A timed-out member is refused; one who cannot view the channel gets
  // nothing of it.
  ASSERT_TRUE(h.Exec("UPDATE chat_members SET timeout_until = ? WHERE pubkey = ?",
                     {now.Add(std::chrono::hours(1)).UTC(), bob.j.ed}).ok());
  ASSERT_TRUE(bob.ws->Send(RouteFrame(a, ch, bob.j, "message", {{"text", "x"}}, 6, key).dump()));
  EXPECT_EQ(NextFrame(*bob.ws, "error")["error"], "timed_out");
  ASSERT_TRUE(h.Exec("UPDATE chat_members SET timeout_until = NULL").ok());
  // A channel only sue's role may view: bob may not post there and hears
  // nothing of sue's post.
  json secret = Post("/servers/" + a + "/channels/create", {{"name", "secret"}});
  ASSERT_EQ(secret["result"], true) << secret.dump();
  const std::string secret_id = secret["data"]["id"];
  auto secret_row = h.First<chat::ChatChannel>("id = ?", {secret_id});
  const std::string secret_key =
      chat::HexDecodeChannelKey(enc::ForUser(uid_)->Decrypt(secret_row->ChannelKeyEnc).value()).value();
  auto sue_row = h.First<chat::ChatMember>("server_id = ? AND pubkey = ?", {a, sue.j.ed});
  ASSERT_TRUE(sue_row.ok());
  chat::ChatRole viewers{.ID = "role_viewers_" + a, .ServerID = a, .Name = "viewers", .Position = 2};
  chat::ChatMemberRole link{.MemberID = sue_row->ID, .RoleID = viewers.ID, .ServerID = a, .CreatedAt = now};
  chat::ChatPermissionOverride deny{.ServerID = a, .ChannelID = secret_id, .RoleID = "role_everyone_" + a,
                                    .DenyBits = 1};
  chat::ChatPermissionOverride allow{.ServerID = a, .ChannelID = secret_id, .RoleID = viewers.ID, .AllowBits = 3};
  ASSERT_FALSE(h.Insert(viewers));
  ASSERT_FALSE(h.Insert(link));
  ASSERT_FALSE(h.Insert(deny));
  ASSERT_FALSE(h.Insert(allow));
  ASSERT_TRUE(bob.ws->Send(RouteFrame(a, secret_id, bob.j, "message", {{"text", "x"}}, 7, secret_key).dump()));
  EXPECT_EQ(NextFrame(*bob.ws, "error")["error"], "permission_denied");
  ASSERT_TRUE(sue.ws->Send(RouteFrame(a, secret_id, sue.j, "message", {{"text", "unseen"}}, 3, secret_key).dump()));
  EXPECT_EQ(NextFrame(*sue.ws, "seq_ack")["hostSeq"], 1);
  EXPECT_TRUE(NextFrame(*bob.ws, "route", std::chrono::milliseconds(300)).is_null());
}

TEST_P(ChatServed, TheHistoryPagesByPositionAndHidesOtherMembersWhispers) {
  const std::string a = Post("/servers", {{"name", "History"}})["data"]["id"];
  db::DB h = Store();
  const std::string ch = h.First<chat::ChatChannel>("server_id = ?", {a}).value().ID;
  const std::string me = Get("/identity")["data"]["publicKey"];
  const global::Time now = global::Time::Now();
  // Positions 1..60 (every third numbered by the host), a whisper to me, a
  // whisper to someone else and a tombstone.
  auto add = [&](std::int64_t seq, std::optional<std::int64_t> host_seq, const std::string& audience,
                 bool deleted = false) {
    chat::ChatMessage m{.ServerID = a, .ChannelID = ch, .SenderPubkey = "ed25519_x", .Seq = seq, .Kind = "message",
                        .Body = deleted ? "" : "{\"text\":\"m\"}", .SentAt = now.Add(std::chrono::seconds(seq)),
                        .HostSeq = host_seq, .AudiencePubkey = audience, .CreatedAt = now, .UpdatedAt = now};
    if (deleted) m.DeletedAt = now;
    ASSERT_FALSE(h.Insert(m));
  };
  for (std::int64_t i = 1; i <= 60; ++i) add(i % 3 == 0 ? 1000 + i : i, i % 3 == 0 ? std::optional(i) : std::nullopt, "");
  add(61, std::nullopt, me);
  add(62, std::nullopt, "ed25519_someone");
  add(63, std::nullopt, "", true);
  const std::string base = "/servers/" + a + "/channels/" + ch + "/messages";
  struct Case {
    std::string query;
    std::size_t size;
    bool more;
    std::string first, last;
  } cases[] = {
      {"", 50, true, "63", "13"},          {"?limit=0", 50, true, "63", "13"},
      {"?limit=201", 50, true, "63", "13"}, {"?limit=abc", 50, true, "63", "13"},
      {"?limit=200", 62, false, "63", "1"}, {"?before=x", 50, true, "63", "13"},
      {"?before=58&limit=3", 3, true, "57", "55"},
      {"?after=59", 3, false, "60", "63"},  {"?after=10&before=13", 2, false, "11", "12"},
      {"?kind=reaction,poll", 0, false, "", ""},
  };
  for (const Case& k : cases) {
    json page = Get(base + k.query);
    ASSERT_EQ(page["result"], true) << k.query << page.dump();
    const json& msgs = page["data"]["messages"];
    ASSERT_EQ(msgs.size(), k.size) << k.query;
    EXPECT_EQ(page["data"]["hasMore"], k.more) << k.query;
    if (k.size == 0) continue;
    EXPECT_EQ(msgs.front()["seq"], k.first) << k.query;
    EXPECT_EQ(msgs.back()["seq"], k.last) << k.query;
    for (const json& m : msgs) EXPECT_NE(m["seq"], "62") << "another member's whisper";
  }
  json newest = Get(base + "?limit=3")["data"]["messages"];
  EXPECT_TRUE(newest[0]["body"].is_null()) << "a tombstone has no body";
  EXPECT_TRUE(newest[0].contains("deletedAt"));
  EXPECT_EQ(newest[1]["audiencePubkey"], me);
  json numbered = Get(base + "?before=58&limit=1")["data"]["messages"][0];
  EXPECT_EQ(numbered["seq"], "57");
  EXPECT_EQ(numbered["hostSeq"], 57);
  EXPECT_EQ(std::string(numbered["sentAt"]).size(), 20u);
  ExpectRefused(Get("/servers/srv_nowhere/channels/" + ch + "/messages"), 1009);
}

// A joined server of the signed-in user whose host is `host`: the user is
// a live member there and holds member credentials for it.
class ChatServedForwarding : public ChatServedOnAFakeClock {
 protected:
  void JoinServerAt(const testsupport::LoopbackHTTPServer& host) {
    ASSERT_FALSE(conf::Instance(conf::kCoreAppID).Set(0, httpclient::kOutboundAllowedHosts, {"127.0.0.1"}));
    ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
    const std::string me = Get("/identity")["data"]["publicKey"];
    ASSERT_FALSE(me.empty());
    chat::ChatServer mirror{.ID = kMirror, .Name = "There", .HostURL = host.URL(), .OwnerPubkey = "ed25519_x",
                            .ServerKeyEnc = "k", .CreatedAt = global::Time::Now(), .UpdatedAt = global::Time::Now()};
    ASSERT_FALSE(Store().Insert(mirror));
    chat::ChatMember m{.ServerID = kMirror, .Pubkey = me, .AddedAt = global::Time::Now(), .Source = "local"};
    ASSERT_FALSE(Store().Insert(m));
    chat::StoreRelayCredentials(Store(), uid_, kMirror, "k_member", "s_member");
  }
  static constexpr const char* kMirror = "srv_elsewhere0000002";
};

// A host that answers every attempt with 429.
testsupport::Reply Refusal() {
  testsupport::Reply r;
  r.status = 429;
  r.reason = "Too Many Requests";
  r.headers = {{"Retry-After", "7"}};
  r.body = R"({"result":false,"code":1017,"data":"slow down"})";
  return r;
}

TEST_P(ChatServedForwarding, ARequestForwardedToARefusingHostGivesUpWithinItsBoundWithTheHostsAnswer) {
  testsupport::LoopbackHTTPServer host([](const testsupport::Request&) { return Refusal(); });
  JoinServerAt(host);
  const std::string base = std::string("/api/chat/servers/") + kMirror;
  struct Case {
    const char* name;
    std::string path, body, type, host_path;
  };
  const Case cases[] = {
      {"profile name", base + "/profile", R"({"displayName":"Ann"})", "application/json",
       std::string("/extapi/chat/v1/member/servers/") + kMirror + "/profile"},
      {"knowledge-base folder", base + "/kb-folders/create", R"({"channelId":"ch","name":"A"})", "application/json",
       std::string("/extapi/chat/v1/member/servers/") + kMirror + "/kb-folders/create"},
      {"avatar", base + "/profile/avatar", "--b\r\n\r\nx\r\n--b--\r\n", "multipart/form-data; boundary=b",
       std::string("/extapi/chat/v1/member/servers/") + kMirror + "/avatar"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::size_t before = host.Requests().size();
    const clk::TimePoint start = clock_.Now();
    testsupport::RawClient waiting = *client_;
    auto answer = std::async(std::launch::async, [&] { return waiting.Send("POST", k.path, k.body, k.type); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return host.Requests().size() > before; }, std::chrono::seconds(60)));
    // While it waits, the same user's other requests are answered.
    testsupport::RawClient other = *client_;
    auto identity = other.Send("GET", "/api/chat/identity");
    EXPECT_EQ(identity.status, 200) << identity.body;
    // The host's clock moves on in steps until the request gives up; its
    // waits are on the fake clock, so nothing ends before time moves.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (answer.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
      clock_.Advance(std::chrono::milliseconds(500));
    }
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the request never gave up";
    const testsupport::RawResponse r = answer.get();
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(r.headers.count("retry-after") ? r.headers.at("retry-after") : "", "7");
    EXPECT_EQ(json::parse(r.body, nullptr, false), json::parse(Refusal().body));
    // It waited between attempts (at least 5 s each), so it did not answer
    // before most of its 30 s had passed, and gave up then.
    EXPECT_GE(clock_.Now() - start, std::chrono::seconds(25));
    const auto reqs = host.Requests();
    const std::size_t attempts = reqs.size() - before;
    EXPECT_GE(attempts, 2u) << "a 429 is tried again";
    EXPECT_LE(attempts, 7u) << "tries past the bound";
    for (std::size_t i = before; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].method, "POST");
      EXPECT_EQ(reqs[i].target, k.host_path);
      if (k.type == "application/json") {
        EXPECT_EQ(json::parse(reqs[i].body, nullptr, false), json::parse(k.body));
      } else {
        EXPECT_EQ(reqs[i].body, k.body);
      }
    }
  }
}

TEST_P(ChatServedForwarding, AClientThatHangsUpEndsItsForwardedRequestsWaits) {
  testsupport::LoopbackHTTPServer host([](const testsupport::Request&) { return Refusal(); });
  JoinServerAt(host);
  const std::size_t tasks = concurrency::LiveTasks();
  testsupport::RawClient leaving = *client_;
  ASSERT_TRUE(leaving.SendAndHangUp("POST", std::string("/api/chat/servers/") + kMirror + "/profile",
                                    R"({"displayName":"Ann"})", [&] {
                                      ASSERT_TRUE(testsupport::WaitUntil([&] { return !host.Requests().empty(); },
                                                                         std::chrono::seconds(60)));
                                    }));
  // The clock stands still: only the hang-up can end the wait after the
  // first 429.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return concurrency::LiveTasks() <= tasks; }, std::chrono::seconds(60)))
      << "the request still waits after its client left";
  clock_.Advance(std::chrono::minutes(5));
  // Whatever is still due has run once the clock moved; no attempt follows.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return concurrency::LiveTasks() <= tasks; }, std::chrono::seconds(60)));
  EXPECT_EQ(host.Requests().size(), 1u) << "an attempt after the client left";
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatServedForwarding, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

INSTANTIATE_TEST_SUITE_P(Engines, ChatServedOnAFakeClock,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

// The system rows of a channel, oldest first, as their texts and events.
std::vector<std::pair<std::string, std::string>> SystemRows(const db::DB& h, const std::string& server,
                                                            const std::string& channel) {
  std::vector<std::pair<std::string, std::string>> out;
  auto rows = h.Find<chat::ChatMessage>("server_id = ? AND channel_id = ? AND kind = ?", {server, channel, "system"},
                                        {.order = "seq ASC"});
  EXPECT_TRUE(rows.ok());
  for (const chat::ChatMessage& m : rows.ok() ? *rows : std::vector<chat::ChatMessage>{}) {
    json body = json::parse(m.Body, nullptr, false);
    out.emplace_back(body.value("text", ""), body.value("event", ""));
  }
  return out;
}

TEST_P(ChatServed, TheSystemBotGreetsAJoinerAndPostsJoinAndLeaveRowsWhereItMayView) {
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  const std::string id = Post("/servers", {{"name", "Greet"}})["data"]["id"];
  const std::string lobby = Post("/servers/" + id + "/channels/create", {{"name", "lobby"}})["data"]["id"];
  ASSERT_FALSE(lobby.empty());
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const int port = server_->Port();
  for (const auto& [key, value] : {std::pair<std::string, json>{"greetingEnabled", true},
                                   std::pair<std::string, json>{"greetingText", "Hi {user}, meet {user}!"}}) {
    json saved = Post("/servers/" + id + "/settings/save",
                      {{"key", key}, {"value", value}, {"type", value.is_boolean() ? "bool" : "string"}});
    ASSERT_EQ(saved["result"], true) << key << saved.dump();
  }
  db::DB h = Store();
  ASSERT_TRUE(chat::ServerSettingBool(h, id, "greetingEnabled"));
  ASSERT_EQ(chat::ServerSettingString(h, id, "greetingText"), "Hi {user}, meet {user}!");
  // A greeting channel that was deleted and a welcome channel that is the
  // lobby: the lobby takes the rows.
  ASSERT_TRUE(h.Exec("UPDATE chat_servers SET greeting_channel_id = ?, welcome_channel_id = ? WHERE id = ?",
                     {"ch_deleted", lobby, id})
                  .ok());
  // First the bot may not view the lobby: nothing is posted for the first
  // joiner. Then it may, and the second joiner gets its join row and the
  // greeting with both names in place, in that order.
  chat::ChatPermissionOverride deny{.ServerID = id, .ChannelID = lobby, .RoleID = chat::SystemRoleID(id),
                                    .DenyBits = 1, .CreatedAt = global::Time::Now(), .UpdatedAt = global::Time::Now()};
  ASSERT_FALSE(h.Insert(deny));
  const Joiner unseen = Joiner::Make();
  ASSERT_EQ(ExtSend(port, "POST", "/extapi/chat/v1/invite/" + code + "/redeem", unseen.Body("quiet").dump())["result"],
            true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(h.Exec("DELETE FROM chat_permission_overrides WHERE id = ?", {deny.ID}).ok());
  const Joiner bob = Joiner::Make();
  const externalapi::APIKey key = RedeemedKey(port, code, bob);
  using Rows = std::vector<std::pair<std::string, std::string>>;
  const Rows joined{{"@bob joined the server", "member-join"}, {"Hi @bob, meet @bob!", "member-join"}};
  Rows got;
  for (int i = 0; i < 100 && (got = SystemRows(h, id, lobby)).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(got, joined) << "the quiet joiner got no rows, the second one both";
  auto row = h.First<chat::ChatMessage>("server_id = ? AND channel_id = ? AND kind = ?", {id, lobby, "system"});
  ASSERT_TRUE(row.ok());
  auto bot = h.First<chat::ChatServer>("id = ?", {id});
  EXPECT_EQ(row->SenderPubkey, bot->SystemBotPubkey);
  EXPECT_EQ(row->Status, "delivered");
  EXPECT_TRUE(row->HostSeq.has_value()) << "numbered like every message of the channel";
  auto general = h.First<chat::ChatChannel>("server_id = ? AND name = ?", {id, "general"});
  ASSERT_TRUE(general.ok());
  EXPECT_TRUE(SystemRows(h, id, general->ID).empty());

  // Leaving posts the leave row with the handle of the member, whose row is
  // already marked removed.
  EXPECT_EQ(ExtSend(port, "POST", "/extapi/chat/v1/member/servers/" + id + "/leave", "{}", &key)["result"], true);
  Rows left = joined;
  left.emplace_back("@bob left the server", "member-left");
  for (int i = 0; i < 100 && (got = SystemRows(h, id, lobby)).size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(got, left);
}

// A member instance written apart from ours, on Debian's python3-websockets
// and python3-cryptography: what it posts our host opens and stores, what
// our user posts it opens, and a payload it re-seals from another member's
// signed record is refused.
TEST_P(ChatServed, AnIndependentMemberPeerPostsAndOpensEnvelopesAndCannotPassOnAnothersSignedPayload) {
  if (testsupport::RunProcess({"/usr/bin/python3", "-c", "import websockets, cryptography"}).status != 0) {
    GTEST_SKIP() << "python3-websockets or python3-cryptography is missing (scripts/install-deps.sh)";
  }
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  const std::string id = Post("/servers", {{"name", "Peers"}})["data"]["id"];
  ASSERT_EQ(Post("/servers/" + id + "/settings/save",
                 {{"key", "systemMessages.joinLeave"}, {"value", false}, {"type", "bool"}})["result"],
            true);
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const Joiner py = Joiner::Make(), sue = Joiner::Make();
  const externalapi::APIKey key = RedeemedKey(server_->Port(), code, py);
  (void)RedeemedKey(server_->Port(), code, sue);
  auto general = Store().First<chat::ChatChannel>("server_id = ? AND name = ?", {id, "general"});
  ASSERT_TRUE(general.ok());
  auto hex = enc::ForUser(uid_)->Decrypt(general->ChannelKeyEnc);
  ASSERT_TRUE(hex.ok());
  const std::string channel_key = chat::HexDecodeChannelKey(*hex).value();
  // Sue's own record, which the peer will try to pass off on its connection.
  auto sues = chat::SignAndEncrypt("message", R"({"text":"sue's words"})", sue.ed, 1, sue.keys.keys.ed25519_private,
                                   channel_key);
  ASSERT_TRUE(sues.ok());

  const std::string ts = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const json headers = {{"X-API-Key", key.Key}, {"X-Timestamp", ts},
                        {"X-Signature", global::SignHMAC(key.Secret, ts, "GET", "/extapi/chat/v1/relay", "")}};
  const fs::path out = server_->Dir() / "peer.out";
  auto lines = [&] {
    std::ifstream f(out);
    std::vector<std::string> got;
    for (std::string l; std::getline(f, l);) got.push_back(l);
    return got;
  };
  auto peer = std::async(std::launch::async, [&] {
    return testsupport::RunProcess(
        {"/usr/bin/timeout", "60", "/usr/bin/python3", std::string(CHAT_TEST_DIR) + "/member_peer.py",
         "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/extapi/chat/v1/relay", headers.dump(), id,
         general->ID, crypto::HexEncode(channel_key), crypto::HexEncode(py.keys.keys.ed25519_private.substr(0, 32)),
         std::to_string(general->KeyVersion), *sues, "from ann", out.string()});
  });
  auto has = [&](const std::string& prefix) {
    for (const std::string& l : lines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return has("ACK 1 ") && has("REFUSED 2 "); }, std::chrono::seconds(30)))
      << testing::PrintToString(lines());
  EXPECT_TRUE(has("REFUSED 2 permission_denied")) << testing::PrintToString(lines());

  // Our host opened and stored the peer's message for its own user; Sue's
  // words are nowhere.
  const std::string list = "/servers/" + id + "/channels/" + general->ID + "/messages";
  json mine;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    const json page = Get(list);
    for (const json& m : page["data"]["messages"]) {
      if (m["body"].is_object() && m["body"].value("text", "") == "from the python peer") mine = m;
    }
    return !mine.is_null();
  })) << Get(list).dump();
  EXPECT_EQ(mine["senderPubkey"], py.ed);
  EXPECT_TRUE(mine.contains("hostSeq")) << mine.dump();
  EXPECT_EQ(Get(list).dump().find("sue's words"), std::string::npos);

  // Our user's message reaches the peer, which opens it and checks the
  // signature against the sender the host names.
  json sent = Post("/servers/" + id + "/channels/" + general->ID + "/messages/send",
                   {{"kind", "message"}, {"body", {{"text", "from ann"}}}});
  ASSERT_EQ(sent["result"], true) << sent.dump();
  const testsupport::ProcessResult done = peer.get();
  EXPECT_EQ(done.status, 0) << done.out;
  std::string opened;
  for (const std::string& l : lines()) {
    if (l.rfind("OPENED ", 0) == 0 && l.find("from ann") != std::string::npos) opened = l;
  }
  ASSERT_FALSE(opened.empty()) << testing::PrintToString(lines());
  const std::string ann = sent["data"]["senderPubkey"];
  EXPECT_EQ(opened.substr(7, ann.size()), ann);
  json signed_record = json::parse(opened.substr(8 + ann.size()), nullptr, false);
  EXPECT_EQ(signed_record["sender"], ann);
  EXPECT_EQ(signed_record["kind"], "message");
}


TEST_P(ChatServed, AServersContentRulesRefuseAMembersMessageButNotTheOwnersAndFollowASave) {
  const std::string id = Post("/servers", {{"name", "Rules"}})["data"]["id"];
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const std::string link = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/public/chat/join#" + code;
  RawClient bob(server_->Port());
  bob.SignUpAndIn("bob@example.com", "bobjones", "Secret-pass-1");
  auto role = db::MainDB().Query("SELECT role_id FROM users WHERE email = ?", {"bob@example.com"});
  ASSERT_TRUE(role.ok() && role->size() == 1);
  ASSERT_EQ(Send("POST", "/api/roles/apps/set",
                 json{{"roleId", role->rows[0][0].Int()}, {"appIds", {"brimel_chat"}}}.dump())["result"],
            true);
  bob.Send("POST", "/api/apps/enable", R"({"appId":"brimel_chat"})");
  auto save = [&](const std::string& key, const json& value, const std::string& type) {
    json r = Post("/servers/" + id + "/settings/save", {{"key", key}, {"value", value}, {"type", type}});
    ASSERT_EQ(r["result"], true) << r.dump();
  };
  // No join line for bob: the channel then holds only what the cases send.
  save("systemMessages.joinLeave", false, "bool");
  json joined = json::parse(bob.Send("POST", "/api/chat/servers/join",
                                     json{{"inviteUrl", link}, {"handle", "bobby"}}.dump()).body, nullptr, false);
  ASSERT_EQ(joined["result"], true) << joined.dump();
  save("blockedWords", {"bad*word", "spam"}, "strings");
  save("blockedUrlPatterns", {"Evil.Example "}, "strings");
  save("maxMentionsPerMessage", 3, "int");
  const std::string ch = Store().First<chat::ChatChannel>("server_id = ?", {id}).value().ID;
  const std::string path = "/api/chat/servers/" + id + "/channels/" + ch + "/messages/send";
  auto send = [&](RawClient& who, const json& body) {
    return json::parse(who.Send("POST", path, json{{"kind", "message"}, {"body", body}}.dump()).body, nullptr, false);
  };
  const std::string blocked = "Your message was blocked by this server's content rules.";
  const std::string mentions = "Too many mentions \xE2\x80\x94 this server limits mentions per message.";
  struct Case {
    json body;
    std::string refusal;
  } cases[] = {
      {{{"text", "hello all"}}, ""},
      {{{"text", "sp\xE2\x80\x8B" "am"}}, blocked},
      {{{"text", "sp\xC3\xA1m"}}, blocked},
      {{{"text", "that was a bad long word"}}, blocked},
      {{{"text", "badword here"}}, ""},
      {{{"text", "look https://EVIL.example/x"}}, blocked},
      {{{"text", "evil.example is down"}}, ""},
      {{{"text", "hi"}, {"mentions", {"ed_a", "ed_b", "ed_c"}}}, ""},
      {{{"text", "hi @here"}, {"mentions", {"ed_a", "ed_b", "ed_c"}}}, ""},  // bob may not call everyone
      {{{"text", "hi"}, {"mentions", {"ed_a", "ed_b", "ed_c", "ed_d"}}}, mentions},
  };
  for (const Case& k : cases) {
    json r = send(bob, k.body);
    if (k.refusal.empty()) {
      EXPECT_EQ(r["result"], true) << k.body.dump() << r.dump();
    } else {
      EXPECT_EQ(r["result"], false) << k.body.dump();
      EXPECT_EQ(r["code"], 0) << r.dump();
      EXPECT_EQ(r["data"], k.refusal) << r.dump();
    }
  }
  std::int64_t kept = *Store().Count<chat::ChatMessage>("server_id = ? AND channel_id = ? AND sender_pubkey <> ?",
                                                        {id, ch, std::string(Get("/identity")["data"]["publicKey"])});
  EXPECT_EQ(kept, 5) << "refused messages are not stored";
  // The owner holds Manage Messages: no word, link or mention rule holds.
  EXPECT_EQ(send(*client_, {{"text", "spam https://evil.example @here"}, {"mentions", {"a", "b", "c", "d"}}})["result"],
            true);
  // The next message follows a saved change.
  save("blockedWords", {"eggs"}, "strings");
  EXPECT_EQ(send(bob, {{"text", "spam"}})["result"], true);
  EXPECT_EQ(send(bob, {{"text", "EGGS"}})["data"], blocked);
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


TEST_P(ChatServed, ReadReceiptsAndTypingReachTheOtherMembersHereAndOverTheRelayButNotTheReader) {
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  const std::string id = Post("/servers", {{"name", "Reads"}})["data"]["id"];
  ASSERT_EQ(Post("/servers/" + id + "/settings/save", {{"key", "systemMessages.joinLeave"}, {"value", false}, {"type", "bool"}})["result"],
            true);
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const std::string link = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/public/chat/join#" + code;
  RawClient bob(server_->Port());
  bob.SignUpAndIn("bob@example.com", "bobjones", "Secret-pass-1");
  auto role = db::MainDB().Query("SELECT role_id FROM users WHERE email = ?", {"bob@example.com"});
  ASSERT_TRUE(role.ok() && role->size() == 1);
  ASSERT_EQ(Send("POST", "/api/roles/apps/set",
                 json{{"roleId", role->rows[0][0].Int()}, {"appIds", {"brimel_chat"}}}.dump())["result"],
            true);
  bob.Send("POST", "/api/apps/enable", R"({"appId":"brimel_chat"})");
  auto bob_call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = bob.Send(method, "/api/chat" + path, body);
    return std::make_pair(r.status, json::parse(r.body, nullptr, false));
  };
  ASSERT_EQ(bob_call("POST", "/servers/join", json{{"inviteUrl", link}, {"handle", "bobby"}}.dump()).second["result"],
            true);
  const std::string bob_key = bob_call("GET", "/identity").second["data"]["publicKey"];
  const Joiner j = Joiner::Make();
  const externalapi::APIKey key = RedeemedKey(server_->Port(), code, j);
  auto relay = RelaySocket(server_->Port(), key);
  ASSERT_TRUE(relay.ok()) << relay.error().Text();
  web::WsClient& peer = **relay;
  ASSERT_TRUE(peer.Send(json{{"type", "register"}, {"pubkey", j.ed}, {"handle", "joe"}, {"servers", {id}}}.dump()));
  ASSERT_FALSE(NextFrame(peer, "registered").is_null());

  const std::string ch = Store().First<chat::ChatChannel>("server_id = ?", {id}).value().ID;
  const std::string base = "/servers/" + id + "/channels/" + ch;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Post(base + "/messages/send", {{"kind", "message"}, {"body", {{"text", "hi"}}}})["result"], true);
  }
  auto ann_sock = testsupport::BrowserSocket(server_->Port(), *client_);
  auto bob_sock = testsupport::BrowserSocket(server_->Port(), bob);
  ASSERT_TRUE(ann_sock && bob_sock);
  auto unread = [&] {
    json list = bob_call("GET", "/servers/" + id + "/channels").second;
    for (const json& c : list["data"]) {
      if (c["id"] == ch) return std::make_pair(c["unread"].get<int>(), c["mentions"].get<int>());
    }
    ADD_FAILURE() << list.dump();
    return std::make_pair(-1, -1);
  };
  EXPECT_EQ(unread(), std::make_pair(3, 0));

  // Bob reads: Ann's browser and the relay peer hear it, Bob's own does not.
  auto [status, read] = bob_call("POST", base + "/read");
  ASSERT_EQ(read["result"], true) << read.dump();
  const std::int64_t end = read["data"]["pos"];
  EXPECT_GE(end, 3);
  EXPECT_EQ(unread(), std::make_pair(0, 0));
  json pushed = json::parse(testsupport::NextPush(*ann_sock, "chat-read-update"), nullptr, false);
  EXPECT_EQ(pushed, (json{{"serverId", id}, {"channelId", ch}, {"memberPubkey", bob_key}, {"handle", "bobby"},
                          {"pos", end}}));
  EXPECT_EQ(NextFrame(peer, "read_update"), (json{{"type", "read_update"}, {"serverId", id}, {"channelId", ch},
                                                  {"pubkey", bob_key}, {"handle", "bobby"}, {"pos", end}}));
  EXPECT_EQ(testsupport::NextPush(*bob_sock, "chat-read-update", std::chrono::milliseconds(300)), "");
  // A second read moves nothing and tells no one.
  EXPECT_EQ(bob_call("POST", base + "/read").second["data"]["pos"], end);
  EXPECT_TRUE(NextFrame(peer, "read_update", std::chrono::milliseconds(500)).is_null());
  EXPECT_EQ(bob_call("POST", "/servers/" + id + "/channels/read", "not json").second["data"]["count"], 1);

  // Typing: once per 2 s; the route answers 204 either way.
  auto [typed, typed_body] = bob_call("POST", base + "/typing");
  EXPECT_EQ(typed, 204);
  json typing = NextFrame(peer, "typing");
  EXPECT_EQ(typing, (json{{"type", "typing"}, {"serverId", id}, {"channelId", ch}, {"pubkey", bob_key},
                          {"handle", "bobby"}}));
  EXPECT_EQ(json::parse(testsupport::NextPush(*ann_sock, "chat-typing"), nullptr, false)["memberPubkey"], bob_key);
  EXPECT_EQ(bob_call("POST", base + "/typing").first, 204);
  EXPECT_TRUE(NextFrame(peer, "typing", std::chrono::milliseconds(1000)).is_null()) << "throttled";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(bob_call("POST", base + "/typing").first, 204);
  EXPECT_FALSE(NextFrame(peer, "typing").is_null()) << "2 s after the first";
  ExpectRefused(bob_call("POST", "/servers/" + id + "/channels/ch_nowhere/typing").second, 1009);

  // The peer's own typing and reads reach both local members under the
  // name and key it registered with, whatever the frame claims.
  ASSERT_TRUE(peer.Send(json{{"type", "typing"}, {"serverId", id}, {"channelId", ch}, {"pubkey", bob_key},
                             {"handle", "mallory"}}.dump()));
  json heard = json::parse(testsupport::NextPush(*bob_sock, "chat-typing"), nullptr, false);
  EXPECT_EQ(heard["memberPubkey"], j.ed);
  EXPECT_EQ(heard["handle"], "joe");
  ASSERT_TRUE(peer.Send(json{{"type", "read_update"}, {"serverId", id}, {"channelId", ch}, {"pos", 12.9}}.dump()));
  EXPECT_EQ(json::parse(testsupport::NextPush(*ann_sock, "chat-read-update"), nullptr, false)["pos"], 12);

  // The member API signals typing as the key's member, throttled as well.
  const std::string ext_typing = "/extapi/chat/v1/member/servers/" + id + "/channels/" + ch + "/typing";
  (void)ExtSend(server_->Port(), "POST", ext_typing, "", &key);
  EXPECT_EQ(json::parse(testsupport::NextPush(*bob_sock, "chat-typing"), nullptr, false)["memberPubkey"], j.ed);
  (void)ExtSend(server_->Port(), "POST", ext_typing, "", &key);
  EXPECT_EQ(testsupport::NextPush(*bob_sock, "chat-typing", std::chrono::milliseconds(500)), "");
  EXPECT_EQ(ExtSend(server_->Port(), "POST", "/extapi/chat/v1/member/servers/" + id + "/channels/ch_nowhere/typing",
                    "", &key)["code"],
            1009);

  json states = Get("/servers/" + id + "/read-state")["data"];
  ASSERT_EQ(states.size(), 1u) << states.dump();
  EXPECT_EQ(states[0], (json{{"pubkey", bob_key}, {"handle", "bobby"}, {"channelId", ch}, {"pos", end}}));
}


// Call frames of member connections act for the connection's own member:
// answers go back on that connection, refusals as error frames, and frames
// without what they need get no answer at all.
TEST_P(ChatServed, RelayedCallFramesActForTheConnectionsOwnMember) {
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  const std::string id = Post("/servers", {{"name", "Calls"}})["data"]["id"];
  ASSERT_EQ(Post("/servers/" + id + "/settings/save",
                 {{"key", "systemMessages.joinLeave"}, {"value", false}, {"type", "bool"}})["result"],
            true);
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const Joiner bob = Joiner::Make(), sue = Joiner::Make();
  const externalapi::APIKey bob_key = RedeemedKey(server_->Port(), code, bob);
  const externalapi::APIKey sue_key = RedeemedKey(server_->Port(), code, sue);
  auto general = Store().First<chat::ChatChannel>("server_id = ? AND name = ?", {id, "general"});
  ASSERT_TRUE(general.ok());
  auto open = [&](const externalapi::APIKey& key, const Joiner& j) -> std::unique_ptr<web::WsClient> {
    auto ws = RelaySocket(server_->Port(), key);
    if (!ws.ok()) return nullptr;
    (*ws)->Send(json{{"type", "register"}, {"pubkey", j.ed}, {"servers", {id}}}.dump());
    if (NextFrame(**ws, "registered").is_null()) return nullptr;
    return std::move(*ws);
  };
  auto b = open(bob_key, bob);
  auto s = open(sue_key, sue);
  ASSERT_TRUE(b && s);
  auto send = [](web::WsClient& ws, const json& f) { ws.Send(f.dump()); };

  send(*b, {{"type", "call_start"}, {"callId", "r1"}, {"channelId", general->ID}, {"maxParticipants", 3},
            {"audio", "yes"}});
  json roster = NextFrame(*b, "call_roster");
  ASSERT_FALSE(roster.is_null());
  EXPECT_EQ(roster["starter"], bob.ed) << "the connection's member, no frame field";
  EXPECT_EQ(roster["audio"], false) << "only the JSON value true counts";
  // A join without a call ID, and a room change whose cap is a string, get
  // no answer; the cap stays.
  send(*b, {{"type", "call_join"}, {"serverId", id}});
  send(*b, {{"type", "call_room"}, {"callId", "r1"}, {"maxParticipants", "9"}});
  EXPECT_TRUE(NextFrame(*b, "error", std::chrono::milliseconds(800)).is_null());
  send(*s, {{"type", "call_join"}, {"callId", "r1"}, {"serverId", id}});
  json joined = NextFrame(*s, "call_roster");
  ASSERT_FALSE(joined.is_null());
  EXPECT_EQ(joined["maxParticipants"], 3);
  EXPECT_EQ(joined["participants"].size(), 2u);

  // A signal names its sender by the connection; one above 64 KB is refused.
  send(*s, {{"type", "call_signal"}, {"callId", "r1"}, {"target", bob.ed}, {"from", "someone"},
            {"data", {{"sdp", "v=0"}}}});
  json sig = NextFrame(*b, "call_signal");
  ASSERT_FALSE(sig.is_null());
  EXPECT_EQ(sig["from"], sue.ed);
  send(*s, {{"type", "call_signal"}, {"callId", "r1"}, {"target", bob.ed},
            {"data", {{"sdp", std::string(70 * 1024, 'x')}}}});
  json big = NextFrame(*s, "error");
  ASSERT_FALSE(big.is_null());
  EXPECT_EQ(big["error"], "signal_too_large");
  EXPECT_EQ(big["callId"], "r1");
  // A server the connection is not bound to, and a leave without a call.
  send(*s, {{"type", "call_start"}, {"callId", "r2"}, {"serverId", "srv_elsewhere"}, {"channelId", general->ID}});
  EXPECT_EQ(NextFrame(*s, "error")["error"], "unknown_channel");
  send(*s, {{"type", "call_leave"}, {"serverId", id}});
  EXPECT_EQ(NextFrame(*s, "error")["error"], "unknown_call");
  // The member's relay connection closes: it leaves the call at once.
  s.reset();
  json left;
  for (left = NextFrame(*b, "call_roster"); !left.is_null() && left["participants"].size() != 1;
       left = NextFrame(*b, "call_roster")) {
  }
  ASSERT_FALSE(left.is_null());
  EXPECT_EQ(left["participants"][0]["pubkey"], bob.ed);
}

TEST_P(ChatServed, AMembersViewOfABlobFollowsTheChannelsRightsAtOnce) {
  ASSERT_EQ(Post("/identity", {{"handle", "owner"}})["result"], true);
  const std::string id = Post("/servers", {{"name", "Rights"}})["data"]["id"];
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const std::string link = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/public/chat/join#" + code;
  RawClient bob(server_->Port());
  bob.SignUpAndIn("bob@example.com", "bobjones", "Secret-pass-1");
  auto role = db::MainDB().Query("SELECT role_id FROM users WHERE email = ?", {"bob@example.com"});
  ASSERT_TRUE(role.ok() && role->size() == 1);
  ASSERT_EQ(Send("POST", "/api/roles/apps/set",
                 json{{"roleId", role->rows[0][0].Int()}, {"appIds", {"brimel_chat"}}}.dump())["result"],
            true);
  bob.Send("POST", "/api/apps/enable", R"({"appId":"brimel_chat"})");
  json joined = json::parse(bob.Send("POST", "/api/chat/servers/join",
                                     json{{"inviteUrl", link}, {"handle", "bobby"}}.dump()).body, nullptr, false);
  ASSERT_EQ(joined["result"], true) << joined.dump();
  const std::string channel = Get("/servers/" + id + "/channels")["data"][0]["id"];
  auto up = client_->Send("POST", "/api/chat/servers/" + id + "/channels/" + channel + "/media/upload",
                          MediaForm({{"mimeType", "image/png"}}, "blob", "pixels"), "multipart/form-data; boundary=XyZ");
  const std::string blob = json::parse(up.body, nullptr, false)["data"].value("blobId", "");
  ASSERT_FALSE(blob.empty()) << up.body;
  const std::string path = "/api/chat/media/" + blob;
  // Each step is asked twice: the second answer may come from what the
  // route kept of the first.
  auto bob_sees = [&] {
    const int first = bob.Send("GET", path).status;
    const int second = bob.Send("GET", path, "", "application/json", "Range: bytes=0-1\r\n").status;
    EXPECT_EQ(first == 200, second == 206) << first << " then " << second;
    return first == 200;
  };
  ASSERT_TRUE(bob_sees());
  const std::string base = "/servers/" + id + "/permissions/overrides/";
  json saved = Post(base + "save", {{"roleId", "role_everyone_" + id}, {"channelId", channel}, {"denyBits", 1}});
  ASSERT_EQ(saved["result"], true) << saved.dump();
  EXPECT_FALSE(bob_sees()) << "hidden as soon as the channel is";
  EXPECT_EQ(client_->Send("GET", path).status, 200) << "the owner still sees it";
  ASSERT_EQ(Post(base + "delete", {{"id", saved["data"]["id"]}})["result"], true);
  EXPECT_TRUE(bob_sees());
  // Discarded by its uploader: gone for the member too.
  ASSERT_EQ(Post("/media/" + blob + "/discard", json::object())["result"], true);
  EXPECT_FALSE(bob_sees());
}

TEST_P(ChatServed, MediaUploadsAreServedByRangeAndChunkedSessionsFinishOnlyWhenComplete) {
  ASSERT_EQ(Post("/identity", {{"handle", "media"}})["result"], true);
  json made = Post("/servers", {{"name", "Media"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string server = made["data"]["id"];
  const std::string channel = Get("/servers/" + server + "/channels")["data"][0]["id"];
  const std::string type = "multipart/form-data; boundary=XyZ";
  const std::string base = "/api/chat/servers/" + server + "/channels/" + channel;

  std::string data;
  for (int i = 0; i < 300; ++i) data += static_cast<char>('A' + i % 26);
  auto up = client_->Send("POST", base + "/media/upload", MediaForm({{"mimeType", "image/png"}}, "blob", data), type);
  json got = json::parse(up.body, nullptr, false);
  ASSERT_EQ(got["result"], true) << up.body;
  const std::string blob = got["data"]["blobId"];
  EXPECT_EQ(got["data"]["sizeBytes"], 300);
  EXPECT_TRUE(chat::ValidBlobID(blob));

  auto whole = client_->Send("GET", "/api/chat/media/" + blob);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  EXPECT_EQ(whole.headers["x-chat-mime-type"], "image/png");
  EXPECT_EQ(whole.headers["x-chat-server-id"], server);
  auto part = client_->Send("GET", "/api/chat/media/" + blob, "", "application/json", "Range: bytes=0-99\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, data.substr(0, 100));
  EXPECT_EQ(part.headers["content-range"], "bytes 0-99/300");
  EXPECT_EQ(client_->Send("GET", "/api/chat/media/blob_doesnotexist00").status, 404);

  // Chunked: 10 bytes in chunks of 4.
  json bad = Post("/media/upload/init", {{"serverId", server}, {"channelId", channel}, {"totalSize", 10},
                                         {"chunkSize", 4}, {"totalChunks", 2}});
  EXPECT_EQ(bad["data"], "totalSize 10 does not match 2 chunks of 4 bytes") << bad.dump();
  json init = Post("/media/upload/init", {{"serverId", server}, {"channelId", channel}, {"totalSize", 10},
                                          {"chunkSize", 4}, {"totalChunks", 3}, {"mimeType", "video/mp4"}});
  ASSERT_EQ(init["result"], true) << init.dump();
  const std::string session = init["data"]["blobId"];
  auto chunk = [&](int index, const std::string& bytes) {
    auto r = client_->Send("POST", "/api/chat/media/" + session + "/upload-chunk",
                           MediaForm({{"chunkIndex", std::to_string(index)}}, "c", bytes), type);
    return json::parse(r.body, nullptr, false);
  };
  EXPECT_EQ(chunk(0, std::string(36, 'a'))["data"], json({{"received", 1}, {"written", 36}}));
  EXPECT_EQ(chunk(0, std::string(36, 'a'))["data"], json({{"received", 1}, {"written", 0}}));
  EXPECT_EQ(chunk(2, "x")["data"], "Chunk out of order: expected 1, got 2");
  EXPECT_EQ(chunk(1, std::string(36, 'b'))["data"]["received"], 2);
  EXPECT_EQ(client_->Send("GET", "/api/chat/media/" + session).status, 404) << "pending blobs are not served";
  json early = Post("/media/" + session + "/finalize", json::object());
  EXPECT_EQ(early["data"], "Incomplete upload: 2/3 chunks received");
  EXPECT_EQ(chunk(2, std::string(2 + 32, 'c'))["data"]["received"], 3);
  json done = Post("/media/" + session + "/finalize", json::object());
  ASSERT_EQ(done["result"], true) << done.dump();
  EXPECT_EQ(done["data"]["sizeBytes"], 36 + 36 + 34);
  auto served = client_->Send("GET", "/api/chat/media/" + session);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.headers["x-chat-chunk-size"], "4");
  EXPECT_EQ(served.headers["x-chat-total-chunks"], "3");

  // Discard removes the session's blob and leaves the other.
  EXPECT_EQ(Post("/media/" + session + "/discard", json::object())["result"], true);
  EXPECT_EQ(client_->Send("GET", "/api/chat/media/" + session).status, 404);
  db::DB h = Store();
  auto left = h.Count<chat::ChatMediaBlob>("blob_id = ?", {session});
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, 0);
  auto kept = h.Count<chat::ChatMediaBlob>("blob_id = ?", {blob});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
