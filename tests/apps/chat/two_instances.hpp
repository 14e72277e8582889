#pragma once
// Two instances of the test edition, each a process with its own database:
// ann on A and bob on B, both with the chat app on, and B let reach
// loopback hosts so that bob can join what A hosts. The parameter puts A on
// PostgreSQL and B on SQLite (true), or the other way round.
//
//   class ChatCalls : public chattest::TwoInstances {
//    protected:
//     void SetUp() override { StartBoth("chat-calls", "chatcalls"); }
//   };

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

namespace chattest {

class TwoInstances : public ::testing::TestWithParam<bool> {
 protected:
  /// Starts both instances under a directory named for `prefix`, the one on
  /// PostgreSQL in a database named for `database`, and signs ann and bob
  /// up. Without the PostgreSQL test server the test is skipped; a caller
  /// checks IsSkipped() and HasFatalFailure() before going on.
  void StartBoth(const std::string& prefix, const std::string& database) {
    namespace fs = std::filesystem;
    using nlohmann::json;
    if (!testsupport::PgServer::Get().Available()) GTEST_SKIP() << testsupport::PgServer::Get().Reason();
    dir_ = fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam()));
    fs::remove_all(dir_);
    pg_.emplace(database);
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
    auto result = [](testsupport::RawClient& who, const std::string& path, const json& body) {
      const json r = json::parse(who.Send("POST", path, body.dump()).body, nullptr, false);
      return r.is_object() ? r.value("result", json()) : json();
    };
    for (testsupport::RawClient* who : {&*ann_, &*bob_}) {
      ASSERT_EQ(result(*who, "/api/apps/enable", {{"appId", "brimel_chat"}}), true);
    }
    const json allow = json::array(
        {{{"key", "outbound.allowedHosts"}, {"value", {"127.0.0.0/8"}}, {"type", "strings"}, {"appId", "app"}}});
    ASSERT_EQ(result(*bob_, "/api/settings", allow), true);
  }

  void TearDown() override {
    a_.reset();
    b_.reset();
    pg_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::optional<testsupport::OwnPgDatabase> pg_;
  std::optional<testsupport::ServedInstance> a_, b_;
  std::optional<testsupport::RawClient> ann_, bob_;
};

}  // namespace chattest
