// The live candle subscriptions over an opener that hands out queues the
// test fills and a recording sink: the pushed payload, ownership and devices
// of unsubscribe, status and device clean-up, the limits, an upstream that
// closes, a stream that cannot open, and the stop.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "global/ext_error.hpp"
#include "zelk5/yqv/app/stream.hpp"
#include "zelk5/yqv/fakes.hpp"

namespace {

namespace yqv = zelk5::yqv;
using yqv::app::StreamManager;

std::string Outcome(const global::Error& err) {
  if (!err) return "ok";
  const global::ExtError* ext = global::AsExtError(err);
  return ext == nullptr ? "plain: " + err.Text() : std::to_string(ext->Code) + " " + ext->UserMessage;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds most = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// What the manager opened: one queue and its context per stream, by proxy
// symbol, newest last.
struct Upstreams {
  struct Open {
    std::string key, timeframe;
    std::uint64_t user = 0, conn = 0;
    yqv::strat::CandleQueuePtr queue;
    context::Context ctx;
  };
  std::mutex mu;
  std::vector<Open> opened;
  std::string fail;  // the next open fails with this text

  StreamManager::Opener Opener() {
    return [this](const context::Context& c, std::uint64_t user, std::uint64_t conn, const std::string& key,
                  const std::string& tf) -> global::Result<yqv::strat::CandleQueuePtr> {
      std::lock_guard lk(mu);
      if (!fail.empty()) return global::Error::New(std::exchange(fail, ""));
      auto q = std::make_shared<yqv::strat::CandleQueue>(16);
      opened.push_back({key, tf, user, conn, q, c});
      return q;
    };
  }
  Open At(std::size_t i) {
    std::lock_guard lk(mu);
    return opened.at(i);
  }
  std::size_t Live() {
    std::lock_guard lk(mu);
    std::size_t n = 0;
    for (const auto& o : opened) n += o.ctx.IsDone() ? 0 : 1;
    return n;
  }
};

class Streams : public ::testing::Test {
 protected:
  StreamManager::Options Opts() {
    return {.open = up_.Opener(),
            .market_info = [](const context::Context&, std::uint64_t, std::uint64_t, const std::string& symbol,
                              const std::string&, const std::string&) -> std::optional<json::Value> {
              if (symbol != "BTC-USD") return std::nullopt;
              return json::Value{{"symbol", "BTC-USD"}, {"base", "BTC"}, {"quote", "USD"}, {"assetType", "perp"},
                                 {"label", "YQV_1_perp_BTC-USD"}};
            },
            .events = sink_,
            .max_per_device = 3,
            .max_per_user = 4};
  }
  static StreamManager::Request Req(std::uint64_t user, std::string device, std::string symbol = "BTC-USD",
                                    std::string tf = "15m") {
    return {.UserID = user, .DeviceID = std::move(device), .Symbol = symbol, .Timeframe = tf, .ConnID = 77,
            .ProxySymbol = "YQV_1_perp_" + symbol};
  }
  std::vector<json::Value> Pushes() {
    std::vector<json::Value> out;
    for (const auto& [name, payload] : sink_->Events()) {
      EXPECT_EQ(name, "ohlcv-update");
      out.push_back(payload);
    }
    return out;
  }

  Upstreams up_;
  std::shared_ptr<yqv::testing::RecordingSink> sink_ = std::make_shared<yqv::testing::RecordingSink>();
};

TEST_F(Streams, EachCandleIsPushedWithItsSubscriptionMarketAndConnection) {
  StreamManager m(Opts());
  auto id = m.Subscribe(Req(5, "dev-a"));
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(id->rfind("ohlcv_BTC-USD_15m_5_", 0), 0U) << *id;
  auto opened = up_.At(0);
  EXPECT_EQ(opened.key, "YQV_1_perp_BTC-USD");
  EXPECT_EQ(opened.timeframe, "15m");
  EXPECT_EQ(opened.user, 5U);
  EXPECT_EQ(opened.conn, 77U);

  // A candle, something that is not one, a closed candle.
  ASSERT_TRUE(opened.queue->TrySend(datasrc::core::StreamData{
      .Data = {{"openTime", 600}, {"open", "1"}, {"high", "2"}, {"low", "0.5"}, {"close", "1.5"}, {"volume", "9"}}}));
  ASSERT_TRUE(opened.queue->TrySend(datasrc::core::StreamData{.Data = "heartbeat"}));
  ASSERT_TRUE(opened.queue->TrySend(datasrc::core::StreamData{
      .Data = {{"openTime", 1500}, {"open", "1.5"}, {"high", "3"}, {"low", "1"}, {"close", "2"}, {"volume", "4"},
               {"isClosed", true}}}));
  ASSERT_TRUE(WaitFor([&] { return sink_->Events().size() == 2; }));
  auto pushes = Pushes();
  const std::int64_t now = global::Time::Now().Unix();
  for (auto& p : pushes) {
    EXPECT_NEAR(p["timestamp"].get<std::int64_t>(), now, 5);
    p.erase("timestamp");
  }
  const json::Value info = {{"symbol", "BTC-USD"}, {"base", "BTC"}, {"quote", "USD"}, {"assetType", "perp"},
                            {"label", "YQV_1_perp_BTC-USD"}};
  EXPECT_EQ(pushes[0], (json::Value{{"subscriptionId", *id},
                                    {"symbol", "BTC-USD"},
                                    {"timeframe", "15m"},
                                    {"connId", 77},
                                    {"data", {{"openTime", 600}, {"open", "1"}, {"high", "2"}, {"low", "0.5"},
                                              {"close", "1.5"}, {"volume", "9"}}},
                                    {"marketInfo", info}}));
  EXPECT_EQ(pushes[1]["data"]["isClosed"], true);

  // A market the connection does not list goes without a summary.
  auto other = m.Subscribe(Req(5, "dev-a", "ETH-USD"));
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(up_.At(1).queue->TrySend(datasrc::core::StreamData{
      .Data = {{"openTime", 60}, {"open", "1"}, {"high", "1"}, {"low", "1"}, {"close", "1"}, {"volume", "0"}}}));
  ASSERT_TRUE(WaitFor([&] { return sink_->Events().size() == 3; }));
  EXPECT_FALSE(Pushes()[2].contains("marketInfo"));
  EXPECT_EQ(Pushes()[2]["subscriptionId"], *other);
}

TEST_F(Streams, AnyDeviceOfTheOwnerEndsASubscriptionAndStatusListsTheAskingDeviceOnly) {
  StreamManager m(Opts());
  auto a1 = m.Subscribe(Req(5, "dev-a"));
  auto a2 = m.Subscribe(Req(5, "dev-a", "ETH-USD", "1h"));
  auto b1 = m.Subscribe(Req(5, "dev-b", "SOL-USD"));
  ASSERT_TRUE(a1.ok() && a2.ok() && b1.ok());

  auto ids = [&](const std::string& device) {
    std::set<std::string> out;
    for (const auto& s : m.Status(device)) {
      out.insert(s.SubscriptionID);
      EXPECT_EQ(s.Exchange, "conn_77");
      EXPECT_EQ(s.ConnID, 77U);
      EXPECT_NEAR(s.Created, global::Time::Now().Unix(), 5);
    }
    return out;
  };
  EXPECT_EQ(ids("dev-a"), (std::set<std::string>{*a1, *a2}));
  EXPECT_EQ(ids("dev-b"), (std::set<std::string>{*b1}));
  EXPECT_TRUE(m.Status("dev-z").empty());

  struct Case {
    const char* what;
    std::uint64_t user;
    std::string id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no ID", 5, "", "1009 SubscriptionId is required"},
      {"an unknown ID", 5, "ohlcv_nothing", "1018 Subscription not found"},
      {"another user", 6, *a1, "1009 Access denied"},
      {"the owner from the other device", 5, *a1, "ok"},
      {"the same ID again", 5, *a1, "1018 Subscription not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(m.Unsubscribe(c.user, c.id)), c.want) << c.what;
  // The upstream of the ended subscription was cancelled, the others run.
  EXPECT_TRUE(up_.At(0).ctx.IsDone());
  EXPECT_FALSE(up_.At(1).ctx.IsDone());
  EXPECT_FALSE(up_.At(2).ctx.IsDone());
  EXPECT_EQ(ids("dev-a"), (std::set<std::string>{*a2}));
  EXPECT_TRUE(WaitFor([&] { return m.RunningPumps() == 2; }));
}

TEST_F(Streams, ADeviceThatGoesAwayEndsItsOwnSubscriptionsOnly) {
  StreamManager m(Opts());
  ASSERT_TRUE(m.Subscribe(Req(5, "dev-a")).ok());
  ASSERT_TRUE(m.Subscribe(Req(5, "dev-a", "ETH-USD")).ok());
  auto kept = m.Subscribe(Req(5, "dev-b"));
  ASSERT_TRUE(kept.ok());
  m.CleanupDeviceStreams("dev-a");
  m.CleanupDeviceStreams("dev-unknown");
  EXPECT_TRUE(up_.At(0).ctx.IsDone());
  EXPECT_TRUE(up_.At(1).ctx.IsDone());
  EXPECT_FALSE(up_.At(2).ctx.IsDone());
  EXPECT_EQ(m.Count(), 1U);
  EXPECT_TRUE(WaitFor([&] { return m.RunningPumps() == 1; }));
  ASSERT_EQ(m.Status("dev-b").size(), 1U);
  EXPECT_EQ(m.Status("dev-b")[0].SubscriptionID, *kept);
}

TEST_F(Streams, DevicesAndUsersAreBoundedAndFreedSlotsCountAgain) {
  StreamManager m(Opts());  // 3 per device, 4 per user
  std::vector<std::string> ids;
  for (const char* sym : {"A", "B", "C"}) {
    auto id = m.Subscribe(Req(5, "dev-a", sym));
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  EXPECT_EQ(Outcome(m.Subscribe(Req(5, "dev-a", "D")).error()),
            "1009 This device already follows 3 live candle streams; unsubscribe one first");
  ASSERT_TRUE(m.Subscribe(Req(5, "dev-b", "D")).ok());
  EXPECT_EQ(Outcome(m.Subscribe(Req(5, "dev-c", "E")).error()),
            "1009 You already follow 4 live candle streams; unsubscribe one first");
  EXPECT_TRUE(m.Subscribe(Req(6, "dev-c", "E")).ok()) << "another user has slots of their own";
  EXPECT_EQ(up_.Live(), 5U) << "a refused subscription opens no stream";
  EXPECT_EQ(up_.opened.size(), 5U);

  ASSERT_FALSE(m.Unsubscribe(5, ids[0]));
  EXPECT_TRUE(m.Subscribe(Req(5, "dev-a", "D")).ok());
  // A subscription whose upstream closed frees its slot too.
  up_.At(1).queue->Close();
  ASSERT_TRUE(WaitFor([&] { return m.Count() == 4; }));
  EXPECT_TRUE(m.Subscribe(Req(5, "dev-c", "F")).ok());
}

TEST_F(Streams, AnUpstreamThatClosesEndsItsSubscriptionSilently) {
  StreamManager m(Opts());
  auto id = m.Subscribe(Req(5, "dev-a"));
  ASSERT_TRUE(id.ok());
  up_.At(0).queue->Close();
  ASSERT_TRUE(WaitFor([&] { return m.Count() == 0 && m.RunningPumps() == 0; }));
  EXPECT_TRUE(m.Status("dev-a").empty());
  EXPECT_TRUE(up_.At(0).ctx.IsDone()) << "the pump cancels what it opened";
  EXPECT_EQ(Outcome(m.Unsubscribe(5, *id)), "1018 Subscription not found");
}

TEST_F(Streams, RefusalsBeforeAnyStreamAndSameSecondSubscriptionsKeptApart) {
  StreamManager m(Opts());
  up_.fail = "proxy is in STOPPED state";
  EXPECT_EQ(Outcome(m.Subscribe(Req(5, "dev-a")).error()), "1000 Failed to create OHLCV subscription");
  EXPECT_EQ(m.Count(), 0U);
  EXPECT_EQ(Outcome(m.Subscribe(Req(5, "")).error()), "1009 Live candles need a signed-in device or an API key");
  EXPECT_TRUE(up_.opened.empty());

  auto first = m.Subscribe(Req(5, "dev-a"));
  auto second = m.Subscribe(Req(5, "dev-a"));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(m.Status("dev-a").size(), 2U);
  ASSERT_FALSE(m.Unsubscribe(5, *second));
  EXPECT_FALSE(up_.At(0).ctx.IsDone()) << "ending the second leaves the first";
  EXPECT_TRUE(up_.At(1).ctx.IsDone());
}

TEST_F(Streams, StopEndsEveryPumpAndRefusesLaterSubscriptions) {
  StreamManager m(Opts());
  for (const char* dev : {"dev-a", "dev-b"}) ASSERT_TRUE(m.Subscribe(Req(5, dev)).ok());
  m.Stop();
  EXPECT_EQ(m.RunningPumps(), 0U);
  EXPECT_EQ(m.Count(), 0U);
  EXPECT_EQ(up_.Live(), 0U);
  // The pumps' threads are joined: none still holds its subscription's queue.
  for (const auto& o : up_.opened) EXPECT_EQ(o.queue.use_count(), 1) << o.key;
  EXPECT_EQ(Outcome(m.Subscribe(Req(5, "dev-a")).error()), "1000 Failed to create OHLCV subscription");
  EXPECT_EQ(up_.opened.size(), 2U);
}

}  // namespace
