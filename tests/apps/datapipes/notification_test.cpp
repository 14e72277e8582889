// The notification node in a running pipe: the filled templates, the
// channel checks and their logs in mode "notify"; in mode "confirm" the
// browser announcement, the request on a plain channel (ntfy on loopback),
// on Telegram (a fake Bot API, and that of npm telegram-test-api as the
// user sees it) and its keyboard, and the four ways a wait
// ends (an answer, an unknown answer, the timeout on a fake clock, the
// stop), each leaving the registry empty.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/datapipes/framework/envelope/envelope.hpp"
#include "apps/datapipes/framework/nodes/notification.hpp"
#include "apps/datapipes/framework/runner.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "apps/datapipes/pipe_fixture.hpp"
#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "db/db.hpp"
#include "httpclient/address_policy.hpp"
#include "notifications/channels.hpp"
#include "notifications/peer_process.hpp"
#include "notifications/registry.hpp"
#include "support/fake_bot_api.hpp"
#include "support/loopback.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace datapipes;
using pipetest::C;
using pipetest::N;
namespace plog = datapipes::logging;

constexpr std::uint64_t kInstance = 9;
constexpr std::uint64_t kOwner = 1;
constexpr std::uint64_t kOther = 2;

// A channel that records what it was asked to send.
class Recorder final : public notifications::Service {
 public:
  Recorder(std::uint64_t id, std::uint64_t owner, bool enabled, global::Error fail = {})
      : id_(id), owner_(owner), enabled_(enabled), fail_(std::move(fail)) {}
  std::uint64_t GetID() const override { return id_; }
  std::string GetType() const override { return "email"; }
  std::uint64_t GetUserID() const override { return owner_; }
  bool IsEnabled() const override { return enabled_; }
  std::string Label() const override { return "mail " + std::to_string(id_); }
  global::Error Send(const std::string& title, const std::string& message, const std::string& rcpt) override {
    std::lock_guard lk(mu_);
    sent_.push_back(title + "|" + message + "|" + rcpt);
    return fail_;
  }
  global::Error Shutdown() override { return {}; }
  std::vector<std::string> Sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  const std::uint64_t id_, owner_;
  const bool enabled_;
  const global::Error fail_;
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

class Notification : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = plog::InstallState();
    auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = (std::filesystem::path(dir_.Path()) / "logs.db").string()});
    ASSERT_TRUE(h.ok());
    logs_db_ = *h;
    logs_->store = std::make_unique<plog::LogStorage>(logs_db_, false, timers_);
    confirmations_->SetPush([this](std::uint64_t user, const json::Value& data) {
      std::lock_guard lk(mu_);
      pushes_.push_back(std::to_string(user) + " " + json::Dump(data));
    });
    pipetest::RegisterSource(cat_);
    pipetest::RegisterRecorder(cat_, sink_);
    registry_->Set(1, mail_);
    registry_->Set(2, std::make_shared<Recorder>(2, kOther, true));
    registry_->Set(3, std::make_shared<Recorder>(3, kOwner, false));
    registry_->Set(4, std::make_shared<Recorder>(4, kOwner, true, global::Error::New("smtp refused")));
  }
  void TearDown() override {
    if (runner_) runner_->Stop();
    runner_.reset();
    logs_.Reset();
    logs_db_.Close();
  }
  // in → n (notification) → out on its three outcome ports.
  void Start(json::Value config) {
    types::PipeBlueprint bp;
    bp.ID = 1;
    bp.Nodes = std::vector<types::PBNode>{N("in", "src"), N("n", "notification", std::move(config)), N("out", "rec")};
    bp.Connections = std::vector<types::PBConnection>{C("in", "out", "n", "input"), C("n", "confirmed", "out", "confirmed"),
                                                      C("n", "rejected", "out", "rejected"),
                                                      C("n", "timeout", "out", "timeout")};
    auto r = PipeRunner::New(kInstance, bp, RunnerEnv{cat_, timers_, &fake_, kOwner},
                             WithOnError([this](std::uint64_t, const std::string& node, const global::Error& err) {
                               std::lock_guard lk(mu_);
                               errors_.push_back(node + ": " + err.Text());
                             }));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    runner_ = *r;
    ASSERT_FALSE(runner_->Run());
  }
  // Waits until the node has registered its confirmation and sleeps in its wait.
  void AwaitPending() {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return confirmations_->Size() == 1; }));
    ASSERT_TRUE(fake_.WaitForSleepers(1));
  }
  std::vector<std::string> Seen() {
    std::vector<std::string> out;
    for (const auto& call : sink_->Calls()) out.push_back(call.firing + " " + call.inputs.at(call.firing).String());
    return out;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }
  std::vector<std::string> Pushes() {
    std::lock_guard lk(mu_);
    return pushes_;
  }
  std::vector<std::string> LogLines() {
    plog::Store().Close();
    auto page = plog::LogStorage(logs_db_, false, timers_).GetLogs(kInstance, 1, 50);
    EXPECT_TRUE(page.ok());
    std::vector<std::string> out;
    if (!page.ok()) return out;
    for (auto it = page->Logs.rbegin(); it != page->Logs.rend(); ++it) out.push_back(it->Message);
    return out;
  }
  static json::Value Confirm(std::uint64_t service, json::Value extra = json::Value::object()) {
    json::Value c{{"mode", "confirm"}, {"serviceId", service}, {"rcpt", "ops@example.com"},
                  {"title", "Buy {{input.symbol}}?"}, {"message", "at {{input.price}}"}, {"timeout", 2}};
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
    return c;
  }
  static Value Order() { return Value(Map{{"symbol", "BTC"}, {"price", Value(std::int64_t{100})}}); }

  testsupport::TempDir dir_;
  global::Installed<httpclient::AddressPolicyState> policy_ =
      httpclient::InstallAddressPolicy(std::vector<std::string>{"127.0.0.1"});
  global::Installed<notifications::EndpointState> endpoints_ = notifications::InstallEndpointState();
  global::Installed<notifications::ServiceRegistry> registry_ = notifications::InstallRegistry();
  global::Installed<Confirmations> confirmations_ = InstallConfirmations();
  std::shared_ptr<Recorder> mail_ = std::make_shared<Recorder>(1, kOwner, true);
  clk::Fake fake_{clk::FromUnix(1'760'000'000)};
  concurrency::Executor timers_;
  nodereg::Catalogue cat_;
  std::shared_ptr<pipetest::RecordingSink> sink_ = std::make_shared<pipetest::RecordingSink>();
  db::DB logs_db_;
  global::Installed<plog::State> logs_;
  std::shared_ptr<PipeRunner> runner_;
  std::mutex mu_;
  std::vector<std::string> errors_, pushes_;
};

TEST_F(Notification, TemplatesAreFilledFromTheValueItsEnvelopeAndTheClock) {
  auto candle = std::make_shared<Record>(Record{"OHLCVRecord", {{"close", Value("101.5")}}});
  const Value envelope(NewEnvelope(candle, Map{{"symbol", Value("BTCUSDT")}}));
  struct Case {
    std::string name, tmpl;
    Value v;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"map entry", "Close {{input.close}}", Value(Map{{"close", Value(101.5)}}), "Close 101.5"},
      {"envelope metadata; a record's fields stay", "{{metadata.symbol}} {{input.close}}", envelope,
       "BTCUSDT {{input.close}}"},
      {"the whole value", "got {{value}}", Value("x"), "got x"},
      {"time in seconds", "at {{timestamp}}", Value(), "at 1760000000"},
      {"unknown placeholders stay", "{{input.none}} {{other}}", Value(Map{{"a", Value(1)}}),
       "{{input.none}} {{other}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nodes::NotificationProcessor::Interpolate(c.tmpl, c.v, fake_), c.want) << c.name;
  }
}

TEST_F(Notification, NotifySendsThroughTheOwnersChannelAndEmitsNothing) {
  Start({{"mode", "notify"}, {"serviceId", 1}, {"rcpt", "ops@example.com"}, {"title", "Close {{input.close}}"},
         {"message", "{{value}}"}});
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Value(Map{{"close", Value(101.5)}})));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !mail_->Sent().empty(); }));
  runner_->Stop();
  EXPECT_EQ(mail_->Sent(), (std::vector<std::string>{"Close 101.5|map[close:101.5]|ops@example.com"}));
  EXPECT_EQ(sink_->Count(), 0);
  EXPECT_TRUE(Pushes().empty());
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Notification sent: Close 101.5"}));
}

TEST_F(Notification, ChannelsThatCannotSendFailTheNodeWithTheReason) {
  struct Case {
    std::uint64_t service;
    std::string mode, want;
  };
  const std::vector<Case> cases = {
      {0, "notify", "no notification service configured"},
      {2, "notify", "failed to get notification service: notification service not owned by requesting user: service 2, user 1"},
      {3, "notify", "notification service \"mail 3\" is disabled"},
      {4, "notify", "smtp refused"},
      {99, "confirm", ""},  // the look-up's own text, checked by prefix below
      {4, "confirm", "smtp refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.service));
    {
      std::lock_guard lk(mu_);
      errors_.clear();
      pushes_.clear();
    }
    Start({{"mode", c.mode}, {"serviceId", c.service}, {"rcpt", "r"}, {"title", "t"}, {"message", "m"}});
    ASSERT_TRUE(runner_->InjectSignal("in", "out", Value("v")));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Errors().empty(); }));
    const std::string err = Errors()[0];
    if (c.want.empty()) {
      EXPECT_EQ(err.rfind("n: failed to get notification service: ", 0), 0u) << err;
    } else {
      EXPECT_EQ(err, "n: " + c.want);
    }
    // A confirmation was announced before the send failed; none is left waiting.
    EXPECT_EQ(Pushes().size(), c.mode == "confirm" ? 1u : 0u);
    EXPECT_EQ(confirmations_->Size(), 0u);
    EXPECT_FALSE(confirmations_->Take(Confirmations::Key(kInstance, "n")));
    runner_->Stop();
    runner_.reset();
    const auto lines = LogLines();
    ASSERT_FALSE(lines.empty());
    const std::string prefix = c.mode == "confirm" ? "Failed to send confirmation request: " : "Failed to send notification: ";
    EXPECT_EQ(lines.back(), prefix + err.substr(3));
    logs_->store = std::make_unique<plog::LogStorage>(logs_db_, false, timers_);
  }
  EXPECT_EQ(sink_->Count(), 0);
}

TEST_F(Notification, AnAnswerPassesTheValueOnByItsOutcomeOnce) {
  struct Case {
    std::string answer;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"confirmed", {"confirmed map[price:100 symbol:BTC]"}},
      {"rejected", {"rejected map[price:100 symbol:BTC]"}},
      {"later", {}},
  };
  Start(Confirm(1));
  int asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const int before = sink_->Count();
    ASSERT_TRUE(runner_->InjectSignal("in", "out", Order()));
    ++asked;
    ASSERT_NO_FATAL_FAILURE(AwaitPending());
    auto pending = confirmations_->Take(Confirmations::Key(kInstance, "n"));
    ASSERT_TRUE(pending);
    (*pending)(c.answer);
    // Taken once: a second answer finds nothing.
    EXPECT_FALSE(confirmations_->Take(Confirmations::Key(kInstance, "n")));
    if (!c.want.empty()) {
      ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() > before; }));
      auto seen = Seen();
      EXPECT_EQ(std::vector<std::string>(seen.begin() + before, seen.end()), c.want);
    }
    // The wait has ended: nothing sleeps on the clock any more.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return fake_.Sleepers() == 0; }));
  }
  EXPECT_EQ(sink_->Count(), 2);
  const std::string push = std::to_string(kOwner) +
                           R"( {"instanceId":9,"message":"at 100","nodeId":"n","timeout":2,"title":"Buy BTC?"})";
  EXPECT_EQ(Pushes(), std::vector<std::string>(asked, push));
  EXPECT_EQ(mail_->Sent(), std::vector<std::string>(asked, "Buy BTC?|at 100\n\nReply with Approve or Reject.|ops@example.com"));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(Notification, TheWaitEndsOnTheTimeoutOrTheStopAndLeavesNothingPending) {
  Start(Confirm(1));
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Order()));
  ASSERT_NO_FATAL_FAILURE(AwaitPending());
  fake_.Advance(std::chrono::milliseconds(1999));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(sink_->Count(), 0);
  fake_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 1; }));
  EXPECT_EQ(Seen(), (std::vector<std::string>{"timeout map[price:100 symbol:BTC]"}));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return confirmations_->Size() == 0; }));

  // A second request waits again; stopping the pipe ends it without output.
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Order()));
  ASSERT_NO_FATAL_FAILURE(AwaitPending());
  runner_->Stop();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return confirmations_->Size() == 0 && fake_.Sleepers() == 0; }));
  EXPECT_EQ(sink_->Count(), 1);
  const auto lines = LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Confirmation timed out"), 1);
}

TEST_F(Notification, TelegramGetsTwoButtonsAndNtfyTheReplySentence) {
  testsupport::FakeBotAPI api("123:abc");
  testsupport::LoopbackHTTPServer ntfy([](const testsupport::Request&) {
    return testsupport::Reply{.body = R"({"id":"x"})"};
  });
  notifications::SetEndpoints({.ntfy_scheme = "http",
                               .telegram_base_url = api.URL(),
                               .telegram_idle_pause = std::chrono::milliseconds(20)});
  auto tg = notifications::telegram::NewFromConnection(
      {.ID = 5, .Label = "tg", .Type = "telegram", .Config = {{"token", "123:abc"}}, .UserID = kOwner, .Enabled = true});
  ASSERT_TRUE(tg.ok()) << tg.error().Text();
  registry_->Set(5, *tg);
  auto nt = notifications::ntfy::NewFromConnection(
      {.ID = 6, .Label = "nt", .Type = "ntfy", .Config = {{"url", "127.0.0.1:" + std::to_string(ntfy.Port())}, {"token", "tk"}},
       .UserID = kOwner, .Enabled = true});
  ASSERT_TRUE(nt.ok()) << nt.error().Text();
  registry_->Set(6, *nt);

  Start(Confirm(5, {{"rcpt", "4242"}}));
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Order()));
  ASSERT_NO_FATAL_FAILURE(AwaitPending());
  auto sent = api.Calls("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params["chat_id"], 4242);
  EXPECT_EQ(sent[0].params["text"], "Buy BTC?\n\nat 100");
  EXPECT_EQ(sent[0].params["reply_markup"],
            nlohmann::json::parse(R"({"inline_keyboard":[[{"text":"Approve","callback_data":"dp_confirm:9:n:confirmed"},)"
                                  R"({"text":"Reject","callback_data":"dp_confirm:9:n:rejected"}]]})"));
  (*confirmations_->Take(Confirmations::Key(kInstance, "n")))("confirmed");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 1; }));
  runner_->Stop();
  runner_.reset();

  Start(Confirm(6, {{"rcpt", "orders"}}));
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Order()));
  ASSERT_NO_FATAL_FAILURE(AwaitPending());
  const auto reqs = ntfy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("at 100\n\nReply with Approve or Reject."), std::string::npos) << reqs[0].body;
  EXPECT_EQ(reqs[0].body.find("dp_confirm"), std::string::npos);
  EXPECT_TRUE(Errors().empty());
  (void)(*tg)->Shutdown();
}

// The same request through the Bot API of npm telegram-test-api: the user
// sees the text and the two buttons whose data the app's trigger route
// answers with; the answer passes the value on.
TEST_F(Notification, TheTestBotAPIShowsTheRequestWithItsTwoButtons) {
  const std::string modules = TELEGRAM_TEST_API_DIR;
  if (!std::filesystem::exists(modules + "/node_modules/telegram-test-api/package.json")) {
    GTEST_SKIP() << "telegram-test-api is not installed (scripts/install-deps.sh)";
  }
  const std::string token = "123:abc";
  const int port = testsupport::FreeLoopbackPort();
  notiftest::PeerProcess peer({"/usr/bin/env", "node", std::string(PIPES_TEST_DIR) + "/telegram_confirm_peer.js", modules,
                               std::to_string(port), token});
  ASSERT_TRUE(peer.Started());
  ASSERT_EQ(peer.ReadLine(std::chrono::seconds(20)).value_or("<no answer>"), "ready");
  notifications::SetEndpoints({.telegram_base_url = "http://127.0.0.1:" + std::to_string(port),
                               .telegram_idle_pause = std::chrono::milliseconds(50)});
  auto tg = notifications::telegram::NewFromConnection(
      {.ID = 5, .Label = "tg", .Type = "telegram", .Config = {{"token", token}}, .UserID = kOwner, .Enabled = true});
  ASSERT_TRUE(tg.ok()) << tg.error().Text();
  registry_->Set(5, *tg);

  Start(Confirm(5, {{"rcpt", "4242"}}));
  ASSERT_TRUE(runner_->InjectSignal("in", "out", Order()));
  ASSERT_NO_FATAL_FAILURE(AwaitPending());
  ASSERT_TRUE(peer.WriteLine("messages"));
  const std::string seen = peer.ReadLine(std::chrono::seconds(15)).value_or("<no answer>");
  EXPECT_EQ(json::Value::parse(seen, nullptr, false),
            json::Value::parse(R"([{"text":"Buy BTC?\n\nat 100","buttons":[["Approve","dp_confirm:9:n:confirmed"],)"
                               R"(["Reject","dp_confirm:9:n:rejected"]]}])"))
      << seen;
  (*confirmations_->Take(Confirmations::Key(kInstance, "n")))("confirmed");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return sink_->Count() == 1; }));
  EXPECT_EQ(Seen(), (std::vector<std::string>{"confirmed map[price:100 symbol:BTC]"}));
  EXPECT_TRUE(Errors().empty());
  runner_->Stop();
  (void)(*tg)->Shutdown();
}

}  // namespace
