// Throughput of the hand-off paths that request handling goes through.

#include <benchmark/benchmark.h>

#include <atomic>

#include "concurrency/channel.hpp"
#include "concurrency/worker_pool.hpp"

namespace {

// Submitting small tasks from several producer threads, as the socket
// threads do with requests.
void BM_WorkerPoolSubmit(benchmark::State& state) {
  static concurrency::WorkerPool* pool = nullptr;
  static std::atomic<long> ran{0};
  if (state.thread_index() == 0) pool = new concurrency::WorkerPool(8, 1 << 16);
  long refused = 0;
  for (auto _ : state) {
    if (!pool->Submit([] { ran.fetch_add(1, std::memory_order_relaxed); })) ++refused;
  }
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused));
  if (state.thread_index() == 0) {
    pool->Stop();
    delete pool;
    pool = nullptr;
  }
}
BENCHMARK(BM_WorkerPoolSubmit)->Threads(1)->Threads(4)->UseRealTime();

void BM_ChannelPingPong(benchmark::State& state) {
  concurrency::Channel<int> ch(1024);
  for (auto _ : state) {
    ch.TrySend(1);
    benchmark::DoNotOptimize(ch.TryReceive());
  }
}
BENCHMARK(BM_ChannelPingPong);

}  // namespace
