#include "apps/datapipes/mcp_tools.hpp"

#include <chrono>
#include <string>

#include "apps/datapipes/manager.hpp"
#include "apps/datapipes/settings.hpp"
#include "context/context.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/rec.hpp"
#include "mcp/builder.hpp"

namespace datapipes {
namespace {

constexpr const char* kAppScope = "datapipes";
constexpr const char* kReadScope = "datapipes.instance.read";
constexpr const char* kWriteScope = "datapipes.instance.write";
// How long a trigger waits for a full node queue to take its signal.
constexpr std::chrono::seconds kTriggerWait{10};

struct NoInput {
  static void Describe(rec::Record<NoInput>&) {}
};

struct StartInput {
  std::uint64_t InstanceID = 0;
  static void Describe(rec::Record<StartInput>& r) {
    r.Field("InstanceID", &StartInput::InstanceID)
        .Json("instanceId")
        .Doc("ID of the pipe instance to start (see datapipes_list_instances)");
  }
};

struct TriggerInput {
  std::uint64_t InstanceID = 0;
  std::string NodeID;
  std::string PortName;
  json::Value Data;
  static void Describe(rec::Record<TriggerInput>& r) {
    r.Field("InstanceID", &TriggerInput::InstanceID)
        .Json("instanceId")
        .Doc("ID of the RUNNING pipe instance to trigger");
    r.Field("NodeID", &TriggerInput::NodeID)
        .Json("nodeId")
        .Doc("ID of the node receiving the signal (for a Control-node trigger, the control node's ID)");
    r.Field("PortName", &TriggerInput::PortName)
        .Json("portName")
        .OmitEmpty()
        .Doc("input port name emitting the signal (defaults to 'trigger')");
    r.Field("Data", &TriggerInput::Data)
        .Json("data")
        .OmitEmpty()
        .Doc("payload carried into the node; for Control-node triggers use {\"values\": {<field>: <value>}} "
             "matching the node's declared input fields");
  }
};

// A tool's error answer carries the sentence a user would read, not the
// cause that went to the log.
global::Error Said(const global::Error& err) {
  if (const global::ExtError* ext = global::AsExtError(err); ext != nullptr && !ext->UserMessage.empty()) {
    return global::Error::New(ext->UserMessage);
  }
  return err;
}

// The instance when it belongs to the key's user; another user's answers
// as a missing one, with the ID asked for.
global::Result<types::Instance> Owned(Manager& m, std::uint64_t id, std::uint64_t user) {
  auto inst = m.GetInstance(id);
  if (!inst.ok()) return Said(inst.error());
  if (inst->UserID != user) return global::Errorf("instance %d not found", id);
  return inst;
}

// The node's outcome ports whose signal stands for the owner's answer to a
// confirmation; only the app's trigger route answers those.
bool IsAnswerPort(const types::Instance& inst, const std::string& node, const std::string& port) {
  if (port != "confirmed" && port != "rejected" && port != "timeout") return false;
  if (!inst.Blueprint.Nodes) return false;
  for (const auto& n : *inst.Blueprint.Nodes) {
    if (n.Id == node) return n.Data.NodeType == "notification";
  }
  return false;
}

template <class T>
mcp::TypedToolBuilder<T> Declare(const char* name, const char* scope) {
  mcp::TypedToolBuilder<T> b;
  b.AppWithIDs(std::string(kAppID), kAppScope)
      .Tool(name)
      .Scope(scope)
      .RateLimit(5, 10, "api_key")
      .RequireAuth(true)
      .Destructive(false)
      .Hidden(false);
  return b;
}

}  // namespace

global::Error RegisterMCPTools() {
  auto err =
      Declare<NoInput>("datapipes_list_instances", kReadScope)
          .Summary("List your data pipe instances and whether they're running")
          .Description("List your data pipe instances with ID, name, and running state. Use the returned instance "
                       "IDs with datapipes_start_instance and datapipes_trigger.")
          .MayBlock(false)
          .Handler([](const context::Context&, const mcp::CallToolRequest&, const NoInput&,
                      const externalapi::APIKey& key) -> global::Result<mcp::CallToolResult> {
            Manager& m = GetManager();
            json::Value rows = json::Value::array();
            for (const types::Instance& inst : m.ListInstances()) {
              if (inst.UserID != key.UserID) continue;
              rows.push_back({{"id", inst.ID},
                              {"name", inst.Name},
                              {"isRunning", m.IsRunning(inst.ID)},
                              {"autoStart", inst.AutoStart}});
            }
            return mcp::JSONResult(rows);
          })
          .Build();
  if (err) return err;

  err = Declare<StartInput>("datapipes_start_instance", kWriteScope)
            .Summary("Start a stopped data pipe")
            .Description("Start a stopped data pipe instance so it can receive signals. Fails if the instance is "
                         "already running.")
            .Handler([](const context::Context&, const mcp::CallToolRequest&, const StartInput& in,
                        const externalapi::APIKey& key) -> global::Result<mcp::CallToolResult> {
              Manager& m = GetManager();
              auto inst = Owned(m, in.InstanceID, key.UserID);
              if (!inst.ok()) return inst.error();
              if (m.IsRunning(inst->ID)) return global::Errorf("instance %q is already running", inst->Name);
              if (auto err = m.StartInstance(inst->ID)) return Said(err);
              return mcp::JSONResult({{"started", true}, {"id", inst->ID}, {"name", inst->Name}});
            })
            .Build();
  if (err) return err;

  return Declare<TriggerInput>("datapipes_trigger", kWriteScope)
      .Summary("Send a signal to make a running data pipe execute")
      .Description("Trigger a running data pipe instance by injecting a signal into a node. The instance must be "
                   "running (start it first with datapipes_start_instance). A Control-node trigger passes the "
                   "control node's ID as nodeId and data {\"values\": {...}}; the signal emits on every declared "
                   "output port of the Control node.")
      .Handler([](const context::Context& ctx, const mcp::CallToolRequest&, const TriggerInput& in,
                  const externalapi::APIKey& key) -> global::Result<mcp::CallToolResult> {
        Manager& m = GetManager();
        auto inst = Owned(m, in.InstanceID, key.UserID);
        if (!inst.ok()) return inst.error();
        const std::string port = in.PortName.empty() ? "trigger" : in.PortName;
        auto [wait, cancel] = context::WithTimeout(ctx, kTriggerWait);
        if (port == "trigger") {
          auto view = m.Lookup(inst->ID);
          if (!view.ok()) return Said(view.error());
          if (auto err = m.TriggerControl(inst->ID, *view, in.NodeID, in.Data, wait)) return Said(err);
        } else {
          if (IsAnswerPort(*inst, in.NodeID, port)) {
            return global::Errorf("port %q of a notification node is answered only in the app", port);
          }
          const json::Value data = in.Data.is_object() ? in.Data : json::Value::object();
          if (auto err = m.InjectSignal(inst->ID, in.NodeID, port, Value::FromJSON(data), wait)) return Said(err);
        }
        return mcp::JSONResult({{"triggered", true}, {"id", inst->ID}, {"name", inst->Name}, {"port", port}});
      })
      .Build();
}

}  // namespace datapipes
