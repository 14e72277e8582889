#pragma once
// A run engine over scripted model steps on a migrated store of each test
// database, with its clock fake and its pushes recorded: the common ground
// of the tests of work that tasks hand on.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "aiproviders/registry/registry.hpp"
#include "apps/agents/runner.hpp"
#include "apps/agents/runner_scripted.hpp"
#include "clk/clock.hpp"
#include "event_store_fixture.hpp"
#include "support/wait_until.hpp"

namespace agentstest {

class DelegationRunner : public EventStore {
 protected:
  struct Push {
    std::string event;
    json::Value data;
  };

  void SetUp() override {
    EventStore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    agents::scripted::Register();
    runner_ = std::make_unique<agents::Runner>(*store_, registry_, agents::Runner::Options{.clock = &clock_});
    runner_->BrowserPush = [this](std::uint64_t, const std::string& ev, const json::Value& data) {
      std::lock_guard lock(mu_);
      pushes_.push_back({ev, data});
    };
    runner_->LoadConnection = [this](std::uint64_t id) -> global::Result<agents::RunConnection> {
      std::lock_guard lock(mu_);
      auto it = scripts_.find(id);
      if (it == scripts_.end()) return global::errs::kNotFound;
      return agents::RunConnection{.ID = id, .UserID = 1, .Service = "scripted", .Config = {{"script", it->second}}};
    };
    runner_->ThinkingOptions = [](std::uint64_t, const std::string&, const std::string&,
                                  const std::string&) -> std::optional<json::Value> { return std::nullopt; };
    runner_->UserContextWindow = [](std::uint64_t, const std::string&, const std::string&) -> std::int64_t {
      return 64000;
    };
  }
  void TearDown() override {
    runner_.reset();
    EventStore::TearDown();
  }

  // A connection whose model plays `steps`, one per model call; returns it
  // with the script's name.
  std::pair<std::uint64_t, std::string> Script(std::vector<agents::scripted::Step> steps) {
    const std::uint64_t conn = next_conn_++;
    const std::string script = "dg" + std::to_string(conn) + (GetParam() == db::Dialect::kSQLite ? "l" : "p");
    agents::scripted::Define(script, std::move(steps));
    std::lock_guard lock(mu_);
    scripts_[conn] = script;
    return {conn, script};
  }
  // A task of `user` whose model plays `steps`.
  std::string Task(std::vector<agents::scripted::Step> steps, const std::string& title = "nightly",
                   std::uint64_t user = 1, std::int64_t depth = 2) {
    const auto [conn, script] = Script(std::move(steps));
    agents::Session s{.UserID = user, .Title = title, .Model = "m1", .ConnectionID = conn, .DelegationDepth = depth};
    EXPECT_FALSE(store_->CreateSession(ctx_, s));
    script_of_[s.ID] = script;
    return s.ID;
  }
  // The task's log in short: user messages ("+q" when steered), answers
  // and tool results ("!" for an error), and the turn's end reason.
  std::vector<std::string> Log(const std::string& id, bool messages_only = false) {
    auto log = store_->ReadBySession(ctx_, id, 0, 0);
    EXPECT_TRUE(log.ok());
    std::vector<std::string> out;
    for (const auto& e : log.ok() ? *log : std::vector<agentcore::Event>{}) {
      json::Value d = *json::Parse(e.Data);
      if (e.Type == "user/message")
        out.push_back(d.value("text", std::string()) + (d.value("queued", false) ? "+q" : ""));
      if (messages_only) continue;
      if (e.Type == "assistant/message") out.push_back("answer:" + d.value("text", std::string()));
      if (e.Type == "tool/result")
        out.push_back(std::string("result:") + (d.value("isError", false) ? "!" : "") + d.value("text", std::string()));
      if (e.Type == "turn/end") out.push_back("end:" + d.value("reason", std::string()));
    }
    return out;
  }
  std::vector<std::string> Messages(const std::string& id) { return Log(id, true); }
  bool Ended(const std::string& id) {
    return testsupport::WaitUntil([&] { return !runner_->IsRunning(id); });
  }
  std::vector<Push> Pushes() {
    std::lock_guard lock(mu_);
    return pushes_;
  }

  clk::Fake clock_{clk::FromUnix(1780275750)};  // 2026-06-01 01:02:30 UTC
  clk::ScopedDefault use_clock_{clock_};
  global::Installed<aiproviders::registry::State> providers_ = aiproviders::registry::InstallState();
  agentcore::Registry registry_;
  std::unique_ptr<agents::Runner> runner_;
  std::mutex mu_;
  std::vector<Push> pushes_;
  std::map<std::uint64_t, std::string> scripts_;
  std::map<std::string, std::string> script_of_;
  std::uint64_t next_conn_ = 300;
};

}  // namespace agentstest
