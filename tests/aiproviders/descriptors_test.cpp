// Provider descriptors on SQLite and PostgreSQL: artifacts written with
// Python's zipfile (sizes at the limit, a forged declared size, extra or
// nested entries), payload checks, conflicts with built-in providers and
// other data sources, re-installs, restore, and the descriptor's data
// source.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aiproviders/descriptors.hpp"
#include "aiproviders/providers/providers.hpp"
#include "aiproviders/registry/registry.hpp"
#include "datasrc/builtin/ai/aiplugin.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"

namespace {

using aiproviders::AIProviderDescriptor;
constexpr const char* kMaker = AIPROVIDERS_TESTS_DIR "/make_artifact.py";

class Descriptors : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(db::LoadMainDB(GetParam() == db::Dialect::kPostgres
                                    ? db::GetDialect("postgres", dsn_)
                                    : db::GetDialect("sqlite", (dir_ / "main.db").string())));
    aiproviders::providers::all::RegisterAll();
    ASSERT_FALSE(aiproviders::EnsureDescriptorsTable());
    work_ = std::filesystem::temp_directory_path() / ("h40-desc-" + std::to_string(::getpid()) + "-" +
                                                     std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 20));
    std::filesystem::remove_all(work_);
    std::filesystem::create_directories(work_);
  }
  void TearDown() override {
    aiproviders::SetServiceTakenCheck(nullptr);
    std::filesystem::remove_all(work_);
    main_db_.Reset();
    dbtest::DialectTest::TearDown();
  }

  // A zip of `entries` (name -> content) made by the Python script.
  std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& extra = "") {
    static int n = 0;
    std::string out = (work_ / ("a" + std::to_string(++n) + ".zip")).string();
    std::string cmd = std::string("/usr/bin/python3 ") + kMaker + " " + out;
    int i = 0;
    for (const auto& [name, content] : entries) {
      std::string file = (work_ / ("c" + std::to_string(n) + "_" + std::to_string(i++))).string();
      std::ofstream(file, std::ios::binary) << content;
      cmd += " '" + name + "=" + file + "'";
    }
    cmd += " " + extra;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }
  std::string Payload(const std::string& service, const std::string& models = "") {
    return R"({"service":")" + service + R"(","name":"Acme AI","catalogId":"acme","baseUrl":"https://api.acme.test/v1")" +
           (models.empty() ? "" : R"(,"models":)" + models) + "}";
  }
  std::string Error(const std::string& zip) {
    global::Error err = aiproviders::ValidateProviderArtifactZip(zip);
    return err ? err.Text() : "";
  }

  std::filesystem::path work_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<aiproviders::registry::State> providers_ = aiproviders::registry::InstallState();
};

TEST_P(Descriptors, ArchiveShapeAndSizeOnTheRealBytes) {
  const std::string p = Payload("acme");
  EXPECT_EQ(Error(Zip({{"provider.json", p}}, "--pad 262144")), "");
  EXPECT_EQ(Error(Zip({{"provider.json", p}}, "--pad 262145")), "provider.json exceeds 262144 bytes");
  // The archive claims 1,000 bytes for the 262,145 it holds.
  std::string forged = Error(Zip({{"provider.json", p}}, "--pad 262145 --understate 1000"));
  EXPECT_FALSE(forged.empty());
  EXPECT_TRUE(forged == "provider.json exceeds 262144 bytes" || forged.starts_with("read provider.json: ")) << forged;
  EXPECT_EQ(Error(Zip({{"x/provider.json", p}})), "artifact must contain exactly one entry named provider.json");
  EXPECT_EQ(Error(Zip({{"provider.json", p}, {"LICENSE", "MIT"}})),
            "artifact must contain exactly one entry named provider.json");
  EXPECT_EQ(Error(Zip({{"provider.json", "{nope"}})).rfind("decode provider.json: ", 0), 0u);
}

TEST_P(Descriptors, PayloadChecks) {
  auto with = [&](const std::string& field, const std::string& value) {
    json::Value j = json::Value::parse(Payload("acme"));
    j[field] = json::Value::parse(value);
    return Error(Zip({{"provider.json", j.dump()}}));
  };
  const std::string pattern = "^[a-z][a-z0-9_-]{1,31}$";
  struct Case {
    std::string field, value, want;
  };
  std::vector<Case> cases = {
      {"service", R"("a")", "service \"a\" must match " + pattern},
      {"service", "\"a" + std::string(32, 'b') + "\"", "service \"a" + std::string(32, 'b') + "\" must match " + pattern},
      {"service", R"("Acme")", "service \"Acme\" must match " + pattern},
      {"service", R"("a1_b-c")", ""},
      {"name", R"("  ")", "name must not be empty"},
      {"baseUrl", R"("ftp://acme.test")", "baseUrl \"ftp://acme.test\" must be an absolute http(s) URL"},
      {"baseUrl", R"("/v1/chat")", "baseUrl \"/v1/chat\" must be an absolute http(s) URL"},
      {"baseUrl", R"("HTTPS://api.acme.test")", ""},
      {"catalogId", R"("Bad")", "catalogId \"Bad\" must match " + pattern + " (or be omitted)"},
      {"models", R"([{"name":"m"},{"name":"m"}])", "duplicate model name \"m\""},
      {"models", R"([{"name":""}])", "model name must not be empty"},
      {"models", R"([{"name":"m","reasoningLevels":["Low"]}])", "model \"m\": invalid reasoning level \"Low\""},
      {"models", R"([{"name":"m","reasoningLevels":["low","high"],"defaultReasoningLevel":"medium"}])",
       "model \"m\": defaultReasoningLevel \"medium\" must be a member of reasoningLevels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + " " + c.value);
    EXPECT_EQ(with(c.field, c.value), c.want);
  }
}

TEST_P(Descriptors, ApplyConflictsReplacesAndRestores) {
  for (const std::string service : {"openai", "acp", "github_copilot_cli"}) {
    auto r = aiproviders::ApplyProviderDescriptorZip(Zip({{"provider.json", Payload(service)}}));
    ASSERT_FALSE(r.ok()) << service;
    EXPECT_EQ(r.error().Text(), "service \"" + service + "\" conflicts with a built-in provider");
  }
  EXPECT_EQ(db::MainDB().Count<AIProviderDescriptor>().value(), 0);

  auto first = aiproviders::ApplyProviderDescriptorZip(Zip({{"provider.json", Payload("acme")}}));
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->ModelsJSON, "null");
  EXPECT_TRUE(aiproviders::DescriptorModels(*first).value().empty());
  auto second = aiproviders::ApplyProviderDescriptorZip(
      Zip({{"provider.json", Payload("acme", R"([{"name":"acme-1","reasoningLevels":["low","max"],"defaultReasoningLevel":"max"}])")}}));
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_NE(second->ID, first->ID);
  auto rows = db::MainDB().Find<AIProviderDescriptor>();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  auto models = aiproviders::DescriptorModels((*rows)[0]);
  ASSERT_TRUE(models.ok());
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].DefaultReasoningLevel, "max");
  int acme = 0;
  for (const auto& p : aiproviders::registry::All()) acme += p->ID() == "acme";
  EXPECT_EQ(acme, 1);
  EXPECT_EQ(aiproviders::registry::Lookup("acme")->CatalogID(), "acme");

  // A fresh process: restore registers the stored descriptor again.
  providers_ = aiproviders::registry::InstallState();
  EXPECT_EQ(aiproviders::registry::Lookup("acme"), nullptr);
  auto restored = aiproviders::RestoreProviderDescriptors();
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(restored->size(), 1u);
  EXPECT_NE(aiproviders::registry::Lookup("acme"), nullptr);

  // Its data source: the stored list, other commands refused, a key needed.
  datasrc::core::Connection c;
  c.ID = 3;
  c.Service = "acme";
  auto missing = datasrc::builtin::ai::NewDescriptorSource((*rows)[0], c, std::make_shared<datasrc::ratelimit::RateLimiter>());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "apiKey is required for Acme AI");
  c.Configuration = {{"apiKey", "sk-acme"}};
  auto src = datasrc::builtin::ai::NewDescriptorSource((*rows)[0], c, std::make_shared<datasrc::ratelimit::RateLimiter>());
  ASSERT_TRUE(src.ok());
  auto r = (*src)->HandleCommand(context::Background(), {.Name = "getModels"});
  ASSERT_TRUE(r.Result) << r.Error;
  EXPECT_EQ(r.Data["models"][0]["name"], "acme-1");
  EXPECT_EQ((*src)->HandleCommand(context::Background(), {.Name = "chat"}).Error, "unknown command: chat");
  auto fields = (*src)->GetConfigFields();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].Description, "Override the endpoint (proxy, self-hosted mirror). Default: `https://api.acme.test/v1`");
}

INSTANTIATE_TEST_SUITE_P(Dialects, Descriptors, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
