// The channel table and the registry on SQLite and PostgreSQL: sealed
// secrets at rest, the masked reply form, lookups, the filling at start,
// the desktop channel of new users and the re-sealing under a new secret.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conf/config.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/ext_error.hpp"
#include "global/logging.hpp"
#include "notifications/channels.hpp"
#include "notifications/keys.hpp"
#include "notifications/notifications.hpp"

namespace {

using notifications::ServiceConnection;

// A channel whose behaviour the registry tests set.
class FakeService : public notifications::Service {
 public:
  FakeService(std::uint64_t id, std::uint64_t user, std::string label, bool enabled = true)
      : id_(id), user_(user), label_(std::move(label)), enabled_(enabled) {}
  std::uint64_t GetID() const override { return id_; }
  std::string GetType() const override { return "webhook"; }
  std::uint64_t GetUserID() const override { return user_; }
  bool IsEnabled() const override { return enabled_; }
  std::string Label() const override { return label_; }
  global::Error Send(const std::string&, const std::string&, const std::string&) override { return {}; }
  global::Error Shutdown() override {
    ++shutdowns;
    return {};
  }
  int shutdowns = 0;

 private:
  std::uint64_t id_, user_;
  std::string label_;
  bool enabled_;
};

class NotificationStoreTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const bool pg = GetParam() == db::Dialect::kPostgres;
    auto err = db::LoadMainDB(pg ? db::ExtendedDialector("postgres", dsn_)
                                 : db::ExtendedDialector("sqlite", (dir_ / "test.db").string()));
    ASSERT_FALSE(err) << err.Text();
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    secret_ = *secret;
    ASSERT_FALSE(enc::Init({.encryption_secret = secret_}));
    db::EnsureTable<ServiceConnection>();
  }

  void TearDown() override {
    if (auto h = db::MainDB()) h.Close();
    main_db_.Reset();
    dbtest::DialectTest::TearDown();
  }

  // The config column as stored.
  static json::Value StoredConfig(std::uint64_t id) {
    auto rows = db::MainDB().Query("SELECT config FROM notification_services WHERE id = ?", {id});
    EXPECT_TRUE(rows.ok() && rows->rows.size() == 1);
    if (!rows.ok() || rows->rows.size() != 1) return {};
    auto v = json::Parse(rows->rows[0][0].Text());
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : json::Value();
  }

  static ServiceConnection Conn(std::string type, json::Value config, std::uint64_t user = 5) {
    return {.Label = type + " channel", .Type = std::move(type), .Config = std::move(config), .UserID = user,
            .Enabled = true, .CreatedAt = global::Time::Now().UTC()};
  }

  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<enc::Master> encryptors_ = enc::InstallMaster();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<notifications::ServiceRegistry> registry_ = notifications::InstallRegistry();
  std::string secret_;
};

TEST_P(NotificationStoreTest, SecretsAreSealedAtRestOpenInMemoryAndMaskedInReplies) {
  auto mail = Conn("email", {{"smtpHost", "mail.example.org"}, {"smtpPort", "587"}, {"password", "hunter2"}});
  ASSERT_FALSE(notifications::Store(db::MainDB(), mail));
  auto empty = Conn("email", {{"smtpHost", "mail.example.org"}, {"smtpPort", "587"}, {"password", ""}});
  ASSERT_FALSE(notifications::Store(db::MainDB(), empty));
  auto hook = Conn("webhook", {{"url", "https://hooks.example.org/x?token=abc"}});
  ASSERT_FALSE(notifications::Store(db::MainDB(), hook));

  // At rest: the password is ciphertext of the owner's key, nothing else is.
  const json::Value stored = StoredConfig(mail.ID);
  const std::string sealed = stored["password"].get<std::string>();
  EXPECT_NE(sealed, "hunter2");
  EXPECT_EQ(sealed.find("hunter2"), std::string::npos);
  auto opened = enc::ForUser(5)->Decrypt(sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "hunter2");
  EXPECT_FALSE(enc::ForUser(6)->Decrypt(sealed).ok()) << "sealed with another user's key";
  EXPECT_EQ(StoredConfig(empty.ID)["password"], "");
  EXPECT_EQ(StoredConfig(hook.ID)["url"], "https://hooks.example.org/x?token=abc");

  // In memory after a load: open.
  auto loaded = notifications::LoadOne(db::MainDB(), 5, mail.ID);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Config["password"], "hunter2");
  EXPECT_EQ(mail.Config["password"], "hunter2") << "the caller's record keeps the open value";

  // In replies: masked when non-empty, the owner never written.
  auto reply = json::Parse(notifications::MaskedJSON(*loaded).text);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)["config"]["password"], "********");
  EXPECT_EQ((*reply)["config"]["smtpHost"], "mail.example.org");
  EXPECT_FALSE(reply->contains("userId"));
  EXPECT_FALSE(reply->contains("UserID"));
  std::vector<std::string> keys;
  for (auto it = reply->begin(); it != reply->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "createdAt", "enabled", "id", "label", "type"}));
  const std::string text = notifications::MaskedJSON(*loaded).text;
  EXPECT_TRUE(text.starts_with(R"({"id":)" + std::to_string(mail.ID) + R"(,"label":"email channel","type":"email","enabled":true,"createdAt":)"))
      << text;
  auto shown_empty = json::Parse(notifications::MaskedJSON(*notifications::LoadOne(db::MainDB(), 5, empty.ID)).text);
  EXPECT_EQ((*shown_empty)["config"]["password"], "");
  auto shown_hook = json::Parse(notifications::MaskedJSON(*notifications::LoadOne(db::MainDB(), 5, hook.ID)).text);
  EXPECT_EQ((*shown_hook)["config"]["url"], "https://hooks.example.org/x?token=abc");

  // Another user's ID finds nothing.
  EXPECT_TRUE(notifications::LoadOne(db::MainDB(), 6, mail.ID).error().Is(global::errs::kNotFound));
}

TEST_P(NotificationStoreTest, ASecretThatIsNoTextFailsTheWriteAndStoresNothing) {
  auto bad = Conn("ntfy", {{"url", "ntfy.example.org"}, {"token", 42}});
  auto err = notifications::Store(db::MainDB(), bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "config field \"token\" requires encryption but value is not a string");
  auto count = db::MainDB().Count<ServiceConnection>();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);
}

TEST_P(NotificationStoreTest, LookupsReportUnknownAndForeignChannelsApart) {
  auto& reg = notifications::DefaultRegistry();
  reg.Set(3, std::make_shared<FakeService>(3, 7, "mine"));
  {
    logging::Capture log;
    auto miss = reg.Get(99);
    ASSERT_FALSE(miss.ok());
    const auto* ext = global::AsExtError(miss.error());
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->Code, 1016);
    EXPECT_EQ(ext->UserMessage, "Could not find notification service with ID 99");
    EXPECT_EQ(ext->Error(), "notification service 99 not found");
    int errors = 0;
    for (const auto& l : log.Lines()) errors += l.level == logging::Level::kError ? 1 : 0;
    EXPECT_EQ(errors, 1);
  }
  auto foreign = reg.GetForUser(8, 3);
  ASSERT_FALSE(foreign.ok());
  EXPECT_TRUE(foreign.error().Is(notifications::ErrServiceNotOwned));
  EXPECT_EQ(global::AsExtError(foreign.error()), nullptr);
  EXPECT_EQ(foreign.error().Text(), "notification service not owned by requesting user: service 3, user 8");
  auto own = reg.GetForUser(7, 3);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ((*own)->Label(), "mine");

  // A user never sends through another user's channel.
  auto sent = notifications::SendForUser(8, 3, "t", "m", "r");
  ASSERT_TRUE(sent);
  ASSERT_NE(global::AsExtError(sent), nullptr);
  EXPECT_EQ(global::AsExtError(sent)->Code, 1016);
}

TEST_P(NotificationStoreTest, EnabledListsSortByLabelWithoutRegardToCase) {
  auto& reg = notifications::DefaultRegistry();
  reg.Set(1, std::make_shared<FakeService>(1, 7, "beta"));
  reg.Set(2, std::make_shared<FakeService>(2, 7, "Alpha"));
  reg.Set(3, std::make_shared<FakeService>(3, 8, "gamma"));
  reg.Set(4, std::make_shared<FakeService>(4, 7, "Delta", false));
  auto labels = [](const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["label"].get<std::string>());
    return out;
  };
  EXPECT_EQ(labels(reg.ListEnabled()), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(labels(reg.ListEnabledForUser(7)), (std::vector<std::string>{"Alpha", "beta"}));
  EXPECT_EQ(reg.ListEnabledForUser(9), json::Value::array());
  EXPECT_EQ(reg.ListEnabled()[0], (json::Value{{"id", 2}, {"label", "Alpha"}, {"type", "webhook"}}));
}

TEST_P(NotificationStoreTest, StartUpRegistersEveryRowItCanBuildAndSkipsTheOthers) {
  auto hook = Conn("webhook", {{"url", "https://hooks.example.org/x"}});
  auto unknown = Conn("pager", json::Value::object());
  auto broken = Conn("ntfy", {{"url", "ntfy.example.org"}});  // no token
  auto desk = Conn("desktopNotification", json::Value::object());
  for (auto* c : {&hook, &unknown, &broken, &desk}) ASSERT_FALSE(notifications::Store(db::MainDB(), *c));

  logging::Capture log;
  notifications::RegisterAllUserServices();
  auto& reg = notifications::DefaultRegistry();
  EXPECT_TRUE(reg.Get(hook.ID).ok());
  EXPECT_TRUE(reg.Get(desk.ID).ok());
  EXPECT_FALSE(reg.Get(unknown.ID).ok());
  EXPECT_FALSE(reg.Get(broken.ID).ok());
  EXPECT_TRUE(log.Contains(logging::Level::kWarn,
                           "Failed to register notification service " + std::to_string(unknown.ID) +
                               ": no factory for service type: pager"))
      << log.Text();
  EXPECT_TRUE(log.Contains(logging::Level::kWarn, "Failed to register notification service " +
                                                      std::to_string(broken.ID) +
                                                      ": ntfy authentication token is required"))
      << log.Text();
  auto count = db::MainDB().Count<ServiceConnection>();
  EXPECT_EQ(*count, 4) << "rows that do not build stay in the table";
}

TEST_P(NotificationStoreTest, ANewUserGetsOneDesktopChannel) {
  events::Default().Subscribe<events::UserRegistered>(
      [](const events::UserRegistered& e) { notifications::SetupDesktopNotificationService(e.UserID); });
  events::Default().Publish(events::UserRegistered{.UserID = 12});
  auto rows = notifications::LoadForUser(db::MainDB(), 12);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = (*rows)[0];
  EXPECT_EQ(row.Label, "Desktop Notifications");
  EXPECT_EQ(row.Type, "desktopNotification");
  EXPECT_EQ(row.Config, json::Value::object());
  EXPECT_TRUE(row.Enabled);
  auto svc = notifications::DefaultRegistry().GetForUser(12, row.ID);
  ASSERT_TRUE(svc.ok());
  EXPECT_EQ((*svc)->GetType(), "desktopNotification");
  EXPECT_TRUE(notifications::LoadForUser(db::MainDB(), 13)->empty());
}

TEST_P(NotificationStoreTest, RotationResealsSecretsSkipsUnknownTypesAndLeavesTheRestAlone) {
  auto mail = Conn("email", {{"smtpHost", "mail.example.org"}, {"smtpPort", "587"}, {"password", "hunter2"}});
  auto hook = Conn("webhook", {{"url", "https://hooks.example.org/x"}});
  auto odd = Conn("pager", {{"token", "t"}});
  for (auto* c : {&mail, &hook, &odd}) ASSERT_FALSE(notifications::Store(db::MainDB(), *c));
  const json::Value hook_before = StoredConfig(hook.ID);
  auto next = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(next.ok());
  auto rotation = enc::NewRotation(secret_, *next);
  ASSERT_TRUE(rotation.ok());

  logging::Capture log;
  ASSERT_FALSE(notifications::RotateEncryption(*rotation));
  EXPECT_TRUE(log.Contains(logging::Level::kInfo,
                           "[rotation] notifications: re-encrypted 1 value(s), skipped 1 undecryptable"))
      << log.Text();
  EXPECT_TRUE(log.Contains(logging::Level::kWarn, "[rotation] notifications: skipping notification_services[" +
                                                      std::to_string(odd.ID) + "]: unknown service type \"pager\""))
      << log.Text();
  const std::string sealed = StoredConfig(mail.ID)["password"].get<std::string>();
  auto under_new = rotation->NewForUser(5)->Decrypt(sealed);
  ASSERT_TRUE(under_new.ok());
  EXPECT_EQ(*under_new, "hunter2");
  EXPECT_FALSE(rotation->OldForUser(5)->Decrypt(sealed).ok());
  EXPECT_EQ(StoredConfig(mail.ID)["smtpHost"], "mail.example.org");
  EXPECT_EQ(StoredConfig(hook.ID), hook_before);

  // A second run finds the value already under the new secret and keeps it.
  logging::Capture again;
  ASSERT_FALSE(notifications::RotateEncryption(*rotation));
  EXPECT_TRUE(again.Contains(logging::Level::kInfo, "re-encrypted 0 value(s), skipped 1 undecryptable"))
      << again.Text();
  EXPECT_EQ(StoredConfig(mail.ID)["password"], sealed);
}

TEST_P(NotificationStoreTest, RotationSkipsAValueThatOpensUnderNeitherSecret) {
  auto mail = Conn("email", {{"smtpHost", "h"}, {"smtpPort", "25"}, {"password", "x"}});
  ASSERT_FALSE(notifications::Store(db::MainDB(), mail));
  ASSERT_TRUE(db::MainDB()
                  .Exec("UPDATE notification_services SET config = ? WHERE id = ?",
                        {R"({"smtpHost":"h","smtpPort":"25","password":"never-sealed"})", mail.ID})
                  .ok());
  auto rotation = enc::NewRotation(secret_, *enc::GenerateEncryptionSecret());
  ASSERT_TRUE(rotation.ok());
  logging::Capture log;
  ASSERT_FALSE(notifications::RotateEncryption(*rotation));
  EXPECT_TRUE(log.Contains(logging::Level::kInfo, "re-encrypted 0 value(s), skipped 1 undecryptable")) << log.Text();
  EXPECT_EQ(StoredConfig(mail.ID)["password"], "never-sealed");
  // Loading passes such a value on as stored.
  EXPECT_EQ(notifications::LoadOne(db::MainDB(), 5, mail.ID)->Config["password"], "never-sealed");
}

TEST_P(NotificationStoreTest, RotationOverADatabaseWithoutTheTableHasNothingToDo) {
  ASSERT_TRUE(db::MainDB().Exec("DROP TABLE notification_services").ok());
  auto rotation = enc::NewRotation(secret_, *enc::GenerateEncryptionSecret());
  ASSERT_TRUE(rotation.ok());
  logging::Capture log;
  ASSERT_FALSE(notifications::RotateEncryption(*rotation));
  EXPECT_TRUE(log.Contains(logging::Level::kInfo, "re-encrypted 0 value(s), skipped 0 undecryptable")) << log.Text();
}

// The desktop channel follows the owner's switch, and a user without a row
// of it has desktop notifications on, as the switch's declared default says.
TEST_P(NotificationStoreTest, TheDesktopChannelFollowsTheOwnersSwitch) {
  auto conf_state = conf::InstallState();
  conf::Init();
  auto desk = notifications::desktop::NewFromConnection({.ID = 1, .Label = "desk", .Type = "desktopNotification",
                                                         .UserID = 5, .Enabled = true});
  EXPECT_TRUE(desk->IsEnabled()) << "no row: the declared default";

  conf::Config& core = conf::Instance(conf::kCoreAppID);
  conf::Setting row = conf::Define(std::string(notifications::kBrowserNotificationsAllow.name), conf::kTypeBool, true);
  row.Label = "Desktop Notifications";
  core.EnsureSettings({row});
  ASSERT_FALSE(core.Set(5, notifications::kBrowserNotificationsAllow, false));
  EXPECT_FALSE(desk->IsEnabled());
  ASSERT_FALSE(core.Set(5, notifications::kBrowserNotificationsAllow, true));
  EXPECT_TRUE(desk->IsEnabled());
}

INSTANTIATE_TEST_SUITE_P(Engines, NotificationStoreTest,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres), dbtest::DialectLabel);

}  // namespace
