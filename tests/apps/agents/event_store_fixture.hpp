#pragma once
// A migrated agents store on each test database, and small event helpers.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "apps/agents/store.hpp"
#include "db/db_fixture.hpp"

namespace agentstest {

inline agentcore::Event Ev(const std::string& session, const std::string& type, const std::string& data = "{}") {
  return agentcore::Event{.SessionID = session, .Type = type, .Data = data};
}

inline std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class EventStore : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<agents::Store>(h_);
    ASSERT_FALSE(store_->Migrate());
  }
  void TearDown() override {
    store_.reset();
    dbtest::DialectTest::TearDown();
  }
  std::int64_t Count(const std::string& session) {
    auto rows = h_.Query("SELECT COUNT(*) FROM agent_session_events WHERE session_id = ?", {session});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? rows->rows[0][0].Int() : -1;
  }

  context::Context ctx_;
  std::unique_ptr<agents::Store> store_;
};

}  // namespace agentstest
