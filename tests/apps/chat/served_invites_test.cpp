// Invites of the chat app in the running test edition, on SQLite and
// PostgreSQL: the public join page, invites made, listed and revoked, the
// public validation and redemption with the keys a joiner gets, a race for
// the last use, a redemption undone when its key cannot be issued, a
// python3 client of the public endpoints, the member invite routes, and
// joins on this instance and at a stand-in host elsewhere.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "apps/chat/identity.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/servers/invites.hpp"
#include "apps/chat/servers/join.hpp"
#include "apps/chat/moderation/bans.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/public_sw.hpp"
#include "apps/chat/records.hpp"
#include "codec/base64.hpp"
#include "conf/config.hpp"
#include "crypto/hex.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "externalapi/manager.hpp"
#include "global/error.hpp"
#include "global/time.hpp"
#include "httpclient/keys.hpp"
#include "served_suite.hpp"
#include "support/loopback_http_server.hpp"
#include "support/run_process.hpp"

namespace chattest {
namespace {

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

}  // namespace
}  // namespace chattest
