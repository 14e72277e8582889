// The chat identity in the running test edition, on SQLite and PostgreSQL,
// as a new user's browser uses it: the identity and its handle, its
// regeneration behind the second factor, a new handle's presence on a
// server hosted here, its picture through the size guard and the checks of
// type and name, and the user's own key on the identity and server routes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>

#include "apps/chat/records.hpp"
#include "auth/password.hpp"
#include "db/store.hpp"
#include "externalapi/manager.hpp"
#include "global/sign.hpp"
#include "served_suite.hpp"

namespace chattest {
namespace {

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

TEST_P(ChatServed, ANewHandleReachesTheHostedServersBrowsersAndRelayPeersWithThePresence) {
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  const json me = Get("/identity")["data"];
  const std::string id = Post("/servers", {{"name", "Named"}})["data"]["id"];
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  OnlineMember peer = GoOnline(server_->Port(), {code}, {id});
  ASSERT_NE(peer.ws, nullptr);
  auto tab = testsupport::BrowserSocket(server_->Port(), *client_);
  ASSERT_TRUE(tab);

  ASSERT_EQ(Post("/identity/handle", {{"handle", "anna"}})["result"], true);
  // Earlier presence frames and pushes (the peer's own coming online) are
  // passed over; the new handle must come within the wait.
  json frame;
  for (json f = NextFrame(*peer.ws, "presence_update"); !f.is_null(); f = NextFrame(*peer.ws, "presence_update")) {
    if (f["peer"].value("handle", "") == "anna") {
      frame = f;
      break;
    }
  }
  EXPECT_EQ(frame, (json{{"type", "presence_update"},
                         {"serverId", id},
                         {"peer", {{"pubkey", me["publicKey"]}, {"handle", "anna"}, {"online", true},
                                   {"x25519", me["x25519PublicKey"]}}}}));
  json pushed;
  for (std::string p = testsupport::NextPush(*tab, "chat-presence-update"); !p.empty();
       p = testsupport::NextPush(*tab, "chat-presence-update")) {
    pushed = json::parse(p, nullptr, false);
    if (pushed.is_object() && pushed["peer"].value("handle", "") == "anna") break;
  }
  EXPECT_EQ(pushed, (json{{"serverId", id}, {"peer", {{"pubkey", me["publicKey"]}, {"handle", "anna"}, {"online", true}}}}));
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

}  // namespace
}  // namespace chattest
