// Hook scripts in the running test edition, on SQLite and PostgreSQL: their
// routes (save, list, test, delete) and a script answering a message, a join
// hook greeting members joining here and from elsewhere, and the events of
// roles, renames and reactions with the bot's actions.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "apps/chat/hooks/store.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/served_fixture.hpp"
#include "db/store.hpp"
#include "global/time.hpp"
#include "support/running_server.hpp"
#include "support/wait_until.hpp"
#include "userscripts/script.hpp"

namespace {

using chattest::ExtSend;
using chattest::Joiner;
using chattest::RedeemedKey;
using nlohmann::json;
using testsupport::RawClient;

class ChatHooksServed : public chattest::ChatServerTest {
 protected:
  ChatHooksServed() : ChatServerTest("chathooks") {}
};

TEST_P(ChatHooksServed, HookScriptsAreManagedByTheirRoutesAndAnswerAMessage) {
  const std::string id = Post("/servers", {{"name", "Hooks"}})["data"]["id"];
  const std::string hooks = "/servers/" + id + "/hooks";
  auto general = Store().First<chat::ChatChannel>("server_id = ? AND name = ?", {id, "general"});
  ASSERT_TRUE(general.ok()) << general.error().Text();
  // A script that answers every posted message through the system bot.
  json saved = Post(hooks + "/save",
                    {{"name", "echo"}, {"event", "message.created"}, {"enabled", true},
                     {"body", "chat.sendSystemMessage(event.channelId, 'echo ' + event.bodyText); storage.set('n', '1');"}});
  ASSERT_EQ(saved["result"], true) << saved.dump();
  const std::uint64_t script = saved["data"]["id"];
  EXPECT_EQ(saved["data"]["category"], "chat-hooks");
  EXPECT_EQ(saved["data"]["userId"], uid_);
  EXPECT_EQ(Get(hooks)["data"].size(), 1u);

  // Refusals of the save and the other routes.
  json wrong_kind = Post(hooks + "/save", {{"id", script}, {"category", "chat-intercept"}, {"name", "x"},
                                           {"event", "message.send"}, {"body", "1"}});
  ExpectRefused(wrong_kind, 1018);
  json bad_event = Post(hooks + "/save", {{"name", "x"}, {"event", "message.send"}, {"body", "1"}});
  EXPECT_EQ(bad_event["result"], false);
  EXPECT_EQ(bad_event["code"], 0);
  EXPECT_EQ(bad_event["data"], "unknown event \"message.send\"");
  EXPECT_EQ(Post(hooks + "/save", {{"name", std::string(65, 'n')}, {"event", "all"}, {"body", "1"}})["code"], 1009);

  // A test run answers the final value; an interceptor is not tested with commands.
  json unified = Post(hooks + "/save", {{"name", "u"}, {"event", "all"}, {"body", "function onMemberJoined() {} 6 * 7"}});
  ASSERT_EQ(unified["result"], true) << unified.dump();
  json tested = Post(hooks + "/test", {{"id", unified["data"]["id"]}, {"event", "member.joined"}});
  ASSERT_EQ(tested["result"], true) << tested.dump();
  EXPECT_EQ(tested["data"]["ok"], true) << tested.dump();
  EXPECT_EQ(tested["data"]["result"], 42) << tested.dump();
  json icpt = Post(hooks + "/save", {{"category", "chat-intercept"}, {"name", "i"}, {"event", "message.send"},
                                     {"body", "null"}});
  ASSERT_EQ(icpt["result"], true) << icpt.dump();
  json cmd = Post(hooks + "/test", {{"id", icpt["data"]["id"]}, {"command", "roll"}});
  EXPECT_EQ(cmd["data"], "Interceptors do not declare commands.");
  EXPECT_EQ(Post(hooks + "/test", {{"id", icpt["data"]["id"]}, {"event", "member.joined"}})["data"], "Unknown event.");

  // A server this instance does not host: all four routes refuse, owner or not.
  const std::string mirror = Post("/servers", {{"name", "Mirror"}})["data"]["id"];
  ASSERT_TRUE(Store().Exec("UPDATE chat_servers SET host_url = ? WHERE id = ?", {"https://host.example", mirror}).ok());
  const std::string elsewhere = "/servers/" + mirror + "/hooks";
  ExpectRefused(Get(elsewhere), 1009);
  ExpectRefused(Post(elsewhere + "/save", {{"name", "x"}, {"event", "all"}, {"body", "1"}}), 1009);
  ExpectRefused(Post(elsewhere + "/delete", {{"id", script}}), 1009);
  ExpectRefused(Post(elsewhere + "/test", {{"id", script}}), 1009);

  json sent = Post("/servers/" + id + "/channels/" + general->ID + "/messages/send",
                   {{"kind", "message"}, {"body", {{"text", "gm"}}}});
  ASSERT_EQ(sent["result"], true) << sent.dump();
  const std::string list = "/servers/" + id + "/channels/" + general->ID + "/messages";
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    const json page = Get(list);
    for (const json& m : page["data"]["messages"]) {
      if (m["kind"] == "system" && m["body"].is_object() && m["body"].value("text", "") == "echo gm") return true;
    }
    return false;
  }, std::chrono::seconds(60))) << Get(list).dump();

  EXPECT_TRUE(testsupport::WaitUntil([&] {
    auto n = Store().Count<chat::hooks::ChatHookKV>("script_id = ?", {script});
    return n.ok() && *n == 1;
  }, std::chrono::seconds(60)));
  ASSERT_EQ(Post(hooks + "/delete", {{"id", script}})["result"], true);
  ExpectRefused(Post(hooks + "/delete", {{"id", script}}), 1018);
  // Deleting the server takes its remaining scripts with it.
  EXPECT_EQ(db::MainDB().Count<userscripts::Script>("server_id = ?", {id}).value(), 2);
  ASSERT_EQ(Post("/servers/delete", {{"id", id}})["result"], true);
  EXPECT_EQ(db::MainDB().Count<userscripts::Script>("server_id = ?", {id}).value(), 0);
}

TEST_P(ChatHooksServed, AJoinHookGreetsAMemberJoiningHereAndOneJoiningFromElsewhereAlike) {
  const std::string id = Post("/servers", {{"name", "Greets"}})["data"]["id"];
  auto general = Store().First<chat::ChatChannel>("server_id = ? AND name = ?", {id, "general"});
  ASSERT_TRUE(general.ok()) << general.error().Text();
  json saved = Post("/servers/" + id + "/hooks/save",
                    {{"name", "greet"}, {"event", "member.joined"}, {"enabled", true},
                     {"body", "chat.sendSystemMessage('" + general->ID + "', 'welcome ' + event.handle);"}});
  ASSERT_EQ(saved["result"], true) << saved.dump();
  const std::string code = Post("/servers/" + id + "/invites/create", json::object())["data"]["code"];

  // Bob's instance redeems for him over the public endpoint.
  const Joiner bob = Joiner::Make();
  (void)RedeemedKey(server_->Port(), code, bob);
  // Cat is a user of this instance and joins by the link.
  RawClient cat(server_->Port());
  cat.SignUpAndIn("cat@example.com", "catmiller", "Secret-pass-1");
  auto role = db::MainDB().Query("SELECT role_id FROM users WHERE email = ?", {"cat@example.com"});
  ASSERT_TRUE(role.ok() && role->size() == 1);
  ASSERT_EQ(Send("POST", "/api/roles/apps/set",
                 json{{"roleId", role->rows[0][0].Int()}, {"appIds", {"brimel_chat"}}}.dump())["result"],
            true);
  cat.Send("POST", "/api/apps/enable", R"({"appId":"brimel_chat"})");
  const std::string link = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/public/chat/join#" + code;
  json joined = json::parse(cat.Send("POST", "/api/chat/servers/join",
                                     json{{"inviteUrl", link}, {"handle", "cathy"}}.dump()).body, nullptr, false);
  ASSERT_EQ(joined["result"], true) << joined.dump();
  EXPECT_EQ(joined["data"]["alreadyMember"], false);

  const std::string list = "/servers/" + id + "/channels/" + general->ID + "/messages";
  auto greetings = [&] {
    std::multiset<std::string> out;
    const json page = Get(list);
    for (const json& m : page["data"]["messages"]) {
      const std::string text = m["body"].is_object() ? m["body"].value("text", "") : "";
      if (m["kind"] == "system" && text.starts_with("welcome ")) out.insert(text);
    }
    return out;
  };
  const std::multiset<std::string> want{"welcome bob", "welcome cathy"};
  EXPECT_TRUE(testsupport::WaitUntil([&] { return greetings() == want; }, std::chrono::seconds(60)))
      << Get(list).dump();
}

TEST_P(ChatHooksServed, HookScriptsHearRolesRenamesAndReactionsAndActThroughTheBot) {
  const std::string id = Post("/servers", {{"name", "Bots"}})["data"]["id"];
  const std::string me = Get("/identity")["data"]["publicKey"];
  const std::string hooks = "/servers/" + id + "/hooks";
  auto general = Store().First<chat::ChatChannel>("server_id = ? AND name = ?", {id, "general"});
  ASSERT_TRUE(general.ok()) << general.error().Text();
  const std::string ch = general->ID;
  // Every event's payload lands in shared storage under the event's name.
  json recorder = Post(hooks + "/save", {{"name", "recorder"}, {"event", "all"}, {"enabled", true},
                                         {"body", "chat.kvSet(event.event, JSON.stringify(event));"}});
  ASSERT_EQ(recorder["result"], true) << recorder.dump();
  const std::string sep(1, chat::hooks::kHookSharedKeySep);
  // The payload of the next `event` heard (taken out, so a later one is new).
  auto heard = [&](const std::string& event) -> json {
    std::optional<chat::hooks::ChatHookKV> row;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      auto r = Store().First<chat::hooks::ChatHookKV>("script_id = ? AND key = ?", {std::uint64_t{0}, id + sep + event});
      if (r.ok()) row = *r;
      return row.has_value();
    }, std::chrono::seconds(60))) << event << " was not heard";
    if (!row) return json();
    EXPECT_TRUE(Store().Exec("DELETE FROM chat_hook_kv WHERE id = ?", {row->ID}).ok());
    return json::parse(row->Value, nullptr, false);
  };
  // A member of another instance, without an X25519 key.
  const std::string peer = "ed25519_" + std::string(64, 'b');
  chat::ChatMember member{.ServerID = id, .Pubkey = peer, .Handle = "peer", .AddedAt = global::Time::Now(),
                          .Source = "peer"};
  ASSERT_FALSE(Store().Insert(member));

  // Roles made, changed, given, taken; a channel renamed.
  json role = Post("/servers/" + id + "/roles/create", {{"name", "helper"}});
  ASSERT_EQ(role["result"], true) << role.dump();
  const std::string role_id = role["data"]["id"];
  json ev = heard("role.created");
  EXPECT_EQ(ev["roleId"], role_id);
  EXPECT_EQ(ev["roleName"], "helper");
  EXPECT_EQ(ev["serverId"], id);
  ASSERT_EQ(Post("/servers/" + id + "/roles/update", {{"id", role_id}, {"name", "helpers"}})["result"], true);
  EXPECT_EQ(heard("role.updated")["roleName"], "helpers");
  ASSERT_EQ(Post("/servers/" + id + "/roles/assign", {{"memberId", member.ID}, {"roleId", role_id}})["result"], true);
  ev = heard("role.assigned");
  EXPECT_EQ(ev["memberPubkey"], peer);
  EXPECT_EQ(ev["roleId"], role_id);
  ASSERT_EQ(Post("/servers/" + id + "/roles/revoke", {{"memberId", member.ID}, {"roleId", role_id}})["result"], true);
  EXPECT_EQ(heard("role.revoked")["memberPubkey"], peer);
  ASSERT_EQ(Post("/servers/" + id + "/channels/rename", {{"id", ch}, {"name", "lobby"}})["result"], true);
  ev = heard("channel.renamed");
  EXPECT_EQ(ev["channelId"], ch);
  EXPECT_EQ(ev["name"], "lobby");

  // A reaction to the owner's message, then its removal.
  const std::string messages = "/servers/" + id + "/channels/" + ch + "/messages";
  json sent = Post(messages + "/send", {{"kind", "message"}, {"body", {{"text", "gm"}}}});
  ASSERT_EQ(sent["result"], true) << sent.dump();
  const std::int64_t target = sent["data"]["hostSeq"];
  heard("message.created");
  json reacted = Post(messages + "/send", {{"kind", "reaction"}, {"body", {{"targetSeq", target}, {"emoji", "x"}}}});
  ASSERT_EQ(reacted["result"], true) << reacted.dump();
  ev = heard("reaction.added");
  EXPECT_EQ(ev["senderPubkey"], me);
  EXPECT_EQ(ev["targetSeq"], target);
  EXPECT_EQ(ev["emoji"], "x");
  EXPECT_EQ(ev["targetSenderPubkey"], me);
  EXPECT_EQ(ev["targetIsBot"], false);
  json deleted = Post(messages + "/delete", {{"seq", std::to_string(reacted["data"]["hostSeq"].get<std::int64_t>())}});
  ASSERT_EQ(deleted["result"], true) << deleted.dump();
  ev = heard("reaction.removed");
  EXPECT_EQ(ev["emoji"], "x");
  EXPECT_EQ(ev["targetSeq"], target);
  EXPECT_EQ(ev["senderPubkey"], me);

  // The bot's own functions, each call's answer or what it threw.
  auto server = Store().First<chat::ChatServer>("id = ?", {id});
  ASSERT_TRUE(server.ok());
  const std::string bot = server->SystemBotPubkey;
  auto system_role = Store().First<chat::ChatRole>("server_id = ? AND is_system = ?", {id, true});
  ASSERT_TRUE(system_role.ok());
  auto run = [&](const std::string& calls) -> json {
    json saved = Post(hooks + "/save", {{"name", "acts"}, {"event", "member.joined"}, {"body",
        "JSON.stringify([" + calls + "].map(function (f) { try { return f(); } catch (e) { return String(e); } }))"}});
    EXPECT_EQ(saved["result"], true) << saved.dump();
    json out = Post(hooks + "/test", {{"id", saved["data"]["id"]}});
    EXPECT_EQ(out["data"]["ok"], true) << out.dump();
    (void)Post(hooks + "/delete", {{"id", saved["data"]["id"]}});
    return json::parse(out["data"].value("result", std::string("null")), nullptr, false);
  };
  auto links = [&] { return Store().Count<chat::ChatMemberRole>("member_id = ?", {member.ID}).value(); };
  auto contains = [](const json& v, const std::string& part) {
    return v.is_string() && v.get<std::string>().find(part) != std::string::npos;
  };
  const std::string pk = "'" + peer + "'", rid = "'" + role_id + "'";
  json got = run("function () { return chat.addRole(" + pk + ", " + rid + "); }");
  EXPECT_TRUE(contains(got[0], "lacks the Manage Roles permission")) << got.dump();
  EXPECT_EQ(links(), 0);
  // With Manage Roles and a rank above the role, the bot gives and takes it,
  // but never to an owner, never the @system role.
  ASSERT_TRUE(Store().Exec("UPDATE chat_roles SET permissions = ?, position = ? WHERE id = ?",
                           {chat::perm::kManageRoles, 50, system_role->ID}).ok());
  got = run("function () { return chat.addRole(" + pk + ", " + rid + "); },"
            "function () { return chat.addRole('" + me + "', " + rid + "); },"
            "function () { return chat.addRole(" + pk + ", '" + system_role->ID + "'); },"
            "function () { return chat.addRole(" + pk + ", 'role_none'); }");
  ASSERT_TRUE(got.is_array() && got.size() == 4) << got.dump();
  EXPECT_EQ(got[0], json({{"ok", true}}));
  EXPECT_TRUE(contains(got[1], "owners cannot be targeted")) << got.dump();
  EXPECT_TRUE(contains(got[2], "the @system role is managed")) << got.dump();
  EXPECT_TRUE(contains(got[3], "role role_none not found")) << got.dump();
  EXPECT_EQ(links(), 1);
  EXPECT_EQ(heard("role.assigned")["memberPubkey"], peer);
  // Giving a role the member holds answers as a new one and is heard again.
  got = run("function () { return chat.addRole(" + pk + ", " + rid + "); }");
  EXPECT_EQ(got[0], json({{"ok", true}}));
  EXPECT_EQ(links(), 1);
  EXPECT_EQ(heard("role.assigned")["roleId"], role_id);
  got = run("function () { return chat.removeRole(" + pk + ", " + rid + "); }");
  EXPECT_EQ(got[0], json({{"ok", true}}));
  EXPECT_EQ(links(), 0);
  EXPECT_EQ(heard("role.revoked")["roleId"], role_id);

  // Reactions of the bot are rows of the channel; a removed one is gone.
  const std::string t = std::to_string(target);
  got = run("function () { return chat.addReaction('" + ch + "', " + t + ", 'y'); },"
            "function () { return chat.addReaction('" + ch + "', 9999, 'y'); }");
  ASSERT_TRUE(got.is_array() && got.size() == 2) << got.dump();
  EXPECT_TRUE(got[0].contains("seq") && got[0]["hostSeq"].is_number()) << got.dump();
  EXPECT_TRUE(contains(got[1], "message 9999 not found")) << got.dump();
  auto bot_reactions = [&] {
    return Store().Count<chat::ChatMessage>("channel_id = ? AND sender_pubkey = ? AND kind = ? AND deleted_at IS NULL",
                                            {ch, bot, "reaction"}).value();
  };
  EXPECT_EQ(bot_reactions(), 1);
  got = run("function () { return chat.removeReaction('" + ch + "', " + t + ", 'y'); }");
  EXPECT_EQ(got[0], json({{"removed", true}}));
  EXPECT_EQ(bot_reactions(), 0);

  // Direct messages: only while the bot takes DMs, only to members with a
  // key to wrap for, never to a system bot.
  const std::string dm_owner = "function () { return chat.sendDM('" + me + "', 'hello'); }";
  got = run(dm_owner);
  EXPECT_TRUE(contains(got[0], "the system bot is not sending direct messages")) << got.dump();
  ASSERT_TRUE(Store().Exec("UPDATE chat_members SET dm_override = ? WHERE server_id = ? AND pubkey = ?",
                           {true, id, bot}).ok());
  got = run("function () { return chat.sendDM(" + pk + ", 'hello'); },"
            "function () { return chat.sendDM('" + bot + "', 'hello'); }," + dm_owner);
  ASSERT_TRUE(got.is_array() && got.size() == 3) << got.dump();
  EXPECT_TRUE(contains(got[0], "no published X25519 key")) << got.dump();
  EXPECT_TRUE(contains(got[1], "sendDM refuses bot-to-bot recipients")) << got.dump();
  EXPECT_EQ(got[2], json({{"seq", 1}})) << got.dump();

  // A command invoked by route answers through the bot's reply.
  json roll = Post(hooks + "/save", {{"name", "roll"}, {"event", "member.joined"}, {"enabled", true},
                                     {"body", "var commands = [{name: 'roll'}];"
                                              "function onCommand(e) { return {reply: 'rolled ' + e.command.args[0]}; }"}});
  ASSERT_EQ(roll["result"], true) << roll.dump();
  json invoked = Post(hooks + "/invoke", {{"channelId", ch}, {"name", "roll"}, {"args", {"d6"}}});
  EXPECT_EQ(invoked["result"], true) << invoked.dump();
  EXPECT_EQ(invoked["data"]["replied"], true) << invoked.dump();
  json listed = Get(hooks + "/commands");
  ASSERT_EQ(listed["data"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"][0]["name"], "roll");

  ASSERT_EQ(Post("/servers/" + id + "/roles/delete", {{"id", role_id}})["result"], true);
  EXPECT_EQ(heard("role.deleted")["roleId"], role_id);
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatHooksServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "sqlite" : "postgres"; });

}  // namespace
