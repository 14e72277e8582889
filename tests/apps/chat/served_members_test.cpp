// The members of a chat server in the running test edition, on SQLite and
// PostgreSQL: the member list plain or as a filtered page, what a member's
// key reads and saves, a member's name and picture on a server here or
// through its key, the servers, channels and categories the member API
// lists, and the system bot's rows when a member joins and leaves.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/chat/members.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/server_settings.hpp"
#include "apps/chat/servers/invites.hpp"
#include "db/store.hpp"
#include "externalapi/manager.hpp"
#include "global/format.hpp"
#include "global/sign.hpp"
#include "global/time.hpp"
#include "served_suite.hpp"

namespace chattest {
namespace {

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

}  // namespace
}  // namespace chattest
