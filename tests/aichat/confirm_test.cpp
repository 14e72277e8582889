// Confirmations with their stored cards on both engines: approval, refusal,
// the answer of another account, the hour on a fake clock, the end of the
// turn, and requests without a conversation or without the message table.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "aichat/confirm.hpp"
#include "aichat/fake_model.hpp"
#include "aichat/http_request.hpp"
#include "aichat/message.hpp"
#include "aichat/probe_tool.hpp"
#include "aichat/registry.hpp"
#include "aichat/resolve.hpp"
#include "clk/clock.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "global/rec.hpp"

namespace {

using namespace std::chrono_literals;
using aichattest::CallOutcome;
using aichattest::FakeModel;

constexpr std::uint64_t kOwner = 7;
constexpr std::uint64_t kStranger = 8;
constexpr std::uint64_t kConversation = 31;

class ConfirmTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const bool pg = GetParam() == db::Dialect::kPostgres;
    auto err = db::LoadMainDB(pg ? db::ExtendedDialector("postgres", dsn_)
                                 : db::ExtendedDialector("sqlite", (dir_ / "test.db").string()));
    ASSERT_FALSE(err) << err.Text();
    // Nothing in the server makes the message table; the tests do.
    db::EnsureTable<aichat::Message>();
    aichat::RegisterTool(aichattest::ProbeFetchTool());
  }
  void TearDown() override {
    if (auto h = db::MainDB()) h.Close();
    main_db_.Reset();
    dbtest::DialectTest::TearDown();
  }

  // A turn of the owner in a stored conversation, the list holding one host.
  FakeModel Turn(std::uint64_t conversation = kConversation) {
    return FakeModel(aichat::ResolveTools("ai", std::nullopt,
                                          {.user_id = kOwner,
                                           .conversation_id = conversation,
                                           .collector = std::make_shared<aichat::ToolUseCollector>(),
                                           .allowed_urls = {"https://allowed.example/*"}}));
  }

  // Waits (real time, bounded) until `n` confirmations are open.
  static std::vector<aichat::PendingConfirmation> WaitPending(std::size_t n) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto open = aichat::ListPendingConfirmations();
      if (open.size() == n) return open;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "confirmations open: " << aichat::ListPendingConfirmations().size() << ", want " << n;
    return {};
  }

  static aichat::Message Card(std::uint64_t id) {
    auto m = db::MainDB().First<aichat::Message>("id = ?", {static_cast<std::int64_t>(id)});
    EXPECT_TRUE(m.ok()) << m.error().Text();
    return m.ok() ? *m : aichat::Message{};
  }

  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<aichat::State> registry_ = aichat::InstallState();
  global::Installed<aichat::ConfirmState> confirms_ = aichat::InstallConfirmState();
};

TEST_P(ConfirmTest, TheOwnersAnswerDecidesOnceAndMarksTheCard) {
  struct Case {
    const char* name;
    bool approve;
    bool want_ok;
    std::string want_text;
    std::string want_state;
  };
  const Case cases[] = {
      {"approved", true, true, "fetched https://other.example/x", "confirmed"},
      {"refused", false, false, "user denied the request", "rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModel model = Turn();
    auto call = std::async(std::launch::async, [&] { return model.Call({"fetch_probe", R"({"url":"https://other.example/x"})"}); });
    auto open = WaitPending(1);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].UserID, kOwner);
    EXPECT_EQ(open[0].ConfirmID.size(), 36u);
    EXPECT_EQ(open[0].ConfirmID[14], '4') << "a version 4 UUID";
    ASSERT_NE(open[0].MessageID, 0u);

    aichat::Message card = Card(open[0].MessageID);
    EXPECT_EQ(card.ConversationID, kConversation);
    EXPECT_EQ(card.Type, "tool-confirm");
    EXPECT_EQ(card.Role, "");
    EXPECT_EQ(card.State, "pending");
    ASSERT_TRUE(card.Meta.has_value());
    EXPECT_EQ(rec::ToJSON(*card.Meta), R"({"confirmID":")" + open[0].ConfirmID +
                                           R"(","title":"Fetch — allow?","fields":[{"label":"url","value":"https://other.example/x"}]})");

    // Another account cannot answer; the confirmation stays open.
    auto err = aichat::ResolveConfirmation(open[0].ConfirmID, c.approve, kStranger);
    EXPECT_EQ(err.Text(), "not your confirmation");
    EXPECT_EQ(aichat::ListPendingConfirmations().size(), 1u);
    EXPECT_EQ(Card(open[0].MessageID).State, "pending");

    EXPECT_FALSE(aichat::ResolveConfirmation(open[0].ConfirmID, c.approve, kOwner));
    CallOutcome out = call.get();
    EXPECT_EQ(out.ok, c.want_ok);
    EXPECT_EQ(out.text, c.want_text);
    EXPECT_EQ(Card(open[0].MessageID).State, c.want_state);
    EXPECT_TRUE(aichat::ListPendingConfirmations().empty());

    // A second answer changes nothing.
    EXPECT_EQ(aichat::ResolveConfirmation(open[0].ConfirmID, !c.approve, kOwner).Text(),
              "confirmation not found or already resolved");
    EXPECT_EQ(Card(open[0].MessageID).State, c.want_state);
  }
  EXPECT_EQ(aichat::ResolveConfirmation("no-such-id", true, kOwner).Text(),
            "confirmation not found or already resolved");
}

TEST_P(ConfirmTest, AnHourOnTheClockExpiresTheCallAndTheCard) {
  aichat::RegisterTool(aichat::HTTPRequestTool());
  const aichattest::ToolCall calls[] = {
      {"fetch_probe", R"({"url":"https://other.example/"})"},
      {"http_request", R"({"method":"GET","url":"https://other.example/"})"},
  };
  for (const auto& tool_call : calls) {
    SCOPED_TRACE(tool_call.tool);
    clk::Fake fake(clk::FromUnix(1'800'000'000));
    clk::ScopedDefault use(fake);
    FakeModel model = Turn();
    auto call = std::async(std::launch::async, [&] { return model.Call(tool_call); });
    ASSERT_TRUE(fake.WaitForSleepers(1));
    auto open = WaitPending(1);
    ASSERT_EQ(open.size(), 1u);

    fake.Advance(59min);
    ASSERT_EQ(call.wait_for(50ms), std::future_status::timeout) << "still waiting before the hour";
    EXPECT_EQ(aichat::ListPendingConfirmations().size(), 1u);
    fake.Advance(1min);
    CallOutcome out = call.get();
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "confirmation timed out after 1h0m0s");
    EXPECT_EQ(Card(open[0].MessageID).State, "expired");
    EXPECT_TRUE(aichat::ListPendingConfirmations().empty());
    EXPECT_EQ(aichat::ResolveConfirmation(open[0].ConfirmID, true, kOwner).Text(),
              "confirmation not found or already resolved");
    EXPECT_EQ(Card(open[0].MessageID).State, "expired");
  }
}

TEST_P(ConfirmTest, TheEndOfTheTurnExpiresTheCardWithTheContextsError) {
  auto [turn_ctx, stop] = context::WithCancel(context::Background());
  FakeModel model = Turn();
  auto call = std::async(std::launch::async,
                         [&] { return model.Call({"fetch_probe", R"({"url":"https://other.example/"})"}, turn_ctx); });
  auto open = WaitPending(1);
  ASSERT_EQ(open.size(), 1u);
  stop();
  CallOutcome out = call.get();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, global::errs::kCanceled.Text());
  EXPECT_EQ(Card(open[0].MessageID).State, "expired");
  EXPECT_TRUE(aichat::ListPendingConfirmations().empty());
}

TEST_P(ConfirmTest, WithoutAConversationOrATableNoCardIsStoredAndTheAnswerStillArrives) {
  auto count = [] { return db::MainDB().Count<aichat::Message>(); };
  // A request without a conversation stores nothing.
  auto asked = std::async(std::launch::async, [] {
    return aichat::RequestConfirmation(context::Background(), kOwner, 0, "Go?", {});
  });
  auto open = WaitPending(1);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].MessageID, 0u);
  EXPECT_FALSE(aichat::ResolveConfirmation(open[0].ConfirmID, true, kOwner));
  auto answer = asked.get();
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_TRUE(*answer);
  ASSERT_TRUE(count().ok());
  EXPECT_EQ(*count(), 0);

  // The message table missing: the request goes on without a card.
  ASSERT_TRUE(db::MainDB().Exec("DROP TABLE ai_messages").ok());
  auto refused = std::async(std::launch::async, [] {
    return aichat::RequestConfirmation(context::Background(), kOwner, kConversation, "Go?", {});
  });
  open = WaitPending(1);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].MessageID, 0u);
  EXPECT_FALSE(aichat::ResolveConfirmation(open[0].ConfirmID, false, kOwner));
  auto no = refused.get();
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(*no);

  // An allowed URL and the conversation 0 refusal never ask.
  FakeModel job = Turn(0);
  EXPECT_EQ(job.Call({"fetch_probe", R"({"url":"https://allowed.example/a/b"})"}).text,
            "fetched https://allowed.example/a/b");
  EXPECT_EQ(job.Call({"fetch_probe", R"({"url":"https://other.example/"})"}).text,
            "URL https://other.example/ is not in the allowed URLs list for this job");
  EXPECT_TRUE(aichat::ListPendingConfirmations().empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, ConfirmTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
