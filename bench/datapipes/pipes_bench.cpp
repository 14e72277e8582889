// Signals per second through the pipe executer against the same shapes
// built from bare bounded channels of the same sizes: a chain of ten nodes
// (nine hops) and a fan-out from one source to ten sinks. Processors are
// trivial: pass the value on, or count it.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/datapipes/framework/executer/executer.hpp"
#include "concurrency/channel.hpp"
#include "context/context.hpp"

namespace {

using datapipes::Value;
using namespace datapipes::executer;

constexpr int kSignals = 100'000;
constexpr int kWidth = 10;

std::shared_ptr<NodeProcessor> Source() {
  return std::make_shared<FuncProcessor>([](const context::Context&, Node& n) {
    for (int i = 0; i < kSignals; ++i) n.Emit("out", Value(i));
    return global::Error{};
  });
}
std::shared_ptr<NodeProcessor> Relay() {
  return std::make_shared<FuncProcessor>([](const context::Context&, Node& n) {
    n.Emit("out", n.GetInputValue("in"));
    return global::Error{};
  });
}
std::shared_ptr<NodeProcessor> Counter(std::atomic<int>& count) {
  return std::make_shared<FuncProcessor>([&count](const context::Context&, Node&) {
    count.fetch_add(1, std::memory_order_relaxed);
    return global::Error{};
  });
}

void Wire(Node& from, Node& to) {
  from.AddOutput("out", {PortConnection{to.ID, "in"}});
  to.AddInput("in");
}

void WaitFor(const std::atomic<int>& count, int want) {
  while (count.load(std::memory_order_relaxed) < want) std::this_thread::yield();
}

void BM_PipeChain(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<int> count{0};
    auto ex = NewExecuter();
    std::vector<std::unique_ptr<Node>> nodes;
    for (int i = 0; i < kWidth; ++i) {
      auto n = std::make_unique<Node>("n" + std::to_string(i), 1, "bench");
      n->SetProcessor(i == 0 ? Source() : i == kWidth - 1 ? Counter(count) : Relay());
      if (i > 0) Wire(*nodes.back(), *n);
      nodes.push_back(std::move(n));
    }
    for (auto& n : nodes) ex->AddNode(std::move(n));
    if (ex->Execute()) state.SkipWithError("execute failed");
    WaitFor(count, kSignals);
    ex->Stop();
  }
  state.SetItemsProcessed(state.iterations() * kSignals);
}
BENCHMARK(BM_PipeChain)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareChannelChain(benchmark::State& state) {
  for (auto _ : state) {
    auto c = context::Background();
    std::vector<std::unique_ptr<concurrency::Channel<Value>>> hops;
    for (int i = 0; i < kWidth - 1; ++i) hops.push_back(std::make_unique<concurrency::Channel<Value>>(kQueueSize));
    std::atomic<int> count{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kSignals; ++i) (void)hops[0]->Send(Value(i), c);
    });
    for (int h = 0; h < kWidth - 1; ++h) {
      threads.emplace_back([&, h] {
        for (int i = 0; i < kSignals; ++i) {
          auto v = hops[h]->Receive(c);
          if (h + 1 < kWidth - 1) (void)hops[h + 1]->Send(std::move(v).value(), c);
          else count.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (auto& t : threads) t.join();
    WaitFor(count, kSignals);
  }
  state.SetItemsProcessed(state.iterations() * kSignals);
}
BENCHMARK(BM_BareChannelChain)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PipeFanOut(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<int> count{0};
    auto ex = NewExecuter();
    auto src = std::make_unique<Node>("src", 1, "bench");
    src->SetProcessor(Source());
    std::vector<std::unique_ptr<Node>> sinks;
    for (int i = 0; i < kWidth; ++i) {
      auto n = std::make_unique<Node>("s" + std::to_string(i), 1, "bench");
      n->SetProcessor(Counter(count));
      Wire(*src, *n);
      sinks.push_back(std::move(n));
    }
    ex->AddNode(std::move(src));
    for (auto& n : sinks) ex->AddNode(std::move(n));
    if (ex->Execute()) state.SkipWithError("execute failed");
    WaitFor(count, kSignals * kWidth);
    ex->Stop();
  }
  state.SetItemsProcessed(state.iterations() * kSignals * kWidth);
}
BENCHMARK(BM_PipeFanOut)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareChannelFanOut(benchmark::State& state) {
  for (auto _ : state) {
    auto c = context::Background();
    std::vector<std::unique_ptr<concurrency::Channel<Value>>> outs;
    for (int i = 0; i < kWidth; ++i) outs.push_back(std::make_unique<concurrency::Channel<Value>>(kQueueSize));
    std::atomic<int> count{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kSignals; ++i) {
        Value v(i);
        for (auto& o : outs) (void)o->Send(v, c);
      }
    });
    for (int s = 0; s < kWidth; ++s) {
      threads.emplace_back([&, s] {
        for (int i = 0; i < kSignals; ++i) {
          if (outs[s]->Receive(c).ok()) count.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kSignals * kWidth);
}
BENCHMARK(BM_BareChannelFanOut)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
