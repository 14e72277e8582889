#pragma once
// Runs one pipe graph: nodes joined by named ports, each node on a task of
// its own reading a bounded queue of 100 signals.
//
//   auto ex = NewExecuter(OnSignal(trace_fn), WithOnExit(exit_fn));
//   ex->AddNode(std::move(node));          // before Execute only
//   if (auto err = ex->Execute()) ...;     // wiring faults, no source node
//   ex->Stop();                            // or it ends by itself when idle
//
// Delivery happens on the emitting task: `Emit` puts the signal straight
// into the queue of every node wired to the port, in wiring order, waiting
// only while a destination queue is full. There is no intermediate queue
// between the emitter and its destinations, so a graph without cycles
// always makes progress: the sinks drain, and so every waiting emitter is
// released in turn. Signals emitted on one port reach each destination in
// the order they were emitted.
//
// A run ends when it is cancelled: by Stop, by a failing node whose policy
// is kOnErrorStop, by a failure while delivering, or by itself one second
// (on the executer's clock) after the last unit of work when no node is
// persistent. The exit callback then runs once, on the executer's own
// watcher task.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "apps/datapipes/framework/envelope/value.hpp"
#include "clk/clock.hpp"
#include "concurrency/channel.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace datapipes::executer {

/// Capacity of every node's queue.
inline constexpr std::size_t kQueueSize = 100;
/// A node that finds its queue full, or its own queue empty, looks again for
/// a while before it sleeps: between two busy nodes a signal then costs no
/// thread switch.
inline constexpr concurrency::ChannelHandOff kNodeQueueHandOff{.SendSpins = 256, .ReceiveSpins = 256};
/// How long a run without persistent nodes may stay idle.
inline constexpr clk::Duration kIdleTimeout = std::chrono::seconds(1);

/// One message between nodes.
struct Signal {
  std::string NodeID;          // emitting node
  std::string SourcePortName;  // its output port
  std::string DestPortName;    // the receiving input port; empty when emitted
  Value Data;
};

/// The record of one delivery, handed to the trace callback.
struct SignalTrace {
  std::string SourceNodeID, SourcePort, DestNodeID, DestPort;
  Value Data;
  clk::TimePoint Ts;  // when the receiving node took the signal
  /// {"sourceNodeID", "sourcePort", "destNodeID", "destPort", "data", "ts"}
  /// with ts as RFC 3339 in UTC, trailing fraction zeros dropped.
  std::string JSON() const;
};

struct InputPort {
  std::string Name;
};
struct PortConnection {
  std::string NodeID;
  std::string PortName;
};
struct OutputPort {
  std::string Name;
  std::vector<PortConnection> Destinations;
};
/// One entry of the routing table.
struct Connection {
  std::string NodeID;
  std::string PortName;
};

/// When a node's processor runs. Values other than kOnAny act as kOnAll.
enum class TriggerMode : int { kOnAny = 0, kOnAll = 1 };
/// What a failing processor does to the run. Values other than kOnErrorStop
/// act as kOnErrorContinue.
enum class OnErrorPolicy : int { kOnErrorContinue = 0, kOnErrorStop = 1 };

/// (instance ID, node ID, error); instance 0 and node "signalRouter" for a
/// failure while delivering.
using ErrorReporter = std::function<void(std::uint64_t, const std::string&, const global::Error&)>;

class Executer;
class Node;

/// A node's behaviour.
///
/// `Process` gets the run's context (cancelled when the run ends: loops and
/// waits watch it) and the node. It reads what arrived with GetInputValue /
/// GetInputValues (the latest value of every input port so far) and
/// FiringPort (the port whose signal caused this call; empty for the start
/// call of a source node), and sends results with Emit, during the call or
/// later from work it started. Calls for one node never overlap. An error
/// returned is reported and, when the node has an "error" output, emitted
/// there as text; an exception thrown is contained and reported as
/// "node %s panicked: %v".
class NodeProcessor {
 public:
  virtual ~NodeProcessor() = default;
  virtual global::Error Process(const context::Context& c, Node& node) = 0;
  /// Called once before the run starts, with the node's settings filled
  /// (its owner included); an error refuses the start.
  virtual global::Error Prepare(const Node&) { return {}; }
};

/// A processor made of a function, for small nodes and tests.
class FuncProcessor : public NodeProcessor {
 public:
  using Fn = std::function<global::Error(const context::Context&, Node&)>;
  explicit FuncProcessor(Fn fn) : fn_(std::move(fn)) {}
  global::Error Process(const context::Context& c, Node& node) override { return fn_(c, node); }

 private:
  Fn fn_;
};

/// One node of a run. Ports and settings are filled by its factory before
/// the node is handed to an executer; after that the executer owns it.
class Node {
 public:
  Node(std::string id, std::uint64_t instance_id, std::string type)
      : ID(std::move(id)), InstanceID(instance_id), Type(std::move(type)) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::string ID;
  std::uint64_t InstanceID = 0;
  /// The user who owns the instance (0: none given).
  std::uint64_t OwnerID = 0;
  std::string Type;
  /// One entry per connection into the node (names may repeat).
  std::vector<InputPort> Inputs;
  /// One entry per connection out of the node, one destination each.
  std::vector<OutputPort> Outputs;
  std::shared_ptr<NodeProcessor> Processor;  // may be null: the node does nothing

  Node& AddInput(std::string name);
  Node& AddOutput(std::string name, std::vector<PortConnection> destinations);
  Node& SetProcessor(std::shared_ptr<NodeProcessor> p);
  Node& SetPersistent(bool persistent);
  Node& SetTriggerMode(TriggerMode mode);
  Node& SetOnError(OnErrorPolicy policy);
  Node& SetRunning(bool running);

  bool WantsToRun() const { return running_; }
  bool IsPersistent() const { return persistent_; }
  bool IsErrored() const { return errored_.load(); }
  TriggerMode GetTriggerMode() const { return trigger_mode_; }
  bool HasErrorOutput() const;

  /// The latest value of input port `port` (none when nothing arrived).
  Value GetInputValue(const std::string& port) const;
  /// A copy of every input port's latest value.
  std::map<std::string, Value> GetInputValues() const;
  /// The input port whose signal caused the current call; empty for a
  /// source node's start call.
  std::string FiringPort() const;

  /// Delivers `data` on output port `port` to every node wired to it,
  /// waiting while a destination queue is full; gives up (the signal is
  /// lost) when the run is cancelled. An unwired port drops the signal.
  /// Does nothing before the node is in a started executer.
  void Emit(const std::string& port, Value data);
  /// The clock of the executer the node is in (clk::Default() before).
  const clk::Clock& Clock() const;
  /// The same as Emit, for callers outside the graph.
  void InjectSignal(const std::string& port, Value data) { Emit(port, std::move(data)); }
  /// As InjectSignal, for a caller that must not hold its thread: inside a
  /// task a wait for room parks the task, and the wait ends with `c`.
  /// Fails with c.Err() when `c` ends before every destination took the
  /// signal (the destinations that took it keep it). A run that ends
  /// meanwhile loses the signal without an error, as with Emit.
  global::Error InjectSignal(const std::string& port, Value data, const context::Context& c);

 private:
  friend class Executer;

  bool running_ = false;
  bool persistent_ = false;
  std::atomic<bool> errored_{false};
  TriggerMode trigger_mode_ = TriggerMode::kOnAny;
  OnErrorPolicy on_error_ = OnErrorPolicy::kOnErrorContinue;
  mutable std::shared_mutex mu_;  // guards the three below
  std::map<std::string, Value> input_values_;
  std::map<std::string, bool> dirty_inputs_;
  std::string firing_port_;
  Executer* executer_ = nullptr;
  // Output port name to the executer's routing entry, set by Execute.
  std::unordered_map<std::string, const std::vector<Connection>*> routes_;
};

/// Configures a new executer.
using ExecuterOption = std::function<void(Executer&)>;
ExecuterOption OnSignal(std::function<void(const SignalTrace&)> fn);
ExecuterOption WithOnExit(std::function<void()> fn);
ExecuterOption WithErrorReporter(ErrorReporter fn);
/// The clock of the idle end and of trace times (default clk::Default()).
ExecuterOption WithClock(const clk::Clock& clock);

/// Thread-safe after Execute. Destroying it stops the run and waits for its
/// tasks (work the processors started themselves is theirs to end).
class Executer {
 public:
  Executer();
  ~Executer();
  Executer(const Executer&) = delete;
  Executer& operator=(const Executer&) = delete;

  /// Takes the node (replacing one with the same ID) and connects it to
  /// this executer. Before Execute only.
  Node& AddNode(std::unique_ptr<Node> node);
  /// The node with that ID, or null.
  Node* FindNode(const std::string& id);

  /// Checks the wiring, builds the routing table and starts the run; returns
  /// at once. Errors: "invalid connection: node %s outputs to non-existent
  /// node %s", "invalid connection: node %s outputs to non-existent port %s
  /// on node %s", "pipeline needs at least one source node (a node with no
  /// input connections)"; nothing is started then. A second call fails with
  /// "executer already started".
  global::Error Execute();
  /// Cancels the run. Idempotent.
  void Stop();
  /// The run's context (cancelled when the run ends).
  const context::Context& Context() const { return ctx_; }
  /// Units of work in progress (tests).
  int ActiveUnits() const { return active_.load(); }

 private:
  friend class Node;
  friend ExecuterOption OnSignal(std::function<void(const SignalTrace&)>);
  friend ExecuterOption WithOnExit(std::function<void()>);
  friend ExecuterOption WithErrorReporter(ErrorReporter);
  friend ExecuterOption WithClock(const clk::Clock&);
  friend std::shared_ptr<Executer> NewExecuterImpl(std::vector<ExecuterOption>);

  // `wait` null: the emitting thread waits for room until the run ends.
  // Otherwise see Node::InjectSignal with a context.
  global::Error Deliver(Node& from, const std::string& port, Value data, const context::Context* wait = nullptr);
  void RunNode(Node& node, concurrency::Channel<Signal>& queue);
  void HandleSignal(Node& node, Signal s);
  void ProcessNodeSafely(Node& node);
  void Report(std::uint64_t instance, const std::string& node, const global::Error& err);
  void IncrementActive();
  void DecrementActive();
  bool QueuesHoldSignals() const;
  void OnIdleTimer();
  void Watch();

  // What the idle timer reaches the executer through. It holds no
  // reference: a timer callback that kept the executer alive could outlive
  // its owner's release and end the run (and its exit callback's subject)
  // on a clock thread. The destructor clears `owner` under `mu`, waiting
  // for a check in progress.
  struct IdleProbe {
    std::mutex mu;
    Executer* owner = nullptr;
  };

  const clk::Clock* clock_;
  context::Context ctx_;
  context::CancelFn cancel_;
  const context::Context unwatched_ = context::Background();  // for queue waits; see Watch
  std::unordered_map<std::string, std::unique_ptr<Node>> nodes_;
  std::unordered_map<std::string, std::vector<Connection>> connections_;
  std::unordered_map<std::string, std::unique_ptr<concurrency::Channel<Signal>>> node_channels_;
  std::function<void(const SignalTrace&)> on_signal_;
  std::function<void()> on_exit_;
  ErrorReporter error_reporter_;
  std::atomic<int> persistent_nodes_{0};
  std::atomic<int> active_{0};
  std::atomic<bool> started_{false};
  std::mutex activity_mu_;
  clk::Timer activity_timer_;
  bool timer_made_ = false;
  std::atomic<bool> timer_armed_{false};
  const std::shared_ptr<IdleProbe> idle_probe_ = std::make_shared<IdleProbe>();
  std::mutex threads_mu_;
  std::vector<std::jthread> threads_;
};

std::shared_ptr<Executer> NewExecuterImpl(std::vector<ExecuterOption> options);
/// A new executer with the options applied in order.
template <class... O>
std::shared_ptr<Executer> NewExecuter(O&&... options) {
  return NewExecuterImpl(std::vector<ExecuterOption>{std::forward<O>(options)...});
}

}  // namespace datapipes::executer
