#include "apps/datapipes/framework/executer/executer.hpp"

#include <condition_variable>
#include <exception>
#include <set>

#include "concurrency/reaper.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "apps/datapipes/internal/log.hpp"
#include "global/time.hpp"

namespace datapipes::executer {

std::string SignalTrace::JSON() const {
  std::string out = "{\"sourceNodeID\":";
  json::AppendString(out, SourceNodeID);
  out += ",\"sourcePort\":";
  json::AppendString(out, SourcePort);
  out += ",\"destNodeID\":";
  json::AppendString(out, DestNodeID);
  out += ",\"destPort\":";
  json::AppendString(out, DestPort);
  out += ",\"data\":";
  Data.AppendJSON(out);
  out += ",\"ts\":";
  json::AppendString(out, global::Time::FromSys(Ts).UTC().Format(global::kRFC3339Nano));
  out += '}';
  return out;
}

// ---- nodes ----

Node& Node::AddInput(std::string name) {
  Inputs.push_back(InputPort{std::move(name)});
  return *this;
}
Node& Node::AddOutput(std::string name, std::vector<PortConnection> destinations) {
  Outputs.push_back(OutputPort{std::move(name), std::move(destinations)});
  return *this;
}
Node& Node::SetProcessor(std::shared_ptr<NodeProcessor> p) {
  Processor = std::move(p);
  return *this;
}
Node& Node::SetPersistent(bool persistent) {
  persistent_ = persistent;
  return *this;
}
Node& Node::SetTriggerMode(TriggerMode mode) {
  trigger_mode_ = mode;
  return *this;
}
Node& Node::SetOnError(OnErrorPolicy policy) {
  on_error_ = policy;
  return *this;
}
Node& Node::SetRunning(bool running) {
  running_ = running;
  return *this;
}

bool Node::HasErrorOutput() const {
  for (const auto& o : Outputs) {
    if (o.Name == "error") return true;
  }
  return false;
}

Value Node::GetInputValue(const std::string& port) const {
  std::shared_lock lk(mu_);
  auto it = input_values_.find(port);
  return it == input_values_.end() ? Value() : it->second;
}

std::map<std::string, Value> Node::GetInputValues() const {
  std::shared_lock lk(mu_);
  return input_values_;
}

std::string Node::FiringPort() const {
  std::shared_lock lk(mu_);
  return firing_port_;
}

const clk::Clock& Node::Clock() const { return executer_ != nullptr ? *executer_->clock_ : clk::Default(); }

void Node::Emit(const std::string& port, Value data) {
  if (executer_ != nullptr) executer_->Deliver(*this, port, std::move(data));
}

global::Error Node::InjectSignal(const std::string& port, Value data, const context::Context& c) {
  if (executer_ == nullptr) return {};
  return executer_->Deliver(*this, port, std::move(data), &c);
}

// ---- options ----

ExecuterOption OnSignal(std::function<void(const SignalTrace&)> fn) {
  return [fn = std::move(fn)](Executer& e) { e.on_signal_ = fn; };
}
ExecuterOption WithOnExit(std::function<void()> fn) {
  return [fn = std::move(fn)](Executer& e) { e.on_exit_ = fn; };
}
ExecuterOption WithErrorReporter(ErrorReporter fn) {
  return [fn = std::move(fn)](Executer& e) { e.error_reporter_ = fn; };
}
ExecuterOption WithClock(const clk::Clock& clock) {
  return [c = &clock](Executer& e) { e.clock_ = c; };
}

std::shared_ptr<Executer> NewExecuterImpl(std::vector<ExecuterOption> options) {
  auto e = std::make_shared<Executer>();
  for (auto& o : options) {
    if (o) o(*e);
  }
  return e;
}

// ---- the executer ----

Executer::Executer() : clock_(&clk::Default()) {
  idle_probe_->owner = this;
  auto [c, cancel] = context::WithCancel(context::Background());
  ctx_ = c;
  cancel_ = cancel;
}

Executer::~Executer() {
  Stop();
  {
    std::lock_guard lk(idle_probe_->mu);
    idle_probe_->owner = nullptr;
  }
  {
    std::lock_guard lk(activity_mu_);
    if (timer_made_) activity_timer_.Stop();
  }
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    // The last owner may let go from inside the exit callback, on the
    // watcher task itself, which cannot join itself: its thread goes to the
    // reaper. The task touches nothing of the executer after the callback.
    concurrency::JoinOrReap(t);
  }
}

Node& Executer::AddNode(std::unique_ptr<Node> node) {
  node->executer_ = this;
  if (node->IsPersistent()) persistent_nodes_.fetch_add(1);
  std::string id = node->ID;
  auto& slot = nodes_[id];
  if (slot && slot->IsPersistent()) persistent_nodes_.fetch_sub(1);
  slot = std::move(node);
  return *slot;
}

Node* Executer::FindNode(const std::string& id) {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second.get();
}

global::Error Executer::Execute() {
  if (started_.load()) return global::Error::New("executer already started");
  // The wiring first: every destination must exist and have the port.
  for (const auto& [id, node] : nodes_) {
    for (const auto& out : node->Outputs) {
      for (const auto& dest : out.Destinations) {
        auto it = nodes_.find(dest.NodeID);
        if (it == nodes_.end()) {
          return global::Errorf("invalid connection: node %s outputs to non-existent node %s", id, dest.NodeID);
        }
        bool has_port = false;
        for (const auto& in : it->second->Inputs) {
          if (in.Name == dest.PortName) {
            has_port = true;
            break;
          }
        }
        if (!has_port) {
          return global::Errorf("invalid connection: node %s outputs to non-existent port %s on node %s", id,
                                dest.PortName, dest.NodeID);
        }
      }
    }
  }
  connections_.clear();
  std::set<std::string> targets;
  for (const auto& [id, node] : nodes_) {
    for (const auto& out : node->Outputs) {
      auto& list = connections_[id + ":" + out.Name];
      for (const auto& dest : out.Destinations) {
        list.push_back(Connection{dest.NodeID, dest.PortName});
        targets.insert(dest.NodeID);
      }
    }
  }
  std::vector<Node*> sources;
  for (const auto& [id, node] : nodes_) {
    if (!targets.contains(id)) sources.push_back(node.get());
  }
  if (sources.empty()) {
    connections_.clear();
    return global::Error::New("pipeline needs at least one source node (a node with no input connections)");
  }
  for (const auto& [id, node] : nodes_) {
    node_channels_[id] = std::make_unique<concurrency::Channel<Signal>>(kQueueSize, kNodeQueueHandOff);
    // Each node finds its destinations by port name without building keys.
    for (const auto& out : node->Outputs) node->routes_[out.Name] = &connections_[id + ":" + out.Name];
  }
  started_.store(true);

  std::lock_guard lk(threads_mu_);
  threads_.emplace_back([this] { Watch(); });
  for (const auto& [id, node] : nodes_) {
    threads_.emplace_back([this, n = node.get(), q = node_channels_[id].get()] { RunNode(*n, *q); });
  }
  for (Node* source : sources) {
    IncrementActive();
    threads_.emplace_back([this, source] {
      ProcessNodeSafely(*source);
      DecrementActive();
    });
  }
  return {};
}

void Executer::Stop() {
  if (cancel_) cancel_();
}

void Executer::Watch() {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait(lk, ctx_.StopToken(), [] { return false; });
  // Queue waits do not watch the run's stop token (registering with one
  // shared stop state on every wait makes all node tasks contend on it);
  // closing the queues releases them instead.
  for (auto& [id, q] : node_channels_) q->Close();
  if (!on_exit_) return;
  // A copy: the callback may let go of the executer's last owner, which
  // ends the member while it runs.
  auto on_exit = on_exit_;
  try {
    on_exit();
  } catch (const std::exception& e) {
    Log().Errorf("exit callback failed: %s", std::string(e.what()));
  } catch (...) {
    Log().Errorf("exit callback failed");
  }
}

global::Error Executer::Deliver(Node& from, const std::string& port, Value data, const context::Context* wait) {
  if (!started_.load() || ctx_.IsDone()) return {};
  try {
    auto it = from.routes_.find(port);
    if (it == from.routes_.end()) return {};
    const auto& conns = *it->second;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      const auto& conn = conns[i];
      if (ctx_.IsDone()) return {};
      IncrementActive();
      // The last destination takes the value itself.
      Signal s{from.ID, port, conn.PortName, i + 1 == conns.size() ? std::move(data) : data};
      auto& queue = *node_channels_.at(conn.NodeID);
      global::Error err =
          wait != nullptr ? queue.SendFromTask(std::move(s), *wait) : queue.Send(std::move(s), unwatched_);
      if (err) {
        DecrementActive();
        // A closed queue is the run's end: the signal is lost, as the
        // run's own emits are.
        if (wait != nullptr && !err.Is(global::errs::kClosed)) return err;
        return {};
      }
    }
  } catch (const std::exception& e) {
    Report(0, "signalRouter", global::Errorf("signal router panicked: %v", std::string(e.what())));
    Stop();
  } catch (...) {
    Report(0, "signalRouter", global::Error::New("signal router panicked: unknown exception"));
    Stop();
  }
  return {};
}

void Executer::RunNode(Node& node, concurrency::Channel<Signal>& queue) {
  while (true) {
    auto next = queue.Receive(unwatched_);
    // A wait that ends with the run still finds queued signals; they are
    // dropped, not processed, once the run is cancelled.
    if (!next.ok() || ctx_.IsDone()) return;
    HandleSignal(node, std::move(next).value());
  }
}

void Executer::HandleSignal(Node& node, Signal s) {
  if (on_signal_) {
    try {
      on_signal_(SignalTrace{s.NodeID, s.SourcePortName, node.ID, s.DestPortName, s.Data, clock_->Now()});
    } catch (const std::exception& e) {
      Log().Errorf("trace callback failed: %s", std::string(e.what()));
    } catch (...) {
      Log().Errorf("trace callback failed");
    }
  }
  bool run = true;
  {
    std::unique_lock lk(node.mu_);
    node.input_values_.insert_or_assign(s.DestPortName, std::move(s.Data));
    node.dirty_inputs_[s.DestPortName] = true;
    if (node.trigger_mode_ != TriggerMode::kOnAny && !node.Inputs.empty()) {
      for (const auto& in : node.Inputs) {
        auto d = node.dirty_inputs_.find(in.Name);
        if (d == node.dirty_inputs_.end() || !d->second) {
          run = false;
          break;
        }
      }
      if (run) {
        for (auto& [name, dirty] : node.dirty_inputs_) dirty = false;
      }
    }
    if (run) node.firing_port_ = s.DestPortName;
  }
  if (run) ProcessNodeSafely(node);
  DecrementActive();
}

void Executer::ProcessNodeSafely(Node& node) {
  if (!node.Processor) return;
  global::Error err;
  std::string panic;
  bool panicked = false;
  try {
    err = node.Processor->Process(ctx_, node);
  } catch (const std::exception& e) {
    panicked = true;
    panic = e.what();
  } catch (...) {
    panicked = true;
    panic = "unknown exception";
  }
  bool stop = node.on_error_ == OnErrorPolicy::kOnErrorStop;
  if (panicked) {
    node.errored_.store(true);
    Report(node.InstanceID, node.ID, global::Errorf("node %s panicked: %v", node.ID, panic));
    if (stop) Stop();
    return;
  }
  if (!err) return;
  node.errored_.store(true);
  Report(node.InstanceID, node.ID, err);
  if (node.HasErrorOutput()) Deliver(node, "error", Value(err.Text()));
  if (stop) Stop();
}

void Executer::Report(std::uint64_t instance, const std::string& node, const global::Error& err) {
  if (!error_reporter_) return;
  try {
    error_reporter_(instance, node, err);
  } catch (const std::exception& e) {
    Log().Errorf("error reporter failed: %s", std::string(e.what()));
  } catch (...) {
    Log().Errorf("error reporter failed");
  }
}

void Executer::IncrementActive() {
  active_.fetch_add(1);
  // Only a timer armed by the last unit taken needs stopping; the flag
  // keeps the busy path off the lock. A timer armed just after this check
  // finds the unit counted when it fires and does nothing.
  if (persistent_nodes_.load() > 0 || !timer_armed_.load(std::memory_order_acquire)) return;
  std::lock_guard lk(activity_mu_);
  if (timer_made_) activity_timer_.Stop();
  timer_armed_.store(false, std::memory_order_release);
}

void Executer::DecrementActive() {
  if (active_.fetch_sub(1) - 1 != 0 || persistent_nodes_.load() > 0) return;
  if (QueuesHoldSignals()) return;
  std::lock_guard lk(activity_mu_);
  if (timer_made_) activity_timer_.Stop();
  activity_timer_ = clock_->ScheduleAfter(kIdleTimeout, [probe = idle_probe_] {
    std::lock_guard lk(probe->mu);
    if (probe->owner != nullptr) probe->owner->OnIdleTimer();
  });
  timer_made_ = true;
  timer_armed_.store(true, std::memory_order_release);
}

bool Executer::QueuesHoldSignals() const {
  for (const auto& [id, q] : node_channels_) {
    if (q->Size() > 0) return true;
  }
  return false;
}

void Executer::OnIdleTimer() {
  if (active_.load() != 0 || QueuesHoldSignals()) return;
  Stop();
}

}  // namespace datapipes::executer
