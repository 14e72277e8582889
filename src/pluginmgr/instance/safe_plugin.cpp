#include "pluginmgr/instance/safe_plugin.hpp"

namespace pluginmgr::instance {

SafePlugin::SafePlugin(std::unique_ptr<wasm::plugin::Plugin> plugin, clk::Duration unbounded_limit)
    : plugin_(std::move(plugin)), unbounded_limit_(unbounded_limit) {}

SafePlugin::~SafePlugin() = default;

std::shared_ptr<SafePlugin> NewSafePlugin(std::unique_ptr<wasm::plugin::Plugin> plugin) {
  return std::make_shared<SafePlugin>(std::move(plugin));
}

CallOutcome SafePlugin::Call(std::string_view name, std::string_view input) {
  // A call without a deadline of its own (the shutdown export) must not hold
  // the instance, and whoever waits for it, forever.
  auto [c, cancel] = context::WithTimeout(context::Background(), unbounded_limit_);
  auto out = CallWithContext(c, name, input);
  cancel();
  return out;
}

CallOutcome SafePlugin::CallWithContext(const context::Context& c, std::string_view name, std::string_view input) {
  std::lock_guard lock(mu_);
  auto r = plugin_->Call(c, name, input);
  return CallOutcome{.exit_code = r.exit_code, .output = std::move(r.output), .error = std::move(r.error)};
}

CallOutcome SafePlugin::CallWithHostContext(const context::Context& c, const context::Context& host,
                                            std::string_view name, std::string_view input) {
  std::lock_guard lock(mu_);
  auto r = plugin_->Call(c, name, input, host);
  return CallOutcome{.exit_code = r.exit_code, .output = std::move(r.output), .error = std::move(r.error)};
}

bool SafePlugin::FunctionExists(std::string_view name) {
  std::lock_guard lock(mu_);
  return plugin_->FunctionExists(name);
}

void SafePlugin::Close(const context::Context&) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  plugin_->Close();
}

}  // namespace pluginmgr::instance
