#pragma once
// A running plugin: one module behind its SafePlugin, with the options its
// caller chose (response cache, per-command rate limiting, command
// validation, stream sockets, call timeout, init data, connection id).
// Every command goes through HandleCommand; other exports through
// CallPluginFunction.
//
//   auto inst = NewPluginInstance(ctx, safe, AsPluginInfo(record),
//                                 {WithCallTimeout(30s), WithResponseCache(&cache)});
//   types::Response r = (*inst)->HandleCommand({.Name = "getMarkets"});
//
// HandleCommand never fails otherwise than with a response whose `result`
// is false and whose `error` says why. Thread-safe: module calls are
// serialised by the SafePlugin lock, everything else runs in the caller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "global/error.hpp"
#include "kvcache/cache.hpp"
#include "plugin_common/meta/meta.hpp"
#include "pluginmgr/instance/response_cache.hpp"
#include "pluginmgr/instance/safe_plugin.hpp"
#include "pluginmgr/types/command.hpp"
#include "pluginmgr/ws/manager.hpp"

namespace pluginmgr::instance {

/// Who the instance is. The installed-plugin record serves through
/// AsPluginInfo; so does anything with the four getters.
class PluginInfo {
 public:
  virtual ~PluginInfo() = default;
  virtual std::uint64_t GetID() const = 0;
  virtual std::string GetName() const = 0;
  virtual std::string GetPluginID() const = 0;
  virtual std::string GetVersion() const = 0;
};

/// A PluginInfo of the four values, for callers that hold no record.
std::shared_ptr<PluginInfo> WrapPluginInfo(std::uint64_t id, std::string plugin_id, std::string name,
                                           std::string version);

/// A PluginInfo over a copy of `v` (the installed-plugin record, a
/// data-source connection, ...).
template <class T>
std::shared_ptr<PluginInfo> AsPluginInfo(T v) {
  struct Adapter final : PluginInfo {
    explicit Adapter(T x) : v(std::move(x)) {}
    std::uint64_t GetID() const override { return v.GetID(); }
    std::string GetName() const override { return std::string(v.GetName()); }
    std::string GetPluginID() const override { return std::string(v.GetPluginID()); }
    std::string GetVersion() const override { return std::string(v.GetVersion()); }
    T v;
  };
  return std::make_shared<Adapter>(std::move(v));
}

/// What the per-command rate limiter reads of the caller.
class IdentityProvider {
 public:
  virtual ~IdentityProvider() = default;
  virtual std::string Get(std::string_view key) const = 0;
  virtual std::map<std::string, std::string> GetAll() const = 0;
};

/// Returns once the command may run (it may wait under `c`), or an error
/// when it must not.
class RateLimitEnforcer {
 public:
  virtual ~RateLimitEnforcer() = default;
  virtual global::Error EnforceCommand(const context::Context& c, std::string_view command,
                                       const IdentityProvider& identity) = 0;
};

/// The stream socket manager (pluginmgr/ws's Manager). The instance closes
/// the shared connections of its streams on Shutdown; the stream bridge
/// (stream_bridge.cpp) turns a stream-marker response into a stream handle
/// or a failure response.
using WebSocketManager = ws::SocketManager;

class PluginInstance;

using CommandValidator = std::function<global::Error(const types::Command&)>;
using PluginInstanceOption = std::function<global::Error(PluginInstance&)>;

/// "plugin call timed out". A timed-out call's error has the text "plugin
/// call timed out: <cause>", keeps the deadline as its cause (Is(kDeadline))
/// and is recognised by IsPluginCallTimeout.
extern const global::Error kErrPluginCallTimeout;
bool IsPluginCallTimeout(const global::Error& err);

/// A context with `timeout` from now unless `c` ends sooner (the earlier
/// deadline wins); a timeout of 0 or less leaves `c` as it is. Call the
/// returned function when the call is done.
std::pair<context::Context, context::CancelFn> ComposeCallDeadline(const context::Context& c, clk::Duration timeout);
/// A deadline failure becomes the timed-out error; others stay.
global::Error ClassifyCallError(const global::Error& err);
/// The rate-limit class of a command without a valid priority.
std::string ClassForCommand(std::string_view name);

/// The rate limits the plugin declares: none when it answers "[]" or
/// "null"; the default rule when it declares nothing usable.
std::optional<std::vector<types::RateLimit>> LoadRateLimitsFromPlugin(PluginInstance& p);

PluginInstanceOption WithRateLimiting(std::shared_ptr<RateLimitEnforcer> enforcer,
                                      std::shared_ptr<IdentityProvider> identity);
PluginInstanceOption WithWebSocketManager(std::shared_ptr<WebSocketManager> manager);
/// Init data; an empty but present value is sent as empty input.
PluginInstanceOption WithInitData(std::optional<std::string> data);
PluginInstanceOption WithCallTimeout(clk::Duration timeout);
PluginInstanceOption WithCommandValidator(CommandValidator validator);
/// The response cache over `cache` (not owned; it outlives the instance).
PluginInstanceOption WithResponseCache(kvcache::Cache* cache);
PluginInstanceOption WithConnectionID(std::uint64_t id);

struct StreamPool;

class PluginInstance {
 public:
  /// Builds the instance, applies the options in order ("failed to apply
  /// option: %w"), then runs export `init` with the init data ("{}" without
  /// any) under a 30-second deadline ("plugin initialization failed: %w").
  /// On failure the caller still owns `plugin` and closes it.
  friend global::Result<std::unique_ptr<PluginInstance>> NewPluginInstance(
      const context::Context& c, std::shared_ptr<PluginCaller> plugin, std::shared_ptr<PluginInfo> info,
      std::vector<PluginInstanceOption> options);

  /// The command under the instance's own context.
  types::Response HandleCommand(const types::Command& cmd);
  /// The command on behalf of a request: the per-command limit's wait and
  /// the plugin's host calls end with `c`; its code ends with the instance's
  /// context, at the call timeout (kDefaultCallTimeout without one) or at
  /// `c`'s deadline, whichever comes first, and kHangUpGrace after `c` is
  /// cancelled (a hang-up, the server's stop) unless it returned by then.
  /// Code stopped that way leaves the instance closed (its memory may be
  /// half-written): later calls fail with "instance is closed: ..." and its
  /// owner makes a new one.
  types::Response HandleCommand(const context::Context& c, const types::Command& cmd);
  /// Calls any export with the instance's deadline (the call timeout, else
  /// kDefaultCallTimeout): "function %s does not
  /// exist", "failed to call %s: %w", "function %s returned non-zero exit
  /// code: %d".
  global::Result<std::string> CallPluginFunction(std::string_view name, std::string_view input);
  bool FunctionExists(std::string_view name);
  /// The manifest from export `meta`, read once and then held.
  global::Result<plugin_common::meta::Meta> GetMetadata();
  /// The fields of `get_configuration_fields`; empty without the export.
  global::Result<std::vector<types::ConfigField>> GetConfigFields();
  global::Result<std::vector<std::string>> GetFeatures();
  std::shared_ptr<PluginInfo> GetPluginInfo() const { return info_; }

  global::Error ClearCache();
  global::Error ClearCommandCache(std::string_view name);
  global::Error InvalidateCacheKey(const types::Command& cmd);
  /// Runs HandleCommand for each command; returns no error.
  global::Error WarmCache(const std::vector<types::Command>& commands);

  /// Clears this identity's cached answers, closes the stream sockets, runs
  /// export `shutdown` and closes the module. Always returns no error.
  global::Error Shutdown();

 private:
  friend PluginInstanceOption WithRateLimiting(std::shared_ptr<RateLimitEnforcer>, std::shared_ptr<IdentityProvider>);
  friend PluginInstanceOption WithWebSocketManager(std::shared_ptr<WebSocketManager>);
  friend PluginInstanceOption WithInitData(std::optional<std::string>);
  friend PluginInstanceOption WithCallTimeout(clk::Duration);
  friend PluginInstanceOption WithCommandValidator(CommandValidator);
  friend PluginInstanceOption WithResponseCache(kvcache::Cache*);
  friend PluginInstanceOption WithConnectionID(std::uint64_t);

  PluginInstance();
  // The call timeout, or the default bound without one.
  clk::Duration CallBound() const;
  // The command call; `usable` is false for a failure response.
  types::Response ExecCommand(const context::Context& c, const types::Command& cmd, bool& usable);
  types::Response PostProcess(const types::Command& cmd, types::Response r);
  // The stream bridge: a stream marker becomes a stream handle, or a
  // failure response.
  types::Response HandleStreamResponse(types::Response r);

  struct RateLimitWrapper {
    std::shared_ptr<RateLimitEnforcer> enforcer;
    std::shared_ptr<IdentityProvider> identity;
  };

  std::shared_ptr<PluginCaller> plugin_;
  std::shared_ptr<PluginInfo> info_;
  context::Context ctx_;
  clk::Duration call_timeout_{0};
  std::optional<plugin_common::meta::Meta> metadata_;
  std::shared_mutex metadata_mu_;
  std::optional<std::string> init_data_;
  std::optional<RateLimitWrapper> rate_limiter_;
  std::shared_ptr<WebSocketManager> ws_manager_;
  std::optional<CacheWrapper> cache_;
  CommandValidator validator_;
  // The shared stream connections by URL, with their lock; shared with the
  // streams' handlers, which may outlive a call into the instance.
  std::shared_ptr<StreamPool> ws_pool_;
  std::uint64_t connection_id_ = 0;
};

global::Result<std::unique_ptr<PluginInstance>> NewPluginInstance(const context::Context& c,
                                                                  std::shared_ptr<PluginCaller> plugin,
                                                                  std::shared_ptr<PluginInfo> info,
                                                                  std::vector<PluginInstanceOption> options = {});

/// The bound of export `init`.
inline constexpr std::chrono::seconds kInitTimeout{30};
/// The bound of a command or export call of an instance built without a
/// call timeout, so no plugin code runs unbounded on anyone's behalf.
inline constexpr std::chrono::seconds kDefaultCallTimeout{30};
/// How long a command's code may run on once its request was cancelled.
inline constexpr std::chrono::seconds kHangUpGrace{1};

}  // namespace pluginmgr::instance
