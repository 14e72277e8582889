// Channel messages across three instances of the test edition, each a
// process with its own database: A hosts a server, users of B and C join
// it. A message of B's user is numbered by A, stored on A and on C, and
// acknowledged to B with the same number; A's answer reaches B and C; a
// message sent while A is down waits in B's outbox and reaches A once when
// A is back. The first instance runs on PostgreSQL and the others on
// SQLite, or the other way round.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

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
  json j = json::parse(r.body, nullptr, false);
  // A body that is no JSON shows itself in the failure instead of throwing.
  if (j.is_discarded()) return json{{"status", r.status}, {"raw", r.body}, {"path", path}};
  return j;
}

bool Eventually(const std::function<bool()>& ok, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class ChatMessagesAcross : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!testsupport::PgServer::Get().Available()) GTEST_SKIP() << testsupport::PgServer::Get().Reason();
    dir_ = fs::temp_directory_path() / ("chat-across-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
    fs::remove_all(dir_);
    auto options = [&](const char* name, bool pg) {
      testsupport::InstanceOptions o{.program = TERMINAL_BIN, .dir = dir_ / name};
      if (pg) {
        auto& db = pgs_.emplace_back(std::make_unique<testsupport::OwnPgDatabase>("chatacross"));
        EXPECT_TRUE(db->ok()) << db->Why();
        o.db_type = "postgres";
        o.db_dsn = db->DSN();
      }
      return o;
    };
    a_.emplace(options("a", GetParam()));
    b_.emplace(options("b", !GetParam()));
    c_.emplace(options("c", !GetParam()));
    for (auto* inst : {&*a_, &*b_, &*c_}) {
      ASSERT_TRUE(inst->Unavailable().empty()) << inst->Unavailable();
      ASSERT_TRUE(inst->WaitReady()) << inst->Log();
    }
    ann_.emplace(a_->Port());
    ann_->SignUpAndIn("ann@example.com", "annsmith", "Secret-pass-1");
    bob_.emplace(b_->Port());
    bob_->SignUpAndIn("bob@example.com", "bobjones", "Secret-pass-1");
    cat_.emplace(c_->Port());
    cat_->SignUpAndIn("cat@example.com", "catmiller", "Secret-pass-1");
    json allow = json::array(
        {{{"key", "outbound.allowedHosts"}, {"value", {"127.0.0.0/8"}}, {"type", "strings"}, {"appId", "app"}}});
    for (RawClient* who : {&*ann_, &*bob_, &*cat_}) {
      ASSERT_EQ(Call(*who, "POST", "/api/apps/enable", {{"appId", "brimel_chat"}})["result"], true);
      ASSERT_EQ(Call(*who, "POST", "/api/settings", allow)["result"], true);
    }
    json made = Call(*ann_, "POST", "/api/chat/servers", {{"name", "Traders"}});
    ASSERT_EQ(made["result"], true) << made.dump();
    server_ = made["data"]["id"];
    json channels = Call(*ann_, "GET", "/api/chat/servers/" + server_ + "/channels");
    ASSERT_EQ(channels["data"].size(), 1u) << channels.dump();
    channel_ = channels["data"][0]["id"];
    json invite = Call(*ann_, "POST", "/api/chat/servers/" + server_ + "/invites/create", {{"maxUses", 5}});
    ASSERT_EQ(invite["result"], true) << invite.dump();
    const std::string link = a_->URL() + "/public/chat/join#" + invite["data"]["code"].get<std::string>();
    for (auto [who, handle] : {std::pair{&*bob_, "bob"}, std::pair{&*cat_, "cat"}}) {
      json joined = Call(*who, "POST", "/api/chat/servers/join", {{"inviteUrl", link}, {"handle", handle}});
      ASSERT_EQ(joined["result"], true) << joined.dump();
    }
    ASSERT_TRUE(BothOnline()) << roster_.dump();
  }
  // Both members' relay clients are registered with A.
  bool BothOnline() {
    return Eventually([&] {
      int online = 0;
      roster_ = Call(*ann_, "GET", "/api/chat/servers/" + server_ + "/members");
      for (const json& m : roster_["data"]) {
        if ((m.value("handle", "") == "bob" || m.value("handle", "") == "cat") && m.value("online", false)) ++online;
      }
      return online == 2;
    }, std::chrono::seconds(40));
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    c_.reset();
    pgs_.clear();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  json Send(RawClient& who, const std::string& text) {
    return Call(who, "POST", "/api/chat/servers/" + server_ + "/channels/" + channel_ + "/messages/send",
                {{"kind", "message"}, {"body", {{"text", text}}}});
  }
  json Messages(RawClient& who) {
    return Call(who, "GET", "/api/chat/servers/" + server_ + "/channels/" + channel_ + "/messages")["data"]["messages"];
  }
  // The rows of `who` whose body text is `text`.
  std::vector<json> Rows(RawClient& who, const std::string& text) {
    std::vector<json> out;
    for (const json& m : Messages(who)) {
      if (m["body"].is_object() && m["body"].value("text", "") == text) out.push_back(m);
    }
    return out;
  }

  fs::path dir_;
  std::vector<std::unique_ptr<testsupport::OwnPgDatabase>> pgs_;
  std::optional<testsupport::ServedInstance> a_, b_, c_;
  std::optional<RawClient> ann_, bob_, cat_;
  std::string server_, channel_;
  json roster_;
};

TEST_P(ChatMessagesAcross, AMemberMessageIsNumberedByTheHostStoredEverywhereAndAcknowledgedToItsSender) {
  json sent = Send(*bob_, "long ES at 5120");
  ASSERT_EQ(sent["result"], true) << sent.dump() << b_->Log();
  EXPECT_EQ(sent["data"]["status"], "delivered") << "handed to the relay client";
  EXPECT_EQ(sent["data"]["kind"], "message");

  std::int64_t host_seq = 0;
  ASSERT_TRUE(Eventually([&] {
    auto on_a = Rows(*ann_, "long ES at 5120");
    if (on_a.size() != 1 || !on_a[0].contains("hostSeq")) return false;
    host_seq = on_a[0]["hostSeq"];
    return true;
  })) << Messages(*ann_).dump() << a_->Log();
  EXPECT_GT(host_seq, 0);
  ASSERT_TRUE(Eventually([&] {
    auto on_c = Rows(*cat_, "long ES at 5120");
    return on_c.size() == 1 && on_c[0].value("hostSeq", 0) == host_seq;
  })) << Messages(*cat_).dump() << c_->Log();
  ASSERT_TRUE(Eventually([&] {
    auto on_b = Rows(*bob_, "long ES at 5120");
    return on_b.size() == 1 && on_b[0].value("hostSeq", 0) == host_seq && on_b[0]["status"] == "delivered";
  })) << Messages(*bob_).dump() << b_->Log();

  // The host's own user answers; both members store the answer, numbered
  // after the question.
  json answer = Send(*ann_, "filled, thanks");
  ASSERT_EQ(answer["result"], true) << answer.dump();
  ASSERT_TRUE(answer["data"].contains("hostSeq")) << answer.dump();
  const std::int64_t answer_seq = answer["data"]["hostSeq"];
  EXPECT_GT(answer_seq, host_seq);
  EXPECT_EQ(answer["data"]["status"], "delivered");
  for (auto [who, inst] : {std::pair{&*bob_, &*b_}, std::pair{&*cat_, &*c_}}) {
    EXPECT_TRUE(Eventually([&, who = who] {
      auto rows = Rows(*who, "filled, thanks");
      return rows.size() == 1 && rows[0].value("hostSeq", 0) == answer_seq;
    })) << Messages(*who).dump() << inst->Log();
  }
}

TEST_P(ChatMessagesAcross, AMessageSentWhileTheHostIsDownWaitsAndArrivesOnce) {
  a_->Stop();
  // Until B's client notices that A is gone, a send is still handed to it;
  // such a message waits for A's acknowledgement all the same.
  std::vector<std::string> texts;
  json sent;
  ASSERT_TRUE(Eventually([&] {
    texts.push_back("queued " + std::to_string(texts.size()));
    sent = Send(*bob_, texts.back());
    EXPECT_EQ(sent["result"], true) << sent.dump();
    return sent["data"].value("status", "") == "pending";
  }, std::chrono::seconds(40))) << sent.dump() << b_->Log();
  EXPECT_FALSE(sent["data"].contains("hostSeq"));
  auto waiting = Rows(*bob_, texts.back());
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["status"], "pending");

  // A returns; B's client registers again and flushes its outbox.
  a_->Restart();
  ASSERT_TRUE(a_->WaitReady()) << a_->Log();
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Eventually([&] {
      auto on_b = Rows(*bob_, text);
      return on_b.size() == 1 && on_b[0].contains("hostSeq") && on_b[0]["status"] == "delivered";
    }, std::chrono::seconds(40))) << Messages(*bob_).dump() << b_->Log();
  }
  // Another send flushes again; nothing reaches A twice.
  ASSERT_TRUE(BothOnline()) << a_->Log();
  ASSERT_EQ(Send(*bob_, "after the return")["result"], true);
  ASSERT_TRUE(Eventually([&] { return Rows(*cat_, "after the return").size() == 1; })) << c_->Log();
  ASSERT_TRUE(Eventually([&] { return Rows(*ann_, "after the return").size() == 1; })) << a_->Log();
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto on_a = Rows(*ann_, text);
    ASSERT_EQ(on_a.size(), 1u) << Messages(*ann_).dump();
    EXPECT_EQ(on_a[0]["hostSeq"], Rows(*bob_, text)[0]["hostSeq"]);
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, ChatMessagesAcross, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HostOnPostgres" : "HostOnSQLite"; });

}  // namespace
