// The external push hub over sockets on a recording transport: the frame
// types of the browser event names, every socket of the user and only the
// user's, a payload's own "type" replaced, devices, a socket whose
// transport refuses a frame dropped, and a socket stuck in a write that
// neither blocks another caller nor grows its queue past the bound.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelk5/yqv/app/acting.hpp"
#include "zelk5/yqv/app/app.hpp"
#include "zelk5/yqv/app/extapi.hpp"
#include "zelk5/yqv/app/stream.hpp"

namespace {

namespace yqv = zelk5::yqv;
using yqv::app::ExtHub;

// Records each frame; refuses them once `refuse` is set; holds a write
// while `hold` is set until it is cleared.
class Transport final : public web::internal::WsTransport {
 public:
  bool Send(std::string data, web::WsType) override {
    std::unique_lock lk(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_; });
    if (refuse_) return false;
    frames_.push_back(json::Value::parse(data));
    return true;
  }
  void Close(int code, std::string) override {
    std::lock_guard lk(mu_);
    closed_ = code;
  }
  bool IsOpen() const override { return true; }

  void Hold(bool on) {
    std::lock_guard lk(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  void Refuse() {
    std::lock_guard lk(mu_);
    refuse_ = true;
  }
  bool WaitEntered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return entered_ >= n; });
  }
  std::vector<json::Value> Frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }
  int Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::Value> frames_;
  bool hold_ = false, refuse_ = false;
  int entered_ = 0;
  int closed_ = 0;
};

struct Socket {
  std::shared_ptr<Transport> transport = std::make_shared<Transport>();
  std::shared_ptr<externalapi::WSConnection> conn = std::make_shared<externalapi::WSConnection>();
  Socket(std::uint64_t user, std::uint64_t key) {
    conn->RawConn = std::make_shared<web::WsConn>(transport, "127.0.0.1", std::vector<std::pair<std::string, std::any>>{});
    conn->APIKey.ID = key;
    conn->APIKey.UserID = user;
    conn->Metadata["userID"] = user;
    conn->Metadata["deviceID"] = yqv::app::ExtAPIDeviceID(key);
  }
};

TEST(ExtEventName, BrowserNamesBecomeFrameTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"yqv_strat_state_update", "strat_state_update"},
      {"yqv_strat_update", "strat_update"},
      {"yqv_position_closed", "position_closed"},
      {"zelk5_yqv.triggers-updated", "triggers_updated"},
      {"zelk5_yqv.triggers-removed", "triggers_removed"},
      {"zelk5_yqv.accounts-updates", "accounts_updates"},
      {"ohlcv-update", "ohlcv_update"},
      {"some-other-event", "some_other_event"},
      {"yqv_", ""},
      {"yqv", "yqv"},
      {"zelk5_yqv.yqv_x", "x"},
      {"a-zelk5_yqv.b", "a_b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(yqv::app::ExtEventName(in), want) << in;
}

TEST(ExtHub, EveryEventReachesEverySocketOfTheUserOnly) {
  ExtHub hub;
  Socket a(5, 10), b(5, 10), other(6, 11);
  hub.Add(5, a.conn);
  hub.Add(5, b.conn);
  hub.Add(6, other.conn);
  EXPECT_EQ(hub.SocketCount(5), 2U);

  hub.FanoutEvent(5, "yqv_strat_update", {{"triggerId", 3}, {"type", "own"}});
  hub.FanoutEvent(5, "zelk5_yqv.accounts-updates", json::Value());
  const std::vector<json::Value> want = {{{"triggerId", 3}, {"type", "strat_update"}}, {{"type", "accounts_updates"}}};
  EXPECT_EQ(a.transport->Frames(), want);
  EXPECT_EQ(b.transport->Frames(), want);
  EXPECT_TRUE(other.transport->Frames().empty());
  hub.FanoutEvent(7, "yqv_strat_update", {{"x", 1}});  // a user without sockets

  EXPECT_TRUE(hub.HasDevice(5, "extapi-key-10"));
  EXPECT_FALSE(hub.HasDevice(5, "extapi-key-11"));
  hub.Remove(5, a.conn.get());
  EXPECT_TRUE(hub.HasDevice(5, "extapi-key-10")) << "the key's second socket still carries it";
  hub.Remove(5, b.conn.get());
  hub.Remove(5, b.conn.get());  // twice is harmless
  EXPECT_FALSE(hub.HasDevice(5, "extapi-key-10"));
  EXPECT_EQ(hub.SocketCount(5), 0U);
  hub.FanoutEvent(5, "yqv_strat_update", {{"x", 2}});
  EXPECT_EQ(a.transport->Frames().size(), 2U);
}

TEST(ExtHub, ASocketThatRefusesAFrameIsDroppedAndTheOthersStillGetIt) {
  ExtHub hub;
  Socket bad(5, 10), good(5, 12);
  hub.Add(5, bad.conn);
  hub.Add(5, good.conn);
  bad.transport->Refuse();
  hub.FanoutEvent(5, "yqv_trade_opened", {{"n", 1}});
  hub.FanoutEvent(5, "yqv_trade_opened", {{"n", 2}});
  EXPECT_EQ(good.transport->Frames().size(), 2U);
  EXPECT_EQ(hub.SocketCount(5), 1U);
  EXPECT_TRUE(bad.conn->IsClosed());
  EXPECT_EQ(bad.transport->Closed(), web::kWsClosePolicy);
}

TEST(ExtHub, AStuckSocketBlocksNoOtherCallerAndDropsItsOldestFrames) {
  ExtHub hub(3);
  Socket slow(5, 10), fast(5, 12);
  hub.Add(5, slow.conn);
  hub.Add(5, fast.conn);
  slow.transport->Hold(true);
  // The first caller writes to the slow socket and stays inside its write.
  auto first = std::async(std::launch::async, [&] { hub.FanoutEvent(5, "yqv_range_updated", {{"n", 0}}); });
  ASSERT_TRUE(slow.transport->WaitEntered(1));
  // Other callers meanwhile return at once; the fast socket gets all.
  const auto start = std::chrono::steady_clock::now();
  for (int n = 1; n <= 6; ++n) hub.FanoutEvent(5, "yqv_range_updated", {{"n", n}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(hub.Dropped(), 3U) << "six frames queued behind the write, three fit";
  EXPECT_EQ(fast.transport->Frames().size(), 6U) << "all but the stuck caller's own frame";
  slow.transport->Hold(false);
  first.get();
  std::vector<int> got;
  for (const auto& f : slow.transport->Frames()) got.push_back(f["n"].get<int>());
  EXPECT_EQ(got, (std::vector<int>{0, 4, 5, 6})) << "the newest frames, in order";
  EXPECT_EQ(fast.transport->Frames().size(), 7U);
  EXPECT_EQ(hub.SocketCount(5), 2U);
}

// Eight callers at once on three sockets with room for every frame: each
// socket gets every frame exactly once, each caller's in its own order,
// whoever happened to be writing when another caller queued.
TEST(ExtHub, ConcurrentCallersLoseNoFrame) {
  constexpr int kCallers = 8, kEach = 2000;
  ExtHub hub(kCallers * kEach);
  Socket a(5, 10), b(5, 11), c(5, 12);
  for (auto* s : {&a, &b, &c}) hub.Add(5, s->conn);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) hub.FanoutEvent(5, "yqv_strat_update", {{"caller", t}, {"n", n}});
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(hub.Dropped(), 0U);
  for (auto* s : {&a, &b, &c}) {
    const auto frames = s->transport->Frames();
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kCallers * kEach));
    std::vector<int> next(kCallers, 0);
    for (const auto& f : frames) {
      ASSERT_EQ(f["type"], "strat_update") << f.dump();
      const int t = f["caller"].get<int>();
      ASSERT_EQ(f["n"].get<int>(), next[t]) << "caller " << t;
      ++next[t];
    }
  }
}

TEST(ExtHub, FrameTextAddsTheTypeToThePayload) {
  const std::vector<std::pair<json::Value, json::Value>> cases = {
      {{{"a", 1}, {"b", "x\"y"}}, {{"a", 1}, {"b", "x\"y"}, {"type", "t"}}},
      {{{"type", "own"}, {"a", 1}}, {{"a", 1}, {"type", "t"}}},
      {json::Value::object(), {{"type", "t"}}},
      {json::Value(), {{"type", "t"}}},
      {json::Value::array({1}), {{"type", "t"}}},
  };
  for (const auto& [payload, want] : cases) {
    EXPECT_EQ(json::Value::parse(yqv::app::FrameText("t", payload)), want) << payload.dump();
  }
}

TEST(ExtHub, TheKeysCandleStreamsEndWithItsLastSocket) {
  auto opened = std::make_shared<std::vector<context::Context>>();
  auto streams = std::make_shared<yqv::app::StreamManager>(yqv::app::StreamManager::Options{
      .open = [opened](const context::Context& c, std::uint64_t, std::uint64_t, const std::string&,
                       const std::string&) -> global::Result<yqv::strat::CandleQueuePtr> {
        opened->push_back(c);
        return std::make_shared<yqv::strat::CandleQueue>(4);
      },
      .market_info = [](const context::Context&, std::uint64_t, std::uint64_t, const std::string&, const std::string&,
                        const std::string&) { return std::optional<json::Value>(); }});
  auto hub = std::make_shared<ExtHub>();
  yqv::app::YqvApp app({.streams = streams, .hub = hub});
  Socket first(5, 10), second(5, 10), other_key(5, 12);
  for (auto* s : {&first, &second, &other_key}) hub->Add(5, s->conn);
  ASSERT_TRUE(streams->Subscribe({.UserID = 5, .DeviceID = "extapi-key-10", .Symbol = "A", .Timeframe = "1m"}).ok());
  ASSERT_TRUE(streams->Subscribe({.UserID = 5, .DeviceID = "extapi-key-12", .Symbol = "B", .Timeframe = "1m"}).ok());

  app.ExtSocketDisconnect(*first.conn);
  EXPECT_EQ(hub->SocketCount(5), 2U);
  EXPECT_EQ(streams->Count(), 2U) << "the key's second socket is still open";
  app.ExtSocketDisconnect(*second.conn);
  EXPECT_EQ(streams->Count(), 1U);
  EXPECT_TRUE(opened->at(0).IsDone());
  EXPECT_FALSE(opened->at(1).IsDone()) << "another key's device keeps its stream";
  EXPECT_EQ(streams->Status("extapi-key-12").size(), 1U);
}

TEST(ExtHub, ASocketIsRefusedWithoutTheGateway) {
  yqv::app::YqvApp app({});
  Socket s(5, 10);
  EXPECT_EQ(app.ExtSocketConnect(*s.conn).Text(), "extapi manager not initialized");
  EXPECT_TRUE(s.transport->Frames().empty()) << "no hello";
  EXPECT_EQ(app.Hub().SocketCount(5), 0U);
}

}  // namespace
