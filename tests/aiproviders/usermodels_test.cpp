// User model entries on SQLite and PostgreSQL, level parsing, and the merge
// of a data source's model list with the catalogue, the user's entries and
// the provider's levels.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aiproviders/catalog/catalog.hpp"
#include "aiproviders/providers/providers.hpp"
#include "aiproviders/registry/registry.hpp"
#include "aiproviders/usermodels.hpp"
#include "clk/clock.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"

namespace {

using aiproviders::AIUserModel;
using aiproviders::catalog::ModelInfo;

class UserModels : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(db::LoadMainDB(GetParam() == db::Dialect::kPostgres
                                    ? db::GetDialect("postgres", dsn_)
                                    : db::GetDialect("sqlite", (dir_ / "main.db").string())));
    aiproviders::providers::all::RegisterAll();
    ASSERT_FALSE(aiproviders::EnsureUserModelsTable());
    ASSERT_FALSE(aiproviders::catalog::EnsureTable());
  }
  void TearDown() override {
    main_db_.Reset();
    dbtest::DialectTest::TearDown();
  }
  AIUserModel Save(std::uint64_t user, const std::string& service, const std::string& model,
                   const std::string& display = "", bool reasoning = false, std::optional<std::int64_t> ctx = {},
                   std::vector<std::string> levels = {}, std::string def = "") {
    auto r = aiproviders::UpsertUserModel(user, service, model, display, reasoning, ctx, std::nullopt, levels, def);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : AIUserModel{};
  }

  clk::Fake clock_{clk::FromUnix(1'800'000'000)};
  clk::ScopedDefault use_clock_{clock_};
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<aiproviders::registry::State> providers_ = aiproviders::registry::InstallState();
};

TEST_P(UserModels, EachUserKeepsABoundedList) {
  for (std::int64_t i = 0; i < aiproviders::kMaxUserModelsPerUser; ++i) Save(7, "zai", "m" + std::to_string(i));
  auto over = aiproviders::UpsertUserModel(7, "openai", "one-more", "", false, {}, std::nullopt, {}, "");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), "too many user models: at most 500 per user");
  // Saving over an entry already kept still works at the limit, and other
  // users are not counted against this one.
  Save(7, "zai", "m0", "renamed");
  Save(8, "zai", "m0");
  EXPECT_EQ(aiproviders::ListUserModels(7, "").value().size(),
            static_cast<std::size_t>(aiproviders::kMaxUserModelsPerUser));
}

TEST_P(UserModels, SaveTwiceKeepsOneRowAndItsFirstCreation) {
  AIUserModel first = Save(7, "zai", "glm-x", "X", true, 1000, {"low", "max"}, "max");
  EXPECT_EQ(first.ID, "7:zai:glm-x");
  EXPECT_EQ(first.CreatedAt, 1'800'000'000'000);
  clock_.Advance(std::chrono::milliseconds(1500));
  AIUserModel second = Save(7, "zai", "glm-x", "X2");
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);
  EXPECT_EQ(second.UpdatedAt, first.CreatedAt + 1500);
  Save(7, "openai", "a-model");
  Save(8, "zai", "other-user");
  auto zai = aiproviders::ListUserModels(7, "zai");
  ASSERT_TRUE(zai.ok());
  ASSERT_EQ(zai->size(), 1u);
  EXPECT_EQ((*zai)[0].DisplayName, "X2");
  EXPECT_EQ((*zai)[0].ReasoningLevels, "");
  auto all = aiproviders::ListUserModels(7, "");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Model, "a-model");  // by model

  // Another user's entry is not found for this one, and stays.
  global::Error err = aiproviders::DeleteUserModel(7, "8:zai:other-user");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "user model 8:zai:other-user not found");
  EXPECT_EQ(aiproviders::ListUserModels(8, "").value().size(), 1u);
  EXPECT_FALSE(aiproviders::DeleteUserModel(7, "7:zai:glm-x"));
  EXPECT_TRUE(aiproviders::ListUserModels(7, "zai").value().empty());
}

TEST_P(UserModels, EnrichMergesUserEntriesCatalogueAndProviderLevels) {
  auto h = db::MainDB();
  aiproviders::catalog::AIModelSpec spec{.ModelID = "gemini-2.5-pro", .Provider = "gemini", .MaxInputTokens = 1048576,
                                         .MaxOutputTokens = 65535, .SupportsReasoning = true};
  ASSERT_FALSE(h.Save(spec));
  Save(7, "google_gemini", "gemini-2.5-pro", "My Gemini", true);
  auto g = aiproviders::EnrichGetModels(7, "google_gemini", {});
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].DisplayName, "My Gemini");
  EXPECT_EQ(g[0].ContextWindow, 1048576);  // from the catalogue under "gemini"
  EXPECT_EQ(g[0].MaxOutputTokens, 65535);

  Save(7, "zai", "zz-custom");
  Save(7, "zai", "glm-5-flat", "", false);  // says it does not reason
  Save(7, "zai", "glm-5.3-mine", "", true, std::nullopt, {"low", "max"}, "low");
  std::vector<ModelInfo> listed = {{.Name = "glm-5"}, {.Name = "glm-5-flat"}, {.Name = "glm-4.6"}};
  auto z = aiproviders::EnrichGetModels(7, "zai", listed);
  ASSERT_EQ(z.size(), 5u);
  EXPECT_EQ(z[0].Name, "glm-5");
  EXPECT_EQ(z[0].ReasoningLevels, (std::vector<std::string>{"low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(z[0].DefaultReasoningLevel, "max");
  EXPECT_EQ(z[1].Name, "glm-5-flat");
  EXPECT_TRUE(z[1].ReasoningLevels.empty());
  EXPECT_EQ(z[2].Name, "glm-4.6");
  EXPECT_TRUE(z[2].ReasoningLevels.empty());
  // The user's other entries last, by model, shown by their model ID.
  EXPECT_EQ(z[3].Name, "glm-5.3-mine");
  EXPECT_EQ(z[3].ReasoningLevels, (std::vector<std::string>{"low", "max"}));
  EXPECT_EQ(z[3].DefaultReasoningLevel, "low");
  EXPECT_EQ(z[4].Name, "zz-custom");
  EXPECT_EQ(z[4].DisplayName, "zz-custom");

  EXPECT_EQ(aiproviders::UserReasoningLevels(7, "zai", "glm-5.3-mine"), (std::vector<std::string>{"low", "max"}));
  EXPECT_EQ(aiproviders::UserReasoningLevels(7, "zai", "glm-5.3"), (std::vector<std::string>{"low", "high", "max"}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, UserModels, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

TEST(ReasoningLevels, ParseAndDefault) {
  auto ok = aiproviders::ParseReasoningLevels({" Low ", "HIGH", "", "low"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<std::string>{"low", "high"}));
  struct Bad {
    std::vector<std::string> in;
    std::string want;
  };
  for (const Bad& b : std::vector<Bad>{{{"very high"}, "invalid reasoning level \"very high\""},
                                      {{std::string(33, 'a')}, "invalid reasoning level \"" + std::string(33, 'a') + "\""},
                                      {{"1st"}, "invalid reasoning level \"1st\""}}) {
    auto r = aiproviders::ParseReasoningLevels(b.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), b.want);
  }
  EXPECT_TRUE(aiproviders::ParseReasoningLevels({std::string(32, 'a'), "x-1_y"}).ok());
  EXPECT_EQ(aiproviders::NormalizeDefaultLevel(" Medium ", {}).value(), "medium");
  EXPECT_EQ(aiproviders::NormalizeDefaultLevel("", {"low"}).value(), "");
  auto off = aiproviders::NormalizeDefaultLevel("max", {"low", "high"});
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().Text(), "default reasoning level \"max\" must be one of the declared levels");
  EXPECT_EQ(aiproviders::NormalizeDefaultLevel("a b", {}).error().Text(), "invalid default reasoning level \"a b\"");
  EXPECT_EQ(aiproviders::PositiveOrNil(0), std::nullopt);
  EXPECT_EQ(aiproviders::PositiveOrNil(-3), std::nullopt);
  EXPECT_EQ(aiproviders::PositiveOrNil(5), 5);
}

}  // namespace
