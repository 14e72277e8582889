// The model catalogue on SQLite and PostgreSQL: a sync from a committed
// excerpt of the public list served by the fake AI service, the due rule on
// a fake clock, failures that leave the last sync time alone, and the
// forced sync started by the setting.

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aiproviders/catalog/catalog.hpp"
#include "aiproviders/providers/providers.hpp"
#include "aiproviders/registry/registry.hpp"
#include "bgjobs/bgjobs.hpp"
#include "clk/clock.hpp"
#include "conf/config.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/rows.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "support/fake_ai_server.hpp"
#include "support/loopback_http_server.hpp"
#include "types/types.hpp"

namespace {

namespace catalog = aiproviders::catalog;
using namespace std::chrono_literals;
using testsupport::FakeAIServer;

constexpr const char* kList = AIPROVIDERS_TESTDATA_DIR "/model_prices_and_context_window.json";

class Catalog : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(db::LoadMainDB(GetParam() == db::Dialect::kPostgres ? db::GetDialect("postgres", dsn_)
                                                                    : db::GetDialect("sqlite", (dir_ / "main.db").string())));
    conftest::UseSecret("catalog-test");
    db::DB h = db::MainDB();
    db::EnsureTable<types::User>(&h);
    conf::Init();
    // The catalogue's own rows join the core's, as start-up hands them over.
    conf::SetPartRows({&catalog::DeclareSettings});
    conf::SetupSettings();
    bgjobs::Init({.clock = &clock_});
    aiproviders::providers::all::RegisterAll();
    ASSERT_FALSE(catalog::EnsureTable());
    catalog::SetListURL(ai_.URL() + catalog::kListPath);
    Serve(FakeAIServer::ReadFile(kList));
  }
  void TearDown() override {
    catalog::SetListURL("");
    jobs_.Reset();
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();
    dbtest::DialectTest::TearDown();
  }

  void Serve(std::string body) { ai_.Script(catalog::kListPath, "", {FakeAIServer::JSON(200, std::move(body))}); }
  conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }
  global::Time LastSync() { return Core().GetTime(0, "ai.lastSyncAt"); }
  global::Time Now() const { return global::Time::FromSys(clock_.Now()); }

  clk::Fake clock_{clk::FromUnix(1'800'000'000)};
  clk::ScopedDefault use_clock_{clock_};
  FakeAIServer ai_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<bgjobs::State> jobs_ = bgjobs::InstallState();
  global::Installed<aiproviders::registry::State> providers_ = aiproviders::registry::InstallState();
};

std::vector<std::string> IDs(const std::vector<catalog::AIModelSpec>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ModelID);
  return out;
}

TEST_P(Catalog, SyncKeepsTheRegisteredProvidersRowsAndNeverDeletes) {
  ASSERT_TRUE(LastSync().IsZero());
  ASSERT_FALSE(catalog::SyncModels(context::Background(), catalog::BuiltInProviders()));
  EXPECT_EQ(LastSync().Unix(), Now().Unix());

  // "sample_spec" (an openai entry) is never stored; vertex_ai is no
  // provider's catalogue name; "ollama" is not ollama's ("ollama_chat").
  EXPECT_EQ(IDs(catalog::GetForProvider("openai")), (std::vector<std::string>{"gpt-4.1", "o3", "text-embedding-3-small"}));
  auto gemini = catalog::GetForProvider("gemini");
  ASSERT_EQ(gemini.size(), 1u);
  const auto& g = gemini[0];
  EXPECT_EQ(g.ModelID, "gemini/gemini-2.5-pro");
  EXPECT_EQ(g.MaxInputTokens, 1048576);
  EXPECT_EQ(g.MaxOutputTokens, 65535);
  EXPECT_EQ(g.OutputCostPerReasoningToken, 1e-05);
  EXPECT_TRUE(g.SupportsReasoning && g.SupportsVision && g.SupportsWebSearch);
  EXPECT_FALSE(g.SupportsFunctionCalling);
  EXPECT_EQ(g.DeprecationDate, "2026-06-17");
  EXPECT_EQ(catalog::CountModels().value(), 5);
  auto embed = db::MainDB().First<catalog::AIModelSpec>("model_id = ?", {"text-embedding-3-small"});
  ASSERT_TRUE(embed.ok());
  EXPECT_FALSE(embed->MaxOutputTokens.has_value());  // null in the list
  EXPECT_EQ(catalog::SupportsReasoning("openai", "o3"), true);
  EXPECT_EQ(catalog::SupportsVision("openai", "o3"), false);
  EXPECT_EQ(catalog::SupportsVision("openai", "missing"), std::nullopt);

  auto info = catalog::ToModelInfo(g);
  EXPECT_EQ(rec::ToJSON(info),
            R"({"name":"gemini/gemini-2.5-pro","displayName":"gemini/gemini-2.5-pro","supportsReasoning":true,"contextWindow":1048576,"maxOutputTokens":65535})");

  // A later list without o3 and a new price for gpt-4.1: o3 keeps its row.
  clock_.Advance(std::chrono::hours(30));
  Serve(R"({"gpt-4.1":{"litellm_provider":"openai","mode":"chat","input_cost_per_token":1e-06}})");
  ASSERT_FALSE(catalog::SyncModels(context::Background(), catalog::BuiltInProviders()));
  auto rows = catalog::GetForProvider("openai");
  ASSERT_EQ(IDs(rows), (std::vector<std::string>{"gpt-4.1", "o3", "text-embedding-3-small"}));
  EXPECT_EQ(rows[0].InputCostPerToken, 1e-06);
  EXPECT_EQ(rows[0].UpdatedAt.Unix(), Now().Unix());
  EXPECT_EQ(rows[1].UpdatedAt.Unix(), Now().Unix() - 30 * 3600);
}

TEST_P(Catalog, DueAfterADay) {
  EXPECT_TRUE(catalog::IsSyncDue());  // never synced
  ASSERT_FALSE(Core().SetTime(0, "ai.lastSyncAt", Now().Add(-std::chrono::hours(23))));
  EXPECT_FALSE(catalog::IsSyncDue());
  ASSERT_FALSE(Core().SetTime(0, "ai.lastSyncAt", Now().Add(-std::chrono::hours(25))));
  EXPECT_TRUE(catalog::IsSyncDue());
}

TEST_P(Catalog, FailedOrEmptySyncLeavesTheLastSyncTime) {
  const global::Time before = Now().Add(-std::chrono::hours(48));
  ASSERT_FALSE(Core().SetTime(0, "ai.lastSyncAt", before));
  struct Case {
    std::string name;
    testsupport::Reply reply;
    std::string want;  // "" for success without rows
  };
  std::vector<Case> cases = {
      {"404", FakeAIServer::JSON(404, "{}"), "download catalog: unexpected HTTP 404 from catalog URL"},
      {"no object", FakeAIServer::JSON(200, "[1,2]"), "download catalog: parse catalog JSON: not a JSON object"},
      {"no known provider", FakeAIServer::JSON(200, R"({"x":{"litellm_provider":"nobody"}})"), ""},
      {"over 32 MiB", FakeAIServer::JSON(200, "{\"pad\":\"" + std::string(catalog::kMaxListBytes, 'x') + "\"}"),
       "*response body too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ai_.Script(catalog::kListPath, "", {c.reply});
    global::Error err = catalog::SyncModels(context::Background(), catalog::BuiltInProviders());
    if (c.want.starts_with("*")) {  // the end of a transport error
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Text().starts_with("download catalog: ")) << err.Text();
      EXPECT_TRUE(err.Text().ends_with(c.want.substr(1))) << err.Text();
    } else {
      EXPECT_EQ(err ? err.Text() : "", c.want);
    }
    EXPECT_EQ(LastSync().Unix(), before.Unix());
  }
  EXPECT_EQ(catalog::CountModels().value(), 0);
}

TEST_P(Catalog, TwoQuickForceSyncChangesRunOneSync) {
  std::vector<std::function<void()>> pending;
  ASSERT_FALSE(catalog::SetupSync([&](std::function<void()> fn) { pending.push_back(std::move(fn)); }));
  for (int i = 0; i < 2; ++i) events::Default().Publish(events::SettingChanged{.Key = "app.ai.forceSync"});
  events::Default().Publish(events::SettingChanged{.Key = "app.ai.other"});
  events::Default().WaitBackground();
  ASSERT_EQ(pending.size(), 1u);
  auto job = bgjobs::GetManager()->Get(catalog::kForceJobID);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->Title, "Sync AI model catalog");
  EXPECT_EQ(job->Icon, "scheduler");
  pending[0]();
  job = bgjobs::GetManager()->Get(catalog::kForceJobID);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->Status, bgjobs::kStatusCompleted);
  EXPECT_EQ(job->Description, "Synced 5 model specs");
  EXPECT_EQ(ai_.RequestsTo(catalog::kListPath).size(), 1u);

  // Once it finished (and its job was cleaned up, 5 s later), a new change
  // syncs again; a failure fails the job.
  ASSERT_FALSE(bgjobs::GetManager()->Remove(catalog::kForceJobID));
  ai_.Script(catalog::kListPath, "", {FakeAIServer::JSON(500, "{}")});
  events::Default().Publish(events::SettingChanged{.Key = "app.ai.forceSync"});
  events::Default().WaitBackground();
  ASSERT_EQ(pending.size(), 2u);
  pending[1]();
  job = bgjobs::GetManager()->Get(catalog::kForceJobID);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->Status, bgjobs::kStatusFailed);
  EXPECT_EQ(job->Description, "Sync failed: download catalog: unexpected HTTP 500 from catalog URL");
}

// A forced sync that still waits for its download when the catalogue's
// state ends is cancelled and finished before the state is gone: its job is
// failed by then, and nothing of it is left to run against a database or a
// job list that ends next.
TEST_P(Catalog, EndingTheStateCancelsAForcedSyncInFlightAndWaitsForIt) {
  std::promise<void> asked;
  std::atomic<int> requests{0};
  testsupport::LoopbackHTTPServer* self = nullptr;
  testsupport::LoopbackHTTPServer silent([&](const testsupport::Request&) {
    if (requests.fetch_add(1) == 0) asked.set_value();
    self->WaitForStop();  // a list server that never answers
    return testsupport::Reply{};
  });
  self = &silent;
  auto state = catalog::InstallState();  // a fresh state, whose list URL is set next
  catalog::SetListURL(silent.URL() + catalog::kListPath);
  ASSERT_FALSE(catalog::SetupSync());
  events::Default().Publish(events::SettingChanged{.Key = "app.ai.forceSync"});
  events::Default().WaitBackground();
  auto got = asked.get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready) << "the forced sync never asked for the list";

  auto ended = std::async(std::launch::async, [&] { state.Reset(); });
  const bool in_time = ended.wait_for(30s) == std::future_status::ready;
  silent.Stop();  // lets a sync that was not cancelled go on, so the test ends either way
  ended.wait();
  ASSERT_TRUE(in_time) << "ending the state waited for the download instead of cancelling it";
  auto job = bgjobs::GetManager()->Get(catalog::kForceJobID);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->Status, bgjobs::kStatusFailed) << job->Description;
  EXPECT_NE(job->Description.find("context canceled"), std::string::npos) << job->Description;
  EXPECT_EQ(requests.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Catalog, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
