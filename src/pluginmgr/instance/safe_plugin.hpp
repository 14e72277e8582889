#pragma once
// A plugin instance of the runtime behind one lock: every call into the
// module, the export check and closing hold it for their whole duration, so
// one instance serves one call at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "wasm/plugin/plugin.hpp"

namespace pluginmgr::instance {

/// The outcome of one export call: exit code, output, and an error when
/// the call failed or the plugin recorded an error text.
struct CallOutcome {
  std::uint32_t exit_code = 0;
  std::string output;
  global::Error error;
};

/// What a PluginInstance calls; SafePlugin implements it.
class PluginCaller {
 public:
  virtual ~PluginCaller() = default;
  virtual CallOutcome Call(std::string_view name, std::string_view input) = 0;
  virtual CallOutcome CallWithContext(const context::Context& c, std::string_view name, std::string_view input) = 0;
  /// The call bounded by `c`, its host functions running under `host` (a
  /// request's context: its end fails the host call waiting in it, not the
  /// module's code). A caller without host functions has nothing to give
  /// `host` and calls under `c`.
  virtual CallOutcome CallWithHostContext(const context::Context& c, const context::Context& host,
                                          std::string_view name, std::string_view input) {
    (void)host;
    return CallWithContext(c, name, input);
  }
  virtual void Close(const context::Context& c) = 0;
  virtual bool FunctionExists(std::string_view name) = 0;
};

/// A call that carries no deadline of its own (`Call`) ends after this.
inline constexpr std::chrono::seconds kUnboundedCallLimit{30};

class SafePlugin : public PluginCaller {
 public:
  /// `unbounded_limit` bounds the calls made through `Call`.
  explicit SafePlugin(std::unique_ptr<wasm::plugin::Plugin> plugin,
                      clk::Duration unbounded_limit = kUnboundedCallLimit);
  ~SafePlugin() override;

  /// CallWithContext under a background context; stopped after
  /// kUnboundedCallLimit.
  CallOutcome Call(std::string_view name, std::string_view input) override;
  /// Calls the export under the lock; the call observes the context's
  /// deadline and cancellation.
  CallOutcome CallWithContext(const context::Context& c, std::string_view name, std::string_view input) override;
  CallOutcome CallWithHostContext(const context::Context& c, const context::Context& host, std::string_view name,
                                  std::string_view input) override;
  /// Under the lock: whether the module exports `name`.
  bool FunctionExists(std::string_view name) override;
  /// Under the lock: closes the instance; later calls fail.
  void Close(const context::Context& c) override;
  /// The runtime instance, without the lock.
  wasm::plugin::Plugin* GetUnsafePlugin() { return plugin_.get(); }

 private:
  std::mutex mu_;
  std::unique_ptr<wasm::plugin::Plugin> plugin_;
  clk::Duration unbounded_limit_;
  bool closed_ = false;
};

/// Wraps a runtime instance.
std::shared_ptr<SafePlugin> NewSafePlugin(std::unique_ptr<wasm::plugin::Plugin> plugin);

}  // namespace pluginmgr::instance
