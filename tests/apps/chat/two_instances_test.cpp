// Two instances of the test edition, each a process of its own with its own
// database (SQLite on one, PostgreSQL on the other, and the other way
// round): a user of B joins a server hosted on A by its invite link and
// names itself there.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <tuple>
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "stunturn/turn_client.hpp"
#include "support/running_server.hpp"
#include "support/served_instance.hpp"
#include "two_instances.hpp"
#include "web/ws_client.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;
namespace fs = std::filesystem;

json Call(RawClient& who, const std::string& method, const std::string& path, const json& body = nullptr) {
  auto r = who.Send(method, path, body.is_null() ? "" : body.dump());
  return json::parse(r.body, nullptr, false);
}

class ChatTwoInstances : public chattest::TwoInstances {
 protected:
  void SetUp() override { StartBoth("chat-two", "chattwo"); }
};

// The whole log an instance has written so far.
std::string WholeLog(const fs::path& dir) {
  std::ifstream in(dir / "instance.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The ports of the "listening" line of the calls' relay: its UDP port and
// its relay range; zeros when there is none.
struct RelayPorts {
  int udp = 0, relay_min = 0, relay_max = 0;
};
RelayPorts RelayPortsOf(const std::string& log) {
  const std::regex kLine(
      R"(Calls: TURN listening on udp [0-9.]+:(\d+), tcp \d+, tls \d+, relay ports (\d+)-(\d+))");
  std::smatch m;
  if (!std::regex_search(log, m, kLine)) return {};
  return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

// Both instances run their calls' relay at once: each on UDP and TCP ports
// of its own and with a relay range of its own, so neither finds its port
// held by the other, and each answers a binding request on its port.
TEST_P(ChatTwoInstances, EachInstanceServesItsCallRelayOnPortsOfItsOwn) {
  int ports[2] = {0, 0};
  int relay_min[2] = {0, 0};
  int n = 0;
  for (auto [inst, name] : {std::pair{&*a_, "a"}, std::pair{&*b_, "b"}}) {
    SCOPED_TRACE(name);
    const std::string log = WholeLog(dir_ / name);
    EXPECT_EQ(log.find("already holds UDP"), std::string::npos) << log;
    const RelayPorts relay = RelayPortsOf(log);
    ports[n] = relay.udp;
    ASSERT_NE(ports[n], 0) << inst->Log();
    relay_min[n] = relay.relay_min;
    EXPECT_GE(relay_min[n], 1024);
    EXPECT_GT(relay.relay_max, relay_min[n]);
    stunturn::testing::TestSocket sock;
    auto answer = sock.Ask(stunturn::testing::Request(stunturn::method::kBinding),
                           static_cast<std::uint16_t>(ports[n]), {}, 30000);
    ASSERT_EQ(stunturn::testing::ErrorOf(answer), 0);
    EXPECT_EQ(answer->Address(stunturn::attr::kXorMappedAddress), sock.Local());
    ++n;
  }
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_NE(relay_min[0], relay_min[1]);
}

TEST_P(ChatTwoInstances, AUserOfOneInstanceJoinsAServerHostedOnTheOtherByItsLink) {
  json made = Call(*ann_, "POST", "/api/chat/servers", {{"name", "Traders"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string id = made["data"]["id"];
  json invite = Call(*ann_, "POST", "/api/chat/servers/" + id + "/invites/create", {{"maxUses", 5}});
  ASSERT_EQ(invite["result"], true) << invite.dump();
  const std::string link = a_->URL() + "/public/chat/join#" + invite["data"]["code"].get<std::string>();

  json joined = Call(*bob_, "POST", "/api/chat/servers/join", {{"inviteUrl", link}, {"handle", "bob"}});
  ASSERT_EQ(joined["result"], true) << joined.dump() << b_->Log();
  EXPECT_EQ(joined["data"]["serverId"], id);
  EXPECT_EQ(joined["data"]["hostUrl"], a_->URL());
  EXPECT_EQ(joined["data"]["alreadyMember"], false);

  // A counts B's user as a member and the use; B lists the mirror and the
  // channel it may view.
  json on_a = Call(*ann_, "GET", "/api/chat/servers");
  ASSERT_EQ(on_a["data"].size(), 1u) << on_a.dump();
  EXPECT_EQ(on_a["data"][0]["memberCount"], 3) << "the owner, the system bot and bob";
  EXPECT_EQ(Call(*ann_, "GET", "/api/chat/servers/" + id + "/invites")["data"][0]["uses"], 1);
  json roster = Call(*ann_, "GET", "/api/chat/servers/" + id + "/members");
  ASSERT_EQ(roster["data"].size(), 3u) << roster.dump();
  EXPECT_EQ(roster["data"][1]["systemBot"], true);
  EXPECT_EQ(roster["data"][1]["handle"], "terminal-bot");
  EXPECT_EQ(roster["data"][2]["handle"], "bob");
  EXPECT_EQ(roster["data"][2]["accountName"], "bobjones");
  EXPECT_EQ(roster["data"][2]["source"], "peer");
  EXPECT_EQ(roster["data"][2]["hasAccount"], false);
  json on_b = Call(*bob_, "GET", "/api/chat/servers");
  ASSERT_EQ(on_b["data"].size(), 1u) << on_b.dump();
  EXPECT_EQ(on_b["data"][0]["isHost"], false);
  EXPECT_EQ(on_b["data"][0]["hostUrl"], a_->URL());
  EXPECT_EQ(on_b["data"][0]["name"], "Traders");
  json channels = Call(*bob_, "GET", "/api/chat/servers/" + id + "/channels");
  ASSERT_EQ(channels["result"], true) << channels.dump();
  ASSERT_EQ(channels["data"].size(), 1u) << channels.dump();
  EXPECT_EQ(channels["data"][0]["name"], "general");

  // B's user names itself on A's server: B hands the name to A, whose
  // roster shows it; B's own mirror takes it from A's roster over the relay.
  const json mirrored = Call(*bob_, "GET", "/api/chat/servers/" + id + "/profile")["data"]["displayName"];
  json named = Call(*bob_, "POST", "/api/chat/servers/" + id + "/profile", {{"displayName", "Bob of Traders"}});
  ASSERT_EQ(named["result"], true) << named.dump() << b_->Log();
  EXPECT_EQ(named["data"]["displayName"], "Bob of Traders");
  roster = Call(*ann_, "GET", "/api/chat/servers/" + id + "/members");
  ASSERT_EQ(roster["data"].size(), 3u) << roster.dump();
  EXPECT_EQ(roster["data"][2]["displayName"], "Bob of Traders");
  EXPECT_NE(mirrored, "Bob of Traders");
  json on_mirror;
  for (int i = 0; i < 200; ++i) {
    on_mirror = Call(*bob_, "GET", "/api/chat/servers/" + id + "/profile")["data"]["displayName"];
    if (on_mirror == "Bob of Traders") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(on_mirror, "Bob of Traders");

  // So is the picture B's user gives itself there, sent on as it came.
  const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
  auto pic = bob_->Send("POST", "/api/chat/servers/" + id + "/profile/avatar",
                        "--B0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"me.gif\"\r\n\r\n" + gif +
                            "\r\n--B0--\r\n",
                        "multipart/form-data; boundary=B0");
  json pictured = json::parse(pic.body, nullptr, false);
  ASSERT_EQ(pictured["result"], true) << pic.body << b_->Log();
  const std::string avatar = pictured["data"]["avatarUrl"];
  EXPECT_EQ(avatar.substr(avatar.size() - 4), ".gif");
  auto on_host = ann_->Send("GET", avatar);
  EXPECT_EQ(on_host.status, 200);
  EXPECT_EQ(on_host.body, gif);

  // A folder B's user files in A's knowledge base is made on A.
  json kb = Call(*ann_, "POST", "/api/chat/servers/" + id + "/channels/create", {{"name", "wiki"}, {"type", "kb"}});
  ASSERT_EQ(kb["result"], true) << kb.dump();
  const std::string wiki = kb["data"]["id"];
  json filed = Call(*bob_, "POST", "/api/chat/servers/" + id + "/kb-folders/create",
                    {{"channelId", wiki}, {"name", "Setups"}});
  ASSERT_EQ(filed["result"], true) << filed.dump() << b_->Log();
  json folders = Call(*ann_, "GET", "/api/chat/servers/" + id + "/kb-folders");
  ASSERT_EQ(folders["data"]["channels"][wiki].size(), 1u) << folders.dump();
  EXPECT_EQ(folders["data"]["channels"][wiki][0]["name"], "Setups");

  // The host refuses a second redemption of the same member without a
  // sentence; a stopped host is unreachable.
  json again = Call(*bob_, "POST", "/api/chat/servers/join", {{"inviteUrl", link}});
  EXPECT_EQ(again["code"], 1009);
  EXPECT_EQ(again["data"], "invite redemption rejected by host");
  a_->Stop();
  json gone = Call(*bob_, "POST", "/api/chat/servers/join", {{"inviteUrl", link}});
  EXPECT_EQ(gone["code"], 1000);
  EXPECT_EQ(gone["data"], "Failed to redeem invite at host");
  json unnamed = Call(*bob_, "POST", "/api/chat/servers/" + id + "/profile", {{"displayName", "Later"}});
  EXPECT_EQ(unnamed["code"], 1000);
  EXPECT_EQ(unnamed["data"], "Failed to update profile on host");
  json unfiled = Call(*bob_, "POST", "/api/chat/servers/" + id + "/kb-folders/create",
                      {{"channelId", wiki}, {"name", "Later"}});
  EXPECT_EQ(unfiled["data"], "Failed to reach the host");
}


// A signed-in user's browser socket on an instance, joined to its default
// namespace, and the pushes it receives.
class BrowserSocket {
 public:
  BrowserSocket(int port, RawClient& who) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    auto c = web::WsClient::Connect("ws://127.0.0.1:" + std::to_string(port) + "/echo",
                                    {.headers = {{"Cookie", who.CookieHeader()}, {"Origin", origin}}});
    if (!c.ok()) return;
    ws_ = std::move(*c);
    ws_->Send("1;default;;_OnNamespaceConnect;0;0;");
  }
  bool ok() const { return ws_ != nullptr; }
  // The body of the next push of `event` (others are kept in `seen`), or
  // nothing within the wait.
  std::optional<std::string> Next(const std::string& event, std::chrono::seconds wait = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto m = ws_->Receive(std::chrono::milliseconds(200));
      if (!m.ok()) continue;
      if (m->data.find("\"" + event + "\"") != std::string::npos) return m->data;
      seen.push_back(m->data);
    }
    return std::nullopt;
  }
  // Reads until nothing came for `quiet`; what came goes to `seen`.
  void Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(1500)) {
    for (auto m = ws_->Receive(quiet); m.ok(); m = ws_->Receive(quiet)) seen.push_back(m->data);
  }
  std::vector<std::string> seen;

 private:
  std::unique_ptr<web::WsClient> ws_;
};

bool Eventually(const std::function<bool()>& ok) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST_P(ChatTwoInstances, AJoinedInstanceStaysConnectedToTheHostAndFollowsItsServer) {
  json made = Call(*ann_, "POST", "/api/chat/servers", {{"name", "Desk"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string id = made["data"]["id"];
  json cat = Call(*ann_, "POST", "/api/chat/servers/" + id + "/categories/create", {{"name", "Markets"}});
  ASSERT_EQ(cat["result"], true) << cat.dump();
  json charts = Call(*ann_, "POST", "/api/chat/servers/" + id + "/channels/create",
                     {{"name", "charts"}, {"categoryId", cat["data"]["id"]}});
  ASSERT_EQ(charts["result"], true) << charts.dump();
  json invite = Call(*ann_, "POST", "/api/chat/servers/" + id + "/invites/create", {{"maxUses", 5}});
  const std::string link = a_->URL() + "/public/chat/join#" + invite["data"]["code"].get<std::string>();

  BrowserSocket browser(b_->Port(), *bob_);
  ASSERT_TRUE(browser.ok());
  json joined = Call(*bob_, "POST", "/api/chat/servers/join", {{"inviteUrl", link}, {"handle", "bob"}});
  ASSERT_EQ(joined["result"], true) << joined.dump() << b_->Log();

  // The relay client dials, registers and reports it to the user.
  auto connecting = browser.Next("chat-connection-status-changed");
  ASSERT_TRUE(connecting) << b_->Log();
  EXPECT_NE(connecting->find("connecting"), std::string::npos) << *connecting;
  auto connected = browser.Next("chat-connection-status-changed");
  ASSERT_TRUE(connected) << b_->Log();
  EXPECT_NE(connected->find("\"connected\""), std::string::npos) << *connected;

  // A counts B's user online; B's mirror takes A's structure from the roster.
  auto bob_on_a = [&] {
    json roster = Call(*ann_, "GET", "/api/chat/servers/" + id + "/members");
    for (const json& m : roster["data"]) {
      if (m.value("handle", "") == "bob") return m.value("online", false);
    }
    return false;
  };
  EXPECT_TRUE(Eventually(bob_on_a)) << Call(*ann_, "GET", "/api/chat/servers/" + id + "/members").dump();
  auto names = [](const json& list, const char* key) {
    std::vector<std::string> out;
    for (const json& e : list) out.push_back(e.value(key, ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(Eventually([&] {
    return Call(*bob_, "GET", "/api/chat/servers/" + id + "/categories")["data"].size() == 1;
  })) << b_->Log();
  EXPECT_EQ(names(Call(*bob_, "GET", "/api/chat/servers/" + id + "/roles")["data"], "id"),
            names(Call(*ann_, "GET", "/api/chat/servers/" + id + "/roles")["data"], "id"));
  EXPECT_EQ(names(Call(*bob_, "GET", "/api/chat/servers/" + id + "/categories")["data"], "name"),
            std::vector<std::string>{"Markets"});

  // A renames its channel: B's user hears it and B's mirror follows.
  json channels = Call(*ann_, "GET", "/api/chat/servers/" + id + "/channels");
  const std::string general = channels["data"][0]["id"];
  json renamed = Call(*ann_, "POST", "/api/chat/servers/" + id + "/channels/rename", {{"id", general}, {"name", "lobby"}});
  ASSERT_EQ(renamed["result"], true) << renamed.dump();
  std::optional<std::string> updated;
  while ((updated = browser.Next("chat-channel-updated")) && updated->find(id) == std::string::npos) {
  }
  ASSERT_TRUE(updated) << b_->Log();
  EXPECT_EQ(names(Call(*bob_, "GET", "/api/chat/servers/" + id + "/channels")["data"], "name"),
            (std::vector<std::string>{"charts", "lobby"}));

  // A role made on A reaches B's mirror with the next structure frame.
  json role = Call(*ann_, "POST", "/api/chat/servers/" + id + "/roles/create", {{"name", "Quants"}, {"color", "#00aa00"}});
  ASSERT_EQ(role["result"], true) << role.dump();
  EXPECT_TRUE(Eventually([&] {
    return names(Call(*bob_, "GET", "/api/chat/servers/" + id + "/roles")["data"], "id") ==
           names(Call(*ann_, "GET", "/api/chat/servers/" + id + "/roles")["data"], "id");
  })) << b_->Log();

  // Opening the server in the browser: a joined server is not hosted here;
  // A's own server is; a server nobody knows is refused.
  json open_b = Call(*bob_, "POST", "/api/chat/servers/" + id + "/connect");
  EXPECT_EQ(open_b["data"], (json{{"connected", true}, {"isHost", false}})) << open_b.dump();
  json open_a = Call(*ann_, "POST", "/api/chat/servers/" + id + "/connect");
  EXPECT_EQ(open_a["data"], (json{{"connected", true}, {"isHost", true}})) << open_a.dump();
  EXPECT_EQ(Call(*bob_, "POST", "/api/chat/servers/srv_nothing/connect")["code"], 1009);
  EXPECT_EQ(Call(*bob_, "POST", "/api/chat/servers/srv_nothing/disconnect")["result"], true);

  // The host goes away: the client says so and keeps trying.
  a_->Stop();
  auto down = browser.Next("chat-connection-status-changed");
  ASSERT_TRUE(down);
  EXPECT_NE(down->find("disconnected"), std::string::npos) << *down;
  auto again = browser.Next("chat-connection-status-changed");
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("connecting"), std::string::npos) << *again;

  // Having registered once, the client tries again about a second after
  // each failure instead of backing off further.
  auto last_try = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto failed = browser.Next("chat-connection-status-changed");
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->find("disconnected"), std::string::npos) << *failed;
    auto retry = browser.Next("chat-connection-status-changed");
    ASSERT_TRUE(retry);
    EXPECT_NE(retry->find("connecting"), std::string::npos) << *retry;
    const auto now = std::chrono::steady_clock::now();
    EXPECT_LT(now - last_try, std::chrono::seconds(3)) << "try " << i;
    last_try = now;
  }

  // A comes back on the same port, files and database: B's client is
  // connected again within that second, registers (A counts B's user
  // online again) and A's frames reach it: the roster, then the next
  // channel change.
  a_->Restart();
  ASSERT_TRUE(a_->WaitReady()) << a_->Log();
  std::optional<std::string> status;
  while ((status = browser.Next("chat-connection-status-changed", std::chrono::seconds(6))) &&
         status->find("\"connected\"") == std::string::npos) {
  }
  ASSERT_TRUE(status) << "not reconnected within the back-off\n" << b_->Log();
  EXPECT_TRUE(browser.Next("chat-member-joined")) << b_->Log();
  EXPECT_TRUE(Eventually(bob_on_a)) << a_->Log();
  json moved = Call(*ann_, "POST", "/api/chat/servers/" + id + "/channels/rename", {{"id", general}, {"name", "floor"}});
  ASSERT_EQ(moved["result"], true) << moved.dump();
  while ((updated = browser.Next("chat-channel-updated")) && updated->find(id) == std::string::npos) {
  }
  ASSERT_TRUE(updated) << b_->Log();
  EXPECT_EQ(names(Call(*bob_, "GET", "/api/chat/servers/" + id + "/channels")["data"], "name"),
            (std::vector<std::string>{"charts", "floor"}));

  // A's server update reaches B as a fresh roster, after which B tells its
  // user the member list may have changed; a refused update sends nothing.
  browser.Drain();
  json refused = Call(*ann_, "POST", "/api/chat/servers/update", {{"id", id}, {"welcomeChannelId", "ch_nothing"}});
  ASSERT_EQ(refused["result"], false) << refused.dump();
  EXPECT_FALSE(browser.Next("chat-member-joined", std::chrono::seconds(3)));
  json welcome = Call(*ann_, "POST", "/api/chat/servers/update", {{"id", id}, {"welcomeChannelId", charts["data"]["id"]}});
  ASSERT_EQ(welcome["result"], true) << welcome.dump();
  EXPECT_TRUE(browser.Next("chat-member-joined")) << b_->Log();
}

TEST_P(ChatTwoInstances, AModeratorOnTheJoinedInstanceBansOnTheHostAndTheBannedMirrorIsPurged) {
  json made = Call(*ann_, "POST", "/api/chat/servers", {{"name", "Floor"}});
  ASSERT_EQ(made["result"], true) << made.dump();
  const std::string id = made["data"]["id"];
  const std::string base = "/api/chat/servers/" + id;
  json invite = Call(*ann_, "POST", base + "/invites/create", {{"maxUses", 5}});
  const std::string link = a_->URL() + "/public/chat/join#" + invite["data"]["code"].get<std::string>();
  // B's administrator lets the roles of B's other users use the chat app.
  json roles = Call(*bob_, "GET", "/api/roles/list");
  ASSERT_EQ(roles["result"], true) << roles.dump();
  for (const json& r : roles["data"]) {
    if (r.value("allowAll", false)) continue;
    ASSERT_EQ(Call(*bob_, "POST", "/api/roles/apps/set", {{"roleId", r["id"]}, {"appIds", {"brimel_chat"}}})["result"],
              true)
        << r.dump();
  }
  RawClient carl(b_->Port());
  carl.SignUpAndIn("carl@example.com", "carljones", "Secret-pass-1");
  for (auto [who, handle] : {std::pair{&*bob_, "bob"}, std::pair{&carl, "carl"}}) {
    json joined = Call(*who, "POST", "/api/chat/servers/join", {{"inviteUrl", link}, {"handle", handle}});
    ASSERT_EQ(joined["result"], true) << joined.dump() << b_->Log();
  }
  // A's member entry whose handle (or, for "", whose role "owner") matches.
  auto member = [&](const std::string& handle) {
    const json roster = Call(*ann_, "GET", base + "/members");
    for (const json& m : roster["data"]) {
      if (handle.empty() ? m.value("role", "") == "owner" : m.value("handle", "") == handle) return m;
    }
    return json();
  };
  const json carl_on_a = member("carl");
  ASSERT_TRUE(carl_on_a.is_object());
  const std::string carl_key = carl_on_a["pubkey"];
  auto carl_live_on_b = [&] { return Call(carl, "GET", base + "/channels")["result"] == true; };
  ASSERT_TRUE(Eventually(carl_live_on_b)) << b_->Log();

  // Before A gives B's user the moderator bit, B refuses it itself.
  EXPECT_EQ(Call(*bob_, "POST", base + "/members/ban", {{"pubkey", carl_key}})["code"], 1009);
  json role = Call(*ann_, "POST", base + "/roles/create", {{"name", "mods"}});
  ASSERT_EQ(role["result"], true) << role.dump();
  ASSERT_EQ(Call(*ann_, "POST", base + "/permissions/roles/update",
                 {{"roleId", role["data"]["id"]}, {"permissionBits", 3487 | 262144}})["result"],
            true);
  ASSERT_EQ(Call(*ann_, "POST", base + "/roles/assign", {{"roleId", role["data"]["id"]}, {"memberId", member("bob")["id"]}})["result"],
            true);
  // The assignment's roster gives B's mirror the role, so B lets its user
  // act as a moderator.
  ASSERT_TRUE(Eventually([&] { return Call(*bob_, "GET", base + "/bans")["result"] == true; })) << b_->Log();

  // The owner outranks the moderator on A: A's refusal reaches B's user as is.
  const std::string ann_key = member("")["pubkey"];
  json refused = Call(*bob_, "POST", base + "/members/kick", {{"pubkey", ann_key}});
  EXPECT_EQ(refused, (json{{"result", false}, {"data", nullptr}, {"code", 1009}})) << refused.dump();

  json banned = Call(*bob_, "POST", base + "/members/ban", {{"pubkey", carl_key}, {"reason", "spam"}});
  ASSERT_EQ(banned["result"], true) << banned.dump() << b_->Log();
  json bans = Call(*ann_, "GET", base + "/bans");
  ASSERT_EQ(bans["data"]["bans"].size(), 1u) << bans.dump();
  EXPECT_EQ(bans["data"]["bans"][0]["pubkey"], carl_key);
  EXPECT_EQ(bans["data"]["bans"][0]["reason"], "spam");
  EXPECT_TRUE(member("carl").is_null()) << "no longer a member on A";
  // B's copy of the membership goes when A tells carl's relay client.
  EXPECT_TRUE(Eventually([&] { return !carl_live_on_b(); })) << b_->Log();
  EXPECT_EQ(Call(carl, "POST", "/api/chat/servers/join", {{"inviteUrl", link}})["code"], 1009);
  // The ban list of B's moderator is A's; unbanning twice finds nothing the
  // second time.
  EXPECT_EQ(Call(*bob_, "GET", base + "/bans?limit=5")["data"], bans["data"]);
  EXPECT_EQ(Call(*bob_, "POST", base + "/bans/unban", {{"pubkey", carl_key}})["result"], true);
  // The same signed body within the same second would be a replay to A.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  json twice = Call(*bob_, "POST", base + "/bans/unban", {{"pubkey", carl_key}});
  EXPECT_EQ(twice, (json{{"result", false}, {"data", nullptr}, {"code", 1018}})) << twice.dump();
  json back = Call(carl, "POST", "/api/chat/servers/join", {{"inviteUrl", link}});
  EXPECT_EQ(back["result"], true) << back.dump();

  // A leave while A is down is kept and the mirror goes at once.
  a_->Stop();
  json left = Call(*bob_, "POST", base + "/leave");
  EXPECT_EQ(left["data"], (json{{"hostNotified", false}, {"willRetry", true}})) << left.dump();
  EXPECT_EQ(Call(*bob_, "GET", base + "/channels")["result"], false);
}

INSTANTIATE_TEST_SUITE_P(Databases, ChatTwoInstances, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "host_postgres" : "host_sqlite"; });

}  // namespace
