// The AI-chat walk of the running test edition (chat_walk_test.sh) on
// PostgreSQL: a database of its own on the test server, named to the walk
// by WALK_PG_DSN; the walk starts the server on it and reads the agents
// store with psql.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "db/db.hpp"
#include "support/pg_database.hpp"
#include "support/run_process.hpp"

namespace {

// One case, named as the suite's PostgreSQL cases are, so that it runs
// with them (label "pg").
class ChatWalk : public ::testing::TestWithParam<const char*> {};

TEST_P(ChatWalk, ANewUsersWalk) {
  testsupport::OwnPgDatabase own("chatwalk");
  if (!own.ok()) GTEST_SKIP() << "PostgreSQL not available: " << own.Why();
  ASSERT_EQ(::setenv("WALK_PG_DSN", own.DSN().c_str(), 1), 0);
  const std::string src = TERMINAL_SOURCE_DIR;
  // The walk's own messages go to its standard error: kept with its output.
  const auto walk = testsupport::RunProcess({"/bin/bash", "-c", "\"$0\" \"$1\" \"$2\" 2>&1",
                                             src + "/tests/apps/agents/walks/chat_walk_test.sh",
                                             TERMINAL_TESTEDITION, src});
  ::unsetenv("WALK_PG_DSN");
  if (walk.status == 77) GTEST_SKIP() << walk.out;
  EXPECT_EQ(walk.status, 0) << walk.out;
  EXPECT_NE(walk.out.find("walk ok"), std::string::npos) << walk.out;
  // The walk's conversations live in this database's agents schema.
  auto h = db::Open({.dialect = db::Dialect::kPostgres, .dsn = own.DSN()});
  ASSERT_TRUE(h.ok()) << h.error().Text();
  auto rows = h->Query("SELECT COUNT(*) FROM agents.agent_sessions WHERE kind = 'chat'");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_GE(rows->rows[0][0].Int(), 2);
  h->Close();
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatWalk, ::testing::Values("postgres"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
