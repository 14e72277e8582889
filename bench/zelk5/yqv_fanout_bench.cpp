// The strategy app's external push: 100,000 events through the hub to 50
// external sockets of one user, one of them stuck inside a write for the
// whole run, against the reference: the same frames written to 50 sockets
// directly (encoded once per event, each socket's write lock taken per
// frame). The transports take each frame and count it; the stuck one holds
// its first write until the run ends.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "global/json.hpp"
#include "zelk5/yqv/app/extapi.hpp"

namespace {

constexpr int kEvents = 100'000;
constexpr int kSockets = 50;

class CountingTransport final : public web::internal::WsTransport {
 public:
  bool Send(std::string data, web::WsType) override {
    if (stuck) {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return !stuck; });
    }
    frames.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(data.size(), std::memory_order_relaxed);
    return true;
  }
  void Close(int, std::string) override {}
  bool IsOpen() const override { return true; }

  void Release() {
    std::lock_guard lk(mu);
    stuck = false;
    cv.notify_all();
  }
  void WaitEntered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }

  std::atomic<std::uint64_t> frames{0}, bytes{0};
  bool stuck = false;  // set before the run
  bool entered = false;
  std::mutex mu;
  std::condition_variable cv;
};

struct Socket {
  std::shared_ptr<CountingTransport> transport = std::make_shared<CountingTransport>();
  std::shared_ptr<externalapi::WSConnection> conn = std::make_shared<externalapi::WSConnection>();
  Socket() {
    conn->RawConn = std::make_shared<web::WsConn>(transport, "127.0.0.1", std::vector<std::pair<std::string, std::any>>{});
  }
};

json::Value Payload(int i) {
  return {{"triggerId", 42}, {"executionState", "live"}, {"seq", i}, {"lastPrice", "42123.5"}, {"rangeTop", "42500"}};
}

void BM_DirectWrites(benchmark::State& state) {
  std::vector<Socket> sockets(kSockets);
  for (auto _ : state) {
    for (int i = 0; i < kEvents; ++i) {
      json::Value frame = Payload(i);
      frame["type"] = "strat_state_update";
      const std::string text = json::Dump(frame);
      for (auto& s : sockets) {
        std::lock_guard lock(s.conn->WriteMu);
        s.conn->RawConn->Send(text, web::WsType::kText);
      }
    }
  }
  state.counters["frames_per_socket"] = static_cast<double>(sockets[0].transport->frames.load()) / state.iterations();
}

void BM_HubFanoutOneStuckSocket(benchmark::State& state) {
  std::uint64_t dropped = 0, others_min = UINT64_MAX;
  for (auto _ : state) {
    state.PauseTiming();
    zelk5::yqv::app::ExtHub hub;
    std::vector<Socket> sockets(kSockets);
    sockets[0].transport->stuck = true;
    for (auto& s : sockets) hub.Add(7, s.conn);
    // Another caller (a strategy) is inside the stuck socket's write.
    std::thread stuck([&] { hub.FanoutEvent(7, "yqv_strat_state_update", Payload(-1)); });
    sockets[0].transport->WaitEntered();
    state.ResumeTiming();
    for (int i = 0; i < kEvents; ++i) hub.FanoutEvent(7, "yqv_strat_state_update", Payload(i));
    state.PauseTiming();
    for (std::size_t k = 1; k < sockets.size(); ++k) {
      others_min = std::min<std::uint64_t>(others_min, sockets[k].transport->frames.load());
    }
    sockets[0].transport->Release();
    stuck.join();
    dropped = hub.Dropped();
    state.ResumeTiming();
  }
  state.counters["frames_per_other_socket_min"] = static_cast<double>(others_min);
  state.counters["dropped_on_stuck_socket"] = static_cast<double>(dropped);
}

BENCHMARK(BM_DirectWrites)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HubFanoutOneStuckSocket)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
