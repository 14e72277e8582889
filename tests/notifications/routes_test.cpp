// The channel routes as users meet them: the serve command started in this
// process on SQLite and on the private PostgreSQL server, driven over HTTP
// with sign-up, sign-in and the CSRF token; loopback stubs stand for the
// ntfy server and the Bot API.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "conf/config.hpp"
#include "db/db.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "global/logging.hpp"
#include "httpclient/keys.hpp"
#include "notifications/channels.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"
#include "support/loopback_http_server.hpp"
#include "support/pg_server.hpp"
#include "support/served_edition.hpp"
#include "user/keys.hpp"
#include "web/ws_client.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::NextPush;
using testsupport::RawClient;
using testsupport::RawResponse;
using testsupport::Reply;
using testsupport::Request;

constexpr const char* kPassword = "Correct-Horse-9";

class RoutesTest : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    testsupport::BlockStopSignals();  // before the peers' threads start
    ntfy_ = std::make_unique<testsupport::LoopbackHTTPServer>(
        [](const Request&) { return Reply{.body = R"({"id":"m1"})"}; });
    refusing_bot_api_ = std::make_unique<testsupport::LoopbackHTTPServer>([](const Request&) {
      return Reply{.status = 401, .reason = "Unauthorized", .body = R"({"ok":false,"description":"Unauthorized"})"};
    });
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    secret_ = *secret;
    // The core alone, as the channels meet it, without the test edition's apps.
    change_program_ = [](server::Program) { return server::Program{}; };
    StartEdition("notifications", [this](cmd::Context& c) { c.serve.encryption_secret = secret_; });
    if (IsSkipped() || HasFatalFailure()) return;
    // Into the running server's own state.
    notifications::SetEndpoints({.ntfy_scheme = "http", .telegram_base_url = refusing_bot_api_->URL()});
    port_ = server_->Port();
    ann_ = &SignUp("ann@example.org", "annie", kPassword);
    bob_ = &SignUp("bob@example.org", "bobbie", kPassword);
    ann_id_ = UserID("ann@example.org");
    bob_id_ = UserID("bob@example.org");
    ASSERT_NE(ann_id_, 0u);
    ASSERT_NE(bob_id_, 0u);
    // The peers listen on loopback, which the outbound policy opens only
    // when the administrator lists it.
    ASSERT_FALSE(conf::Instance("app").SetStrings(0, httpclient::kOutboundAllowedHosts.name, {"127.0.0.1"}));
  }

  void TearDown() override {
    ServedEditionTest::TearDown();
    notifications::SetEndpoints({});
  }

  // The output of a shell command.
  static std::string Run(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
      char buf[4096];
      while (std::fgets(buf, sizeof buf, f)) out += buf;
      ::pclose(f);
    }
    return out;
  }

  static json Body(const RawResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }
  static json Fail(int code, const std::string& sentence) {
    return {{"result", false}, {"data", sentence}, {"code", code}};
  }
  static json Ok(json data) { return {{"result", true}, {"data", std::move(data)}, {"code", 0}}; }

  json Save(RawClient& c, const std::string& type, json body) {
    return Body(c.Send("POST", "/api/notification/service/save/" + type, body.dump()));
  }

  std::unique_ptr<web::WsClient> Socket(RawClient& who) { return testsupport::BrowserSocket(port_, who); }

  std::string NtfyHost() const { return "127.0.0.1:" + std::to_string(ntfy_->Port()); }

  // The config column as stored.
  static json StoredConfig(std::uint64_t id) {
    auto rows = db::MainDB().Query("SELECT config FROM notification_services WHERE id = ?", {id});
    if (!rows.ok() || rows->rows.size() != 1) return nullptr;
    return json::parse(rows->rows[0][0].Text());
  }
  static std::int64_t Rows() {
    auto rows = db::MainDB().Query("SELECT COUNT(*) FROM notification_services");
    return rows.ok() ? rows->rows[0][0].Int() : -1;
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<testsupport::LoopbackHTTPServer> ntfy_;
  std::unique_ptr<testsupport::LoopbackHTTPServer> refusing_bot_api_;
  RawClient* ann_ = nullptr;
  RawClient* bob_ = nullptr;
  std::uint64_t ann_id_ = 0, bob_id_ = 0;
  std::string secret_;
};

TEST_P(RoutesTest, NewUsersHaveADesktopChannelListedWhileBrowserNotificationsAreAllowed) {
  const json services = Body(ann_->Send("GET", "/api/notification/services"));
  ASSERT_TRUE(services["result"].get<bool>()) << services;
  ASSERT_EQ(services["data"]["desktopNotification"].size(), 1u) << services;
  const json desk = services["data"]["desktopNotification"][0];
  EXPECT_EQ(desk["label"], "Desktop Notifications");
  EXPECT_EQ(desk["config"], json::object());
  EXPECT_FALSE(desk.contains("userId"));

  const json enabled = Body(ann_->Send("GET", "/api/notifications/enabled"));
  EXPECT_EQ(enabled, Ok(json::array({{{"id", desk["id"]}, {"label", "Desktop Notifications"},
                                      {"type", "desktopNotification"}}})));
  ASSERT_FALSE(conf::Instance("app").SetBool(ann_id_, "browser.notifications.allow", false));
  EXPECT_EQ(Body(ann_->Send("GET", "/api/notifications/enabled")), Ok(json::array()));

  const json supported = Body(ann_->Send("GET", "/api/notification/supported"));
  ASSERT_EQ(supported["data"].size(), 5u);
  EXPECT_EQ(supported["data"][0], (json{{"type", "desktopNotification"}, {"label", "Desktop Notification"},
                                        {"description", "Classic desktop notifictions"},
                                        {"icon", "desktop-notification"}, {"messageType", "text"},
                                        {"systemInternal", true}}));
  EXPECT_EQ(supported["data"][4]["messageType"], "json");

  // Without channels the list is an empty object.
  EXPECT_EQ(Body(ann_->Send("POST", "/api/notification/service/delete",
                           json{{"id", desk["id"]}, {"type", "desktopNotification"}}.dump())),
            Ok(nullptr));
  EXPECT_EQ(Body(ann_->Send("GET", "/api/notification/services")), Ok(json::object()));
}

TEST_P(RoutesTest, TheDesktopTryOutAndChannelChangesArePushedToTheOwnerOnly) {
  auto ann_sock = Socket(*ann_);
  auto bob_sock = Socket(*bob_);
  ASSERT_TRUE(ann_sock && bob_sock);
  const json desk = Body(ann_->Send("GET", "/api/notification/services"))["data"]["desktopNotification"][0];
  EXPECT_EQ(Body(ann_->Send("POST", "/api/notification/send",
                           json{{"serviceId", desk["id"]}, {"title", "T"}, {"message", "M"}, {"rcpt", "desktop"}}
                               .dump())),
            Ok(nullptr));
  EXPECT_EQ(NextPush(*ann_sock, "show-desktop-notification"), R"({"title":"T","message":"M","rcpt":"desktop"})");

  const json saved = Save(*ann_, "webhook", {{"label", "Hook"}, {"config", {{"url", "http://127.0.0.1:9/"}}}});
  ASSERT_TRUE(saved["result"].get<bool>()) << saved;
  EXPECT_EQ(NextPush(*ann_sock, "notification-services-changed"), "null");
  // Bob's browser heard of neither.
  EXPECT_EQ(NextPush(*bob_sock, "show-desktop-notification", std::chrono::milliseconds(300)), "");
}

TEST_P(RoutesTest, SavedPasswordsAreCiphertextAtRestAndTheMaskKeepsThem) {
  const json config = {{"smtpHost", "mail.example.org"}, {"smtpPort", "587"}, {"username", "ann"},
                       {"password", "hunter2"}, {"fromAddr", "ann@example.org"}, {"useAuth", true}};
  const json saved = Save(*ann_, "email", {{"label", "Mail"}, {"config", config}});
  ASSERT_TRUE(saved["result"].get<bool>()) << saved;
  EXPECT_EQ(saved["data"]["config"]["password"], "********");
  EXPECT_EQ(saved["data"]["enabled"], true);
  const std::uint64_t id = saved["data"]["id"].get<std::uint64_t>();
  const std::string sealed = StoredConfig(id)["password"].get<std::string>();
  EXPECT_NE(sealed, "hunter2");
  EXPECT_EQ(sealed.find("hunter2"), std::string::npos);
  if (GetParam() == db::Dialect::kSQLite) {
    // As an operator would look.
    const std::string shown =
        Run("sqlite3 " + server_->Context().serve.db_path + " \"SELECT config FROM notification_services WHERE id = " +
            std::to_string(id) + "\"");
    EXPECT_NE(shown.find(sealed), std::string::npos) << shown;
    EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  }

  // The form sends the mask back with a new label: the password stays.
  json edit = config;
  edit["password"] = "********";
  const json again = Save(*ann_, "email", {{"id", id}, {"label", "Mail 2"}, {"config", edit}});
  ASSERT_TRUE(again["result"].get<bool>()) << again;
  EXPECT_EQ(again["data"]["label"], "Mail 2");
  auto opened = enc::ForUser(ann_id_)->Decrypt(StoredConfig(id)["password"].get<std::string>());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "hunter2");

  // An empty password with authentication on is refused, and the stored
  // channel stays as it was.
  edit["password"] = "";
  EXPECT_EQ(Save(*ann_, "email", {{"id", id}, {"label", "Mail 3"}, {"config", edit}}),
            Fail(1009, "SMTP password is required when authentication is enabled"));
  auto kept = enc::ForUser(ann_id_)->Decrypt(StoredConfig(id)["password"].get<std::string>());
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, "hunter2");
  const json listed = Body(ann_->Send("GET", "/api/notifications/enabled"));
  bool found = false;
  for (const auto& e : listed["data"]) found = found || (e["id"] == id && e["label"] == "Mail 2");
  EXPECT_TRUE(found) << listed;
}

TEST_P(RoutesTest, SavesAreRefusedForUnknownTypesForeignChannelsAndFailingBuilds) {
  EXPECT_EQ(Save(*ann_, "pager", {{"label", "x"}, {"config", json::object()}}),
            Fail(1009, "Unsupported notification service type: pager"));
  const json mine = Save(*ann_, "webhook", {{"label", "Hook"}, {"config", {{"url", "http://127.0.0.1:9/x"}}}});
  ASSERT_TRUE(mine["result"].get<bool>()) << mine;
  const auto id = mine["data"]["id"].get<std::uint64_t>();
  const auto rows = Rows();

  // Bob can neither replace, try out nor delete Ann's channel.
  EXPECT_EQ(Save(*bob_, "webhook", {{"id", id}, {"label", "Mine now"}, {"config", {{"url", "http://127.0.0.1:9/y"}}}}),
            Fail(1016, "Could not find notification service with ID " + std::to_string(id)));
  EXPECT_EQ(Save(*bob_, "webhook", {{"id", 99999}, {"label", "x"}, {"config", {{"url", "http://127.0.0.1:9/y"}}}}),
            Fail(1016, "Could not find notification service with ID 99999"));
  EXPECT_EQ(Body(bob_->Send("POST", "/api/notification/send",
                           json{{"serviceId", id}, {"title", "t"}, {"message", "{}"}, {"rcpt", ""}}.dump())),
            Fail(1016, "Could not find notification service with ID " + std::to_string(id)));
  EXPECT_EQ(Body(bob_->Send("POST", "/api/notification/service/delete", json{{"id", id}, {"type", "webhook"}}.dump())),
            Ok(nullptr));
  EXPECT_EQ(StoredConfig(id)["url"], "http://127.0.0.1:9/x");
  EXPECT_EQ(Rows(), rows);

  // A Telegram bot whose token the Bot API refuses leaves no row behind.
  EXPECT_EQ(Save(*ann_, "telegram", {{"label", "Bot"}, {"config", {{"token", "123:abc"}}}}),
            Fail(1015, "Failed to create Telegram bot"));
  EXPECT_EQ(Save(*ann_, "telegram", {{"label", "Bot"}, {"config", json::object()}}),
            Fail(1009, "Telegram bot token is required"));
  EXPECT_EQ(Rows(), rows);

  // A label is required.
  const json unlabelled = Save(*ann_, "webhook", {{"config", {{"url", "http://127.0.0.1:9/x"}}}});
  EXPECT_EQ(unlabelled["code"], 1009);
}

TEST_P(RoutesTest, SendAndSignInNotificationsGoOnlyThroughTheUsersOwnChannel) {
  const json ntfy = Save(*bob_, "ntfy", {{"label", "Phone"}, {"config", {{"url", NtfyHost()}, {"token", "tk_bob"}}}});
  ASSERT_TRUE(ntfy["result"].get<bool>()) << ntfy;
  const auto bob_channel = ntfy["data"]["id"].get<std::uint64_t>();
  EXPECT_EQ(ntfy["data"]["config"]["token"], "********");
  const json annc = Save(*ann_, "ntfy", {{"label", "Ann"}, {"config", {{"url", NtfyHost()}, {"token", "tk_ann"}}}});
  const auto ann_channel = annc["data"]["id"].get<std::uint64_t>();

  // The try-out of the web client.
  EXPECT_EQ(Body(bob_->Send("POST", "/api/notification/send",
                           json{{"serviceId", bob_channel}, {"title", "Hi"}, {"message", "Test"}, {"rcpt", "bob"}}
                               .dump())),
            Ok(nullptr));
  ASSERT_EQ(ntfy_->Requests().size(), 1u);
  EXPECT_EQ(ntfy_->Requests()[0].target, "/bob");
  EXPECT_EQ(ntfy_->Requests()[0].Header("Authorization"), "Bearer tk_bob");

  // Bob asks for sign-in notifications on his own channel: a sign-in sends.
  auto& core = conf::Instance("app");
  ASSERT_FALSE(core.SetBool(bob_id_, user::kSignInNotificationEnabled.name, true));
  ASSERT_FALSE(core.SetInt(bob_id_, user::kSignInNotificationServiceID.name, static_cast<std::int64_t>(bob_channel)));
  ASSERT_FALSE(core.SetString(bob_id_, user::kSignInNotificationRecipient.name, "bob-signins"));
  RawClient again(port_);
  again.RefreshCrumb();
  auto in = again.Send("POST", "/signin/email", json{{"email", "bob@example.org"}, {"password", kPassword}}.dump());
  ASSERT_EQ(in.status, 200) << in.body;
  ASSERT_EQ(ntfy_->Requests().size(), 2u);
  const auto signin = ntfy_->Requests()[1];
  EXPECT_EQ(signin.target, "/bob-signins");
  EXPECT_EQ(signin.Header("Authorization"), "Bearer tk_bob");
  EXPECT_TRUE(signin.Header("Title").ends_with(": New Sign In Detected")) << signin.Header("Title");
  EXPECT_TRUE(signin.body.starts_with("A new sign in was detected for your account.")) << signin.body;

  // Naming Ann's channel sends nothing.
  ASSERT_FALSE(core.SetInt(bob_id_, user::kSignInNotificationServiceID.name, static_cast<std::int64_t>(ann_channel)));
  RawClient third(port_);
  third.RefreshCrumb();
  in = third.Send("POST", "/signin/email", json{{"email", "bob@example.org"}, {"password", kPassword}}.dump());
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(ntfy_->Requests().size(), 2u);
}

// An ordinary user's webhook is the user's URL: it reaches no internal
// listener until the administrator lists it, and the user cannot list it.
TEST_P(RoutesTest, AUsersWebhookReachesNoInternalListenerUntilTheAdministratorListsIt) {
  testsupport::LoopbackHTTPServer listener([](const Request&) { return Reply{.body = "{}"}; });
  const std::string port = std::to_string(listener.Port());
  ASSERT_FALSE(conf::Instance("app").SetStrings(0, httpclient::kOutboundAllowedHosts.name, {}));
  auto send = [&](std::uint64_t id) {
    return Body(bob_->Send("POST", "/api/notification/send",
                          json{{"serviceId", id}, {"title", "t"}, {"message", "{}"}, {"rcpt", "x"}}.dump()));
  };
  struct Case {
    std::string url;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/hook", "127.0.0.1"},
      {"http://0.0.0.0:" + port + "/hook", "0.0.0.0"},
      {"http://2130706433:" + port + "/hook", "127.0.0.1"},
      {"http://[::ffff:127.0.0.1]:" + port + "/hook", "::ffff:127.0.0.1"},
  };
  std::uint64_t last = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const json saved = Save(*bob_, "webhook", {{"label", "Hook"}, {"config", {{"url", c.url}, {"method", "POST"}}}});
    ASSERT_TRUE(saved["result"].get<bool>()) << saved;
    last = saved["data"]["id"].get<std::uint64_t>();
    const json out = send(last);
    EXPECT_EQ(out["result"], false);
    EXPECT_EQ(out["code"], 1015);
    EXPECT_NE(out["data"].get<std::string>().find("address not allowed: " + c.refused), std::string::npos) << out;
  }
  EXPECT_EQ(listener.Accepted(), 0);

  const std::string entry =
      json::array({{{"key", "outbound.allowedHosts"}, {"value", {"127.0.0.0/8"}}, {"type", "strings"}, {"appId", "app"}}})
          .dump();
  EXPECT_EQ(Body(bob_->Send("POST", "/api/settings", entry)),
            Fail(1009, "Admin role required to modify global settings."));
  EXPECT_EQ(send(last)["code"], 1015);
  EXPECT_EQ(listener.Accepted(), 0);

  EXPECT_EQ(Body(ann_->Send("POST", "/api/settings", entry))["result"], true);
  EXPECT_EQ(send(last), Ok(nullptr));
  ASSERT_EQ(listener.Requests().size(), 1u);
  EXPECT_EQ(listener.Requests()[0].target, "/hook");
}

TEST_P(RoutesTest, AUsersMailChannelReachesNoInternalHostAndCannotTellOpenFromClosedPorts) {
  // An SMTP peer that answers: an internal relay a member must not use.
  testsupport::LoopbackHTTPServer open_port([](const Request&) { return Reply{.body = "{}"}; });
  testsupport::RefusingLoopbackPort closed_port;
  ASSERT_FALSE(conf::Instance("app").SetStrings(0, httpclient::kOutboundAllowedHosts.name, {}));
  auto channel = [&](const std::string& host, int port) {
    const json saved = Save(*bob_, "email", {{"label", "Relay"},
                                            {"config", {{"smtpHost", host},
                                                        {"smtpPort", std::to_string(port)},
                                                        {"fromAddr", "bob@example.org"},
                                                        {"tlsPolicy", "none"},
                                                        {"useAuth", false}}}});
    EXPECT_TRUE(saved["result"].get<bool>()) << saved;
    return saved["data"]["id"].get<std::uint64_t>();
  };
  auto send = [&](std::uint64_t id) {
    return Body(bob_->Send("POST", "/api/notification/send",
                          json{{"serviceId", id}, {"title", "t"}, {"message", "m"}, {"rcpt", "x@example.org"}}.dump()));
  };
  const json unreachable = Fail(1015, "Failed to send email notification: could not reach the SMTP server");
  struct Case {
    std::string host;
    int port;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", open_port.Port()},
      {"127.0.0.1", closed_port.Port()},
      {"localhost", open_port.Port()},
      {"2130706433", open_port.Port()},
      {"[::ffff:127.0.0.1]", open_port.Port()},
      {"0.0.0.0", open_port.Port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(send(channel(c.host, c.port)), unreachable);
  }
  EXPECT_EQ(open_port.Accepted(), 0);

  // Once the administrator opens loopback, a closed port reads as the
  // refusal did.
  ASSERT_FALSE(conf::Instance("app").SetStrings(0, httpclient::kOutboundAllowedHosts.name, {"127.0.0.0/8"}));
  EXPECT_EQ(send(channel("127.0.0.1", closed_port.Port())), unreachable);
}

TEST_P(RoutesTest, RotationCommandResealsTheChannelPasswords) {
  const json saved = Save(*ann_, "email", {{"label", "Mail"},
                                          {"config", {{"smtpHost", "h"}, {"smtpPort", "25"}, {"username", "u"},
                                                      {"password", "hunter2"}}}});
  ASSERT_TRUE(saved["result"].get<bool>()) << saved;
  const json hook = Save(*ann_, "webhook", {{"label", "Hook"}, {"config", {{"url", "http://127.0.0.1:9/"}}}});
  ASSERT_TRUE(hook["result"].get<bool>()) << hook;
  const auto id = saved["data"]["id"].get<std::uint64_t>();
  const auto hook_id = hook["data"]["id"].get<std::uint64_t>();
  // Only these three rows: the desktop channels go, a row of a type no
  // constructor knows comes.
  ASSERT_TRUE(db::MainDB().Exec("DELETE FROM notification_services WHERE type = 'desktopNotification'").ok());
  ASSERT_TRUE(db::MainDB()
                  .Exec("INSERT INTO notification_services (label, type, config, user_id, enabled, created_at) "
                        "VALUES ('odd', 'pager', '{\"token\":\"t\"}', ?, ?, '2024-01-01T00:00:00.000000000Z')",
                        {ann_id_, true})
                  .ok());
  const json hook_before = StoredConfig(hook_id);
  auto stopped = server_->Stop();
  ASSERT_TRUE(stopped.has_value()) << "server did not stop";
  ASSERT_FALSE(*stopped);

  auto next = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(next.ok());
  cmd::Context rotate;
  rotate.command = "rotate-encryption-secret";
  rotate.rotate.data_dir = server_->Context().serve.data_dir;
  rotate.rotate.db_path = server_->Context().serve.db_path;
  rotate.rotate.db_type = server_->Context().serve.db_type.empty() ? "sqlite" : server_->Context().serve.db_type;
  rotate.rotate.db_dsn = server_->Context().serve.db_dsn;
  logging::Capture log;
  ASSERT_FALSE(server::RotateEncryptionSecret(rotate, secret_, *next));
  EXPECT_TRUE(log.Contains(logging::Level::kInfo,
                           "[rotation] notifications: re-encrypted 1 value(s), skipped 1 undecryptable"))
      << log.Text();
  EXPECT_TRUE(log.Contains(logging::Level::kInfo, "[rotation] notification services re-encrypted")) << log.Text();

  auto reopened = db::Open({.dialect = GetParam(), .dsn = GetParam() == db::Dialect::kSQLite ? server_->Context().serve.db_path
                                                                                             : server_->Context().serve.db_dsn});
  ASSERT_TRUE(reopened.ok());
  auto rows = reopened->Query("SELECT id, config FROM notification_services ORDER BY id");
  ASSERT_TRUE(rows.ok());
  auto rotation = enc::NewRotation(secret_, *next);
  ASSERT_TRUE(rotation.ok());
  for (const auto& row : rows->rows) {
    const auto row_id = static_cast<std::uint64_t>(row[0].Int());
    const json cfg = json::parse(row[1].Text());
    if (row_id == id) {
      auto plain = rotation->NewForUser(ann_id_)->Decrypt(cfg["password"].get<std::string>());
      ASSERT_TRUE(plain.ok());
      EXPECT_EQ(*plain, "hunter2");
    } else if (row_id == hook_id) {
      EXPECT_EQ(cfg, hook_before);
    }
  }
  reopened->Close();
}

INSTANTIATE_TEST_SUITE_P(Engines, RoutesTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
