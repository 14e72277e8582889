// Moderation in the running test edition, on SQLite and PostgreSQL: the
// audit log's paging and filters, a ban holding against redemption under
// the banned key or another key of the same local user, the checks of the
// moderator's bit, hierarchy and target before a kick, ban, timeout or slow
// mode acts, the limits of timeouts and slow mode with their audit entries,
// the ban list and the unban, and a batch kick.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/chat/moderation/audit_log.hpp"
#include "apps/chat/moderation/bans.hpp"
#include "apps/chat/moderation/timeouts.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/served_fixture.hpp"
#include "db/store.hpp"
#include "externalapi/types.hpp"
#include "global/time.hpp"
#include "support/running_server.hpp"

namespace {

using chattest::ExtSend;
using chattest::Joiner;
using chattest::RedeemedKey;
using nlohmann::json;

class ChatModerationServed : public chattest::ChatServerTest {
 protected:
  ChatModerationServed() : ChatServerTest("chatmod") {}
};

TEST_P(ChatModerationServed, TheAuditLogPagesNewestFirstAndFiltersLiterally) {
  json made = Post("/servers", {{"name", "Audited"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string id = made["data"]["id"];
  db::DB h = Store();
  // 52 entries: handles "h0" .. "h49", then "50%off" and "axb".
  for (int i = 0; i < 50; ++i) {
    chat::ChatMember m{.ServerID = id, .Pubkey = "ed25519_t" + std::to_string(i), .Handle = "h" + std::to_string(i)};
    ASSERT_FALSE(h.Insert(m));
    chat::moderation::RecordAudit(h, id, i % 2 ? "member.kick" : "role.created", uid_, "", m.Pubkey, json{{"n", i}});
  }
  for (const char* handle : {"50%off", "axb"}) {
    chat::ChatMember m{.ServerID = id, .Pubkey = std::string("ed25519_") + handle, .Handle = handle};
    ASSERT_FALSE(h.Insert(m));
    chat::moderation::RecordAudit(h, id, "member.ban", uid_, "", m.Pubkey, json::object());
  }
  auto page = [&](const std::string& query) {
    auto r = client_->Send("GET", "/api/chat/servers/" + id + "/audit-log" + query);
    json j = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object()) << query << ": " << r.status << " " << r.body;
    return j.is_object() ? j["data"] : json();
  };
  struct Case {
    const char* query;
    std::size_t entries;
    bool more;
  } cases[] = {
      {"", 50, true},           {"?limit=0", 50, true}, {"?limit=-5", 50, true},
      {"?limit=201", 50, true}, {"?limit=abc", 50, true}, {"?limit=200", 52, false},
      {"?limit=52", 52, false}, {"?limit=51", 51, true},
      {"?q=50%25", 1, false},   {"?q=a_b", 0, false}, {"?q=%20axb%20", 1, false}, {"?q=AXB", 1, false},
      {"?actions=member.ban,%20bogus", 2, false}, {"?actions=bogus", 50, true},
      {"?actions=role.created,member.kick%20&limit=200", 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    json d = page(c.query);
    EXPECT_EQ(d["entries"].size(), c.entries) << d.dump().substr(0, 300);
    EXPECT_EQ(d["hasMore"], c.more);
  }
  json first = page("?limit=2");
  EXPECT_EQ(first["entries"][0]["targetHandle"], "axb");
  EXPECT_EQ(first["entries"][0]["details"], "");
  EXPECT_EQ(first["entries"][1]["targetHandle"], "50%off");
  const std::uint64_t last = first["entries"][1]["id"];
  json next = page("?limit=1&before=" + std::to_string(last));
  EXPECT_EQ(next["entries"][0]["targetHandle"], "h49");
  EXPECT_EQ(next["entries"][0]["details"], R"({"n":49})");
  EXPECT_EQ(next["hasMore"], true);

  // A server the caller is no member of is refused, even when its
  // @everyone role holds the bit.
  chat::ChatServer foreign{.ID = "srv_foreign", .Name = "Foreign", .OwnerPubkey = "ed25519_x"};
  ASSERT_FALSE(h.Insert(foreign));
  chat::ChatRole everyone{.ID = "role_everyone_srv_foreign", .ServerID = "srv_foreign", .Name = "@everyone",
                          .Permissions = -1, .IsEveryone = true};
  ASSERT_FALSE(h.Insert(everyone));
  chat::moderation::RecordAudit(h, "srv_foreign", "member.ban", 0, "", "", json::object());
  ExpectRefused(Get("/servers/srv_foreign/audit-log"), 1009);
}

TEST_P(ChatModerationServed, ABannedKeyOrALocalUserBannedUnderAnotherKeyCannotRedeem) {
  const std::string id = Post("/servers", {{"name", "Bans"}})["data"]["id"];
  const std::string other = Post("/servers", {{"name", "Elsewhere"}})["data"]["id"];
  // The test writes the store itself between redemptions; the system bot's
  // join rows would write it at the same time.
  ASSERT_EQ(Post("/servers/" + id + "/settings/save", {{"key", "systemMessages.joinLeave"}, {"value", false}, {"type", "bool"}})["result"],
            true);
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const std::string path = "/extapi/chat/v1/invite/" + code + "/redeem";
  const Joiner by_key = Joiner::Make(), by_user = Joiner::Make(), elsewhere = Joiner::Make();
  const std::uint64_t local_user = uid_ + 1000;
  auto ban = [&](const std::string& server, const std::string& pubkey, std::uint64_t user) {
    chat::ChatBan b{.ID = chat::moderation::BanIDFor(server, pubkey), .ServerID = server, .Pubkey = pubkey, .UserID = user,
                    .Handle = "x", .CreatedAt = global::Time::Now()};
    ASSERT_FALSE(Store().Insert(b));
  };
  ban(id, by_key.ed, 0);
  // A local user banned under a former identity is still banned with the
  // identity it has now.
  const Joiner former = Joiner::Make();
  ban(id, former.ed, local_user);
  chat::ChatIdentity now_identity{.UserID = local_user, .PublicKey = by_user.ed, .X25519PublicKey = by_user.x,
                                  .PrivateKeysEnc = "sealed", .CreatedAt = global::Time::Now(),
                                  .UpdatedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(now_identity));
  ban(other, elsewhere.ed, 0);

  for (const Joiner* j : {&by_key, &by_user}) {
    json r = ExtSend(server_->Port(), "POST", path, j->Body().dump());
    EXPECT_EQ(r["result"], false) << r.dump();
    EXPECT_EQ(r["code"], 1009) << r.dump();
    EXPECT_EQ(r["data"], "You are banned from this server.");
    EXPECT_EQ(*Store().Count<chat::ChatMember>("pubkey = ?", {j->ed}), 0);
  }
  EXPECT_EQ(*Store().Count<chat::ChatInvite>("code = ? AND uses = 0", {code}), 1);
  // A ban holds on its own server only; a former member who was banned is
  // refused even though its row is still there.
  json ok = ExtSend(server_->Port(), "POST", path, elsewhere.Body().dump());
  EXPECT_EQ(ok["result"], true) << ok.dump();
  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET removed_at = ? WHERE pubkey = ?",
                           {global::Time::Now(), elsewhere.ed}).ok());
  ban(id, elsewhere.ed, 0);
  json again = ExtSend(server_->Port(), "POST", path, elsewhere.Body().dump());
  EXPECT_EQ(again["data"], "You are banned from this server.") << again.dump();
  EXPECT_EQ(*Store().Count<chat::ChatMember>("pubkey = ? AND removed_at IS NULL", {elsewhere.ed}), 0);
  EXPECT_EQ(*Store().Count<chat::ChatInvite>("code = ? AND uses = 1", {code}), 1);
}

TEST_P(ChatModerationServed, ModerationChecksTheActorsBitHierarchyAndTargetBeforeActing) {
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  const std::string ann = Get("/identity")["data"]["publicKey"];
  const std::string id = Post("/servers", {{"name", "Checks"}})["data"]["id"];
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const int port = server_->Port();
  const Joiner mod = Joiner::Make(), peer = Joiner::Make(), equal = Joiner::Make(), plain = Joiner::Make();
  const externalapi::APIKey mod_key = RedeemedKey(port, code, mod);
  const externalapi::APIKey plain_key = RedeemedKey(port, code, plain);
  RedeemedKey(port, code, peer);
  RedeemedKey(port, code, equal);
  // "mod" and "equal" hold the same moderator role.
  json role = Post("/servers/" + id + "/roles/create", {{"name", "mods"}});
  ASSERT_EQ(role["result"], true) << role.dump();
  const std::string role_id = role["data"]["id"];
  ASSERT_EQ(Post("/servers/" + id + "/permissions/roles/update",
                 {{"roleId", role_id}, {"permissionBits", chat::perm::kEveryoneDefault | chat::perm::kManageMembers}})["result"],
            true);
  for (const Joiner* j : {&mod, &equal}) {
    auto m = Store().First<chat::ChatMember>("server_id = ? AND pubkey = ?", {id, j->ed});
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(Post("/servers/" + id + "/roles/assign", {{"roleId", role_id}, {"memberId", m->ID}})["result"], true);
  }
  const std::string base = "/extapi/chat/v1/member/servers/" + id;
  auto ext = [&](const externalapi::APIKey& key, const std::string& op, const json& body) {
    return ExtSend(port, "POST", base + "/" + op, body.dump(), &key);
  };
  struct Case {
    const char* name;
    const externalapi::APIKey* key;
    const char* op;
    json body;
    int code;
  };
  const Case cases[] = {
      {"no bit", &plain_key, "kick", {{"pubkey", peer.ed}}, 1009},
      {"no bit, timeout", &plain_key, "timeout", {{"pubkey", peer.ed}, {"durationSeconds", 60}}, 1009},
      {"oneself", &mod_key, "kick", {{"pubkey", mod.ed}}, 1009},
      {"the owner", &mod_key, "ban", {{"pubkey", ann}}, 1009},
      {"an equal", &mod_key, "kick", {{"pubkey", equal.ed}}, 1009},
      {"an equal, slow mode", &mod_key, "slowmode", {{"pubkey", equal.ed}, {"seconds", 5}}, 1009},
      {"no member", &mod_key, "kick", {{"pubkey", Joiner::Make().ed}}, 1018},
      {"a timeout too long", &mod_key, "timeout", {{"pubkey", peer.ed}, {"durationSeconds", 2419201}}, 1009},
      {"a negative timeout", &mod_key, "timeout", {{"pubkey", peer.ed}, {"durationSeconds", -1}}, 1009},
      {"slow mode too long", &mod_key, "slowmode", {{"pubkey", peer.ed}, {"seconds", 86401}}, 1009},
      {"unban without ban", &mod_key, "bans/unban", {{"pubkey", peer.ed}}, 1018},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ExpectRefused(ext(*k.key, k.op, k.body), k.code);
  }
  EXPECT_EQ(*Store().Count<chat::ChatMember>("server_id = ? AND removed_at IS NULL AND is_bot = ?", {id, false}), 5);
  // The web route names the failed field of a body without pubkey; the
  // owner cannot be acted on, not even by the owner.
  json missing = Post("/servers/" + id + "/members/kick", json::object());
  EXPECT_EQ(missing["code"], 1009);
  EXPECT_FALSE(missing["data"].is_null()) << missing.dump();
  ExpectRefused(Post("/servers/" + id + "/members/kick", {{"pubkey", ann}}), 1009);
  ExpectRefused(Post("/servers/" + id + "/members/ban", {{"pubkey", Joiner::Make().ed}}), 1018);
  ExpectRefused(Get("/servers/srv_nowhere/bans"), 1009);

  // A reason of 512 characters over 512 bytes passes the web route only.
  std::string wide;
  for (int i = 0; i < 512; ++i) wide += "\xc3\xa9";
  ExpectRefused(ext(mod_key, "ban", {{"pubkey", peer.ed}, {"reason", wide}}), 1009);

  // The moderator outranks the plain member: limits at their edge pass,
  // and 0 clears.
  EXPECT_EQ(ext(mod_key, "timeout", {{"pubkey", plain.ed}, {"durationSeconds", 2419200}})["result"], true);
  EXPECT_TRUE(chat::moderation::MemberTimedOut(Store(), id, plain.ed));
  auto row = Store().First<chat::ChatMember>("server_id = ? AND pubkey = ?", {id, plain.ed});
  ASSERT_TRUE(row.ok() && row->TimeoutUntil);
  const auto ahead = row->TimeoutUntil->UnixNano() - global::Time::Now().UnixNano();
  EXPECT_GT(ahead, (std::chrono::nanoseconds(std::chrono::hours(24 * 28)) - std::chrono::minutes(1)).count());
  EXPECT_EQ(chat::moderation::TimeoutUntilString(row->TimeoutUntil), row->TimeoutUntil->UTC().Format("2006-01-02T15:04:05Z"));
  EXPECT_EQ(chat::moderation::TimeoutUntilString(std::nullopt), "");
  EXPECT_EQ(ext(mod_key, "timeout", {{"pubkey", plain.ed}, {"durationSeconds", 0}})["result"], true);
  EXPECT_FALSE(chat::moderation::MemberTimedOut(Store(), id, plain.ed));
  // A timeout whose end is now is over.
  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET timeout_until = ? WHERE id = ?",
                           {global::Time::Now().UTC().Add(std::chrono::seconds(30)), row->ID}).ok());
  EXPECT_TRUE(chat::moderation::MemberTimedOut(Store(), id, plain.ed));
  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET timeout_until = ? WHERE id = ?",
                           {global::Time::Now().UTC().Add(-std::chrono::seconds(1)), row->ID}).ok());
  EXPECT_FALSE(chat::moderation::MemberTimedOut(Store(), id, plain.ed));

  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET last_send_at = ? WHERE id = ?", {global::Time::Now(), row->ID}).ok());
  EXPECT_EQ(ext(mod_key, "slowmode", {{"pubkey", plain.ed}, {"seconds", 86400}})["result"], true);
  row = Store().First<chat::ChatMember>("id = ?", {row->ID});
  EXPECT_EQ(row->SlowModeSeconds, 86400);
  EXPECT_TRUE(row->LastSendAt) << "a new interval counts from the last send";
  EXPECT_EQ(Post("/servers/" + id + "/members/slowmode", {{"pubkey", plain.ed}, {"seconds", 0}})["result"], true);
  row = Store().First<chat::ChatMember>("id = ?", {row->ID});
  EXPECT_EQ(row->SlowModeSeconds, 0);
  EXPECT_FALSE(row->LastSendAt);
  ExpectRefused(Post("/servers/" + id + "/members/slowmode", {{"pubkey", plain.ed}, {"seconds", -1}}), 1009);
  std::vector<std::string> actions;
  auto audit = Store().Find<chat::ChatAuditLog>("server_id = ? AND action LIKE ?", {id, "member.%"}, {.order = "id ASC"});
  ASSERT_TRUE(audit.ok());
  for (const auto& e : *audit) {
    if (e.Action.find("role") == std::string::npos) actions.push_back(e.Action + " " + e.Details);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"member.timeout_set {\"durationSeconds\":2419200}", "member.timeout_cleared ",
                                               "member.slowmode_set {\"seconds\":86400}", "member.slowmode_cleared "}));

  // Through its key the moderator bans, and the banned key cannot redeem
  // until the ban is lifted once; a second unban finds nothing.
  EXPECT_EQ(ext(mod_key, "ban", {{"pubkey", peer.ed}, {"reason", wide.substr(0, 512)}})["result"], true);
  json again = ExtSend(port, "POST", "/extapi/chat/v1/invite/" + code + "/redeem", peer.Body().dump());
  EXPECT_EQ(again["data"], "You are banned from this server.");
  json bans = ExtSend(port, "GET", base + "/bans", "", &mod_key);
  ASSERT_EQ(bans["data"]["bans"].size(), 1u) << bans.dump();
  EXPECT_EQ(bans["data"]["bans"][0]["pubkey"], peer.ed);
  EXPECT_EQ(bans["data"]["bans"][0]["actorPubkey"], mod.ed);
  EXPECT_EQ(bans["data"]["bans"][0]["id"], chat::moderation::BanIDFor(id, peer.ed));
  ExpectRefused(ExtSend(port, "GET", base + "/bans", "", &plain_key), 1009);
  EXPECT_EQ(Post("/servers/" + id + "/bans/unban", {{"pubkey", peer.ed}})["result"], true);
  ExpectRefused(Post("/servers/" + id + "/bans/unban", {{"pubkey", peer.ed}}), 1018);
  EXPECT_EQ(ExtSend(port, "POST", "/extapi/chat/v1/invite/" + code + "/redeem", peer.Body().dump())["result"], true);
  EXPECT_EQ(Get("/servers/" + id + "/bans")["data"], (json{{"bans", json::array()}, {"hasMore", false}, {"nextCursor", ""}}));
}

TEST_P(ChatModerationServed, ABatchKickTakesEachLiveTargetOnceAndNobodyWhenOneIsProtected) {
  ASSERT_EQ(Post("/identity", {{"handle", "ann"}})["result"], true);
  const std::string ann = Get("/identity")["data"]["publicKey"];
  const std::string id = Post("/servers", {{"name", "Batch"}})["data"]["id"];
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const Joiner a = Joiner::Make(), b = Joiner::Make(), c = Joiner::Make();
  for (const Joiner* j : {&a, &b, &c}) RedeemedKey(server_->Port(), code, *j);
  const std::string path = "/servers/" + id + "/members/kick-batch";
  ExpectRefused(Post(path, {{"pubkeys", {"", ann}}}), 1009);
  ExpectRefused(Post(path, {{"pubkeys", {Joiner::Make().ed}}}), 1018);
  // An owner-role holder in the list stops the whole batch.
  auto c_row = Store().First<chat::ChatMember>("server_id = ? AND pubkey = ?", {id, c.ed});
  ASSERT_TRUE(c_row.ok());
  chat::ChatMemberRole owner_link{.MemberID = c_row->ID, .RoleID = chat::OwnerRoleID(id), .ServerID = id,
                                  .CreatedAt = global::Time::Now()};
  ASSERT_FALSE(Store().Insert(owner_link));
  ExpectRefused(Post(path, {{"pubkeys", {a.ed, c.ed}}}), 1009);
  EXPECT_EQ(*Store().Count<chat::ChatMember>("server_id = ? AND removed_at IS NULL AND is_bot = ?", {id, false}), 4);
  json done = Post(path, {{"pubkeys", {a.ed, "", a.ed, Joiner::Make().ed, b.ed, ann}}, {"reason", ""}});
  EXPECT_EQ(done, (json{{"result", true}, {"data", {{"kicked", 2}}}, {"code", 0}})) << done.dump();
  EXPECT_EQ(*Store().Count<chat::ChatMember>("server_id = ? AND removed_at IS NULL AND is_bot = ?", {id, false}), 2);
  auto audit = Store().Find<chat::ChatAuditLog>("server_id = ? AND action = ?", {id, "member.kick"}, {.order = "id ASC"});
  ASSERT_TRUE(audit.ok());
  ASSERT_EQ(audit->size(), 2u);
  EXPECT_EQ((*audit)[0].TargetPubkey, a.ed);
  EXPECT_EQ((*audit)[1].TargetPubkey, b.ed);
  EXPECT_EQ((*audit)[0].Details, "");
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatModerationServed,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
