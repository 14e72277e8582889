#include "apps/datapipes/framework/nodes/plugin.hpp"

#include <thread>

#include "global/format.hpp"
#include "global/json.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "pluginmgr/instance/instance.hpp"

namespace datapipes::nodes {

PluginNodeProcessor::PluginNodeProcessor(std::uint64_t instance_id, types::PluginNodeConfig config,
                                         clk::Duration call_timeout)
    : instance_id_(instance_id), config_(std::move(config)), call_timeout_(call_timeout) {}

PluginNodeProcessor::~PluginNodeProcessor() {
  // No close starts once the watch is gone, and one under way finishes here.
  watch_ = context::Registration();
  if (closer_.joinable()) closer_.join();
  // A run that never ended its context (or a node dropped before it ran)
  // still shuts its instance down.
  if (instance_) instance_->Close(context::Background());
}

void PluginNodeProcessor::Close() {
  pluginaccess::Instance inst;
  {
    std::lock_guard lock(mu_);
    inst = std::move(instance_);
    instance_.reset();
  }
  if (inst) inst->Close(context::Background());
}

global::Error PluginNodeProcessor::Report(executer::Node& node, const std::string& text, global::Error err) {
  NoteInstance(instance_id_, text);
  node.Emit("error", Value(text));
  return err;
}

global::Error PluginNodeProcessor::Process(const context::Context& c, executer::Node& node) {
  pluginaccess::Instance inst;
  {
    std::unique_lock lock(mu_);
    if (!instance_) {
      auto loaded = pluginaccess::GetPluginInstance(c, config_.PluginId);
      if (!loaded.ok()) {
        lock.unlock();
        return Report(node, global::Sprintf("Failed to load plugin instance: %v", loaded.error()), loaded.error());
      }
      instance_ = std::move(*loaded);
    }
    if (!initialized_) {
      initialized_ = true;
      // The cancelling thread may be a clock's timer: the close, which waits
      // for a running call, happens on the processor's closer thread, which
      // its destructor joins. The watch fires at most once.
      watch_ = c.OnCancel([this] { closer_ = std::jthread([this] { Close(); }); });
    }
    inst = instance_;
  }

  json::Value inputs = json::Value::object();
  const auto values = node.GetInputValues();
  for (const auto& in : node.Inputs) {
    auto it = values.find(in.Name);
    inputs[in.Name] = it == values.end() ? json::Value(nullptr) : it->second.ToJSONValue();
  }
  json::Value params = {{"inputs", std::move(inputs)},
                        {"config", config_.Values.is_null() ? json::Value::object() : config_.Values}};
  std::string command;
  try {
    command = json::Value{{"name", "process"}, {"params", std::move(params)}}.dump();
  } catch (const std::exception& e) {
    auto err = global::Error::New(e.what());
    return Report(node, global::Sprintf("Failed to marshal process command: %v", err), err);
  }

  // The call ends with the run or at its own deadline, whichever is first.
  auto [bounded, release] = pluginmgr::instance::ComposeCallDeadline(c, call_timeout_);
  auto out = inst->CallWithContext(bounded, "handle_command", command);
  release();
  if (out.error && out.exit_code == 0) {
    auto err = pluginmgr::instance::ClassifyCallError(out.error);
    return Report(node, global::Sprintf("Plugin invocation failed: %v", err), err);
  }
  if (out.exit_code != 0) {
    return Report(node, global::Sprintf("Plugin returned exit code %d", out.exit_code),
                  global::Errorf("plugin returned exit code %d", out.exit_code));
  }

  json::Value answer = json::Value::parse(out.output, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    auto err = global::Error::New(answer.is_discarded() ? "invalid JSON" : "response is not an object");
    return Report(node, global::Sprintf("Failed to parse plugin response: %v", err), err);
  }
  const json::Value* result = answer.contains("result") ? &answer["result"] : nullptr;
  if (result != nullptr && !result->is_boolean()) {
    auto err = global::Error::New("\"result\" is not a boolean");
    return Report(node, global::Sprintf("Failed to parse plugin response: %v", err), err);
  }
  if (result != nullptr && result->get<bool>()) {
    const json::Value data = answer.contains("data") ? answer["data"] : json::Value(nullptr);
    if (data.is_object()) {
      for (const auto& [key, v] : data.items()) {
        for (const auto& o : node.Outputs) {
          if (o.Name != key) continue;
          node.Emit(key, Value::FromJSON(v));
          break;
        }
      }
    } else if (!data.is_null() && !node.Outputs.empty()) {
      node.Emit(node.Outputs.front().Name, Value::FromJSON(data));
    }
    return {};
  }
  std::string message = json::StringOr(answer, "error", "");
  if (message.empty()) message = "Plugin process failed";
  NoteInstance(instance_id_, global::Sprintf("Plugin error: %s", message));
  node.Emit("error", Value(message));
  return global::Errorf("plugin process failed: %s", message);
}

std::vector<std::pair<std::string, Built>> PluginBehaviours() {
  return {{"pluginNode", ConfigBuilt<types::PluginNodeConfig>(false, [](std::uint64_t id, types::PluginNodeConfig c) {
             return std::make_shared<PluginNodeProcessor>(id, std::move(c));
           })}};
}

}  // namespace datapipes::nodes
