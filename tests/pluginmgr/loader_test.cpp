// The plugin loader and table "plugins", on SQLite and on the private
// PostgreSQL server: the record's columns and JSON, the lookup by plugin ID,
// one compile per key, eviction that closes, Remove by record ID prefix,
// refused records, failed compiles and the disk cache across a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "clk/clock.hpp"
#include "db/db.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "pluginmgr/instance/instance.hpp"
#include "pluginmgr/loader.hpp"
#include "pluginmgr/pstats/pstats.hpp"
#include "scripting/runtime.hpp"
#include "support/fake_clock_wait.hpp"
#include "support/pg_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using pluginmgr::PluginLoader;
using pluginmgr::types::PluginInfo;
namespace pstats = pluginmgr::pstats;
using namespace std::chrono_literals;

std::string PluginPath(const std::string& name) { return std::string(TEST_PLUGIN_DIR) + "/" + name + ".wasm"; }

PluginInfo Record(std::uint64_t id, std::string plugin_id, std::string path = PluginPath("echo")) {
  PluginInfo r;
  r.ID = id;
  r.PluginID = std::move(plugin_id);
  r.Path = std::move(path);
  r.Enabled = true;
  r.Name = "Echo";
  r.AppID = "datasrc";
  r.Category = "exchange";
  r.Version = "1.0.0";
  return r;
}

class PluginsTableTest : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scripting::InitPlatform());
    if (GetParam() == db::Dialect::kSQLite) {
      auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = dir_ / "main.db"});
      ASSERT_TRUE(h.ok()) << h.error().Text();
      db_ = *h;
    } else {
      auto& pg = testsupport::PgServer::Get();
      if (!pg.Available()) GTEST_SKIP() << "PostgreSQL not available: " << pg.Reason();
      static int n = 0;
      const std::string schema = "plg" + std::to_string(::getpid()) + "_" + std::to_string(++n);
      auto admin = db::Open({.dialect = db::Dialect::kPostgres, .dsn = pg.DSN()});
      ASSERT_TRUE(admin.ok());
      ASSERT_TRUE(admin->Exec("CREATE SCHEMA " + schema).ok());
      admin->Close();
      auto h = db::Open({.dialect = db::Dialect::kPostgres, .dsn = db::AppendSearchPath(pg.DSN(), schema)});
      ASSERT_TRUE(h.ok()) << h.error().Text();
      db_ = *h;
    }
    ASSERT_FALSE(db::Migrate(db_, rec::Info<PluginInfo>()));
  }
  void TearDown() override {
    if (db_) db_.Close();
  }

  std::unique_ptr<PluginLoader> NewLoader(std::vector<pluginmgr::PluginLoaderOption> opts = {}) {
    opts.push_back(pluginmgr::WithDatabase(db_));
    auto l = PluginLoader::New(std::move(opts));
    EXPECT_TRUE(l.ok()) << l.error().Text();
    return std::move(*l);
  }

  testsupport::TempDir dir_;
  db::DB db_;
};

TEST_P(PluginsTableTest, RecordsRoundTripAndTheLowestIDWins) {
  PluginInfo a = Record(0, "shared-id");
  a.AppID = "brimel_taxes";
  a.Tags = {"tax"};
  a.Resources.AllowedNetworkTargets.push_back({.Pattern = "https://api.example.com/*"});
  a.Resources.FsWriteAccess = {{"/srv/a", "/data"}};
  a.Resources.SecretGrants = {{.ConnectionID = 3, .Field = "apiKey"}};
  ASSERT_FALSE(db_.Insert(a));
  PluginInfo b = Record(0, "shared-id");
  ASSERT_FALSE(db_.Insert(b));
  ASSERT_LT(a.ID, b.ID);

  auto loader = NewLoader();
  auto found = loader->GetPluginByID("shared-id");
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(found->ID, a.ID);
  EXPECT_EQ(found->AppID, "brimel_taxes");
  EXPECT_EQ(found->Tags, std::vector<std::string>{"tax"});
  EXPECT_EQ(found->Resources.SecretGrants.at(0).Field, "apiKey");
  EXPECT_EQ(found->Resources.FsWriteAccess.at("/srv/a"), "/data");

  const std::string text = rec::ToJSON(*found);
  EXPECT_EQ(text.find("lastCheckedAt"), std::string::npos);
  EXPECT_EQ(text.find("blockedReason"), std::string::npos);
  EXPECT_NE(text.find(R"("pluginId":"shared-id")"), std::string::npos);
  found->LastCheckedAt = global::Time::Now();
  found->BlockedReason = "key revoked";
  ASSERT_FALSE(db_.Save(*found));
  auto again = loader->GetPluginByID("shared-id");
  ASSERT_TRUE(again->LastCheckedAt);
  EXPECT_EQ(again->BlockedReason, "key revoked");
  EXPECT_NE(rec::ToJSON(*again).find("blockedReason"), std::string::npos);

  auto missing = loader->GetPluginByID("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(pluginmgr::kErrPluginNotFound));

  auto [inst, rec] = *loader->InstanceFromID(context::Background(), "shared-id", "k", {}, {});
  EXPECT_EQ(rec.ID, a.ID);
  EXPECT_EQ(inst->CallWithContext(context::Background(), "echo", "hi").output, "hi");
}

TEST_P(PluginsTableTest, RemoveForgetsOnePluginByItsIDPrefix) {
  // IDs 1 and 12: removing 1 must leave 12.
  PluginInfo one = Record(1, "one");
  PluginInfo twelve = Record(12, "twelve");
  ASSERT_FALSE(db_.Insert(one));
  ASSERT_FALSE(db_.Insert(twelve));
  auto loader = NewLoader();
  auto a = loader->InstanceFromPlugin(context::Background(), "k", {}, {}, one);
  auto b = loader->InstanceFromPlugin(context::Background(), "k", {}, {}, twelve);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(loader->Len(), 2u);

  const auto misses = pstats::LoadCacheMisses();
  loader->Remove("one");
  EXPECT_EQ(loader->Len(), 1u);
  // Forgotten modules stay open; the next acquisition compiles anew.
  EXPECT_EQ((*a)->CallWithContext(context::Background(), "echo", "x").output, "x");
  ASSERT_TRUE(loader->InstanceFromPlugin(context::Background(), "k", {}, {}, twelve).ok());
  EXPECT_EQ(pstats::LoadCacheMisses(), misses);
  ASSERT_TRUE(loader->InstanceFromPlugin(context::Background(), "k", {}, {}, one).ok());
  EXPECT_EQ(pstats::LoadCacheMisses(), misses + 1);

  // A record that is gone empties the whole cache.
  ASSERT_TRUE(db_.DeleteWhere<PluginInfo>("plugin_id = ?", {std::string("twelve")}).ok());
  loader->Remove("twelve");
  EXPECT_EQ(loader->Len(), 0u);
  EXPECT_EQ((*b)->CallWithContext(context::Background(), "echo", "y").output, "y");
}

INSTANTIATE_TEST_SUITE_P(Engines, PluginsTableTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "sqlite" : "postgres"; });

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scripting::InitPlatform()); }
  std::unique_ptr<PluginLoader> NewLoader(std::vector<pluginmgr::PluginLoaderOption> opts = {}) {
    auto l = pluginmgr::NewPluginLoader(std::move(opts));
    EXPECT_TRUE(l.ok()) << l.error().Text();
    return std::move(*l);
  }
};

TEST_F(LoaderTest, OneCompilePerKey) {
  auto loader = NewLoader();
  EXPECT_EQ(loader->MaxCompiled(), 50);
  EXPECT_FALSE(loader->DiskCacheStats());
  const auto hits = pstats::LoadCacheHits(), misses = pstats::LoadCacheMisses();
  auto rec = Record(5, "echo");
  auto a = loader->InstanceFromPlugin(context::Background(), "user:1", {}, {}, rec);
  auto b = loader->InstanceFromPlugin(context::Background(), "user:1", {}, {}, rec);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(pstats::LoadCacheMisses() - misses, 1);
  EXPECT_EQ(pstats::LoadCacheHits() - hits, 1);
  EXPECT_EQ(loader->Len(), 1u);
  // Each instance has its own memory.
  EXPECT_EQ((*a)->CallWithContext(context::Background(), "echo", "a").output, "a");
  EXPECT_EQ((*b)->CallWithContext(context::Background(), "echo", "b").output, "b");

  // An empty key compiles every time and leaves cache and counters alone.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(loader->InstanceFromPlugin(context::Background(), "", {}, {}, rec).ok());
  EXPECT_EQ(pstats::LoadCacheMisses() - misses, 1);
  EXPECT_EQ(pstats::LoadCacheHits() - hits, 1);
  EXPECT_EQ(loader->Len(), 1u);
  EXPECT_FALSE(loader->Close(context::Background()));
  EXPECT_NE((*a)->CallWithContext(context::Background(), "echo", "a").error.Text().find("module is closed"),
            std::string::npos);
}

TEST_F(LoaderTest, TheFiftyFirstKeyEvictsAndClosesTheOldest) {
  auto loader = NewLoader();
  auto rec = Record(9, "echo");
  const auto evictions = pstats::LoadCacheEvictions();
  auto oldest = loader->InstanceFromPlugin(context::Background(), "k0", {}, {}, rec);
  ASSERT_TRUE(oldest.ok());
  for (int i = 1; i < 50; ++i) {
    ASSERT_TRUE(loader->InstanceFromPlugin(context::Background(), "k" + std::to_string(i), {}, {}, rec).ok());
  }
  EXPECT_EQ(loader->Len(), 50u);
  // A hit moves k1 to the front, so k2 would be next after k0.
  ASSERT_TRUE(loader->InstanceFromPlugin(context::Background(), "k1", {}, {}, rec).ok());
  EXPECT_EQ((*oldest)->CallWithContext(context::Background(), "echo", "still").output, "still");
  auto newest = loader->InstanceFromPlugin(context::Background(), "k50", {}, {}, rec);
  ASSERT_TRUE(newest.ok());
  EXPECT_EQ(loader->Len(), 50u);
  EXPECT_EQ(pstats::LoadCacheEvictions() - evictions, 1);
  auto r = (*oldest)->CallWithContext(context::Background(), "echo", "gone");
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error.Text().find("module is closed"), std::string::npos) << r.error.Text();
  EXPECT_EQ((*newest)->CallWithContext(context::Background(), "echo", "new").output, "new");

  // A smaller limit from the option.
  auto small = NewLoader({pluginmgr::WithMaxCompiledPlugins(2)});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(small->InstanceFromPlugin(context::Background(), "k" + std::to_string(i), {}, {}, rec).ok());
  }
  EXPECT_EQ(small->Len(), 2u);
}

TEST_F(LoaderTest, RefusedRecordsAndFailedCompiles) {
  auto loader = NewLoader();
  auto rec = Record(3, "echo");
  ASSERT_TRUE(loader->InstanceFromPlugin(context::Background(), "k", {}, {}, rec).ok());

  auto disabled = rec;
  disabled.Enabled = false;
  auto r1 = loader->InstanceFromPlugin(context::Background(), "k", {}, {}, disabled);
  ASSERT_FALSE(r1.ok());
  EXPECT_TRUE(r1.error().Is(pluginmgr::kErrPluginDisabled));
  auto blocked = rec;
  blocked.Blocked = true;
  blocked.BlockedReason = "author key revoked";
  auto r2 = loader->InstanceFromPlugin(context::Background(), "k", {}, {}, blocked);
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(r2.error().Is(pluginmgr::kErrPluginBlocked));
  EXPECT_EQ(r2.error().Text(), "plugin is blocked: author key revoked");

  // A broken file is not cached; the corrected file compiles next time.
  testsupport::TempDir dir;
  dir.Write("p.wasm", "not a module");
  auto broken = Record(4, "p", dir / "p.wasm");
  auto r3 = loader->InstanceFromPlugin(context::Background(), "k", {}, {}, broken);
  ASSERT_FALSE(r3.ok());
  EXPECT_TRUE(r3.error().Text().starts_with("failed to compile plugin: ")) << r3.error().Text();
  EXPECT_EQ(loader->Len(), 1u);
  std::filesystem::copy_file(PluginPath("echo"), dir / "p.wasm", std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(loader->InstanceFromPlugin(context::Background(), "k", {}, {}, broken).ok());
  EXPECT_EQ(loader->Len(), 2u);

  // An instance that cannot be made: the i32 import.
  auto narrow = Record(6, "narrow", PluginPath("narrow_import"));
  auto r4 = loader->InstanceFromPlugin(
      context::Background(), "k", {},
      {{.name = "shout", .fn = [](const auto&, std::string_view) -> global::Result<std::string> { return std::string(); }}},
      narrow);
  ASSERT_FALSE(r4.ok());
  EXPECT_TRUE(r4.error().Text().starts_with("failed to create instance from plugin: ")) << r4.error().Text();
  EXPECT_EQ(loader->Len(), 3u);  // the compiled module stays

  // The manifest hook mounts directories and may refuse.
  auto hooked = NewLoader({pluginmgr::WithManifestCallback([](const PluginInfo& r, wasm::plugin::Manifest& m) {
    if (r.PluginID == "refused") return global::Error::New("failed to create directory 'x': denied");
    m.config["greeting"] = "from the hook";
    return global::Error{};
  })});
  auto refused = hooked->InstanceFromPlugin(context::Background(), "k", {}, {}, Record(7, "refused"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "failed to create directory 'x': denied");
  auto behave = hooked->InstanceFromPlugin(context::Background(), "k", {}, {}, Record(8, "b", PluginPath("behave")));
  ASSERT_TRUE(behave.ok());
  EXPECT_NE((*behave)->CallWithContext(context::Background(), "handle_command", R"({"name":"config"})")
                .output.find("from the hook"),
            std::string::npos);
}

TEST_F(LoaderTest, DiskCacheServesAfterARestart) {
  testsupport::TempDir dir;
  auto rec = Record(2, "behave", PluginPath("behave"));
  {
    auto first = NewLoader({pluginmgr::WithCache(dir / "cache")});
    ASSERT_TRUE(first->InstanceFromPlugin(context::Background(), "k", {}, {}, rec).ok());
    EXPECT_EQ(first->DiskCacheStats()->hits, 0u);
    EXPECT_EQ(first->DiskCacheStats()->stores, 1u);
    EXPECT_FALSE(first->Close(context::Background()));
  }
  auto second = NewLoader({pluginmgr::WithCache(dir / "cache")});
  auto inst = second->InstanceFromPlugin(context::Background(), "k", {}, {}, rec);
  ASSERT_TRUE(inst.ok());
  EXPECT_EQ(second->DiskCacheStats()->hits, 1u);
  EXPECT_NE((*inst)->CallWithContext(context::Background(), "handle_command", R"({"name":"ok"})").output.find("true"),
            std::string::npos);

  testsupport::TempDir other;
  other.Write("file", "x");
  auto bad = PluginLoader::New({pluginmgr::WithCache(other / "file")});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Text().starts_with("failed to create compilation cache: ")) << bad.error().Text();
  EXPECT_TRUE(bad.error().Is(wasm::kErrCompilationCache)) << bad.error().Text();
}

}  // namespace

namespace {

// A start function that never returns ends at the instantiation bound on
// the clock, without a deadline from the caller.
TEST_F(LoaderTest, AStartFunctionThatNeverReturnsEndsAtTheInstantiationBound) {
  clk::Fake fake(clk::FromUnix(1'700'000'000));
  clk::ScopedDefault use(fake);
  auto loader = NewLoader();
  const auto rec = Record(9, "spinner", PluginPath("start_spin"));
  const std::size_t base = fake.PendingTimers();
  auto made = std::async(std::launch::async,
                         [&] { return loader->InstanceFromPlugin(context::Background(), "", {}, {}, rec); });
  // The bound, then the run's own ceiling: the start function is running.
  EXPECT_TRUE(testsupport::WaitForTimers(fake, base + 2));
  fake.Advance(pluginmgr::kInstantiateTimeout);
  if (made.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the start function was not stopped at the bound";
    fake.Advance(10min);
  }
  auto inst = made.get();
  ASSERT_FALSE(inst.ok());
  EXPECT_TRUE(inst.error().Text().starts_with("failed to create instance from plugin: ")) << inst.error().Text();
  EXPECT_TRUE(inst.error().Is(global::errs::kDeadline)) << inst.error().Text();
  EXPECT_EQ(pluginmgr::kInstantiateTimeout, 30s);
  EXPECT_FALSE(loader->Close(context::Background()));
}

}  // namespace
