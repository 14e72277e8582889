// The servers of the chat app in the running test edition, on SQLite and
// PostgreSQL: a new server with its roles, first channel and system bot;
// channels, categories, roles and overrides with their audit entries; the
// instance's media quota on the permission page; renaming, the chosen channels and deletion with the server's rows; the
// pushes of a server's invites and deletion to its local members; the
// server settings, the server picture, the post types kept to roles, and
// the guest role start-up gives a server without one.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/roles/store.hpp"
#include "apps/chat/server_settings.hpp"
#include "apps/chat/settings.hpp"
#include "apps/chat/system_bot.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "global/sign.hpp"
#include "global/time.hpp"
#include "served_suite.hpp"

namespace chattest {
namespace {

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

// The permission page answers with the instance's daily media quota as it
// is configured at the time of the request, not with the default.
TEST_P(ChatServed, ThePermissionPageShowsTheInstancesMediaQuotaAsConfiguredNow) {
  json made = Post("/servers", {{"name", "Quota"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string base = "/servers/" + made["data"]["id"].get<std::string>();
  conf::Config& cfg = conf::Instance(chat::kAppID);
  for (std::int64_t mb : {300, 0, 2048}) {
    ASSERT_FALSE(cfg.Set(0, chat::kMediaQuotaPerDayMb, mb));
    json page = Get(base + "/permissions");
    ASSERT_EQ(page["result"], true) << page.dump();
    EXPECT_EQ(page["data"]["instanceMediaQuotaMb"], mb);
  }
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

TEST_P(ChatServed, AServersLocalMembersHearItsInvitesChangeAndItsDeletionAndNoOtherUserDoes) {
  const std::string id = Post("/servers", {{"name", "Heard"}})["data"]["id"];
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];
  const std::string link = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/public/chat/join#" + code;
  // Bob joins the server; Cat uses the chat app but belongs to no server.
  auto chat_user = [&](RawClient& who, const std::string& name) {
    who.SignUpAndIn(name + "@example.com", name + "jones", "Secret-pass-1");
    auto role = db::MainDB().Query("SELECT role_id FROM users WHERE email = ?", {name + "@example.com"});
    ASSERT_TRUE(role.ok() && role->size() == 1);
    ASSERT_EQ(Send("POST", "/api/roles/apps/set",
                   json{{"roleId", role->rows[0][0].Int()}, {"appIds", {"brimel_chat"}}}.dump())["result"],
              true);
    who.Send("POST", "/api/apps/enable", R"({"appId":"brimel_chat"})");
    json made = json::parse(who.Send("POST", "/api/chat/identity", json{{"handle", name}}.dump()).body, nullptr, false);
    ASSERT_EQ(made["result"], true) << made.dump();
  };
  RawClient bob(server_->Port());
  RawClient cat(server_->Port());
  chat_user(bob, "bob");
  chat_user(cat, "cat");
  json joined = json::parse(bob.Send("POST", "/api/chat/servers/join", json{{"inviteUrl", link}}.dump()).body,
                            nullptr, false);
  ASSERT_EQ(joined["result"], true) << joined.dump();
  auto bob_sock = testsupport::BrowserSocket(server_->Port(), bob);
  auto cat_sock = testsupport::BrowserSocket(server_->Port(), cat);
  ASSERT_TRUE(bob_sock && cat_sock);

  json made = Post("/servers/" + id + "/invites/create", json::object());
  ASSERT_EQ(made["result"], true) << made.dump();
  EXPECT_EQ(testsupport::NextPush(*bob_sock, "chat-invites-updated"), "null");
  ASSERT_EQ(Post("/servers/" + id + "/invites/revoke", {{"code", made["data"]["code"]}})["result"], true);
  EXPECT_EQ(testsupport::NextPush(*bob_sock, "chat-invites-updated"), "null");
  // The members are read before the server's rows go.
  ASSERT_EQ(Post("/servers/delete", {{"id", id}})["result"], true);
  EXPECT_EQ(testsupport::NextPush(*bob_sock, "chat-server-deleted"), "null");
  EXPECT_EQ(testsupport::NextPush(*cat_sock, "chat-invites-updated", std::chrono::milliseconds(300)), "");
  EXPECT_EQ(testsupport::NextPush(*cat_sock, "chat-server-deleted", std::chrono::milliseconds(300)), "");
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
    chat::roles::BackfillGuestRoles(Store());
    for (const std::string& id : {kept, lost, std::string("mirror-g")}) {
      SCOPED_TRACE(id);
      EXPECT_EQ(*Store().Count<chat::ChatRole>("server_id = ? AND is_guest = ? AND id = ? AND name = ?",
                                               {id, true, chat::GuestRoleID(id), "@guest"}),
                1);
      EXPECT_EQ(*Store().Count<chat::ChatRole>("server_id = ? AND is_guest = ?", {id, true}), 1);
    }
  }
}

}  // namespace
}  // namespace chattest
