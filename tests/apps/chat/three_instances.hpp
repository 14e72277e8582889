#pragma once
// Three instances of the test edition, each a process with its own
// database: A hosts a server "Traders" with its one channel, the users of B
// and C join it through an invite link. The parameter puts A on PostgreSQL
// and the others on SQLite (true), or the other way round.
//
//   class ChatEdits : public chattest::ThreeInstances {
//    protected:
//     void SetUp() override {
//       StartAndInvite("chat-edits");  // instances, users, server, link_
//       if (HasFatalFailure() || IsSkipped()) return;
//       JoinBoth();                    // bob and cat join, both online on A
//     }
//   };

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "db/store.hpp"
#include "support/pg_database.hpp"
#include "support/pg_server.hpp"
#include "support/running_server.hpp"
#include "support/served_instance.hpp"
#include "web/ws_client.hpp"

namespace chattest {

using nlohmann::json;
using testsupport::RawClient;

/// A call whose reply is JSON; a body that is no JSON shows itself in the
/// failure instead of throwing.
inline json Call(RawClient& who, const std::string& method, const std::string& path, const json& body = nullptr) {
  auto r = who.Send(method, path, body.is_null() ? "" : body.dump());
  json j = json::parse(r.body, nullptr, false);
  if (j.is_discarded()) return json{{"status", r.status}, {"raw", r.body}, {"path", path}};
  return j;
}

/// The content type of Form's bodies.
inline const std::string kForm = "multipart/form-data; boundary=XyZ";

/// A multipart body of `fields` and one PNG file part named "file" that
/// carries `data`.
inline std::string Form(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& data) {
  std::string out;
  for (const auto& [k, v] : fields) {
    out += "--XyZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  out += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.png\"\r\nContent-Type: "
         "image/png\r\n\r\n" +
         data + "\r\n--XyZ--\r\n";
  return out;
}

// Generous: three instances on a loaded machine pass rosters and copies slowly,
// and only a failure waits the whole limit.
inline bool Eventually(const std::function<bool()>& ok, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

/// A user's browser socket on an instance, reading the pushes it gets.
class BrowserSocket {
 public:
  BrowserSocket(int port, testsupport::RawClient& who) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    auto c = web::WsClient::Connect("ws://127.0.0.1:" + std::to_string(port) + "/echo",
                                    {.headers = {{"Cookie", who.CookieHeader()}, {"Origin", origin}}});
    if (!c.ok()) return;
    // Pushes reach the socket only once the server has connected it to
    // the namespace: a step taken before the acknowledgement could miss
    // the push it causes.
    if (!c.value()->Send("1;default;;_OnNamespaceConnect;0;0;")) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto m = c.value()->Receive(std::chrono::milliseconds(200));
      if (m.ok() && m->data == "1;;;;;;") {
        ws_ = std::move(*c);
        return;
      }
    }
  }
  bool ok() const { return ws_ != nullptr; }
  // The data of the next push of `event` whose data has "type" `type`
  // (any type when empty); none within the wait.
  std::optional<json> Next(const std::string& event, const std::string& type = {},
                           std::chrono::seconds wait = std::chrono::seconds(20)) {
    auto got = NextOf({event}, type, wait);
    if (!got) return std::nullopt;
    return std::move(got->second);
  }
  // The next push of any of `events` (with "type" `type` when set), as the
  // event's name and data, so a caller sees their order.
  std::optional<std::pair<std::string, json>> NextOf(const std::vector<std::string>& events,
                                                     const std::string& type = {},
                                                     std::chrono::seconds wait = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto m = ws_->Receive(std::chrono::milliseconds(200));
      if (!m.ok()) continue;
      // "wait;namespace;room;event;error;noop;body": the body follows the
      // sixth separator (the fields before it escape theirs).
      std::size_t pos = 0;
      for (int i = 0; i < 6 && pos != std::string::npos; ++i) {
        pos = m->data.find(';', pos);
        if (pos != std::string::npos) ++pos;
      }
      if (pos == std::string::npos) continue;
      json body = json::parse(m->data.substr(pos), nullptr, false);
      if (!body.is_object() || !body.contains("data")) continue;
      const std::string event = body.value("event", "");
      if (std::find(events.begin(), events.end(), event) == events.end()) continue;
      if (type.empty() || (body["data"].is_object() && body["data"].value("type", "") == type)) {
        return std::pair{event, body["data"]};
      }
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<web::WsClient> ws_;
};

class ThreeInstances : public ::testing::TestWithParam<bool> {
 protected:
  /// Starts the instances under a directory named for `prefix`, signs up
  /// ann (A), bob (B) and cat (C) with the chat app on and loopback hosts
  /// allowed, makes ann's server and an invite of five uses (`link_`).
  void StartAndInvite(const std::string& prefix) {
    if (!testsupport::PgServer::Get().Available()) GTEST_SKIP() << testsupport::PgServer::Get().Reason();
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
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
    link_ = a_->URL() + "/public/chat/join#" + invite["data"]["code"].get<std::string>();
  }

  /// bob and cat join through `link_`; returns once both are online on A.
  void JoinBoth() {
    for (auto [who, handle] : {std::pair{&*bob_, "bob"}, std::pair{&*cat_, "cat"}}) {
      json joined = Call(*who, "POST", "/api/chat/servers/join", {{"inviteUrl", link_}, {"handle", handle}});
      ASSERT_EQ(joined["result"], true) << joined.dump();
    }
    ASSERT_TRUE(BothOnline()) << roster_.dump();
  }

  /// Both members' relay clients are registered with A.
  bool BothOnline() {
    return Eventually(
        [&] {
          int online = 0;
          roster_ = Call(*ann_, "GET", "/api/chat/servers/" + server_ + "/members");
          for (const json& m : roster_["data"]) {
            if ((m.value("handle", "") == "bob" || m.value("handle", "") == "cat") && m.value("online", false)) {
              ++online;
            }
          }
          return online == 2;
        },
        std::chrono::seconds(40));
  }

  /// `who`'s instance counts the member `handle` online on A's server (its
  /// presence came through A), so it routes to that member through A.
  bool SeesOnline(RawClient& who, const std::string& handle) {
    return Eventually(
        [&] {
          const json members = Call(who, "GET", "/api/chat/servers/" + server_ + "/members");
          for (const json& m : members["data"]) {
            if (m.value("handle", "") == handle) return m.value("online", false);
          }
          return false;
        },
        std::chrono::seconds(40));
  }

  /// B's chat store, for a test that arranges or reads it directly: the
  /// file under B's directory, or B's own PostgreSQL database (the first
  /// one made, as A is on SQLite then) in the app's schema.
  db::OpenOptions ChatStoreOfB() const {
    if (GetParam()) {
      return {.dialect = db::Dialect::kSQLite,
              .dsn = (dir_ / "b" / "appdata" / "brimel_chat" / "chat.db").string() + std::string(db::kSQLiteParams)};
    }
    return {.dialect = db::Dialect::kPostgres, .dsn = db::AppendSearchPath(pgs_.front()->DSN(), "chat")};
  }

  void TearDown() override {
    a_.reset();
    b_.reset();
    c_.reset();
    pgs_.clear();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::vector<std::unique_ptr<testsupport::OwnPgDatabase>> pgs_;
  std::optional<testsupport::ServedInstance> a_, b_, c_;
  std::optional<RawClient> ann_, bob_, cat_;
  std::string server_, channel_, link_;
  json roster_;
};

}  // namespace chattest
