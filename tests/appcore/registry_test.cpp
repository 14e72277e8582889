// The registry on its own: route groups from an app's prefix, the two sort
// orders of the app list, enabled states and their cache, the defaults of a
// new account, maintenance mode and the apps' own re-encryption, and which
// apps the construction registers for an edition.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "accessctl/access_fixture.hpp"
#include "appcore/keys.hpp"
#include "appcore/part.hpp"
#include "appcore/registry.hpp"
#include "apps/telegram_bot/core/core.hpp"
#include "conf/config.hpp"
#include "conf/rows.hpp"
#include "db/store.hpp"
#include "edition/edition.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "global/logging.hpp"
#include "program/keys.hpp"
#include "server/apps.hpp"
#include "services/services.hpp"
#include "ws/ws.hpp"

namespace {

// An app that records what the registry did with it.
class ProbeApp : public apps::App, public apps::EncryptionRotator {
 public:
  ProbeApp(std::string id, std::string name, std::string prefix = "probe")
      : id_(std::move(id)), name_(std::move(name)), prefix_(std::move(prefix)) {}

  std::string ID() const override { return id_; }
  std::string ApiPrefix() const override { return prefix_; }
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t) const override { return {}; }
  std::string Author() const override { return "tests"; }
  std::string CatalogSlug() const override { return ""; }
  void ChangedToDisabled(std::uint64_t) override { ++disabled; }
  void ChangedToEnabled(std::uint64_t) override { ++enabled; }
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override { return std::nullopt; }
  std::string Description() const override { return "probe"; }
  std::string Icon() const override { return "probe"; }
  std::string Name() const override { return name_; }
  global::Error Setup(apps::SetupContext& s) override {
    ++setups;
    auto ok = [](web::Ctx& c) { c.SendString("ok"); };
    s.api.Get("/ping", ok);
    s.pub.Get("/ping", ok);
    s.pubrest.Get("/ping", ok);
    return {};
  }
  std::string Version() const override { return "1.0.0"; }
  global::Error RotateEncryption(const enc::Rotation&) override {
    ++rotations;
    return rotate_error;
  }

  std::atomic<int> setups{0}, enabled{0}, disabled{0}, rotations{0};
  global::Error rotate_error;

 private:
  std::string id_, name_, prefix_;
};

// A registry over a fresh main database with the core settings, mounting on
// a web application of its own.
class RegistryTest : public accesstest::AccessDBTest {
 protected:
  void SetUp() override {
    accesstest::AccessDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    ASSERT_FALSE(enc::Init({.encryption_secret = *secret}));
    conf::Init();
    // The menu's order and a new account's apps the registry reads.
    conf::SetPartRows({apps::SettingsPart().settings});
    conf::SetupSettings();
    db::EnsureTable<apps::AppState>();
    api_ = app_.Group("/api");
    pub_ = app_.Group("/public");
    pubrest_ = app_.Group("/pubrest");
    options_ = {.command_line = &ctx_,
                .main_app = &app_,
                .pub = &*pub_,
                .pubrest = &*pubrest_,
                .api = &*api_,
                .timers = &timers_,
                .services = &services_};
  }

  void TearDown() override {
    apps_.Reset();
    sockets_.Reset();
    settings_.Reset();
    bus_.Reset();
    encryptors_.Reset();
    accesstest::AccessDBTest::TearDown();
  }

  std::set<std::string> Routes() const {
    std::set<std::string> out;
    for (const auto& r : app_.Routes()) out.insert(r.method + " " + r.path);
    return out;
  }

  static std::vector<std::string> Field(const std::vector<json::Value>& list, const char* key) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r[key].get<std::string>());
    return out;
  }

  std::int64_t Rows(const std::string& app_id, std::uint64_t user) {
    auto n = db::MainDB().Count<apps::AppState>("app_id = ? AND user_id = ?", {app_id, user});
    return n.ok() ? *n : -1;
  }

  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<enc::Master> encryptors_ = enc::InstallMaster();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<ws::Registry> sockets_ = ws::InstallRegistry();
  global::Installed<apps::State> apps_ = apps::InstallState();
  concurrency::Executor timers_;
  services::Services services_;
  cmd::Context ctx_;
  web::App app_;
  std::optional<web::RouteGroup> api_, pub_, pubrest_;
  apps::InitOptions options_;
};

TEST_P(RegistryTest, APrefixMountsTheSameThreeGroupsHoweverItIsSlashed) {
  for (const char* prefix : {"notes", "/notes", "notes/", "//notes//"}) {
    SCOPED_TRACE(prefix);
    web::App app;
    web::RouteGroup api = app.Group("/api"), pub = app.Group("/public"), pubrest = app.Group("/pubrest");
    apps::InitOptions o = options_;
    o.main_app = &app;
    o.api = &api;
    o.pub = &pub;
    o.pubrest = &pubrest;
    apps::Registry reg(&o);
    auto probe = std::make_shared<ProbeApp>("brimel_notes", "Notes", prefix);
    reg.Register(probe);
    std::set<std::string> routes;
    for (const auto& r : app.Routes()) routes.insert(r.method + " " + r.path);
    for (const char* want : {"GET /api/notes/ping", "GET /public/notes/ping", "GET /pubrest/notes/ping"}) {
      EXPECT_TRUE(routes.contains(want)) << want;
    }
    EXPECT_EQ(probe->setups, 1);
    EXPECT_EQ(reg.GetAppInfo(0)[0]["apiPrefix"], prefix) << "the record shows the app's own text";
  }
}

TEST_P(RegistryTest, APrefixOfSlashesOnlyIsFatalAndTheFirstOfAnIDWins) {
  apps::Registry reg(&options_);
  for (const char* prefix : {"", "/", "///"}) {
    logging::Capture capture;
    reg.Register(std::make_shared<ProbeApp>("empty_prefix", "Empty", prefix));
    EXPECT_EQ(capture.FatalCount(), 1) << "prefix " << prefix;
    EXPECT_TRUE(capture.Contains(logging::Level::kFatal,
                                 "Invalid API prefix for app Empty: prefix cannot be just '/'"));
    EXPECT_EQ(reg.Find("empty_prefix"), nullptr);
  }
  auto first = std::make_shared<ProbeApp>("twice", "First", "first");
  auto second = std::make_shared<ProbeApp>("twice", "Second", "second");
  reg.Register(first);
  reg.Register(second);
  EXPECT_EQ(reg.Find("twice"), first);
  EXPECT_EQ(second->setups, 0) << "a second app of the same ID gets neither Setup nor routes";
  EXPECT_FALSE(Routes().contains("GET /api/second/ping"));
}

TEST_P(RegistryTest, TheListSortsByNameBytesAndTheMenuByTheUsersOrderThenLowerCasedName) {
  apps::Registry reg(&options_);
  const std::pair<const char*, const char*> apps[] = {
      {"a_zeta", "Zeta"}, {"a_alpha", "alpha"}, {"a_beta", "Beta"}, {"a_gamma", "gamma"}};
  for (const auto& [id, name] : apps) reg.Register(std::make_shared<ProbeApp>(id, name, id));
  const std::uint64_t user = AddUser("menu", user_role_);
  events::Default().Publish(events::UserRegistered{.UserID = user, .RoleID = user_role_});  // the user's setting rows

  EXPECT_EQ(Field(reg.GetAppInfo(user), "name"), (std::vector<std::string>{"Beta", "Zeta", "alpha", "gamma"}));

  struct Case {
    std::vector<std::string> order;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{}, {"alpha", "Beta", "gamma", "Zeta"}},
      {{"a_gamma", "a_zeta"}, {"gamma", "Zeta", "alpha", "Beta"}},
      // A repeated ID takes its last place; IDs of no registered app are ignored.
      {{"a_beta", "gone_app", "a_alpha", "a_beta"}, {"alpha", "Beta", "gamma", "Zeta"}},
      {{"a_zeta", "a_gamma", "a_beta", "a_alpha"}, {"Zeta", "gamma", "Beta", "alpha"}},
  };
  conf::Config& core = conf::Instance(conf::kCoreAppID);
  for (const auto& c : cases) {
    auto set = core.SetStrings(user, apps::kMenuAppsOrder.name, c.order);
    ASSERT_FALSE(set) << set.Text();
    EXPECT_EQ(Field(reg.ListEnabled(user), "name"), c.names) << json::Value(c.order).dump();
  }
}

TEST_P(RegistryTest, EnableAndDisableKeepOneRowTellTheAppAndPublish) {
  apps::Registry reg(&options_);
  auto notes = std::make_shared<ProbeApp>("brimel_notes", "Notes", "notes");
  reg.Register(notes);
  std::vector<std::string> published;
  events::Default().Subscribe<events::AppEnabled>(
      [&](const events::AppEnabled& e) { published.push_back("on " + e.AppID + " " + std::to_string(e.UserID)); });
  events::Default().Subscribe<events::AppDisabled>(
      [&](const events::AppDisabled& e) { published.push_back("off " + e.AppID + " " + std::to_string(e.UserID)); });

  EXPECT_FALSE(reg.IsEnabled("brimel_notes", 7));
  ASSERT_FALSE(reg.Enable("brimel_notes", 7));
  ASSERT_FALSE(reg.Enable("brimel_notes", 7));
  EXPECT_EQ(Rows("brimel_notes", 7), 1);
  EXPECT_TRUE(reg.IsEnabled("brimel_notes", 7));
  EXPECT_EQ(reg.GetEnabled("brimel_notes", 7), notes);
  EXPECT_EQ(notes->enabled, 2);

  ASSERT_FALSE(reg.Disable("brimel_notes", 7));
  EXPECT_FALSE(reg.IsEnabled("brimel_notes", 7));
  EXPECT_EQ(reg.GetEnabled("brimel_notes", 7), nullptr);
  EXPECT_EQ(Rows("brimel_notes", 7), 1) << "a row is only switched, never deleted";
  EXPECT_EQ(notes->disabled, 1);

  // Never enabled: the database's not-found, nothing published.
  auto err = reg.Disable("brimel_notes", 8);
  EXPECT_EQ(err.Text(), "record not found");
  // An ID no registered app has is refused: no row, no cache entry, no event.
  EXPECT_TRUE(reg.Enable("not_installed", 7).Is(apps::ErrUnknownApp));
  EXPECT_EQ(Rows("not_installed", 7), 0);
  EXPECT_FALSE(reg.IsEnabled("not_installed", 7));
  EXPECT_EQ(published, (std::vector<std::string>{"on brimel_notes 7", "on brimel_notes 7", "off brimel_notes 7"}));
}

TEST_P(RegistryTest, OnlyAnswersTheDatabaseGaveAreKept) {
  apps::Registry reg(&options_);
  ASSERT_TRUE(db::MainDB().Exec("DROP TABLE app_states").ok());
  {
    logging::Capture quiet;
    EXPECT_FALSE(reg.IsEnabled("brimel_notes", 7)) << "a failed read answers false";
  }
  db::EnsureTable<apps::AppState>();
  apps::AppState row{.AppID = "brimel_notes", .UserID = 7, .Enabled = true};
  ASSERT_FALSE(db::MainDB().Insert(row));
  EXPECT_TRUE(reg.IsEnabled("brimel_notes", 7)) << "the failed read was not kept";

  // What the database answered is kept: a row changed behind the
  // registry's back is not seen.
  ASSERT_TRUE(db::MainDB().Exec("UPDATE app_states SET enabled = ?", {false}).ok());
  EXPECT_TRUE(reg.IsEnabled("brimel_notes", 7));
}

TEST_P(RegistryTest, ANewAccountGetsTheDefaultAppsItsRoleMayUse) {
  apps::Init(options_);
  apps::Registry& reg = *apps::Get();
  for (const char* id : {"a_alpha", "a_beta"}) reg.Register(std::make_shared<ProbeApp>(id, id, id));
  ASSERT_FALSE(conf::Instance(conf::kCoreAppID)
                   .SetStrings(0, apps::kRegistrationDefaultApps.name, {"a_alpha", "a_beta", "a_other_edition"}));
  ASSERT_FALSE(accessctl::SetRoleApps(user_role_, {"a_alpha"}));

  const std::uint64_t user = AddUser("plain", user_role_), admin = AddUser("root", admin_role_);
  events::Default().Publish(events::UserRegistered{.UserID = user, .RoleID = user_role_});
  events::Default().Publish(events::UserRegistered{.UserID = admin, .RoleID = admin_role_});
  EXPECT_TRUE(reg.IsEnabled("a_alpha", user));
  EXPECT_FALSE(reg.IsEnabled("a_beta", user)) << "the role is not granted it";
  EXPECT_EQ(Rows("a_beta", user), 0);
  EXPECT_TRUE(reg.IsEnabled("a_alpha", admin));
  EXPECT_TRUE(reg.IsEnabled("a_beta", admin));
  EXPECT_EQ(Rows("a_other_edition", admin), 0) << "a default this program lacks is passed over";

  // The external list holds what the role may use, seven keys each.
  auto ext = apps::ExtAppsForUser(user);
  ASSERT_EQ(ext.size(), 1u);
  EXPECT_EQ(ext[0]["id"], "a_alpha");
  EXPECT_EQ(ext[0].size(), 7u);
}

TEST_P(RegistryTest, MaintenanceRecordsAppsWithoutRoutesAndRotatesThemInOrder) {
  apps::Registry& reg = apps::InitMaintenance();
  ASSERT_TRUE(reg.Maintenance());
  auto a = std::make_shared<ProbeApp>("a_app", "A", "a");
  auto b = std::make_shared<ProbeApp>("b_app", "B", "b");
  auto c = std::make_shared<ProbeApp>("c_app", "C", "c");
  for (const auto& p : {a, b, c}) reg.Register(p);
  EXPECT_EQ(a->setups + b->setups + c->setups, 0);
  EXPECT_TRUE(Routes().empty());

  auto rotation = enc::NewRotation(*enc::GenerateEncryptionSecret(), *enc::GenerateEncryptionSecret());
  ASSERT_TRUE(rotation.ok());
  ASSERT_FALSE(reg.RotateEncryptedData(*rotation));
  EXPECT_EQ(a->rotations + b->rotations + c->rotations, 3);

  b->rotate_error = global::Error::New("sealed rows unreadable");
  auto err = reg.RotateEncryptedData(*rotation);
  EXPECT_EQ(err.Text(), "app b_app: sealed rows unreadable");
  EXPECT_EQ(c->rotations, 1) << "the walk stops at the failing app";
}

TEST_P(RegistryTest, ConstructionRegistersWhatTheEditionListsAndDeveloperOnlyAppsInDeveloperModeAlone) {
  struct Case {
    std::vector<std::string> available, dev_only;
    bool developer_mode;
    std::vector<std::string> registered;
  };
  const Case cases[] = {
      {{"brimel_welcome", "brimel_notes"}, {}, false, {"brimel_welcome", "brimel_notes"}},
      {{"brimel_welcome", "brimel_notes"}, {"brimel_notes"}, false, {"brimel_welcome"}},
      {{"brimel_welcome", "brimel_notes"}, {"brimel_notes"}, true, {"brimel_welcome", "brimel_notes"}},
      // Developer-only but not available: never.
      {{"brimel_welcome"}, {"brimel_notes"}, true, {"brimel_welcome"}},
      {{"example_app", "extra_app"}, {}, false, {"example_app", "extra_app"}},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(conf::Instance(conf::kCoreAppID).SetBool(0, server::kDeveloperMode.name, c.developer_mode));
    server::Program program;
    program.edition = edition::Current();
    program.edition->AvailableApps = c.available;
    program.edition->DevOnlyAppIDs = c.dev_only;
    program.app_registrars.push_back([](const server::RegisterAppFn& register_app) {
      register_app(std::make_shared<ProbeApp>("extra_app", "Extra", "extra"));
    });
    apps::Registry& reg = apps::InitMaintenance();
    server::RegisterApps(reg, program);
    std::vector<std::string> ids;
    for (const auto& a : reg.Apps()) ids.push_back(a->ID());
    EXPECT_EQ(ids, c.registered) << json::Value(c.available).dump() << " dev-only " << json::Value(c.dev_only).dump()
                                 << " developer mode " << c.developer_mode;
  }
}

// Both compiled-in editions over the program's own apps: the production
// edition registers what its list holds of them, the all-apps edition every
// one, and no app of the program is missing from the all-apps list.
TEST_P(RegistryTest, EachEditionRegistersItsShareOfTheProgramsApps) {
  std::vector<std::string> constructed;
  server::ConstructApps([&](std::shared_ptr<apps::App> app) { constructed.push_back(app->ID()); });
  EXPECT_EQ(constructed, (std::vector<std::string>{"brimel_agents", "brimel_chat", "brimel_charts", "brimel_dashboard",
                                                   "brimel_datapipes", "brimel_welcome", "example_app",
                                                   "brimel_journal", "market_proxy", "brimel_notes",
                                                   "brimel_planner", "brimel_plugin_repo", "brimel_taxes", "brimel_vault",
                                                   "brimel_whiteboard", "brimel_telegram_bot", "brimel_schedulerui"}));
  const auto complete = edition::Compiled(edition::kCompleteID);
  ASSERT_TRUE(complete.has_value());
  for (const auto& id : constructed) EXPECT_TRUE(complete->HasApp(id)) << id << " is not in the all-apps edition";

  ASSERT_FALSE(conf::Instance(conf::kCoreAppID).SetBool(0, server::kDeveloperMode.name, false));
  struct Case {
    std::string_view edition;
    std::vector<std::string> registered;
    bool agents_bridge;  // the Telegram bot's bridge to the agents app is installed
  };
  const Case cases[] = {
      {edition::kProductionID,
       {"brimel_chat", "brimel_welcome", "market_proxy", "brimel_plugin_repo", "brimel_telegram_bot"}, false},
      {edition::kCompleteID, constructed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.edition));
    server::Program program{.edition = edition::Compiled(c.edition)};
    ASSERT_TRUE(program.edition.has_value());
    apps::Registry& reg = apps::InitMaintenance();
    server::RegisterApps(reg, program);
    std::vector<std::string> ids;
    for (const auto& a : reg.Apps()) ids.push_back(a->ID());
    EXPECT_EQ(ids, c.registered);
    EXPECT_EQ(telegram_bot::core::Current().agents_bridge != nullptr, c.agents_bridge);
    // Registered is not set up: the bot finds no bridge until the app's set-up ran.
    EXPECT_EQ(telegram_bot::core::AgentsBridge(), nullptr);
  }
}

// The edition hook's strategy app passes the same filter as the built-in
// apps: registered where the edition lists it (alone or with others), left
// out where it does not, and developer-only like any other app.
TEST_P(RegistryTest, TheStrategyAppIsRegisteredOnlyWhereTheEditionListsIt) {
  struct Case {
    std::vector<std::string> available, dev_only;
    bool developer_mode;
    std::vector<std::string> registered;
  };
  const Case cases[] = {
      {{"zelk5_yqv"}, {}, false, {"zelk5_yqv"}},
      {{"brimel_welcome", "zelk5_yqv"}, {}, false, {"zelk5_yqv"}},
      {{"brimel_welcome"}, {}, false, {}},
      {{}, {}, false, {}},
      {{"zelk5_yqv"}, {"zelk5_yqv"}, false, {}},
      {{"zelk5_yqv"}, {"zelk5_yqv"}, true, {"zelk5_yqv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::Value(c.available).dump() + " dev-only " + json::Value(c.dev_only).dump() +
                 " developer mode " + (c.developer_mode ? "on" : "off"));
    ASSERT_FALSE(conf::Instance(conf::kCoreAppID).SetBool(0, server::kDeveloperMode.name, c.developer_mode));
    server::Program program;
    program.edition = edition::Current();
    program.edition->AvailableApps = c.available;
    program.edition->DevOnlyAppIDs = c.dev_only;
    apps::Registry& reg = apps::InitMaintenance();
    ASSERT_FALSE(server::RegisterEditionApps(reg, program));
    std::vector<std::string> ids;
    for (const auto& a : reg.Apps()) ids.push_back(a->ID());
    EXPECT_EQ(ids, c.registered);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, RegistryTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
