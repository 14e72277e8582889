// Two instances of the test edition, each a process of its own with its own
// database (SQLite on one, PostgreSQL on the other, and the other way
// round): a user of B joins a server hosted on A by its invite link and
// names itself there.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/pg_database.hpp"
#include "support/pg_server.hpp"
#include "support/running_server.hpp"
#include "support/served_instance.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;
namespace fs = std::filesystem;

json Call(RawClient& who, const std::string& method, const std::string& path, const json& body = nullptr) {
  auto r = who.Send(method, path, body.is_null() ? "" : body.dump());
  return json::parse(r.body, nullptr, false);
}

class ChatTwoInstances : public ::testing::TestWithParam<bool> {
 protected:
  // The first instance's database is PostgreSQL when the parameter is true,
  // the second one's otherwise.
  void SetUp() override {
    if (!testsupport::PgServer::Get().Available()) GTEST_SKIP() << testsupport::PgServer::Get().Reason();
    dir_ = fs::temp_directory_path() / ("chat-two-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
    fs::remove_all(dir_);
    pg_.emplace("chattwo");
    ASSERT_TRUE(pg_->ok()) << pg_->Why();
    auto options = [&](const char* name, bool pg) {
      testsupport::InstanceOptions o{.program = TERMINAL_BIN, .dir = dir_ / name};
      if (pg) {
        o.db_type = "postgres";
        o.db_dsn = pg_->DSN();
      }
      return o;
    };
    a_.emplace(options("a", GetParam()));
    b_.emplace(options("b", !GetParam()));
    for (auto* inst : {&*a_, &*b_}) {
      ASSERT_TRUE(inst->Unavailable().empty()) << inst->Unavailable();
      ASSERT_TRUE(inst->WaitReady()) << inst->Log();
    }
    ann_.emplace(a_->Port());
    ann_->SignUpAndIn("ann@example.com", "annsmith", "Secret-pass-1");
    bob_.emplace(b_->Port());
    bob_->SignUpAndIn("bob@example.com", "bobjones", "Secret-pass-1");
    for (RawClient* who : {&*ann_, &*bob_}) {
      ASSERT_EQ(Call(*who, "POST", "/api/apps/enable", {{"appId", "brimel_chat"}})["result"], true);
    }
    // B's administrator lets B reach loopback hosts.
    json allow = json::array(
        {{{"key", "outbound.allowedHosts"}, {"value", {"127.0.0.0/8"}}, {"type", "strings"}, {"appId", "app"}}});
    ASSERT_EQ(Call(*bob_, "POST", "/api/settings", allow)["result"], true);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    pg_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path dir_;
  std::optional<testsupport::OwnPgDatabase> pg_;
  std::optional<testsupport::ServedInstance> a_, b_;
  std::optional<RawClient> ann_, bob_;
};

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
  EXPECT_EQ(on_a["data"][0]["memberCount"], 2);
  EXPECT_EQ(Call(*ann_, "GET", "/api/chat/servers/" + id + "/invites")["data"][0]["uses"], 1);
  json roster = Call(*ann_, "GET", "/api/chat/servers/" + id + "/members");
  ASSERT_EQ(roster["data"].size(), 2u) << roster.dump();
  EXPECT_EQ(roster["data"][1]["handle"], "bob");
  EXPECT_EQ(roster["data"][1]["accountName"], "bobjones");
  EXPECT_EQ(roster["data"][1]["source"], "peer");
  EXPECT_EQ(roster["data"][1]["hasAccount"], false);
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
  // roster shows it; B's own mirror is left to A's roster.
  const json mirrored = Call(*bob_, "GET", "/api/chat/servers/" + id + "/profile")["data"]["displayName"];
  json named = Call(*bob_, "POST", "/api/chat/servers/" + id + "/profile", {{"displayName", "Bob of Traders"}});
  ASSERT_EQ(named["result"], true) << named.dump() << b_->Log();
  EXPECT_EQ(named["data"]["displayName"], "Bob of Traders");
  roster = Call(*ann_, "GET", "/api/chat/servers/" + id + "/members");
  ASSERT_EQ(roster["data"].size(), 2u) << roster.dump();
  EXPECT_EQ(roster["data"][1]["displayName"], "Bob of Traders");
  EXPECT_EQ(Call(*bob_, "GET", "/api/chat/servers/" + id + "/profile")["data"]["displayName"], mirrored);
  EXPECT_NE(mirrored, "Bob of Traders");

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

INSTANTIATE_TEST_SUITE_P(Databases, ChatTwoInstances, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "host_postgres" : "host_sqlite"; });

}  // namespace
