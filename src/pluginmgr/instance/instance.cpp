#include "pluginmgr/instance/instance.hpp"

#include <cmath>
#include <limits>

#include "global/format.hpp"
#include "global/logging.hpp"
#include "pluginmgr/instance/stream_bridge.hpp"
#include "pluginmgr/internal/log.hpp"
#include "pluginmgr/pstats/pstats.hpp"
#include "ratelimit/caller_context.hpp"

namespace pluginmgr::instance {
namespace {

struct InfoImpl final : PluginInfo {
  std::uint64_t id;
  std::string plugin_id, name, version;
  std::uint64_t GetID() const override { return id; }
  std::string GetName() const override { return name; }
  std::string GetPluginID() const override { return plugin_id; }
  std::string GetVersion() const override { return version; }
};

// Marks a timed-out call's error; its cause is the runtime's error.
struct TimedOut {};

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// JSON has no NaN or infinity: the first such number in `v`.
std::optional<double> NonFinite(const json::Value& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return v.get<double>();
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v) {
      if (auto bad = NonFinite(e)) return bad;
    }
  }
  return std::nullopt;
}

}  // namespace

const global::Error kErrPluginCallTimeout = global::Error::New("plugin call timed out");

bool IsPluginCallTimeout(const global::Error& err) {
  return err.Is(kErrPluginCallTimeout) || err.As<TimedOut>() != nullptr;
}

std::shared_ptr<PluginInfo> WrapPluginInfo(std::uint64_t id, std::string plugin_id, std::string name,
                                           std::string version) {
  auto p = std::make_shared<InfoImpl>();
  p->id = id;
  p->plugin_id = std::move(plugin_id);
  p->name = std::move(name);
  p->version = std::move(version);
  return p;
}

std::pair<context::Context, context::CancelFn> ComposeCallDeadline(const context::Context& c, clk::Duration timeout) {
  if (timeout <= clk::Duration::zero()) return {c, [] {}};
  if (auto d = c.Deadline(); d && *d - clk::Default().Now() <= timeout) return {c, [] {}};
  return context::WithTimeout(c, timeout);
}

global::Error ClassifyCallError(const global::Error& err) {
  if (!err) return {};
  if (err.Is(global::errs::kDeadline)) {
    return global::Error::WithPayload(global::Sprintf("plugin call timed out: %s", err.Text()), TimedOut{}, err);
  }
  return err;
}

std::string ClassForCommand(std::string_view name) {
  static const std::string_view kTrading[] = {"createOrders", "cancelOrders", "modifyOrders"};
  static const std::string_view kBackground[] = {
      "startImport",        "import_events",      "generateReport",     "getTransaction",         "getOrderHistory",
      "getTradeHistory",    "getInflationReward", "getTransferHistory", "getSignaturesForAddress"};
  for (auto n : kTrading) {
    if (n == name) return "trading";
  }
  for (auto n : kBackground) {
    if (n == name) return "background";
  }
  return "interactive";
}

std::optional<std::vector<types::RateLimit>> LoadRateLimitsFromPlugin(PluginInstance& p) {
  const std::vector<types::RateLimit> fallback{types::DefaultRateLimit()};
  if (!p.FunctionExists("get_rate_limits")) return fallback;
  auto out = p.CallPluginFunction("get_rate_limits", "");
  if (!out.ok()) return fallback;
  auto parsed = json::Parse(*out);
  if (!parsed.ok()) return fallback;
  if (parsed->is_null()) return std::nullopt;
  std::vector<types::RateLimit> limits;
  if (rec::FromJSON(*out, limits)) return fallback;
  if (limits.empty()) return std::nullopt;
  return limits;
}

// ---- options ----

PluginInstanceOption WithRateLimiting(std::shared_ptr<RateLimitEnforcer> enforcer,
                                      std::shared_ptr<IdentityProvider> identity) {
  return [enforcer, identity](PluginInstance& p) -> global::Error {
    if (!enforcer) return global::Error::New("rate limit enforcer cannot be nil");
    if (!identity) return global::Error::New("identity provider cannot be nil");
    // The rules themselves belong to the enforcer; only whether there are
    // any matters here.
    if (LoadRateLimitsFromPlugin(p)) p.rate_limiter_ = PluginInstance::RateLimitWrapper{enforcer, identity};
    return {};
  };
}

PluginInstanceOption WithWebSocketManager(std::shared_ptr<WebSocketManager> manager) {
  return [manager](PluginInstance& p) -> global::Error {
    if (!manager) return global::Error::New("websocket manager cannot be nil");
    p.ws_manager_ = manager;
    return {};
  };
}

PluginInstanceOption WithInitData(std::optional<std::string> data) {
  return [data](PluginInstance& p) -> global::Error {
    if (!data) return global::Error::New("init data cannot be nil");
    p.init_data_ = data;
    return {};
  };
}

PluginInstanceOption WithCallTimeout(clk::Duration timeout) {
  return [timeout](PluginInstance& p) -> global::Error {
    p.call_timeout_ = timeout;
    return {};
  };
}

PluginInstanceOption WithCommandValidator(CommandValidator validator) {
  return [validator](PluginInstance& p) -> global::Error {
    if (!validator) return global::Error::New("validator cannot be nil");
    p.validator_ = validator;
    return {};
  };
}

PluginInstanceOption WithResponseCache(kvcache::Cache* cache) {
  return [cache](PluginInstance& p) -> global::Error {
    if (cache == nullptr) return global::Error::New("cache cannot be nil");
    p.cache_.emplace(*cache, p.info_->GetID());
    return {};
  };
}

PluginInstanceOption WithConnectionID(std::uint64_t id) {
  return [id](PluginInstance& p) -> global::Error {
    p.connection_id_ = id;
    return {};
  };
}

// ---- construction ----

global::Result<std::unique_ptr<PluginInstance>> NewPluginInstance(const context::Context& c,
                                                                  std::shared_ptr<PluginCaller> plugin,
                                                                  std::shared_ptr<PluginInfo> info,
                                                                  std::vector<PluginInstanceOption> options) {
  std::unique_ptr<PluginInstance> p(new PluginInstance());
  p->plugin_ = std::move(plugin);
  p->info_ = std::move(info);
  p->ctx_ = c;
  for (auto& opt : options) {
    if (auto err = opt(*p)) return global::Errorf("failed to apply option: %w", err);
  }
  if (p->plugin_->FunctionExists("init")) {
    auto [ic, cancel] = context::WithTimeout(c, kInitTimeout);
    auto out = p->plugin_->CallWithContext(ic, "init", p->init_data_ ? *p->init_data_ : std::string("{}"));
    cancel();
    if (out.error) return global::Errorf("plugin initialization failed: %w", out.error);
  }
  return p;
}

// ---- the command path ----

types::Response PluginInstance::HandleCommand(const types::Command& cmd) { return HandleCommand(ctx_, cmd); }

types::Response PluginInstance::HandleCommand(const context::Context& c, const types::Command& cmd) {
  if (validator_) {
    if (auto err = validator_(cmd)) return types::FailureResponse(global::Sprintf("validation failed: %v", err));
  }
  if (cache_ && !cmd.ForceRefresh) {
    types::Response hit;
    if (cache_->Get(cmd, hit)) return hit;
  }
  if (rate_limiter_) {
    if (auto err = rate_limiter_->enforcer->EnforceCommand(c, cmd.Name, *rate_limiter_->identity)) {
      pstats::RecordRateLimitDenied();
      return types::FailureResponse(global::Sprintf("rate limit exceeded: %v", err));
    }
  }
  bool usable = false;
  auto r = ExecCommand(c, cmd, usable);
  if (!usable) return r;
  return PostProcess(cmd, std::move(r));
}

types::Response PluginInstance::ExecCommand(const context::Context& c, const types::Command& cmd, bool& usable) {
  usable = false;
  if (auto bad = NonFinite(cmd.Params)) {
    return types::FailureResponse(
        global::Sprintf("failed to marshal command: %v", global::Errorf("json: unsupported value: %v", *bad)));
  }
  const std::string input = rec::ToJSON(cmd);
  const std::string plugin_id = info_->GetPluginID();
  pstats::RecordCall(plugin_id);
  // The code runs until the instance's context, the call's bound or the
  // request's deadline ends it. When the request is cancelled (a hang-up,
  // the server's stop) its host calls fail at once and the code has
  // kHangUpGrace to return by itself before it is stopped: a plugin that
  // was only waiting in a host call answers, and its instance serves on.
  auto [bounded, release] = ComposeCallDeadline(ctx_, CallBound());
  context::Context deadline_ctx = bounded;
  context::CancelFn release_deadline = [] {};
  if (auto d = c.Deadline(); d && (!bounded.Deadline() || *d < *bounded.Deadline())) {
    std::tie(deadline_ctx, release_deadline) = context::WithDeadline(bounded, *d);
  }
  auto [call_ctx, end_call] = context::WithCancel(deadline_ctx);
  struct Grace {
    std::mutex mu;
    bool over = false;
    clk::Timer timer;
  };
  auto grace = std::make_shared<Grace>();
  auto on_request_end = c.OnCancel([grace, end_call = end_call] {
    std::lock_guard lock(grace->mu);
    if (!grace->over) grace->timer = clk::Default().ScheduleAfter(kHangUpGrace, end_call);
  });
  auto [host_ctx, end_host] = context::Join(call_ctx, c);
  const std::string cls = (cmd.Priority == "trading" || cmd.Priority == "interactive" || cmd.Priority == "background")
                              ? cmd.Priority
                              : ClassForCommand(cmd.Name);
  auto attributed = ratelimit::WithCaller(host_ctx, ratelimit::Caller{.Kind = "plugin",
                                                                       .PluginID = plugin_id,
                                                                       .ConnectionID = connection_id_,
                                                                       .Component = "",
                                                                       .Command = cmd.Name,
                                                                       .Class = cls});
  auto out = plugin_->CallWithHostContext(call_ctx, attributed, "handle_command", input);
  on_request_end = {};
  {
    std::lock_guard lock(grace->mu);
    grace->over = true;
    grace->timer.Stop();
  }
  end_host();
  end_call();
  release_deadline();
  release();

  if (out.error) {
    pstats::RecordError(plugin_id);
    auto err = ClassifyCallError(out.error);
    if (IsPluginCallTimeout(err)) return types::FailureResponse(global::Sprintf("plugin call timed out: %v", err));
    return types::FailureResponse(global::Sprintf("plugin call failed: %v", err));
  }
  types::Response r;
  global::Error derr;
  // The envelope must be a JSON object.
  if (auto parsed = json::Parse(out.output); !parsed.ok()) {
    derr = parsed.error();
  } else if (!parsed->is_object()) {
    derr = global::Errorf("json: cannot unmarshal %s into a response", parsed->type_name());
  } else {
    derr = rec::FromJSONValue(*parsed, r);
  }
  if (derr) {
    if (out.exit_code != 0) {
      return types::FailureResponse(global::Sprintf(
          "plugin returned non-zero exit code: %d (and response decode failed: %v)", out.exit_code, derr));
    }
    return types::FailureResponse(global::Sprintf("failed to unmarshal response: %v", derr));
  }
  if (out.exit_code != 0) {
    pstats::RecordError(plugin_id);
    if (!Trim(r.Error).empty()) {
      return types::FailureResponse(global::Sprintf("plugin error (exit=%d): %s", out.exit_code, r.Error));
    }
    return types::FailureResponse(global::Sprintf("plugin returned non-zero exit code: %d", out.exit_code));
  }
  usable = true;
  return r;
}

types::Response PluginInstance::PostProcess(const types::Command& cmd, types::Response r) {
  if (r.CacheForSeconds && *r.CacheForSeconds > 0) {
    // Lifetimes beyond what nanoseconds hold are cut to the largest one.
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000;
    const std::int64_t secs = std::min(*r.CacheForSeconds, kMaxSeconds);
    r.CacheFor = std::chrono::seconds(secs);
  }
  if (ws_manager_ && r.Result && r.ResponseType == "StreamMarker") r = HandleStreamResponse(std::move(r));
  if (cache_ && IsCacheable(r)) cache_->Set(cmd, r, *r.CacheFor);
  return r;
}

// ---- other exports ----

clk::Duration PluginInstance::CallBound() const {
  return call_timeout_ > clk::Duration::zero() ? call_timeout_ : clk::Duration(kDefaultCallTimeout);
}

global::Result<std::string> PluginInstance::CallPluginFunction(std::string_view name, std::string_view input) {
  if (!plugin_->FunctionExists(name)) return global::Errorf("function %s does not exist", name);
  auto [c, release] = ComposeCallDeadline(ctx_, CallBound());
  auto out = plugin_->CallWithContext(c, name, input);
  release();
  if (out.error) return global::Errorf("failed to call %s: %w", name, ClassifyCallError(out.error));
  if (out.exit_code != 0) return global::Errorf("function %s returned non-zero exit code: %d", name, out.exit_code);
  return std::move(out.output);
}

bool PluginInstance::FunctionExists(std::string_view name) { return plugin_->FunctionExists(name); }

global::Result<plugin_common::meta::Meta> PluginInstance::GetMetadata() {
  {
    std::shared_lock lock(metadata_mu_);
    if (metadata_) return *metadata_;
  }
  std::unique_lock lock(metadata_mu_);
  if (metadata_) return *metadata_;
  if (!plugin_->FunctionExists("meta")) return global::Error::New("plugin does not export meta function");
  auto [c, release] = ComposeCallDeadline(ctx_, CallBound());
  auto out = plugin_->CallWithContext(c, "meta", "");
  release();
  if (out.error) return global::Errorf("failed to call meta: %w", ClassifyCallError(out.error));
  plugin_common::meta::Meta m;
  if (auto err = rec::FromJSON(out.output, m)) return global::Errorf("failed to unmarshal metadata: %w", err);
  metadata_ = m;
  return m;
}

global::Result<std::vector<types::ConfigField>> PluginInstance::GetConfigFields() {
  if (!plugin_->FunctionExists("get_configuration_fields")) return std::vector<types::ConfigField>{};
  auto [c, release] = ComposeCallDeadline(context::Background(), CallBound());
  auto out = plugin_->CallWithContext(c, "get_configuration_fields", "");
  release();
  if (out.error) return global::Errorf("failed to call get_configuration_fields: %w", ClassifyCallError(out.error));
  std::vector<types::ConfigField> fields;
  if (auto err = rec::FromJSON(out.output, fields)) return global::Errorf("failed to unmarshal config fields: %w", err);
  return fields;
}

global::Result<std::vector<std::string>> PluginInstance::GetFeatures() {
  auto m = GetMetadata();
  if (!m.ok()) return m.error();
  return m->Features;
}

global::Error PluginInstance::ClearCache() { return cache_ ? cache_->ClearAll() : global::Error{}; }

global::Error PluginInstance::ClearCommandCache(std::string_view name) {
  return cache_ ? cache_->ClearCommand(name) : global::Error{};
}

global::Error PluginInstance::InvalidateCacheKey(const types::Command& cmd) {
  return cache_ ? cache_->Invalidate(cmd) : global::Error{};
}

global::Error PluginInstance::WarmCache(const std::vector<types::Command>& commands) {
  for (const auto& cmd : commands) (void)HandleCommand(cmd);
  return {};
}

global::Error PluginInstance::Shutdown() {
  if (cache_) {
    if (auto err = cache_->ClearAll()) Log().Warnf("Failed to clear cache on shutdown: %v", err);
  }
  if (ws_manager_) {
    // Each close reaches the connection's handler, which takes the pool
    // lock itself: close outside it.
    for (const auto& id : TakeStreamConnections(*ws_pool_)) (void)ws_manager_->Close(id);
  }
  if (plugin_->FunctionExists("shutdown")) {
    auto out = plugin_->Call("shutdown", "");
    if (out.error) Log().Warnf("Plugin shutdown failed: %v", out.error);
  }
  plugin_->Close(ctx_);
  return {};
}

}  // namespace pluginmgr::instance
