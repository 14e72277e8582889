// The remote channels against loopback peers: webhook and ntfy against a
// plain HTTP stub, Telegram against a Bot API stub, e-mail against Debian's
// aiosmtpd with STARTTLS and AUTH PLAIN.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "edition/edition.hpp"
#include "global/ext_error.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "httpclient/address_policy.hpp"
#include "notifications/channels.hpp"
#include "notifications/notifications.hpp"
#include "notifications/peer_process.hpp"
#include "telegram/client.hpp"
#include "support/loopback.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"
#include "web/tls.hpp"

namespace {

using notifications::ServiceConnection;
using testsupport::Reply;
using testsupport::Request;

ServiceConnection Conn(std::string type, json::Value config, bool enabled = true) {
  return {.ID = 4, .Label = "test", .Type = std::move(type), .Config = std::move(config), .UserID = 9,
          .Enabled = enabled};
}

// Code and user sentence of a failure, or {0, ""} for success.
struct Outcome {
  int code = 0;
  std::string message;
  bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) { return os << o.code << " \"" << o.message << "\""; }

Outcome Of(const global::Error& err) {
  if (!err) return {};
  const auto* e = global::AsExtError(err);
  if (e == nullptr) return {-1, err.Text()};
  return {e->Code, e->UserMessage};
}

// Resets the endpoints after each test. The stubs listen on loopback,
// which the outbound policy refuses unless listed: the fixture lists it.
class ChannelTest : public ::testing::Test {
 protected:
  void TearDown() override { notifications::SetEndpoints({}); }

  global::Installed<httpclient::AddressPolicyState> policy_ =
      httpclient::InstallAddressPolicy(std::vector<std::string>{"127.0.0.1"});
};

// The user chooses the URL: without the administrator's listing no
// internal address is reached, whatever form names it, redirects included.
TEST_F(ChannelTest, WebhookAndNtfyReachNoInternalAddressUnlessListed) {
  notifications::SetEndpoints({.ntfy_scheme = "http"});
  testsupport::LoopbackHTTPServer stub([](const Request&) { return Reply{.body = R"({"id":"x"})"}; });
  const std::string port = std::to_string(stub.Port());
  testsupport::LoopbackHTTPServer redirector([&](const Request&) {
    return Reply{.status = 302, .reason = "Found", .headers = {{"Location", stub.URL() + "/hook"}}};
  });
  auto unlisted = httpclient::InstallAddressPolicy();
  struct Case {
    std::string name;
    std::string type;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"webhook dotted", "webhook", stub.URL() + "/hook"},
      {"webhook unspecified", "webhook", "http://0.0.0.0:" + port + "/hook"},
      {"webhook decimal", "webhook", "http://2130706433:" + port + "/hook"},
      {"webhook name", "webhook", "http://localhost:" + port + "/hook"},
      {"webhook metadata", "webhook", "http://169.254.169.254/latest/meta-data/"},
      {"ntfy dotted", "ntfy", "127.0.0.1:" + port},
      {"ntfy short", "ntfy", "127.1:" + port},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto svc = tc.type == "webhook"
                   ? notifications::webhook::NewFromConnection(Conn("webhook", {{"url", tc.url}}))
                   : notifications::ntfy::NewFromConnection(Conn("ntfy", {{"url", tc.url}, {"token", "t"}}));
    ASSERT_TRUE(svc.ok()) << svc.error().Text();
    auto got = Of((*svc)->Send("t", "{}", "topic"));
    EXPECT_EQ(got.code, 1015);
    EXPECT_NE(got.message.find("address not allowed: "), std::string::npos) << got.message;
  }
  EXPECT_EQ(stub.Accepted(), 0);

  // Listed, the redirector is reached; its hop to the stub's address is
  // judged on its own and refused until that is listed too.
  unlisted = httpclient::InstallAddressPolicy(std::vector<std::string>{"localhost"});
  auto hop = notifications::webhook::NewFromConnection(
      Conn("webhook", {{"url", "http://localhost:" + std::to_string(redirector.Port()) + "/"}}));
  ASSERT_TRUE(hop.ok());
  auto refused = Of((*hop)->Send("", "{}", ""));
  EXPECT_NE(refused.message.find("address not allowed: 127.0.0.1"), std::string::npos) << refused.message;
  EXPECT_EQ(redirector.Accepted(), 1);
  EXPECT_EQ(stub.Accepted(), 0);
  unlisted = httpclient::InstallAddressPolicy(std::vector<std::string>{"localhost", "127.0.0.0/8"});
  EXPECT_EQ(Of((*hop)->Send("", "{}", "")), Outcome{});
  EXPECT_EQ(stub.Requests().size(), 1u);
}

// ---------------------------------------------------------------- webhook

TEST_F(ChannelTest, WebhookSendsAsConfiguredAndCountsOnly2xxAsSuccess) {
  struct Case {
    std::string name;
    std::string method;  // as configured
    std::string message;
    int status;           // the stub's answer
    Outcome want;
    std::string want_method;  // "" when no request may reach the stub
    std::string want_body;
    std::string want_type;
  };
  const std::vector<Case> cases = {
      {"object posted", "", R"({"a":1})", 200, {}, "POST", R"({"a":1})", "application/json"},
      {"bare number posted unchanged", "post", "42", 200, {}, "POST", "42", "application/json"},
      {"no content", "POST", "[]", 204, {}, "POST", "[]", "application/json"},
      {"empty message: no body, no type", "POST", "", 200, {}, "POST", "", ""},
      {"server error", "POST", "{}", 500, {1015, "Webhook returned status 500"}, "POST", "{}", "application/json"},
      {"not JSON: refused before any request", "POST", "hello", 200, {1009, "Invalid JSON body format"}, "", "", ""},
      {"lower-case get without body", "get", "ignored", 200, {}, "GET", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::LoopbackHTTPServer stub([&](const Request&) { return Reply{.status = tc.status, .body = "{}"}; });
    auto svc = notifications::webhook::NewFromConnection(
        Conn("webhook", {{"url", stub.URL() + "/hook?x=1"}, {"method", tc.method}}));
    ASSERT_TRUE(svc.ok()) << svc.error().Text();
    EXPECT_EQ(Of((*svc)->Send("title", tc.message, "rcpt")), tc.want);
    auto reqs = stub.Requests();
    if (tc.want_method.empty()) {
      EXPECT_TRUE(reqs.empty());
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, tc.want_method);
    EXPECT_EQ(reqs[0].target, "/hook?x=1");
    EXPECT_EQ(reqs[0].body, tc.want_body);
    EXPECT_EQ(reqs[0].Header("Content-Type"), tc.want_type);
  }
}

TEST_F(ChannelTest, WebhookSettingsAreCheckedWhenBuilt) {
  struct Case {
    std::string name;
    json::Value config;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"no URL", json::Value::object(), {1009, "Webhook URL is required"}},
      {"URL not a text", {{"url", 5}}, {1009, "Webhook URL is required"}},
      {"method PUT", {{"url", "http://127.0.0.1:9/"}, {"method", "PUT"}}, {1009, "HTTP method must be GET or POST"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto svc = notifications::webhook::NewFromConnection(Conn("webhook", tc.config));
    ASSERT_FALSE(svc.ok());
    EXPECT_EQ(Of(svc.error()), tc.want);
  }
}

TEST_F(ChannelTest, WebhookCallsOnlyWebURLsRedirectsIncluded) {
  // A scheme other than http(s) never becomes a request.
  auto file = notifications::webhook::NewFromConnection(Conn("webhook", {{"url", "file:///etc/passwd"}}));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(Of((*file)->Send("", "", "")), (Outcome{1015, "Failed to create webhook request"}));

  // A redirect to one is refused too.
  testsupport::LoopbackHTTPServer stub([](const Request&) {
    return Reply{.status = 302, .reason = "Found", .headers = {{"Location", "file:///etc/passwd"}}};
  });
  auto hop = notifications::webhook::NewFromConnection(Conn("webhook", {{"url", stub.URL() + "/"}}));
  ASSERT_TRUE(hop.ok());
  auto out = Of((*hop)->Send("", "{}", ""));
  EXPECT_EQ(out.code, 1015);
  EXPECT_TRUE(out.message.starts_with("Failed to send webhook: ")) << out.message;

  auto off = notifications::webhook::NewFromConnection(Conn("webhook", {{"url", stub.URL()}}, false));
  EXPECT_EQ(Of((*off)->Send("", "{}", "")), (Outcome{1015, "Webhook service is disabled"}));
  EXPECT_EQ(stub.Requests().size(), 1u) << "only the redirecting request reached the stub";
}

// ---------------------------------------------------------------- ntfy

TEST_F(ChannelTest, NtfyPublishesWithTokenTitleAndProductTag) {
  notifications::SetEndpoints({.ntfy_scheme = "http"});
  struct Case {
    std::string name;
    std::string title, message, topic;
    int status;
    std::string reply;
    Outcome want;
    std::string want_target, want_body, want_title;
  };
  const std::vector<Case> cases = {
      {"title and message", "Alert", "Price crossed", "alerts", 200, R"({"id":"x1"})", {}, "/alerts", "Price crossed",
       "Alert"},
      {"title alone becomes the text", "Only title", "", "alerts", 200, R"({"id":"x2"})", {}, "/alerts", "Only title",
       ""},
      {"topic is one escaped segment", "", "m", "a/b?c#d e", 200, R"({"id":"x3"})", {}, "/a%2Fb%3Fc%23d%20e", "m", ""},
      {"201 is a failure", "t", "m", "alerts", 201, R"({"id":"x4"})",
       {1015, "Failed to send notification: ntfy: server returned status 201 instead of 200"}, "/alerts", "m", "t"},
      {"reply not JSON", "", "m", "alerts", 200, "ok", {1015, ""}, "/alerts", "m", ""},
  };
  const std::string product = edition::Current().Branding.ProductName;
  ASSERT_FALSE(product.empty());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::LoopbackHTTPServer stub([&](const Request&) { return Reply{.status = tc.status, .body = tc.reply}; });
    auto svc = notifications::ntfy::NewFromConnection(
        Conn("ntfy", {{"url", "127.0.0.1:" + std::to_string(stub.Port())}, {"token", "tk_secret"}}));
    ASSERT_TRUE(svc.ok()) << svc.error().Text();
    auto got = Of((*svc)->Send(tc.title, tc.message, tc.topic));
    if (tc.want.code != 0 && tc.want.message.empty()) {
      EXPECT_EQ(got.code, tc.want.code);
      EXPECT_TRUE(got.message.starts_with("Failed to send notification: ntfy: failed to unmarshal response: "))
          << got.message;
    } else {
      EXPECT_EQ(got, tc.want);
    }
    auto reqs = stub.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, tc.want_target);
    EXPECT_EQ(reqs[0].body, tc.want_body);
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tk_secret");
    EXPECT_EQ(reqs[0].Header("Title"), tc.want_title);
    EXPECT_EQ(reqs[0].Header("Tags"), product);
  }
}

// The real scheme: ntfy over HTTPS to a peer whose certificate only a test
// authority vouches for. Unknown to the system's store it fails; trusted,
// the message arrives with its headers.
TEST_F(ChannelTest, NtfyOverHTTPSTrustsOnlyTheGivenAuthority) {
  testsupport::TempDir dir;
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                          " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto tls = web::LoadServerTlsContext(cert, key);
  ASSERT_TRUE(tls.ok()) << tls.error().Text();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // target, Authorization
  web::App peer;
  peer.Post("/alerts", [&](web::Ctx& c) {
    std::lock_guard lock(mu);
    seen.emplace_back(std::string(c.Path()), std::string(c.Header("Authorization")) + "|" +
                                                 std::string(c.Header("Title")) + "|" + std::string(c.Body()));
    c.Send(R"({"id":"tls"})", "application/json");
  });
  auto port = peer.Listen("127.0.0.1:0", {.tls = [ctx = *tls] { return ctx; }});
  ASSERT_TRUE(port.ok()) << port.error().Text();
  const std::string host = "127.0.0.1:" + std::to_string(*port);

  notifications::SetEndpoints({});  // https, the system's authorities
  auto untrusted = notifications::ntfy::NewFromConnection(Conn("ntfy", {{"url", host}, {"token", "tk"}}));
  ASSERT_TRUE(untrusted.ok());
  auto refused = Of((*untrusted)->Send("T", "m", "alerts"));
  EXPECT_EQ(refused.code, 1015);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(seen.empty()) << "a peer the system does not trust got the message";
  }

  notifications::SetEndpoints({.ca_file = cert});
  auto trusted = notifications::ntfy::NewFromConnection(Conn("ntfy", {{"url", host}, {"token", "tk"}}));
  ASSERT_TRUE(trusted.ok());
  EXPECT_EQ(Of((*trusted)->Send("T", "m", "alerts")), Outcome{});
  (void)peer.Shutdown(std::chrono::seconds(2));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "/alerts");
  EXPECT_EQ(seen[0].second, "Bearer tk|T|m");
}

TEST_F(ChannelTest, NtfyRefusesWhatWouldChangeTheRequest) {
  notifications::SetEndpoints({.ntfy_scheme = "http"});
  testsupport::LoopbackHTTPServer stub([](const Request&) { return Reply{.body = R"({"id":"x"})"}; });
  const std::string host = "127.0.0.1:" + std::to_string(stub.Port());
  struct Build {
    std::string name;
    json::Value config;
    Outcome want;
  };
  for (const auto& tc : std::vector<Build>{
           {"no URL", {{"token", "t"}}, {1009, "Ntfy server URL is required"}},
           {"no token", {{"url", host}}, {1009, "Ntfy authentication token is required"}},
           {"host with path", {{"url", host + "/x"}, {"token", "t"}}, {1009, ""}},
           {"host with user", {{"url", "me@" + host}, {"token", "t"}}, {1009, ""}},
           {"host with query", {{"url", host + "?a"}, {"token", "t"}}, {1009, ""}},
           {"host with fragment", {{"url", host + "#a"}, {"token", "t"}}, {1009, ""}},
       }) {
    SCOPED_TRACE(tc.name);
    auto svc = notifications::ntfy::NewFromConnection(Conn("ntfy", tc.config));
    ASSERT_FALSE(svc.ok());
    auto got = Of(svc.error());
    EXPECT_EQ(got.code, tc.want.code);
    if (!tc.want.message.empty()) EXPECT_EQ(got.message, tc.want.message);
  }
  auto svc = notifications::ntfy::NewFromConnection(Conn("ntfy", {{"url", host}, {"token", "t"}}));
  ASSERT_TRUE(svc.ok());
  EXPECT_EQ(Of((*svc)->Send("t", "m", "")), (Outcome{1009, "rcpt is required"}));
  EXPECT_EQ(Of((*svc)->Send("a\r\nX-Injected: 1", "m", "topic")).code, 1015);
  auto off = notifications::ntfy::NewFromConnection(Conn("ntfy", {{"url", host}, {"token", "t"}}, false));
  EXPECT_EQ(Of((*off)->Send("t", "m", "topic")), (Outcome{1015, "Ntfy service is disabled"}));
  EXPECT_TRUE(stub.Requests().empty());
}

// ---------------------------------------------------------------- telegram

// A Bot API stub: getMe answers as the test says, getUpdates hands out the
// queued updates once, sendMessage is recorded.
class BotAPIStub {
 public:
  explicit BotAPIStub(bool accept_token = true)
      : server_([this, accept_token](const Request& r) { return Handle(r, accept_token); }) {}

  std::string URL() const { return server_.URL(); }
  void Queue(json::Value update) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(update));
  }
  std::vector<json::Value> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int Polls() const {
    std::lock_guard lock(mu_);
    return polls_;
  }
  std::vector<Request> Requests() const { return server_.Requests(); }

 private:
  Reply Handle(const Request& r, bool accept_token) {
    std::lock_guard lock(mu_);
    if (r.target.ends_with("/getMe")) {
      if (!accept_token) return Reply{.status = 401, .reason = "Unauthorized", .body = R"({"ok":false,"description":"Unauthorized"})"};
      return Reply{.body = R"({"ok":true,"result":{"id":1,"is_bot":true,"username":"StubBot"}})"};
    }
    if (r.target.ends_with("/getUpdates")) {
      ++polls_;
      json::Value result = json::Value::array();
      for (auto& u : queued_) result.push_back(u);
      queued_.clear();
      return Reply{.body = json::Value{{"ok", true}, {"result", result}}.dump()};
    }
    if (r.target.ends_with("/sendMessage")) {
      sent_.push_back(json::Value::parse(r.body, nullptr, false));
      return Reply{.body = R"({"ok":true,"result":{"message_id":1}})"};
    }
    return Reply{.status = 404, .body = R"({"ok":false,"description":"Not Found"})"};
  }

  mutable std::mutex mu_;
  std::vector<json::Value> queued_;
  std::vector<json::Value> sent_;
  int polls_ = 0;
  testsupport::LoopbackHTTPServer server_;
};

constexpr const char* kBotToken = "123456:AAbbCCdd_eeFF-gg";

TEST_F(ChannelTest, TelegramSendsTitleAndMessageAsParagraphsToTheChat) {
  BotAPIStub api;
  notifications::SetEndpoints({.telegram_base_url = api.URL(), .telegram_idle_pause = std::chrono::milliseconds(20)});
  auto svc = notifications::telegram::NewFromConnection(Conn("telegram", {{"token", kBotToken}}));
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  struct Case {
    std::string name, title, message, rcpt;
    Outcome want;
    json::Value want_sent;  // null: nothing sent
  };
  const std::vector<Case> cases = {
      {"both", "title", "message", "42", {}, {{"chat_id", 42}, {"text", "title\n\nmessage"}}},
      {"message alone", "", "message", "42", {}, {{"chat_id", 42}, {"text", "message"}}},
      {"group chat", "t", "", "-1001234", {}, {{"chat_id", -1001234}, {"text", "t"}}},
      {"letters", "t", "m", "12ab", {1015, "Invalid Telegram Chat ID"}, nullptr},
      {"no chat", "t", "m", "", {1009, "Telegram Chat ID is required"}, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto before = api.Sent().size();
    EXPECT_EQ(Of((*svc)->Send(tc.title, tc.message, tc.rcpt)), tc.want);
    const auto sent = api.Sent();
    if (tc.want_sent.is_null()) {
      EXPECT_EQ(sent.size(), before);
    } else {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back(), tc.want_sent);
    }
  }
  ASSERT_FALSE((*svc)->Shutdown());
}

TEST_F(ChannelTest, TelegramAnswersChatIdAndStopsPollingOnShutdown) {
  BotAPIStub api;
  notifications::SetEndpoints({.telegram_base_url = api.URL(), .telegram_idle_pause = std::chrono::milliseconds(20)});
  auto svc = notifications::telegram::NewFromConnection(Conn("telegram", {{"token", kBotToken}}));
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  api.Queue({{"update_id", 10},
             {"message", {{"message_id", 1}, {"text", "/chatid"}, {"chat", {{"id", -77}, {"type", "group"}}}}}});
  api.Queue({{"update_id", 11},
             {"message", {{"message_id", 2}, {"text", "/chatid@OtherBot"}, {"chat", {{"id", 5}, {"type", "group"}}}}}});
  api.Queue({{"update_id", 12}, {"message", {{"message_id", 3}, {"text", "hello"}, {"chat", {{"id", 6}}}}}});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !api.Sent().empty() && api.Polls() >= 2; }));
  const auto sent = api.Sent();
  ASSERT_EQ(sent.size(), 1u) << "only the command for this bot is answered";
  EXPECT_EQ(sent[0], (json::Value{{"chat_id", -77}, {"text", "Your Chat ID is: `-77`"}}));
  // The poll after the batch asks for the updates after it.
  bool acknowledged = false;
  for (const auto& r : api.Requests()) {
    if (!r.target.ends_with("/getUpdates")) continue;
    auto body = json::Value::parse(r.body, nullptr, false);
    if (body.contains("offset") && body["offset"] == 13) acknowledged = true;
    EXPECT_EQ(body["timeout"], 10);
  }
  EXPECT_TRUE(acknowledged);

  ASSERT_FALSE((*svc)->Shutdown());
  const int polls = api.Polls();
  api.Queue({{"update_id", 20}, {"message", {{"text", "/chatid"}, {"chat", {{"id", 1}}}}}});
  // Shutdown returns once the poller has ended: nobody polls again.
  ASSERT_FALSE((*svc)->Shutdown());
  EXPECT_EQ(api.Polls(), polls);
  EXPECT_EQ(api.Sent().size(), 1u);
}

TEST_F(ChannelTest, TelegramRefusedTokenFailsTheBuildAndNeverReachesTheLog) {
  BotAPIStub api(/*accept_token=*/false);
  notifications::SetEndpoints({.telegram_base_url = api.URL()});
  logging::Capture log;
  auto svc = notifications::telegram::NewFromConnection(Conn("telegram", {{"token", kBotToken}}));
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ(Of(svc.error()), (Outcome{1015, "Failed to create Telegram bot"}));
  EXPECT_EQ(svc.error().Text().find(kBotToken), std::string::npos) << svc.error().Text();
  EXPECT_FALSE(log.Text().empty());
  EXPECT_EQ(log.Text().find(kBotToken), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("123456:"), std::string::npos) << log.Text();

  // Unreachable API: the transport error names the URL, without the token.
  notifications::SetEndpoints({.telegram_base_url = "http://127.0.0.1:9"});
  auto down = notifications::telegram::NewFromConnection(Conn("telegram", {{"token", kBotToken}}));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().Text().find(kBotToken), std::string::npos) << down.error().Text();
  EXPECT_EQ(log.Text().find(kBotToken), std::string::npos) << log.Text();

  auto none = notifications::telegram::NewFromConnection(Conn("telegram", json::Value::object()));
  EXPECT_EQ(Of(none.error()), (Outcome{1009, "Telegram bot token is required"}));
  auto path = notifications::telegram::NewFromConnection(Conn("telegram", {{"token", "1:a/../../x"}}));
  EXPECT_EQ(Of(path.error()), (Outcome{1015, "Failed to create Telegram bot"}));
  EXPECT_EQ(api.Requests().size(), 1u) << "only the first build asked the stub";
}

// The channel against npm telegram-test-api, a Bot API server of its own
// (installed by scripts/install-deps.sh into deps/node-telegram).
TEST_F(ChannelTest, TelegramAnswersWithMistypedMembersFailOrAreIgnoredWithoutThrowing) {
  // A Bot API peer (or whatever answers at its address) sends members of
  // the wrong type: the call fails with its own error, or the member is
  // ignored; nothing escapes as an exception from the poller's thread.
  struct Case {
    const char* body;
    const char* error;  // empty: the bot is made
    const char* username;
  };
  const std::vector<Case> cases = {
      {R"({"ok":"yes","result":{"username":"B"}})", "telegram: getMe: no description (status 200)", ""},
      {R"({"ok":1,"result":{}})", "telegram: getMe: no description (status 200)", ""},
      {R"({"ok":false,"description":5})", "telegram: getMe: no description (status 200)", ""},
      {R"({"ok":false,"description":"Bad"})", "telegram: getMe: Bad (status 200)", ""},
      {R"({"ok":true,"result":{"username":7}})", "", ""},
      {R"({"ok":true,"result":{"username":"B"}})", "", "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    testsupport::LoopbackHTTPServer api([&](const Request&) { return Reply{.body = c.body}; });
    global::Result<std::shared_ptr<telegram::Client>> bot = global::Error::New("not run");
    ASSERT_NO_THROW(bot = telegram::Client::New(kBotToken, {.base_url = api.URL()}));
    if (*c.error != '\0') {
      ASSERT_FALSE(bot.ok());
      EXPECT_EQ(bot.error().Text(), c.error);
    } else {
      ASSERT_TRUE(bot.ok()) << bot.error().Text();
      EXPECT_EQ((*bot)->Username(), c.username);
    }
  }
}

TEST_F(ChannelTest, TelegramAgainstTheTestBotAPI) {
  const std::string module_dir = std::string(TERMINAL_NOTIFICATIONS_TEST_DIR) + "/../../deps/node-telegram";
  if (!std::filesystem::exists(module_dir + "/node_modules/telegram-test-api/package.json")) {
    GTEST_SKIP() << "telegram-test-api is not installed (scripts/install-deps.sh)";
  }
  const int port = testsupport::FreeLoopbackPort();
  notiftest::PeerProcess peer({"/usr/bin/env", "node", std::string(TERMINAL_NOTIFICATIONS_TEST_DIR) + "/telegram_peer.js",
                               module_dir, std::to_string(port), kBotToken});
  ASSERT_TRUE(peer.Started());
  auto ask = [&](const std::string& command) {
    EXPECT_TRUE(peer.WriteLine(command));
    return peer.ReadLine(std::chrono::seconds(15)).value_or("<no answer>");
  };
  ASSERT_EQ(peer.ReadLine(std::chrono::seconds(20)).value_or("<no answer>"), "ready");
  notifications::SetEndpoints({.telegram_base_url = "http://127.0.0.1:" + std::to_string(port),
                                      .telegram_idle_pause = std::chrono::milliseconds(50)});
  auto svc = notifications::telegram::NewFromConnection(Conn("telegram", {{"token", kBotToken}}));
  ASSERT_TRUE(svc.ok()) << svc.error().Text();

  ASSERT_EQ(ask("chatid"), "sent");
  EXPECT_EQ(ask("updates"), R"(["Your Chat ID is: `4242`"])");
  ASSERT_FALSE((*svc)->Send("title", "message", "4242"));
  EXPECT_EQ(ask("updates"), R"(["title\n\nmessage"])");

  // Deleting the channel ends its poller: the next command stays unread.
  ASSERT_FALSE((*svc)->Shutdown());
  ASSERT_EQ(ask("chatid"), "sent");
  EXPECT_EQ(ask("unread"), "1");
}

// ---------------------------------------------------------------- e-mail

TEST(EmailPolicy, TLSPolicyNamesAreReadWithoutRegardToCase) {
  using notifications::email::TLSPolicy;
  struct Case {
    std::string text;
    TLSPolicy want;
  };
  for (const auto& tc : std::vector<Case>{{"none", TLSPolicy::kNone},
                                          {"NONE", TLSPolicy::kNone},
                                          {"Opportunistic", TLSPolicy::kOpportunistic},
                                          {"mandatory", TLSPolicy::kMandatory},
                                          {"", TLSPolicy::kMandatory},
                                          {"starttls", TLSPolicy::kMandatory}}) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(notifications::email::ParseTLSPolicy(tc.text), tc.want);
  }
}

TEST(EmailSettings, ConstructionChecksRequiredSettings) {
  struct Case {
    std::string name;
    json::Value config;
    Outcome want;  // message "" : any text
  };
  const std::vector<Case> cases = {
      {"no host", {{"smtpPort", "25"}, {"useAuth", false}}, {1009, ""}},
      {"no port", {{"smtpHost", "h"}, {"useAuth", false}}, {1009, ""}},
      {"auth without user", {{"smtpHost", "h"}, {"smtpPort", 25}, {"password", "p"}},
       {1009, "SMTP username is required when authentication is enabled"}},
      {"auth without password", {{"smtpHost", "h"}, {"smtpPort", "25"}, {"useAuth", "true"}, {"username", "u"}},
       {1009, "SMTP password is required when authentication is enabled"}},
      {"no auth, port as number", {{"smtpHost", "h"}, {"smtpPort", 25}, {"useAuth", 0}}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto svc = notifications::email::NewFromConnection(Conn("email", tc.config));
    Outcome got = svc.ok() ? Outcome{} : Of(svc.error());
    EXPECT_EQ(got.code, tc.want.code);
    if (!tc.want.message.empty()) EXPECT_EQ(got.message, tc.want.message);
    if (tc.want.code != 0) EXPECT_FALSE(got.message.empty());
  }
}

// aiosmtpd on a free port, with or without STARTTLS, requiring AUTH PLAIN.
class SmtpTest : public ChannelTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/lib/python3/dist-packages/aiosmtpd")) {
      GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/install-deps.sh)";
    }
    cert_ = dir_ / "cert.pem";
    key_ = dir_ / "key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key_ + " -out " + cert_ +
                            " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    notifications::SetEndpoints({.ca_file = cert_});
  }

  // Starts the peer; `tls` offers STARTTLS.
  void StartPeer(bool tls) {
    port_ = testsupport::FreeLoopbackPort();
    out_ = dir_ / ("mail-" + std::to_string(port_) + ".jsonl");
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(TERMINAL_NOTIFICATIONS_TEST_DIR) + "/smtp_peer.py",
                                     std::to_string(port_), out_};
    if (tls) argv.insert(argv.end(), {"--tls", cert_, key_});
    argv.insert(argv.end(), {"--auth", "ann", "s3cret"});
    peer_ = std::make_unique<notiftest::PeerProcess>(argv);
    ASSERT_TRUE(peer_->Started());
    auto line = peer_->ReadLine(std::chrono::seconds(20));
    ASSERT_TRUE(line.has_value()) << "the SMTP peer did not start";
    ASSERT_EQ(*line, "ready");
  }

  std::vector<json::Value> Received() const {
    std::vector<json::Value> out;
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) out.push_back(json::Value::parse(line));
    return out;
  }

  global::Result<notifications::ServicePtr> Channel(std::string policy, std::string host = "127.0.0.1") {
    return notifications::email::NewFromConnection(Conn("email", {{"smtpHost", host},
                                                                  {"smtpPort", std::to_string(port_)},
                                                                  {"username", "ann"},
                                                                  {"password", "s3cret"},
                                                                  {"fromAddr", "bot@example.org"},
                                                                  {"tlsPolicy", policy}}));
  }

  // Starts a peer that offers STARTTLS and returns the mailer of a channel
  // with `policy` (null, with a failure recorded, when there is none).
  notifications::email::Mailer* StartMailer(const std::string& policy) {
    StartPeer(/*tls=*/true);
    auto svc = Channel(policy);
    EXPECT_TRUE(svc.ok()) << (svc.ok() ? "" : svc.error().Text());
    if (!svc.ok()) return nullptr;
    svc_ = *svc;
    return dynamic_cast<notifications::email::Mailer*>(svc_.get());
  }

  // The message as Python's own mail parser reads it, as a mail client would:
  // its type, the headers a test looks at and each part's decoded text.
  json::Value ParsedByPython(const std::string& content) {
    const std::string file = dir_.Write("mail.eml", content);
    const std::string script =
        "import email,json,sys\n"
        "m=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
        "parts=[(p.get_content_type(),p.get_payload(decode=True).decode()) for p in m.walk() if not p.is_multipart()]\n"
        "print(json.dumps({'type':m.get_content_type(),'cc':m.get('Cc'),'bcc':m.get('Bcc'),'to':m.get('To'),"
        "'subject':m.get('Subject'),'parts':parts}))\n";
    const std::string py = dir_.Write("parse.py", script);
    std::string out;
    if (FILE* f = ::popen(("/usr/bin/python3 " + py + " " + file).c_str(), "r")) {
      char buf[4096];
      while (std::fgets(buf, sizeof buf, f)) out += buf;
      ::pclose(f);
    }
    auto parsed = json::Parse(out);
    EXPECT_TRUE(parsed.ok()) << out;
    return parsed.ok() ? *parsed : json::Value();
  }

  testsupport::TempDir dir_;
  std::string cert_, key_, out_;
  int port_ = 0;
  std::unique_ptr<notiftest::PeerProcess> peer_;
  notifications::ServicePtr svc_;
};

TEST_F(SmtpTest, SimpleSendGoesOverStartTLSWithPlainAuthAndDefaultSubject) {
  StartPeer(/*tls=*/true);
  auto svc = Channel("mandatory");
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  ASSERT_FALSE((*svc)->Send("", "Body line", "carl@example.org"));
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["from"], "bot@example.org");
  EXPECT_EQ(got[0]["to"], json::Value::array({"carl@example.org"}));
  EXPECT_TRUE(got[0]["tls"].get<bool>());
  EXPECT_EQ(got[0]["login"], "ann");
  EXPECT_EQ(got[0]["content"],
            "From: bot@example.org\r\nTo: carl@example.org\r\nSubject: Notification\r\n\r\nBody line\r\n");
}

TEST_F(SmtpTest, SimpleSendRefusesBadRecipientsAndHeaderInjectionBeforeConnecting) {
  StartPeer(/*tls=*/true);
  auto svc = Channel("mandatory");
  ASSERT_TRUE(svc.ok());
  struct Case {
    std::string name, title, rcpt;
    Outcome want;
  };
  for (const auto& tc : std::vector<Case>{
           {"no at sign", "t", "carl.example.org", {1009, "Invalid email address format"}},
           {"no recipient", "t", "", {1009, "Recipient email address is required"}},
           {"line break in title", "Hi\r\nBcc: eve@example.org", "carl@example.org", {1009, ""}},
           {"line break in recipient", "t", "carl@example.org\r\nBcc: eve@example.org", {1009, ""}},
       }) {
    SCOPED_TRACE(tc.name);
    auto got = Of((*svc)->Send(tc.title, "m", tc.rcpt));
    EXPECT_EQ(got.code, tc.want.code);
    if (!tc.want.message.empty()) EXPECT_EQ(got.message, tc.want.message);
  }
  EXPECT_TRUE(Received().empty());
}

TEST_F(SmtpTest, MandatoryTLSNeverFallsBackToCleartext) {
  StartPeer(/*tls=*/false);
  auto svc = Channel("mandatory");
  ASSERT_TRUE(svc.ok());
  auto got = Of((*svc)->Send("t", "m", "carl@example.org"));
  EXPECT_EQ(got.code, 1015);
  EXPECT_TRUE(got.message.starts_with("Failed to send email notification: ")) << got.message;
  auto* mailer = dynamic_cast<notifications::email::Mailer*>(svc->get());
  ASSERT_NE(mailer, nullptr);
  auto adv = Of(mailer->SendAdvanced({.To = {"carl@example.org"}, .Subject = "s", .BodyPlain = "b"}));
  EXPECT_EQ(adv.code, 1023);
  EXPECT_TRUE(adv.message.starts_with("Failed to send advanced email notification: ")) << adv.message;
  EXPECT_TRUE(Received().empty());

  // Without TLS the password may go to the local host only.
  auto remote = Channel("none", "mail.invalid");
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(Of((*remote)->Send("t", "m", "carl@example.org")),
            (Outcome{1015, "Failed to send email notification: unencrypted connection"}));
  auto local = Channel("none");
  ASSERT_TRUE(local.ok());
  ASSERT_FALSE((*local)->Send("t", "m", "carl@example.org"));
  ASSERT_EQ(Received().size(), 1u);
  EXPECT_FALSE(Received()[0]["tls"].get<bool>());
}

TEST_F(SmtpTest, AdvancedSendIsMultipartAlternativeWithCcAndHiddenBcc) {
  auto* mailer = StartMailer("opportunistic");
  ASSERT_NE(mailer, nullptr);
  ASSERT_FALSE(mailer->SendAdvanced({.From = "ignored@example.org",
                                     .To = {"to@example.org"},
                                     .Cc = {"cc@example.org"},
                                     .Bcc = {"hidden@example.org"},
                                     .Subject = "Report",
                                     .BodyPlain = "plain text",
                                     .BodyHTML = "<p>html</p>"}));
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["from"], "bot@example.org") << "the configured sender wins";
  EXPECT_EQ(got[0]["to"], json::Value::array({"to@example.org", "cc@example.org", "hidden@example.org"}));
  EXPECT_TRUE(got[0]["tls"].get<bool>());
  const std::string content = got[0]["content"].get<std::string>();
  const json::Value parsed = ParsedByPython(content);
  EXPECT_EQ(parsed["type"], "multipart/alternative");
  EXPECT_EQ(parsed["to"], "to@example.org");
  EXPECT_EQ(parsed["cc"], "cc@example.org");
  EXPECT_TRUE(parsed["bcc"].is_null()) << content;
  EXPECT_EQ(content.find("hidden@example.org"), std::string::npos);
  EXPECT_EQ(parsed["subject"], "Report");
  EXPECT_EQ(parsed["parts"], (json::Value::array({json::Value::array({"text/plain", "plain text"}),
                                                  json::Value::array({"text/html", "<p>html</p>"})})));
}

// Bodies travel quoted-printable: "=", bytes beyond ASCII, a trailing blank
// and a line longer than SMTP allows all read back as written.
TEST_F(SmtpTest, AdvancedSendBodiesReadBackThroughQuotedPrintable) {
  auto* mailer = StartMailer("opportunistic");
  ASSERT_NE(mailer, nullptr);
  const std::string plain = "1 + 1 = 2, 5 \xe2\x82\xac \xc3\xbc" "ber " + std::string(200, 'x') + " end ";
  const std::string html = "<p style=\"color:red\">Gr\xc3\xbc\xc3\x9f=e</p>";
  ASSERT_FALSE(mailer->SendAdvanced({.To = {"to@example.org"}, .Subject = "s", .BodyPlain = plain, .BodyHTML = html}));
  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  const std::string content = got[0]["content"].get<std::string>();
  EXPECT_NE(content.find("=E2=82=AC"), std::string::npos) << content;
  EXPECT_NE(content.find("=3D"), std::string::npos) << content;
  const json::Value parsed = ParsedByPython(content);
  EXPECT_EQ(parsed["parts"], (json::Value::array({json::Value::array({"text/plain", plain}),
                                                  json::Value::array({"text/html", html})})));
}

}  // namespace
