// The session-status route and the candle-close push in the running test
// edition, on SQLite and PostgreSQL: the route's answers and refusals as a
// signed-in user gets them, the two monitor tasks stored at start, and the
// "candle-alerts-updated" push reaching the owner's browser (an npm "ws"
// peer) once when a "once" alert fires and turns itself off.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "apps/dashboard/candle_close_alert/candle_close_alert.hpp"
#include "apps/dashboard/sessionbell/sessionbell.hpp"
#include "db/store.hpp"
#include "notifications/registry.hpp"
#include "scheduler/scheduler.hpp"
#include "support/run_process.hpp"
#include "support/served_edition.hpp"
#include "support/wait_until.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;

std::string FindNode() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    const std::string p = std::string(dir) + "/node";
    if (std::filesystem::exists(p)) return p;
  }
  return "";
}

// A channel of Ann's that counts what it is asked to send.
class CountingChannel : public notifications::Service {
 public:
  explicit CountingChannel(std::uint64_t user) : user_(user) {}
  std::uint64_t GetID() const override { return 9001; }
  std::string GetType() const override { return "webhook"; }
  std::uint64_t GetUserID() const override { return user_; }
  bool IsEnabled() const override { return true; }
  std::string Label() const override { return "count"; }
  global::Error Send(const std::string&, const std::string& message, const std::string&) override {
    last = message;
    ++sends;
    return {};
  }
  global::Error Shutdown() override { return {}; }
  std::atomic<int> sends{0};
  std::string last;

 private:
  std::uint64_t user_;
};

class BellServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    StartEdition("dashbell");
    if (IsSkipped() || HasFatalFailure()) return;
    ann_ = &SignUp("ann@example.com", "annsmith");
    ASSERT_NO_FATAL_FAILURE(EnableApp(*ann_, "brimel_dashboard"));
    ann_id_ = UserID("ann@example.com");
    ASSERT_NE(ann_id_, 0u);
  }
  json Status(const json& body) { return Call(*ann_, "POST", "/api/dashboard/session-bell/status", body); }

  RawClient* ann_ = nullptr;
  std::uint64_t ann_id_ = 0;
};

TEST_P(BellServed, SessionStatusRouteAndTheStoredTasks) {
  const global::Time now = global::Time::Now();
  auto nyse = dashboard::sessionbell::GetNYSEStatusAndCountdown(now);
  ASSERT_TRUE(nyse.ok());
  json got = Status({{"session", "nyse"}});
  ASSERT_EQ(got["result"], true) << got;
  EXPECT_EQ(got["data"]["isOpen"], nyse->IsOpen);
  EXPECT_EQ(got["data"]["nextEvent"], nyse->NextEvent);
  auto at = global::ParseRFC3339(got["data"]["nextEventTime"].get<std::string>());
  ASSERT_TRUE(at.ok());
  EXPECT_TRUE(at->Equal(nyse->NextEventTime)) << got;

  const std::vector<std::string> entries = {"junk", "Mon, 9:30am - 4pm", "fri, 13-17"};
  const auto custom = dashboard::sessionbell::GetCustomSessionStatusAndCountdown(global::Time::Now(), entries);
  got = Status({{"session", "custom"}, {"customSession", entries}});
  ASSERT_EQ(got["result"], true) << got;
  EXPECT_EQ(got["data"]["isOpen"], custom.IsOpen);
  EXPECT_EQ(got["data"]["nextEvent"], custom.NextEvent);
  at = global::ParseRFC3339(got["data"]["nextEventTime"].get<std::string>());
  ASSERT_TRUE(at.ok());
  EXPECT_TRUE(at->Equal(custom.NextEventTime)) << got;

  const json required = {{"result", false}, {"data", "Custom session data is required"}, {"code", 1009}};
  EXPECT_EQ(Status({{"session", "custom"}, {"customSession", json::array()}}), required);
  EXPECT_EQ(Status({{"session", "custom"}}), required);
  // Only invalid entries: the zero time.
  got = Status({{"session", "custom"}, {"customSession", {"Mon 9-17"}}});
  EXPECT_EQ(got["data"], json({{"isOpen", false}, {"nextEvent", "Opens"}, {"nextEventTime", "0001-01-01T00:00:00Z"}}));
  EXPECT_EQ(Status({{"session", "lse"}}), json({{"result", false}, {"data", nullptr}, {"code", 0}}));
  const json invalid = {{"result", false}, {"data", "Invalid request data"}, {"code", 1009}};
  auto bad = ann_->Send("POST", "/api/dashboard/session-bell/status", "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body, nullptr, false), invalid);
  // The number of entries is bounded: the limit answers, one more is refused.
  const std::size_t limit = dashboard::sessionbell::kMaxCustomSessionEntries;
  std::vector<std::string> many(limit, "Mon, 9:30am - 4pm");
  EXPECT_EQ(Status({{"session", "custom"}, {"customSession", many}})["result"], true);
  many.push_back("fri, 13-17");
  auto over = ann_->Send("POST", "/api/dashboard/session-bell/status",
                         json({{"session", "custom"}, {"customSession", many}}).dump());
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(json::parse(over.body, nullptr, false), invalid);

  scheduler::Scheduler* s = scheduler::Main();
  ASSERT_NE(s, nullptr);
  for (const char* id : {"sessionbell-reminders", "candle-close-alerts"}) {
    auto has = s->HasTask(id);
    ASSERT_TRUE(has.ok());
    EXPECT_TRUE(*has) << id;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id IN ('sessionbell-reminders', 'candle-close-alerts') "
                  "AND cron_pattern = '0 * * * * *'",
                  {}),
            2);
}

TEST_P(BellServed, OnceAlertIsPushedToTheOwnersBrowserOnce) {
  const std::string node = FindNode();
  if (node.empty()) GTEST_SKIP() << "node is not installed; the npm ws peer needs it (scripts/install-deps.sh)";
  const std::string modules = TERMINAL_SOURCE_DIR "/deps/node-ws/node_modules";
  ASSERT_TRUE(std::filesystem::exists(modules + "/ws")) << "npm package ws missing under " << modules;

  auto channel = std::make_shared<CountingChannel>(ann_id_);
  notifications::DefaultRegistry().Set(9001, channel);
  const json alert = {{"leadTimeValue", 5},   {"timeframe", {{"value", 1}, {"unit", "h"}}},
                      {"mode", "once"},       {"message", "hourly"},
                      {"timeframeId", 3},     {"lastTriggerTime", "0001-01-01T00:00:00Z"}};
  const json widget = {{"id", 0}, {"type", "candleCloseAlert"}, {"x", 0}, {"y", 0}, {"w", 2}, {"h", 2},
                       {"config",
                        {{"alerts", {alert}},
                         {"notificationService",
                          {{"id", 9001}, {"name", "count"}, {"type", "webhook"},
                           {"config", {{"title", "t"}, {"message", "{{.timeframe}} {{.mode}} {{.message}}"}}}}}}}};
  json saved = Call(*ann_, "POST", "/api/dashboard/widget/save", widget);
  ASSERT_EQ(saved["result"], true) << saved;
  const std::uint64_t id = saved["data"]["id"];

  const std::filesystem::path ready = dir_ / "peer-ready";
  const json cfg = {{"base", "http://127.0.0.1:" + std::to_string(server_->Port())},
                    {"cookie", ann_->CookieHeader()},
                    {"event", "candle-alerts-updated"},
                    {"ready", ready.string()},
                    {"waitMs", 1500}};
  testsupport::ProcessResult run;
  std::thread peer([&] {
    run = testsupport::RunProcess({"/usr/bin/timeout", "30", "/usr/bin/env", "NODE_PATH=" + modules, node,
                                   TERMINAL_SOURCE_DIR "/tests/apps/dashboard/peer/alerts_peer.js", cfg.dump()});
  });
  const bool listening = testsupport::WaitUntil([&] { return std::filesystem::exists(ready); });
  if (listening) {
    // 10:55 UTC: five minutes before the hourly close, then the next minute.
    const global::Time at = global::Time::Date(2026, 3, 10, 10, 55, 0, 0, global::Location::UTC());
    EXPECT_FALSE(dashboard::candle_close_alert::ProcessReminders(db::MainDB(), at));
    EXPECT_FALSE(dashboard::candle_close_alert::ProcessReminders(db::MainDB(), at.Add(std::chrono::minutes(1))));
  }
  peer.join();
  notifications::DefaultRegistry().Remove(9001);
  ASSERT_TRUE(listening) << run.out;
  ASSERT_EQ(run.status, 0) << run.out;
  const json seen = json::parse(run.out, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << run.out;
  ASSERT_EQ(seen["events"].size(), 1u) << run.out;
  const json& data = seen["events"][0]["data"];
  EXPECT_EQ(data["id"], id);
  EXPECT_EQ(data["userId"], ann_id_);
  EXPECT_EQ(data["config"]["alerts"][0]["mode"], "off");
  EXPECT_EQ(data["config"]["alerts"][0]["lastTriggerTime"], "2026-03-10T11:00:00Z");
  EXPECT_EQ(channel->sends, 1);
  EXPECT_EQ(channel->last, "1h once hourly");
  // What was pushed is what is stored.
  EXPECT_EQ(Call(*ann_, "GET", "/api/dashboard/widget/" + std::to_string(id))["data"], data);
}

INSTANTIATE_TEST_SUITE_P(Engines, BellServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
