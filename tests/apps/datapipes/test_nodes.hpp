#pragma once
// Node types of the engine's own tests: a scripted source, a recording
// sink, a slow relay and a thrower, with helpers that wire them.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apps/datapipes/framework/executer/executer.hpp"

namespace pipetest {

using datapipes::Value;
using namespace datapipes::executer;

/// Emits `values` on "out" at its start call, then returns.
inline std::shared_ptr<NodeProcessor> ScriptedSource(std::vector<Value> values, std::string port = "out") {
  return std::make_shared<FuncProcessor>([values = std::move(values), port](const context::Context&, Node& n) {
    for (const auto& v : values) n.Emit(port, v);
    return global::Error{};
  });
}

/// Emits `count` integers 0..count-1 on "out".
inline std::shared_ptr<NodeProcessor> CountingSource(int count) {
  return std::make_shared<FuncProcessor>([count](const context::Context& c, Node& n) {
    for (int i = 0; i < count && !c.IsDone(); ++i) n.Emit("out", Value(i));
    return global::Error{};
  });
}

/// One call of a recording sink.
struct Call {
  std::string firing;                  // the port that fired
  std::map<std::string, Value> inputs;  // every latest input at the call
};

/// Records every call; optionally forwards the firing value on "out".
class RecordingSink : public NodeProcessor {
 public:
  explicit RecordingSink(bool forward = false) : forward_(forward) {}
  global::Error Process(const context::Context&, Node& n) override {
    Call c{n.FiringPort(), n.GetInputValues()};
    if (forward_) n.Emit("out", n.GetInputValue(c.firing));
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
    count_.fetch_add(1);
    return {};
  }
  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int Count() const { return count_.load(); }

 private:
  const bool forward_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::atomic<int> count_{0};
};

/// Counts calls only (the stress test's sinks), spinning `spin` iterations
/// per call so that its queue fills.
class SlowCounter : public NodeProcessor {
 public:
  explicit SlowCounter(int spin, bool forward = false) : spin_(spin), forward_(forward) {}
  global::Error Process(const context::Context&, Node& n) override {
    volatile int x = 0;
    for (int i = 0; i < spin_; ++i) x = x + i;
    if (forward_) n.Emit("out", n.GetInputValue(n.FiringPort()));
    count_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  int Count() const { return count_.load(); }

 private:
  const int spin_;
  const bool forward_;
  std::atomic<int> count_{0};
};

/// Throws `what` on every call.
inline std::shared_ptr<NodeProcessor> Thrower(std::string what) {
  return std::make_shared<FuncProcessor>(
      [what](const context::Context&, Node&) -> global::Error { throw std::runtime_error(what); });
}

/// Returns the error `text` on every call.
inline std::shared_ptr<NodeProcessor> Failing(std::string text) {
  return std::make_shared<FuncProcessor>(
      [text](const context::Context&, Node&) { return global::Error::New(text); });
}

/// Waits for the run's cancellation on every call.
inline std::shared_ptr<NodeProcessor> Blocker() {
  return std::make_shared<FuncProcessor>([](const context::Context& c, Node&) {
    while (!c.IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return global::Error{};
  });
}

/// A graph under construction: nodes by ID, then wired, then handed over.
class Graph {
 public:
  Node& Add(const std::string& id, std::shared_ptr<NodeProcessor> p = nullptr) {
    auto n = std::make_unique<Node>(id, 7, "test");
    n->SetProcessor(std::move(p));
    auto& ref = *n;
    nodes_.push_back(std::move(n));
    return ref;
  }
  /// One connection, as a factory wires it.
  void Wire(const std::string& from, const std::string& out, const std::string& to, const std::string& in) {
    Find(from).AddOutput(out, {PortConnection{to, in}});
    Find(to).AddInput(in);
  }
  Node& Find(const std::string& id) {
    for (auto& n : nodes_) {
      if (n->ID == id) return *n;
    }
    throw std::logic_error("no node " + id);
  }
  void MoveInto(Executer& e) {
    for (auto& n : nodes_) e.AddNode(std::move(n));
    nodes_.clear();
  }

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace pipetest
