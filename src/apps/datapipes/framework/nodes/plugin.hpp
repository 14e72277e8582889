#pragma once
// The plugin node: each activation goes to a WebAssembly plugin as the
// command "process" with the latest inputs and the node's values, and the
// plugin's answer goes out on the node's ports.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/datapipes/framework/executer/executer.hpp"
#include "apps/datapipes/framework/nodes/nodes.hpp"
#include "apps/datapipes/framework/pluginaccess/pluginaccess.hpp"
#include "apps/datapipes/types/blueprint.hpp"
#include "clk/clock.hpp"

namespace datapipes::nodes {

/// The longest one "process" call may run; the run's end stops it sooner.
inline constexpr clk::Duration kPluginCallTimeout = std::chrono::seconds(30);

/// Thread-safe: the context watch may close while an activation runs (the
/// plugin host orders the close after the running call).
class PluginNodeProcessor : public executer::NodeProcessor,
                            public std::enable_shared_from_this<PluginNodeProcessor> {
 public:
  PluginNodeProcessor(std::uint64_t instance_id, types::PluginNodeConfig config,
                      clk::Duration call_timeout = kPluginCallTimeout);
  ~PluginNodeProcessor() override;
  global::Error Process(const context::Context& c, executer::Node& node) override;
  /// Closes and drops the loaded instance.
  void Close();

 private:
  // Logs `text` for the instance, emits it on "error" and gives `err`.
  global::Error Report(executer::Node& node, const std::string& text, global::Error err);

  const std::uint64_t instance_id_;
  const types::PluginNodeConfig config_;
  const clk::Duration call_timeout_;
  std::mutex mu_;
  pluginaccess::Instance instance_;
  bool initialized_ = false;
  // Runs the close that the end of the run asks for; started by watch_ and
  // joined by the destructor, so it never outlives the processor.
  std::jthread closer_;
  context::Registration watch_;  // closes the instance when the run ends
};

std::vector<std::pair<std::string, Built>> PluginBehaviours();

}  // namespace datapipes::nodes
