// The send throttles: calendar-minute flood windows and slow mode measured
// from the last accepted send, on SQLite and PostgreSQL.

#include "apps/chat/throttles.hpp"

#include <gtest/gtest.h>

#include "apps/chat/chat.hpp"
#include "apps/chat/records.hpp"
#include "db/db_fixture.hpp"

namespace {

using namespace chat;

TEST(ChatSendRate, TheCeilingCountsCalendarMinutesPerServerAndMember) {
  SendRateWindows w;
  const std::int64_t noon = 1700000000 - (1700000000 % 60);  // a minute's first second
  for (int i = 0; i < 30; ++i) ASSERT_EQ(w.Deny("s", "ed_a", 30, noon + 1).first, "") << i;
  EXPECT_EQ(w.Deny("s", "ed_a", 30, noon + 1), (std::pair<std::string, std::int64_t>{"rate_limited", 59}));
  EXPECT_EQ(w.Deny("s", "ed_a", 30, noon + 59).second, 1);
  EXPECT_EQ(w.Deny("s", "ed_b", 30, noon + 59).first, "") << "another member";
  EXPECT_EQ(w.Deny("t", "ed_a", 30, noon + 59).first, "") << "another server";
  EXPECT_EQ(w.Deny("s", "ed_a", 30, noon + 60).first, "") << "the next minute";
  // A refusal in a minute's first second names the whole minute.
  EXPECT_EQ(w.Deny("u", "ed_a", 1, noon + 120).first, "");
  EXPECT_EQ(w.Deny("u", "ed_a", 1, noon + 120).second, 60);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(w.Deny("s", "ed_a", 0, noon + 60).first, "") << "0 is no ceiling";
}

TEST(ChatSendRate, WaitsRoundUpToWholeSeconds) {
  struct Case {
    std::chrono::nanoseconds d;
    std::int64_t s;
  } cases[] = {{std::chrono::milliseconds(800), 1}, {std::chrono::seconds(1), 1},
               {std::chrono::milliseconds(1001), 2}, {std::chrono::nanoseconds(0), 1},
               {std::chrono::seconds(59) + std::chrono::nanoseconds(1), 60}};
  for (const Case& k : cases) EXPECT_EQ(WaitSeconds(k.d), k.s) << k.d.count();
}

class ChatSlowMode : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &h_);
  }
  void Member(const std::string& pubkey, std::int64_t slow, std::optional<global::Time> last, bool removed = false) {
    ChatMember m{.ServerID = "srv", .Pubkey = pubkey, .SlowModeSeconds = slow, .LastSendAt = last};
    if (removed) m.RemovedAt = global::Time::Now();
    ASSERT_FALSE(h_.Insert(m));
  }
};

TEST_P(ChatSlowMode, SlowModeCountsFromTheLastAcceptedSendOfALiveMember) {
  const global::Time now = global::Time::Now().UTC();
  Member("ed_recent", 10, now.Add(std::chrono::milliseconds(-9200)));
  Member("ed_done", 10, now.Add(std::chrono::seconds(-10)));
  Member("ed_never", 10, std::nullopt);
  Member("ed_gone", 10, now, /*removed=*/true);
  Member("ed_free", 0, now);
  const auto left = MemberSlowModeLeft(h_, "srv", "ed_recent", now);
  EXPECT_NEAR(std::chrono::duration<double>(left).count(), 0.8, 0.01);
  EXPECT_EQ(WaitSeconds(left), 1);
  for (const char* k : {"ed_done", "ed_never", "ed_gone", "ed_free", "ed_unknown"}) {
    EXPECT_EQ(MemberSlowModeLeft(h_, "srv", k, now).count(), 0) << k;
  }
  SendRateWindows w;
  EXPECT_EQ(RestThrottleDeny(h_, w, "srv", "ed_recent"), "Slow mode is active \xE2\x80\x94 try again in 1s.");
  MarkSendAccepted(h_, "srv", "ed_never");
  EXPECT_GT(MemberSlowModeLeft(h_, "srv", "ed_never", global::Time::Now()).count(), 0);
  EXPECT_EQ(RestThrottleDeny(h_, w, "srv", "ed_done"), "");
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatSlowMode, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
