// Kept copies across three instances of the test edition: while C is
// stopped, A keeps a copy of each of bob's messages for cat; when C comes
// back its relay client takes them in batches and acknowledges each, so cat
// lists all of them once and in order and A holds none afterwards. The first
// instance runs on PostgreSQL and the others on SQLite, or the other way
// round.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/store.hpp"
#include "three_instances.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;

using chattest::Call;
using chattest::Eventually;

constexpr int kAway = 250;

class ChatOfflineAcross : public chattest::ThreeInstances {
 protected:
  void SetUp() override {
    StartAndInvite("chat-offline-across");
    if (HasFatalFailure() || IsSkipped()) return;
    JoinBoth();
  }

  std::string Channel() const { return "/api/chat/servers/" + server_ + "/channels/" + channel_; }
  // The texts of bob's messages `who` lists, oldest first, page by page
  // (the joins' system messages left out).
  std::vector<std::string> Texts(RawClient& who) {
    std::vector<std::string> out;
    std::int64_t after = 0;
    for (int page = 0; page < 10; ++page) {
      const json data = Call(who, "GET", Channel() + "/messages?limit=200&after=" + std::to_string(after))["data"];
      if (!data.is_object()) break;
      for (const json& m : data["messages"]) {
        after = std::max(after, m.value("hostSeq", std::int64_t{0}));
        if (m.value("kind", "") != "message" || !m["body"].is_object()) continue;
        const std::string text = m["body"].value("text", "");
        if (text.starts_with("away ")) out.push_back(text);
      }
      if (!data.value("hasMore", false)) break;
    }
    return out;
  }
  // A's kept copies of bob's messages of the server, read from A's own
  // database (a system row of the joins may still be on its way when C
  // stops, and is kept for C too).
  std::int64_t KeptOnA() {
    db::OpenOptions o;
    std::string table = "chat_pending_blobs";
    if (GetParam()) {
      o = {.dialect = db::Dialect::kPostgres, .dsn = pgs_.front()->DSN()};
      table = "chat." + table;
    } else {
      std::string file;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "a")) {
        if (e.path().filename() == "chat.db") file = e.path().string();
      }
      if (file.empty()) return -1;
      o = {.dialect = db::Dialect::kSQLite, .dsn = file + std::string(db::kSQLiteParams)};
    }
    auto h = db::Open(o);
    if (!h.ok()) return -1;
    auto n = h->Query("SELECT COUNT(*) FROM " + table + " WHERE server_id = ? AND sender_pubkey = ?", {server_, bob_key_});
    if (!n.ok() || n->empty()) return -1;
    return n->rows[0][0].Int();
  }

  std::string bob_key_;
};

TEST_P(ChatOfflineAcross, MessagesSentWhileCIsStoppedArriveOnceInOrderAndAreAllAcknowledged) {
  // No ceiling on the sends below.
  ASSERT_EQ(Call(*ann_, "POST", "/api/chat/servers/" + server_ + "/settings/save",
                 {{"key", "maxSendsPerMinute"}, {"value", 0}, {"type", "int"}})["result"],
            true);
  ASSERT_TRUE(Eventually([&] {
    const json rows = Call(*bob_, "GET", "/api/chat/servers/" + server_ + "/settings")["data"];
    for (const json& row : rows) {
      if (row.value("key", "") == "maxSendsPerMinute") return row["value"] == 0;
    }
    return false;
  })) << b_->Log();

  bob_key_ = Call(*bob_, "GET", "/api/chat/identity")["data"]["publicKey"];
  ASSERT_FALSE(bob_key_.empty());
  c_->Stop();
  std::vector<std::string> want;
  for (int i = 0; i < kAway; ++i) {
    want.push_back("away " + std::to_string(i));
    json sent = Call(*bob_, "POST", Channel() + "/messages/send", {{"kind", "message"}, {"body", {{"text", want.back()}}}});
    ASSERT_EQ(sent["result"], true) << sent.dump();
  }
  ASSERT_TRUE(Eventually([&] { return Texts(*ann_).size() >= want.size(); }, std::chrono::seconds(60)))
      << a_->Log();
  ASSERT_EQ(Texts(*ann_), want);
  ASSERT_TRUE(Eventually([&] { return KeptOnA() == kAway; })) << "one copy a message for cat: " << KeptOnA();

  c_->Restart();
  ASSERT_TRUE(c_->WaitReady()) << c_->Log();
  ASSERT_EQ(Call(*cat_, "POST", "/api/chat/servers/" + server_ + "/connect")["result"], true) << c_->Log();
  EXPECT_TRUE(Eventually([&] { return Texts(*cat_).size() >= want.size(); }, std::chrono::seconds(60)))
      << c_->Log() << a_->Log();
  EXPECT_EQ(Texts(*cat_), want) << "each once, in the order bob sent them";
  // Copies go only when C acknowledges them, batch by batch.
  EXPECT_TRUE(Eventually([&] { return KeptOnA() == 0; }, std::chrono::seconds(60))) << KeptOnA() << a_->Log();
}

INSTANTIATE_TEST_SUITE_P(Databases, ChatOfflineAcross, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HostOnPostgres" : "HostOnSQLite"; });

}  // namespace
