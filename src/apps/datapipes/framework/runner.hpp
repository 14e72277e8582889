#pragma once
// The pipe runner: checks one instance's blueprint against the node
// catalogue, builds its nodes through their factories, runs them on an
// executer and thins the traces per emitting node before handing them on.
//
//   auto r = PipeRunner::New(id, blueprint, {.catalogue = cat, .timers = timers},
//                            WithOnSignalTrace(push), WithOnExit(done));
//   if (!r.ok()) ...;                  // the four checks, code 1009
//   if (auto err = (*r)->Run()) ...;   // factory or wiring failure
//   (*r)->Stop();

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "apps/datapipes/framework/executer/executer.hpp"
#include "context/context.hpp"
#include "apps/datapipes/framework/nodereg/nodereg.hpp"
#include "apps/datapipes/types/blueprint.hpp"
#include "backpressure/handler.hpp"
#include "concurrency/executor.hpp"
#include "global/error.hpp"

namespace datapipes {

/// Traces kept per emitting node between two hand-overs, and how often
/// they are handed over.
inline constexpr std::size_t kTraceQueueSize = 10;
inline constexpr std::chrono::milliseconds kTraceInterval{100};

/// The behaviour of a built-in node type.
struct Behaviour {
  nodereg::ConfigValidator validator;
  nodereg::Factory factory;
};
/// The behaviours of the built-in types that exist, by type ID.
const std::map<std::string, Behaviour>& BuiltinBehaviours();
/// Registers every built-in row that has a behaviour, in the table's order.
void RegisterNodes(nodereg::Catalogue& catalogue);
/// RegisterNodes once per catalogue, whoever asks first (start-up; every
/// runner asks again, cheaply).
void EnsureNodesRegistered(nodereg::Catalogue& catalogue);

/// What a runner runs on.
struct RunnerEnv {
  nodereg::Catalogue& catalogue;
  concurrency::Executor& timers;  // the trace queues' ticks; outlives the runner
  const clk::Clock* clock = nullptr;  // the executer's clock; null: clk::Default()
  /// The instance's owner: the user whose connections its nodes may use.
  std::uint64_t owner = 0;
};

class PipeRunner;
using PipeRunnerOption = std::function<void(PipeRunner&)>;
PipeRunnerOption WithOnExit(std::function<void()> fn);
PipeRunnerOption WithOnSignalTrace(std::function<void(const executer::SignalTrace&)> fn);
PipeRunnerOption WithOnError(executer::ErrorReporter fn);

/// Made once per start of an instance and run once. Thread-safe.
class PipeRunner {
 public:
  /// Checks the blueprint, in order: it has nodes ("A Data Pipe needs at
  /// least one node."), every node type is known ("Unknown node type: %s"),
  /// some node is not a target ("A Data Pipe needs at least one source node
  /// — a node with no incoming connections."), and every connection whose
  /// ports the catalogue declares joins compatible types ("Connection type
  /// mismatch: %s cannot connect to %s."). Each failure is code 1009 with
  /// its cause logged under "datapipes".
  template <class... O>
  static global::Result<std::shared_ptr<PipeRunner>> New(std::uint64_t instance_id, types::PipeBlueprint pipe,
                                                         RunnerEnv env, O&&... options) {
    return Make(instance_id, std::move(pipe), env, std::vector<PipeRunnerOption>{std::forward<O>(options)...});
  }
  static global::Result<std::shared_ptr<PipeRunner>> Make(std::uint64_t instance_id, types::PipeBlueprint pipe,
                                                          RunnerEnv env, std::vector<PipeRunnerOption> options);
  ~PipeRunner();
  PipeRunner(const PipeRunner&) = delete;
  PipeRunner& operator=(const PipeRunner&) = delete;

  /// Builds every node ("unknown node type: %s", or the factory's error),
  /// gives each the owner and lets its processor refuse (Prepare), and
  /// starts the executer (its wiring errors). On failure the trace
  /// queues are closed and nothing runs.
  global::Error Run();
  /// Closes the trace queues and cancels the run; the exit callback then
  /// fires once. Later calls do nothing more.
  void Stop();
  /// Makes node `node_id` emit `data` on its output `port`; false before
  /// Run or for an unknown node. Waits while a destination is full.
  bool InjectSignal(const std::string& node_id, const std::string& port, Value data);
  /// As above without holding the caller's thread: inside a task a wait
  /// for room parks the task, and it ends with `c`, whose error lands in
  /// `*wait_err` (see executer::Node::InjectSignal).
  bool InjectSignal(const std::string& node_id, const std::string& port, Value data, const context::Context& c,
                    global::Error* wait_err);
  /// Traces dropped and handed over so far, for the node's queue.
  backpressure::Stats TraceStats(const std::string& node_id) const;

 private:
  friend PipeRunnerOption WithOnExit(std::function<void()>);
  friend PipeRunnerOption WithOnSignalTrace(std::function<void(const executer::SignalTrace&)>);
  friend PipeRunnerOption WithOnError(executer::ErrorReporter);
  PipeRunner(std::uint64_t instance_id, types::PipeBlueprint pipe, RunnerEnv env);

  global::Error Check() const;
  void HandTrace(const executer::SignalTrace& t);
  void CloseTraces();

  const std::uint64_t instance_id_;
  const types::PipeBlueprint pipe_;
  RunnerEnv env_;
  std::map<std::string, std::unique_ptr<backpressure::Handler<executer::SignalTrace>>> trace_handlers_;
  std::shared_ptr<executer::Executer> executer_;
  mutable std::shared_mutex stop_mu_;
  std::function<void()> on_exit_;
  std::function<void(const executer::SignalTrace&)> on_signal_trace_;
  executer::ErrorReporter on_error_;
  std::once_flag close_once_;
};

}  // namespace datapipes
