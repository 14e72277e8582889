#include "apps/datapipes/framework/runner.hpp"

#include <set>

#include "apps/datapipes/framework/nodes/nodes.hpp"
#include "apps/datapipes/framework/types/datatypes.hpp"
#include "apps/datapipes/internal/log.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"

namespace datapipes {

const std::map<std::string, Behaviour>& BuiltinBehaviours() {
  // Filled as the node types are built: a type of the table without an
  // entry here is not offered yet.
  static const std::map<std::string, Behaviour> behaviours = [] {
    std::map<std::string, Behaviour> out;
    for (auto& [type, built] : nodes::Behaviours()) out[type] = Behaviour{built.validator, built.factory};
    return out;
  }();
  return behaviours;
}

void RegisterNodes(nodereg::Catalogue& catalogue) {
  const auto& behaviours = BuiltinBehaviours();
  for (const auto& row : nodereg::BuiltinRows()) {
    auto it = behaviours.find(row.type);
    if (it == behaviours.end()) continue;
    catalogue.Register(nodereg::FromRow(row, it->second.validator, it->second.factory));
  }
}

void EnsureNodesRegistered(nodereg::Catalogue& catalogue) { catalogue.FillOnce(RegisterNodes); }

PipeRunnerOption WithOnExit(std::function<void()> fn) {
  return [fn = std::move(fn)](PipeRunner& r) { r.on_exit_ = fn; };
}
PipeRunnerOption WithOnSignalTrace(std::function<void(const executer::SignalTrace&)> fn) {
  return [fn = std::move(fn)](PipeRunner& r) { r.on_signal_trace_ = fn; };
}
PipeRunnerOption WithOnError(executer::ErrorReporter fn) {
  return [fn = std::move(fn)](PipeRunner& r) { r.on_error_ = fn; };
}

PipeRunner::PipeRunner(std::uint64_t instance_id, types::PipeBlueprint pipe, RunnerEnv env)
    : instance_id_(instance_id), pipe_(std::move(pipe)), env_(env) {}

PipeRunner::~PipeRunner() {
  CloseTraces();
  std::shared_ptr<executer::Executer> ex;
  {
    std::unique_lock lk(stop_mu_);
    ex = std::move(executer_);
  }
  if (ex) ex->Stop();
}

global::Result<std::shared_ptr<PipeRunner>> PipeRunner::Make(std::uint64_t instance_id, types::PipeBlueprint pipe,
                                                             RunnerEnv env, std::vector<PipeRunnerOption> options) {
  EnsureNodesRegistered(env.catalogue);
  std::shared_ptr<PipeRunner> r(new PipeRunner(instance_id, std::move(pipe), env));
  for (auto& o : options) {
    if (o) o(*r);
  }
  if (r->pipe_.Nodes) {
    for (const auto& n : *r->pipe_.Nodes) {
      if (r->trace_handlers_.contains(n.Id)) continue;
      auto* runner = r.get();
      r->trace_handlers_[n.Id] = backpressure::New<executer::SignalTrace>(
          [runner](const executer::SignalTrace& t) -> global::Error {
            if (runner->on_signal_trace_) runner->on_signal_trace_(t);
            return {};
          },
          kTraceQueueSize, backpressure::Strategy::kDropOldest, kTraceInterval, env.timers);
    }
  }
  if (auto err = r->Check()) {
    r->CloseTraces();
    return err;
  }
  return r;
}

namespace {
global::Error CheckFailure(std::string user, std::string cause) {
  return global::NewExtError(global::kCodeInvalidInput, global::Error::New(std::move(cause)), user).Log(kLogTag);
}

// The first data type of the first port named `name` that lists one.
const std::string* PortType(const std::optional<std::vector<nodereg::PortSpec>>& ports, const std::string& name) {
  if (!ports) return nullptr;
  for (const auto& p : *ports) {
    if (p.Name == name && !p.DataTypes.empty()) return &p.DataTypes.front();
  }
  return nullptr;
}
}  // namespace

global::Error PipeRunner::Check() const {
  if (!pipe_.Nodes || pipe_.Nodes->empty()) {
    return CheckFailure("A Data Pipe needs at least one node.", global::Sprintf("pipe %d has no nodes", pipe_.ID));
  }
  std::map<std::string, const nodereg::NodeDef*> types_of;
  for (const auto& n : *pipe_.Nodes) {
    const nodereg::NodeDef* def = env_.catalogue.Find(n.Data.NodeType);
    if (def == nullptr) {
      return CheckFailure(global::Sprintf("Unknown node type: %s", n.Data.NodeType),
                          global::Sprintf("unknown node type %q on node %s", n.Data.NodeType, n.Id));
    }
    types_of[n.Id] = def;
  }
  std::set<std::string> targets;
  if (pipe_.Connections) {
    for (const auto& c : *pipe_.Connections) targets.insert(c.TargetNodeId);
  }
  bool has_source = false;
  for (const auto& n : *pipe_.Nodes) has_source |= !targets.contains(n.Id);
  if (!has_source) {
    return CheckFailure("A Data Pipe needs at least one source node \u2014 a node with no incoming connections.",
                        global::Sprintf("pipe %d has no source node", pipe_.ID));
  }
  if (!pipe_.Connections) return {};
  for (const auto& c : *pipe_.Connections) {
    auto src = types_of.find(c.SourceNodeId);
    auto dst = types_of.find(c.TargetNodeId);
    if (src == types_of.end() || dst == types_of.end()) continue;
    const std::string* from = PortType(src->second->Outputs, c.SourcePortName);
    const std::string* to = PortType(dst->second->Inputs, c.TargetPortName);
    if (from == nullptr || to == nullptr || types::IsCompatible(*from, *to)) continue;
    return CheckFailure(global::Sprintf("Connection type mismatch: %s cannot connect to %s.", *from, *to),
                        global::Sprintf("type mismatch: node %s port %q (%s) \u2192 node %s port %q (%s)",
                                        c.SourceNodeId, c.SourcePortName, *from, c.TargetNodeId, c.TargetPortName,
                                        *to));
  }
  return {};
}

global::Error PipeRunner::Run() {
  std::vector<executer::ExecuterOption> opts;
  opts.push_back(executer::OnSignal([this](const executer::SignalTrace& t) { HandTrace(t); }));
  opts.push_back(executer::WithOnExit([this] {
    CloseTraces();
    // A copy, for a callback that ends this runner's last owner.
    if (auto on_exit = on_exit_) on_exit();
  }));
  if (on_error_) opts.push_back(executer::WithErrorReporter(on_error_));
  if (env_.clock != nullptr) opts.push_back(executer::WithClock(*env_.clock));
  auto ex = executer::NewExecuterImpl(std::move(opts));

  auto fail = [&](global::Error err) {
    CloseTraces();
    return err;
  };
  const std::vector<types::PBConnection> none;
  const auto& connections = pipe_.Connections ? *pipe_.Connections : none;
  for (const auto& n : *pipe_.Nodes) {
    std::vector<types::PBConnection> touching;
    for (const auto& c : connections) {
      if (c.SourceNodeId == n.Id || c.TargetNodeId == n.Id) touching.push_back(c);
    }
    const nodereg::NodeDef* def = env_.catalogue.Find(n.Data.NodeType);
    if (def == nullptr || !def->Make) return fail(global::Errorf("unknown node type: %s", n.Data.NodeType));
    auto node = def->Make(instance_id_, n, touching);
    if (!node.ok()) return fail(node.error());
    (*node)->OwnerID = env_.owner;
    if ((*node)->Processor) {
      if (auto err = (*node)->Processor->Prepare(**node)) return fail(err);
    }
    ex->AddNode(std::move(node).value());
  }
  {
    std::unique_lock lk(stop_mu_);
    executer_ = ex;
  }
  if (auto err = ex->Execute()) return fail(err);
  return {};
}

void PipeRunner::Stop() {
  std::unique_lock lk(stop_mu_);
  CloseTraces();
  if (executer_) executer_->Stop();
}

bool PipeRunner::InjectSignal(const std::string& node_id, const std::string& port, Value data) {
  global::Error never;  // a wait without an end cannot fail
  return InjectSignal(node_id, port, std::move(data), context::Background(), &never);
}

bool PipeRunner::InjectSignal(const std::string& node_id, const std::string& port, Value data,
                              const context::Context& c, global::Error* wait_err) {
  std::shared_ptr<executer::Executer> ex;
  {
    std::shared_lock lk(stop_mu_);
    ex = executer_;
  }
  if (!ex) return false;
  executer::Node* node = ex->FindNode(node_id);
  if (node == nullptr) return false;
  *wait_err = node->InjectSignal(port, std::move(data), c);
  return true;
}

backpressure::Stats PipeRunner::TraceStats(const std::string& node_id) const {
  auto it = trace_handlers_.find(node_id);
  return it == trace_handlers_.end() ? backpressure::Stats{} : it->second->GetStats();
}

void PipeRunner::HandTrace(const executer::SignalTrace& t) {
  auto it = trace_handlers_.find(t.SourceNodeID);
  if (it == trace_handlers_.end()) return;
  it->second->Send(t);
}

void PipeRunner::CloseTraces() {
  std::call_once(close_once_, [this] {
    for (auto& [id, h] : trace_handlers_) h->Close();
  });
}

}  // namespace datapipes
