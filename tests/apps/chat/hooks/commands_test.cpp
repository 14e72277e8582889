// Slash commands of hook scripts on both engines: what a probe run reads
// from a script (and that its host functions do nothing), conflicts between
// enabled scripts, invocations with their rights, rate window, verdicts and
// replies, test runs; then the pure parts: the command after a bot
// mention, verdict reading and the waiters of relayed command calls.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "apps/chat/chat.hpp"
#include "apps/chat/hooks/commands.hpp"
#include "apps/chat/hooks/hook_engine.hpp"
#include "apps/chat/hooks/runtime.hpp"
#include "apps/chat/hooks/store.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "concurrency/task.hpp"
#include "db/store.hpp"
#include "global/logging.hpp"
#include "support/manual_home.hpp"

namespace {

using namespace chat;
using namespace chat::hooks;
using chat::hooks::testing::HookEngineTest;
using userscripts::Map;
using userscripts::Script;
using userscripts::Value;

constexpr std::uint64_t kOwner = 7;
constexpr const char* kServer = "srv";

std::string Text(const Map& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->second.Is<std::string>() ? it->second.As<std::string>() : "";
}

class HookCommands : public HookEngineTest {
 protected:
  void SetUp() override {
    HookEngineTest::SetUp();
    if (HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
    auto owner = CreateIdentityForUser(h_, kOwner, "owner");
    ASSERT_TRUE(owner.ok());
    ChatServer s{.ID = kServer, .Name = kServer, .OwnerPubkey = owner->PublicKey};
    ASSERT_FALSE(h_.Insert(s));
    // @everyone holds the default bits (USE_SLASH_COMMANDS among them); a
    // "mod" role and an "admin" role above it.
    ChatRole everyone{.ID = EveryoneRoleID(kServer), .ServerID = kServer, .Name = "everyone",
                      .Permissions = perm::kEveryoneDefault, .IsEveryone = true};
    ChatRole mod{.ID = "role_mod", .ServerID = kServer, .Name = " Mod ", .Position = 1,
                 .Permissions = perm::kEveryoneDefault | perm::kManageMessages};
    ChatRole admin{.ID = "role_admin", .ServerID = kServer, .Name = "admin", .Position = 2,
                   .Permissions = perm::kEveryoneDefault | perm::kManageMessages | perm::kManageMembers};
    for (ChatRole* r : {&everyone, &mod, &admin}) ASSERT_FALSE(h_.Insert(*r));
    for (const char* ch : {"ch", "secret", "noslash"}) {
      ChatChannel c{.ID = ch, .ServerID = kServer, .Name = ch};
      ASSERT_FALSE(h_.Insert(c));
    }
    ChatPermissionOverride hide{.ServerID = kServer, .ChannelID = "secret", .RoleID = EveryoneRoleID(kServer),
                                .DenyBits = perm::kViewChannel};
    ChatPermissionOverride noslash{.ServerID = kServer, .ChannelID = "noslash", .RoleID = EveryoneRoleID(kServer),
                                   .DenyBits = perm::kUseSlashCommands};
    ASSERT_FALSE(h_.Insert(hide));
    ASSERT_FALSE(h_.Insert(noslash));
    Member("ed25519_a", "");
    Member("ed25519_mod", "role_mod");
    Member("ed25519_admin", "role_admin");
    Member("ed25519_gone", "", /*removed=*/true);
  }
  void Member(const std::string& pubkey, const std::string& role, bool removed = false) {
    ChatMember m{.ServerID = kServer, .Pubkey = pubkey, .Handle = pubkey.substr(8), .AddedAt = global::Time::Now()};
    if (removed) m.RemovedAt = global::Time::Now();
    ASSERT_FALSE(h_.Insert(m));
    if (role.empty()) return;
    ChatMemberRole link{.MemberID = m.ID, .RoleID = role, .ServerID = kServer};
    ASSERT_FALSE(h_.Insert(link));
  }

  HookRuntime& Runtime() {
    return MakeRuntime({.send_system_message =
                            [this](const std::string& server, const std::string& channel, const std::string& text,
                                   std::int64_t, const std::string& whisper_to) -> global::Result<Value> {
                              std::lock_guard lock(sent_mu_);
                              if (text == "fail to post") return global::Error::New("post refused");
                              sent_.push_back(server + "/" + channel + " to " + whisper_to + ": " + text);
                              return Value(Map{{"seq", std::int64_t{1}}});
                            },
                        .moderate =
                            [this](const std::string& server, const std::string& action, const std::string& pubkey,
                                   const std::string& reason, std::int64_t seconds) -> global::Result<Value> {
                              std::lock_guard lock(sent_mu_);
                              if (pubkey == "ed25519_owner") return global::Error::New("owners cannot be moderated");
                              moderated_.push_back(server + " " + action + " " + pubkey + " '" + reason + "' " +
                                                   std::to_string(seconds));
                              return Value(true);
                            },
                        .send_dm =
                            [this](const std::string& server, const std::string& peer, const std::string& text,
                                   std::int64_t reply_to) -> global::Result<Value> {
                              std::lock_guard lock(sent_mu_);
                              moderated_.push_back(server + " dm " + peer + " '" + text + "' " +
                                                   std::to_string(reply_to));
                              return Value(Map{{"seq", std::int64_t{3}}});
                            },
                        .react =
                            [this](const std::string& server, const std::string& channel, std::int64_t seq,
                                   const std::string& emoji, bool add) -> global::Result<Value> {
                              std::lock_guard lock(sent_mu_);
                              moderated_.push_back(server + (add ? " react " : " unreact ") + channel + " " +
                                                   std::to_string(seq) + " '" + emoji + "'");
                              if (add) return Value(Map{{"seq", std::int64_t{4}}, {"hostSeq", Value()}});
                              return Value(Map{{"removed", true}});
                            },
                        .role =
                            [this](const std::string& server, const std::string& pubkey, const std::string& role,
                                   bool assign) -> global::Result<Value> {
                              std::lock_guard lock(sent_mu_);
                              if (role == "role_system") {
                                return global::Error::New("the @system role is managed and cannot be assigned or revoked");
                              }
                              moderated_.push_back(server + (assign ? " assign " : " revoke ") + pubkey + " " + role);
                              return Value(Map{{"ok", true}});
                            }});
  }
  Script Save(HookRuntime& rt, HookSaveArgs a) {
    auto row = rt.Save(kServer, 0, std::move(a));
    EXPECT_TRUE(row.ok()) << row.error().Text();
    return row.ok() ? *row : Script{};
  }

  std::vector<std::string> moderated_;  // under sent_mu_
};

TEST_P(HookCommands, DeclarationsAreProbedCheckedAndStored) {
  HookRuntime& rt = Runtime();
  std::string seventeen = "var commands = [";
  for (int i = 0; i < 17; ++i) seventeen += "{name: 'c" + std::to_string(i) + "'},";
  seventeen += "];";
  struct Case {
    const char* label;
    std::string body;
    std::string stored;  // the commands column; "!" + text: the save fails with that text
  };
  const Case cases[] = {
      {"no commands", "function onCommand() {}", ""},
      {"commands not an array", "var commands = {name: 'roll'};", ""},
      {"empty array", "var commands = [];", ""},
      {"normalised",
       "var commands = [{name: ' Roll ', description: ' dice ', usage: ' NdM ', perm: 'manage_messages', "
       "minRole: ' Mod '}];",
       R"([{"name":"roll","description":"dice","usage":"NdM","perm":"manage_messages","minRole":" Mod "}])"},
      {"no name", "var commands = [{description: 'x'}];",
       R"(!script validation failed: command name "" is invalid — use 1-32 lowercase letters, digits, - or _)"},
      {"bad characters", "var commands = [{name: 'ro ll'}];", R"(!script validation failed: command name "ro ll" is invalid)"},
      {"33 characters", "var commands = [{name: '" + std::string(33, 'a') + "'}];", "!script validation failed: command name"},
      {"seventeen", seventeen, "!script validation failed: a script may declare at most 16 commands"},
      {"twice", "var commands = [{name: 'a'}, {name: 'A'}];",
       "!script validation failed: command /a is declared twice in this script"},
      {"long description", "var commands = [{name: 'a', description: '" + std::string(201, 'd') + "'}];",
       "!script validation failed: command /a: description over 200 characters"},
      {"long usage", "var commands = [{name: 'a', usage: '" + std::string(101, 'u') + "'}];",
       "!script validation failed: command /a: usage over 100 characters"},
      {"unknown perm", "var commands = [{name: 'a', perm: 'FLY'}];",
       R"(!script validation failed: command /a: unknown permission "FLY")"},
      {"long role", "var commands = [{name: 'a', minRole: '" + std::string(65, 'r') + "'}];",
       "!script validation failed: command /a: minRole over 64 characters"},
      {"not declarations", "var commands = [1, 2];",
       "!script validation failed: commands must be an array of {name, description?, usage?, perm?, minRole?}"},
      {"throws at top level", "throw new Error('top');", "!script validation failed: "},
      {"endless at top level", "while (true) {}", "!script validation failed: script exceeded its 1s execution deadline"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto row = rt.Save(kServer, 0, {.Name = "s" + std::to_string(n++), .Event = "all", .Body = c.body});
    if (c.stored.starts_with("!")) {
      ASSERT_FALSE(row.ok());
      EXPECT_EQ(row.error().Text().substr(0, c.stored.size() - 1), c.stored.substr(1));
      continue;
    }
    ASSERT_TRUE(row.ok()) << row.error().Text();
    EXPECT_EQ(h_.First<Script>("id = ?", {row->ID}).value().Commands, c.stored);
    ASSERT_FALSE(rt.Store().Delete(kServer, row->ID));
  }
  // Interceptors carry no commands.
  auto icpt = rt.Save(kServer, 0, {.Category = "chat-intercept", .Name = "i", .Event = "message.send",
                                   .Body = "var commands = [{name: 'x'}]; null;"});
  ASSERT_TRUE(icpt.ok());
  EXPECT_EQ(icpt->Commands, "");
}

TEST_P(HookCommands, AProbeRunHasNoEffects) {
  HookRuntime& rt = Runtime();
  Script s = Save(rt, {.Name = "noisy", .Event = "all", .Body = R"JS(
    chat.sendSystemMessage("ch", "hello"); chat.kvSet("k", "v"); storage.set("k", "v");
    var who = chat.whoami(); var fetched = http.fetch("http://127.0.0.1:1/");
    var commands = [{name: String(event.event) + "-" + String(bot == null) + "-" + String(fetched == null)}];
  )JS"});
  // The probe saw its own event and no bot; nothing was posted or stored.
  EXPECT_EQ(s.Commands, R"([{"name":"probe-true-true"}])");
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(h_.Count<ChatHookKV>("id > ?", {0}).value(), 0);
}

TEST_P(HookCommands, CommandsOfEnabledScriptsMayNotConflict) {
  HookRuntime& rt = Runtime();
  Script first = Save(rt, {.Name = "dice", .Event = "all", .Body = "var commands = [{name: 'roll'}];",
                           .Enabled = true});
  const char* body = "var commands = [{name: 'flip'}, {name: 'roll'}];";
  auto clash = rt.Save(kServer, 0, {.Name = "other", .Event = "all", .Body = body, .Enabled = true});
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().Text(), R"(command /roll is already registered by script "dice")");
  Script draft = Save(rt, {.Name = "other", .Event = "all", .Body = body, .Enabled = false});
  auto on = rt.Store().SetEnabled(kServer, draft.ID, true);
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error().Text(), R"(command /roll is already registered by script "dice")");
  // A script does not conflict with itself; once the first is off the
  // second may be switched on.
  EXPECT_TRUE(rt.Save(kServer, first.ID, {.Name = "dice", .Event = "all", .Body = "var commands = [{name: 'roll'}];",
                                          .Enabled = true})
                  .ok());
  ASSERT_TRUE(rt.Store().SetEnabled(kServer, first.ID, false).ok());
  ASSERT_TRUE(rt.Store().SetEnabled(kServer, draft.ID, true).ok());
  const userscripts::List list = rt.CommandSummaries(kServer);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], Value(Map{{"scriptId", draft.ID}, {"scriptName", std::string("other")},
                               {"name", std::string("flip")}, {"description", std::string()},
                               {"usage", std::string()}, {"perm", std::string()}, {"minRole", std::string()}}));
}

TEST_P(HookCommands, InvocationsCheckRightsRunTheHandlerAndPostItsReply) {
  HookRuntime& rt = Runtime();
  logging::Capture logs;
  Save(rt, {.Name = "a-main", .Event = "all", .Body = R"JS(
    var commands = [{name: 'roll'}, {name: 'hush'}, {name: 'mods', minRole: 'mod'},
                    {name: 'clean', perm: 'manage_messages'}, {name: 'boom'}, {name: 'plain'},
                    {name: 'blank'}, {name: 'failpost'}];
    function onCommand(e) {
      var c = e.command.name;
      if (c === 'boom') throw new Error('handler broke');
      if (c === 'plain') return 'just text';
      if (c === 'blank') return {reply: '   '};
      if (c === 'failpost') return {reply: 'fail to post'};
      return {reply: c + ' ' + e.command.args.join(',') + ' by ' + e.senderPubkey + ' in ' + e.channelId +
              ' ' + senderPubkey + ' ' + scriptId, whisper: c === 'hush'};
    }
  )JS", .Enabled = true});
  const std::string id = std::to_string(rt.Store().CommandScripts(kServer, "id ASC").value().at(0).ID);
  struct Case {
    const char* label;
    std::string channel, name, invoker;
    Map want;            // the keys checked
    std::string posted;  // the bot's post, empty for none
  };
  auto refusal = [](const char* code, std::string error) {
    return Map{{"ok", false}, {"code", std::string(code)}, {"error", std::move(error)}};
  };
  const Case cases[] = {
      {"reply", "ch", "roll", "ed25519_a", Map{{"ok", true}, {"name", std::string("roll")}, {"replied", true},
                                               {"whispered", false}},
       "srv/ch to : roll 2d6,x by ed25519_a in ch ed25519_a " + id},
      {"name normalised", "ch", " ROLL ", "ed25519_a", Map{{"ok", true}, {"name", std::string("roll")}},
       "srv/ch to : roll 2d6,x by ed25519_a in ch ed25519_a " + id},
      {"whisper", "ch", "hush", "ed25519_a", Map{{"ok", true}, {"replied", true}, {"whispered", true}},
       "srv/ch to ed25519_a: hush 2d6,x by ed25519_a in ch ed25519_a " + id},
      {"unknown", "ch", "Nope", "ed25519_a", refusal("unknown_command", "Unknown command: /Nope"), ""},
      {"hidden channel", "secret", "roll", "ed25519_a",
       refusal("forbidden", "You do not have access to this channel."), ""},
      {"no slash commands", "noslash", "roll", "ed25519_a",
       refusal("forbidden", "You do not have permission to use commands in this server."), ""},
      {"server level", "", "roll", "ed25519_mod", Map{{"ok", true}, {"replied", true}},
       "srv/ to : roll 2d6,x by ed25519_mod in  ed25519_mod " + id},
      {"removed member", "ch", "roll", "ed25519_gone",
       refusal("forbidden", "You do not have access to this channel."), ""},
      {"missing perm", "ch", "clean", "ed25519_a",
       Map{{"ok", false}, {"code", std::string("forbidden")},
           {"error", std::string("This command requires the manage_messages permission.")},
           {"perm", std::string("manage_messages")}},
       ""},
      {"perm held", "ch", "clean", "ed25519_mod", Map{{"ok", true}}, "srv/ch to : clean 2d6,x by ed25519_mod in ch ed25519_mod " + id},
      {"role missing", "ch", "mods", "ed25519_a", refusal("forbidden", "This command requires the mod role."), ""},
      {"a higher role is not the role", "ch", "mods", "ed25519_admin",
       refusal("forbidden", "This command requires the mod role."), ""},
      {"role held", "ch", "mods", "ed25519_mod", Map{{"ok", true}}, "srv/ch to : mods 2d6,x by ed25519_mod in ch ed25519_mod " + id},
      {"throwing handler", "ch", "boom", "ed25519_admin", Map{{"ok", false}, {"code", std::string("script_error")}}, ""},
      {"plain text answer", "ch", "plain", "ed25519_admin", Map{{"ok", true}}, ""},
      {"blank reply", "ch", "blank", "ed25519_admin", Map{{"ok", true}}, ""},
      {"failed post", "ch", "failpost", "ed25519_admin", Map{{"ok", true}, {"replyError", std::string("post refused")}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case in a rate window of its own: a member has six a window,
    // whichever command.
    clock_.Advance(kHookCommandRateWindow);
    const std::size_t before = Sent().size();
    const Map out = rt.Invoke(kServer, c.channel, c.name, {"2d6", "x"}, c.invoker);
    for (const auto& [k, v] : c.want) {
      ASSERT_TRUE(out.contains(k)) << k << ": " << Text(out, "code") << " " << Text(out, "error");
      EXPECT_EQ(out.at(k), v) << k;
    }
    if (c.want.at("ok") == Value(true) && !c.want.contains("replied")) {
      if (c.posted.empty()) EXPECT_FALSE(out.contains("replied"));
    }
    if (c.posted.empty()) {
      EXPECT_EQ(Sent().size(), before);
    } else {
      ASSERT_EQ(Sent().size(), before + 1);
      EXPECT_EQ(Sent().back(), c.posted);
    }
    if (std::string(c.label) == "throwing handler") EXPECT_NE(Text(out, "error").find("handler broke"), std::string::npos);
  }
  EXPECT_TRUE(logs.Contains(logging::Level::kError, "hook command /failpost reply failed: post refused"));
}

TEST_P(HookCommands, EachMemberHasSixInvocationsPerTenSecondsWhicheverCommand) {
  HookRuntime& rt = Runtime();
  Save(rt, {.Name = "r", .Event = "all",
            .Body = "var commands = [{name: 'roll'}, {name: 'other'}, {name: 'mods', minRole: 'mod'}];",
            .Enabled = true});
  auto code = [&](const std::string& name, const std::string& who) {
    const Map out = rt.Invoke(kServer, "ch", name, {}, who);
    return out.at("ok") == Value(true) ? std::string("ok") : Text(out, "code");
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(code("nope", "ed25519_a"), "unknown_command");  // not counted
  for (int i = 0; i < 3; ++i) EXPECT_EQ(code("roll", "ed25519_a"), "ok") << i;
  // Refusals for rights count too: the window comes first.
  EXPECT_EQ(code("mods", "ed25519_a"), "forbidden");
  EXPECT_EQ(code("other", "ed25519_a"), "ok");
  clock_.Advance(std::chrono::seconds(4));
  EXPECT_EQ(code("roll", "ed25519_a"), "ok");  // the sixth, of three commands
  EXPECT_EQ(code("other", "ed25519_a"), "rate_limited");
  EXPECT_EQ(code("roll", "ed25519_a"), "rate_limited");
  EXPECT_EQ(code("mods", "ed25519_a"), "rate_limited");
  EXPECT_EQ(code("roll", "ed25519_mod"), "ok");  // another member has a window of their own
  clock_.Advance(std::chrono::seconds(6));      // the first five are 10 s old
  for (int i = 0; i < 5; ++i) EXPECT_EQ(code(i % 2 ? "roll" : "other", "ed25519_a"), "ok") << i;
  EXPECT_EQ(code("roll", "ed25519_a"), "rate_limited");
}

TEST_P(HookCommands, ATestRunReturnsTheVerdictWithoutPosting) {
  HookRuntime& rt = Runtime();
  Script s = Save(rt, {.Name = "t", .Event = "all", .Body = R"JS(
    var commands = [{name: 'roll'}];
    function onCommand(e) { return {reply: e.command.name + ':' + e.command.args.length + ':' + e.senderPubkey + ':' + e.test}; }
  )JS"});
  Map out = rt.TestCommand(context::Background(), s, "Roll", {"1", "2"});
  EXPECT_EQ(out.at("ok"), Value(true));
  EXPECT_EQ(out.at("result"), Value(Map{{"reply", std::string("Roll:2:ed25519_hooktest:true")}}));
  EXPECT_TRUE(Sent().empty());
  Script none = Save(rt, {.Name = "n", .Event = "all", .Body = "1"});
  out = rt.TestCommand(context::Background(), none, "x", {});
  EXPECT_EQ(out, (Map{{"ok", true}}));
}

TEST_P(HookCommands, ScriptsModerateThroughTheSystemBot) {
  HookRuntime& rt = Runtime();
  Script s = Save(rt, {.Name = "mod", .Event = "member.joined", .Body = R"JS(
    var out = [chat.kick("ed25519_a", "spam"), chat.ban("ed25519_b"), chat.timeout("ed25519_c", "30"),
               chat.slowmode("ed25519_d", 5.9)];
    var errors = [];
    [function () { chat.kick(""); }, function () { chat.timeout("ed25519_c"); },
     function () { chat.timeout("ed25519_c", "soon"); }, function () { chat.ban("ed25519_owner", "x"); }]
      .forEach(function (f) { try { f(); errors.push("none"); } catch (e) { errors.push(String(e)); } });
    JSON.stringify([out, errors]);
  )JS"});
  const Map out = rt.Test(context::Background(), kServer, s.ID, "", true);
  ASSERT_EQ(out.at("ok"), Value(true)) << Text(out, "error");
  const std::string got = out.at("result").As<std::string>();
  EXPECT_NE(got.find("[[true,true,true,true],"), std::string::npos) << got;
  for (const char* want : {"kick requires (pubkey, reason?)", "missing numeric argument",
                           "expected a number, got \\\"soon\\\"", "owners cannot be moderated"}) {
    EXPECT_NE(got.find(want), std::string::npos) << want << " in " << got;
  }
  std::lock_guard lock(sent_mu_);
  EXPECT_EQ(moderated_, (std::vector<std::string>{"srv kick ed25519_a 'spam' 0", "srv ban ed25519_b '' 0",
                                                  "srv timeout ed25519_c '' 30", "srv slowmode ed25519_d '' 5"}));
}

TEST_P(HookCommands, ScriptsWriteReactAndGiveRolesThroughTheSystemBot) {
  HookRuntime& rt = Runtime();
  // Each call's answer as JSON, or the text of what it threw.
  Script s = Save(rt, {.Name = "bot", .Event = "member.joined", .Body = R"JS(
    var calls = [
      function () { return chat.sendDM("ed25519_a", "hi", {replyTo: 12.9}); },
      function () { return chat.sendDM("ed25519_a", "again", {replyTo: "3"}); },
      function () { return chat.sendDM("ed25519_a", "   "); },
      function () { return chat.sendDM("", "hi"); },
      function () { return chat.addReaction("ch", 5, " :+1: "); },
      function () { return chat.addReaction("ch", "7", "x"); },
      function () { return chat.addReaction("ch", 0, "x"); },
      function () { return chat.addReaction("ch", 5, " "); },
      function () { return chat.removeReaction("ch", 5, "x"); },
      function () { return chat.removeReaction("ch"); },
      function () { return chat.addRole("ed25519_a", "role_mod"); },
      function () { return chat.removeRole("ed25519_a", "role_mod"); },
      function () { return chat.addRole("ed25519_a"); },
      function () { return chat.removeRole("", "role_mod"); },
      function () { return chat.addRole("ed25519_a", "role_system"); }
    ];
    JSON.stringify(calls.map(function (f) {
      try { return JSON.stringify(f()); } catch (e) { return "threw " + String(e); }
    }));
  )JS"});
  const Map out = rt.Test(context::Background(), kServer, s.ID, "", true);
  ASSERT_EQ(out.at("ok"), Value(true)) << Text(out, "error");
  auto parsed = json::Parse(out.at("result").As<std::string>());
  ASSERT_TRUE(parsed.ok() && parsed->is_array()) << out.at("result").As<std::string>();
  struct Case {
    const char* call;
    const char* want;  // the answer, or a part of what it threw
  };
  const Case cases[] = {
      {"sendDM with a fractional replyTo", R"({"seq":3})"},
      {"sendDM with a text replyTo", R"({"seq":3})"},
      {"sendDM of blanks", "sendDM requires (peerPubkey, text, opts?)"},
      {"sendDM without a peer", "sendDM requires (peerPubkey, text, opts?)"},
      {"addReaction", R"({"hostSeq":null,"seq":4})"},
      {"addReaction with a text seq", R"({"hostSeq":null,"seq":4})"},
      {"addReaction to seq 0", "addReaction requires (channelId, targetSeq, emoji)"},
      {"addReaction of a blank", "emoji is empty"},
      {"removeReaction", R"({"removed":true})"},
      {"removeReaction without seq", "removeReaction requires (channelId, targetSeq, emoji)"},
      {"addRole", R"({"ok":true})"},
      {"removeRole", R"({"ok":true})"},
      {"addRole without a role", "assign requires (pubkey, roleId)"},
      {"removeRole without a member", "revoke requires (pubkey, roleId)"},
      {"addRole of @system", "the @system role is managed"},
  };
  ASSERT_EQ(parsed->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string got = (*parsed)[i].get<std::string>();
    if (got.rfind("threw ", 0) == 0) {
      EXPECT_NE(got.find(cases[i].want), std::string::npos) << cases[i].call << ": " << got;
    } else {
      auto answer = json::Parse(got);
      ASSERT_TRUE(answer.ok()) << cases[i].call << ": " << got;
      EXPECT_EQ(json::Dump(*answer), cases[i].want) << cases[i].call;
    }
  }
  // What reached the bot: the emoji trimmed, 12.9 cut to 12, a text
  // replyTo ignored, nothing for the refused calls.
  std::lock_guard lock(sent_mu_);
  EXPECT_EQ(moderated_, (std::vector<std::string>{
                            "srv dm ed25519_a 'hi' 12", "srv dm ed25519_a 'again' 0", "srv react ch 5 ':+1:'",
                            "srv react ch 7 'x'", "srv unreact ch 5 'x'", "srv assign ed25519_a role_mod",
                            "srv revoke ed25519_a role_mod"}));
}

TEST_P(HookCommands, AProbeRunLeavesTheBotsNewFunctionsInert) {
  HookRuntime& rt = Runtime();
  // Top-level calls at save time reach nothing.
  Save(rt, {.Name = "probe", .Event = "member.joined", .Body = R"JS(
    chat.sendDM("ed25519_a", "hi"); chat.addReaction("ch", 1, "x"); chat.removeReaction("ch", 1, "x");
    chat.addRole("ed25519_a", "role_mod"); chat.removeRole("ed25519_a", "role_mod");
    var commands = [{name: "noop"}];
  )JS"});
  std::lock_guard lock(sent_mu_);
  EXPECT_TRUE(moderated_.empty()) << moderated_.front();
}

INSTANTIATE_TEST_SUITE_P(Languages, HookCommands, ::testing::Values("Javascript (v8)", "Javascript (isolate)"),
                         [](const auto& info) { return info.param == "Javascript (v8)" ? "v8" : "isolate"; });

TEST(HookCommandMention, TheWordAfterTheMentionIsTheCommand) {
  struct Case {
    const char* text;
    const char* handle;
    std::string name;  // empty: none
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"@bot roll 2d6", "bot", "roll", {"2d6"}},
      {"@Bot, /Roll 2d6", "bot", "roll", {"2d6"}},
      {"@bot: roll 2d6", "bot", "roll", {"2d6"}},
      {"hey @bot ;  help   me  now", "@bot", "help", {"me", "now"}},
      {"@bot", "bot", "", {}},
      {"@bot !roll", "bot", "", {}},
      {"@botty roll", "bot", "", {}},
      {"mail@bot roll", "bot", "", {}},
      {"@b.t roll", "b.t", "roll", {}},
      {"@bxt roll", "b.t", "", {}},
      {"roll @bot", "bot", "", {}},
      {"@bot roll", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseCommandAfterMention(c.text, c.handle);
    if (c.name.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->args, c.args);
  }
}

TEST(HookCommandVerdict, ObjectsAndObjectTextsAreVerdicts) {
  EXPECT_EQ(HookVerdictMap(Value(Map{{"reply", std::string("x")}})), (Map{{"reply", std::string("x")}}));
  EXPECT_EQ(HookVerdictMap(Value(std::string(R"({"block":true})"))), (Map{{"block", true}}));
  for (const Value& v : {Value(), Value(std::int64_t{3}), Value(std::string("[1]")), Value(std::string("nope")),
                         Value(userscripts::List{})}) {
    EXPECT_FALSE(HookVerdictMap(v).has_value());
  }
}

TEST(HookCallWaits, AnAnswerReachesItsCallAndEveryEndRemovesTheWaiter) {
  HookCallWaits waits;
  const std::string a = NewHookCallID(), b = NewHookCallID();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 27u);
  EXPECT_EQ(a.substr(0, 3), "hc_");
  auto sa = waits.Register(a);
  auto sb = waits.Register(b);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(waits.Register(a), nullptr);  // one waiter per ID
  // An answer given from another thread wakes its own call only.
  std::thread answer([&] { EXPECT_TRUE(waits.Resolve(b, Map{{"ok", true}})); });
  auto got = waits.Wait(b, *sb, std::chrono::seconds(60));
  answer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Map{{"ok", true}}));
  EXPECT_FALSE(waits.Resolve(b, Map{{"ok", false}}));  // late: dropped
  EXPECT_FALSE(waits.Resolve("hc_never", Map{}));
  // No answer: the wait ends at its limit and the waiter is gone.
  EXPECT_FALSE(waits.Wait(a, *sa, std::chrono::milliseconds(1)).has_value());
  EXPECT_EQ(waits.Waiting(), 0u);
  EXPECT_FALSE(waits.Resolve(a, Map{}));
  // The number of waiting calls is bounded.
  for (std::size_t i = 0; i < kMaxHookCallsWaiting; ++i) ASSERT_NE(waits.Register("hc_" + std::to_string(i)), nullptr);
  EXPECT_EQ(waits.Register("hc_extra"), nullptr);
  waits.Remove("hc_0");
  EXPECT_NE(waits.Register("hc_extra"), nullptr);
}

TEST(HookCallWaits, AWaitInsideATaskParksItUntilTheAnswerOrTheLimit) {
  clk::Fake clock{clk::FromUnix(1767323045)};
  HookCallWaits waits(clock);
  testsupport::ManualHome home;
  // Answered: the task parks, its thread goes on; the answer wakes it.
  auto answered = waits.Register("hc_answered");
  std::optional<Map> got;
  bool ended = false;
  EXPECT_FALSE(concurrency::StartTask(home.Poster(), [&] {
    got = waits.Wait("hc_answered", *answered, kHookCallWait);
    ended = true;
  }));
  EXPECT_FALSE(ended);
  EXPECT_EQ(waits.Waiting(), 1u);
  EXPECT_TRUE(waits.Resolve("hc_answered", Map{{"ok", true}}));
  home.Drain();
  ASSERT_TRUE(ended);
  EXPECT_EQ(got, (Map{{"ok", true}}));
  // Unanswered: only the limit ends the wait, and the waiter is gone.
  auto silent = waits.Register("hc_silent");
  ended = false;
  got.reset();
  EXPECT_FALSE(concurrency::StartTask(home.Poster(), [&] {
    got = waits.Wait("hc_silent", *silent, kHookCallWait);
    ended = true;
  }));
  clock.Advance(kHookCallWait - std::chrono::seconds(1));
  home.Drain();
  EXPECT_FALSE(ended);
  clock.Advance(std::chrono::seconds(1));
  home.Drain();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(waits.Waiting(), 0u);
  EXPECT_FALSE(waits.Resolve("hc_silent", Map{{"ok", true}}));  // late: dropped
}

TEST(HookCommandRate, KeysAreBoundedAndLapsedOnesMakeRoom) {
  clk::Fake clock(clk::FromUnix(1767323045));
  HookCommandRate rate(clock);
  for (std::size_t i = 0; i < kMaxHookCommandRateKeys; ++i) {
    ASSERT_TRUE(rate.Allow("k" + std::to_string(i), 6, std::chrono::seconds(10)));
  }
  EXPECT_FALSE(rate.Allow("new", 6, std::chrono::seconds(10)));
  EXPECT_TRUE(rate.Allow("k1", 6, std::chrono::seconds(10)));  // a known key still counts
  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(rate.Allow("new", 6, std::chrono::seconds(10)));
  EXPECT_EQ(rate.Keys(), 1u);
}

}  // namespace
