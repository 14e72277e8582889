// The plugin-backed data source: the connection's plugin instance with its
// validator, identity, rate rules, cache and init data.
#include <utility>

#include "datasrc/plugin/plugin.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "global/mapstruct.hpp"
#include "plugin_common/datasrc/exchange/params.hpp"

namespace datasrc::plugin {
namespace {

namespace ex = plugin_common::exchange;
using pluginmgr::instance::PluginCaller;
using pluginmgr::instance::PluginInstance;

// A configuration value as the rate rules and the cache key read it.
std::string ValueText(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return json::FormatV(v);
}

// The per-command limiter of the connection as the plugin host calls it.
class IdentityAdapter final : public ratelimit::IdentityProvider {
 public:
  explicit IdentityAdapter(const pluginmgr::instance::IdentityProvider& p) : p_(p) {}
  std::string Get(const std::string& key) const override { return p_.Get(key); }

 private:
  const pluginmgr::instance::IdentityProvider& p_;
};

class EnforcerAdapter final : public pluginmgr::instance::RateLimitEnforcer {
 public:
  explicit EnforcerAdapter(std::shared_ptr<ratelimit::CommandRateLimitEnforcer> e) : enforcer_(std::move(e)) {}
  global::Error EnforceCommand(const context::Context& c, std::string_view command,
                               const pluginmgr::instance::IdentityProvider& identity) override {
    return enforcer_->EnforceCommand(c, std::string(command), IdentityAdapter(identity));
  }

 private:
  std::shared_ptr<ratelimit::CommandRateLimitEnforcer> enforcer_;
};

// The registry's view of the instance.
class PluginDataSource final : public core::DataSource {
 public:
  explicit PluginDataSource(std::unique_ptr<PluginInstance> inst) : inst_(std::move(inst)) {}
  std::vector<core::ConfigField> GetConfigFields() override {
    auto f = inst_->GetConfigFields();
    return f.ok() ? std::move(*f) : std::vector<core::ConfigField>{};
  }
  global::Result<std::vector<std::string>> GetFeatures() override { return inst_->GetFeatures(); }
  core::Response HandleCommand(const context::Context& c, const core::Command& cmd) override {
    return inst_->HandleCommand(c, cmd);
  }
  global::Error Shutdown() override { return inst_->Shutdown(); }

 private:
  std::unique_ptr<PluginInstance> inst_;
};

// The output of an export called with empty input; (none, no error) when
// the plugin lacks it.
global::Result<std::optional<std::string>> CallExport(PluginCaller& p, std::string_view name) {
  if (!p.FunctionExists(name)) return std::optional<std::string>();
  auto out = p.Call(name, "");
  if (out.error) return out.error;
  if (out.exit_code != 0) return global::Errorf("function %s returned non-zero exit code: %d", name, out.exit_code);
  return std::optional<std::string>(std::move(out.output));
}

global::Error ValidateOrderCommand(const core::Command& cmd, const std::optional<ex::OrderCapabilities>& caps,
                                   bool& handled) {
  handled = true;
  if (cmd.Name == "cancelOrders") return ex::CancelOrdersParamsFromMap(cmd.Params).Validate();
  if (cmd.Name == "modifyOrders") return ex::ModifyOrdersParamsFromMap(cmd.Params).Validate();
  if (cmd.Name == "createOrders") {
    auto p = ex::ParseCreateOrdersParams(cmd.Params);
    if (!p.ok()) return p.error();
    if (auto err = p->Validate()) return err;
    if (!caps) {
      return global::Error::New(
          "the plugin registers createOrders but declares no order capabilities (plugins built with version "
          "2.1.0 or later of the plugin contract library must export get_order_capabilities)");
    }
    return ex::CheckAll(&*caps, p->Orders, p->CancelGroupOnFailure);
  }
  handled = false;
  return {};
}

template <class T>
global::Error DecodeAndValidate(const json::Value& params, T& out) {
  if (auto err = global::MapToStruct(params.is_null() ? json::Value::object() : params, out)) return err;
  return out.Validate();
}

}  // namespace

std::string DatasrcIdentityProvider::Get(std::string_view key) const {
  const core::Connection& c = *conn_;
  if (key == "connection_id") return std::to_string(c.ID);
  if (key == "user_id") return std::to_string(c.UserID);
  if (key == "service") return c.Service;
  if (key == "category") return c.Category;
  if (key == "plugin_id") return c.PluginID.value_or("");
  if (c.Configuration.is_object()) {
    auto it = c.Configuration.find(std::string(key));
    if (it != c.Configuration.end()) return ValueText(*it);
  }
  return {};
}

std::map<std::string, std::string> DatasrcIdentityProvider::GetAll() const {
  const core::Connection& c = *conn_;
  std::map<std::string, std::string> all{{"connection_id", std::to_string(c.ID)},
                                         {"user_id", std::to_string(c.UserID)},
                                         {"service", c.Service},
                                         {"category", c.Category}};
  if (c.PluginID) all["plugin_id"] = *c.PluginID;
  if (c.Configuration.is_object()) {
    for (auto it = c.Configuration.begin(); it != c.Configuration.end(); ++it) all[it.key()] = ValueText(*it);
  }
  return all;
}

std::string PluginNameFromConnection(const core::Connection& conn) {
  if (conn.PluginID && !conn.PluginID->empty()) return "plugin_" + *conn.PluginID;
  return "conn_" + std::to_string(conn.ID);
}

global::Result<std::vector<core::ConfigField>> ConfigFieldsFromPlugin(PluginCaller& plugin) {
  auto out = CallExport(plugin, "get_configuration_fields");
  if (!out.ok()) return global::Errorf("failed to call get_configuration_fields: %w", out.error());
  std::vector<core::ConfigField> fields;
  if (!*out) return fields;
  if (auto err = rec::FromJSON(**out, fields)) return global::Errorf("failed to unmarshal config fields: %w", err);
  return fields;
}

global::Result<std::optional<ex::OrderCapabilities>> OrderCapabilitiesFromPlugin(PluginCaller& plugin) {
  auto out = CallExport(plugin, "get_order_capabilities");
  if (!out.ok()) return global::Errorf("call get_order_capabilities: %w", out.error());
  if (!*out) return std::optional(ex::LegacyOrderCapabilities());
  auto parsed = json::Parse(**out);
  if (!parsed.ok()) return global::Errorf("parse order capabilities: %w", parsed.error());
  if (parsed->is_null()) return std::optional<ex::OrderCapabilities>();
  ex::OrderCapabilities caps;
  if (auto err = rec::FromJSON(**out, caps)) return global::Errorf("parse order capabilities: %w", err);
  return std::optional(std::move(caps));
}

std::optional<std::vector<ratelimit::CommandRateLimit>> RateLimitsFromPlugin(PluginCaller& plugin) {
  const std::vector<ratelimit::CommandRateLimit> fallback{ratelimit::DefaultRule()};
  auto out = CallExport(plugin, "get_rate_limits");
  if (!out.ok() || !*out) return fallback;
  std::vector<pluginmgr::types::RateLimit> declared;
  if (rec::FromJSON(**out, declared)) return fallback;
  if (declared.empty()) return std::nullopt;
  std::vector<ratelimit::CommandRateLimit> rules;
  rules.reserve(declared.size());
  for (const auto& r : declared) {
    rules.push_back(
        {.Command = r.Command, .Scope = r.Scope, .RPS = r.Rps, .Burst = r.Burst, .Cost = r.Cost, .Group = r.Group});
  }
  return rules;
}

pluginmgr::instance::CommandValidator CreateCommandValidator(std::optional<ex::OrderCapabilities> caps,
                                                             std::string category) {
  return [caps = std::move(caps), category = std::move(category)](const core::Command& cmd) -> global::Error {
    bool handled = false;
    if (auto err = ValidateOrderCommand(cmd, caps, handled); handled) return err;
    if (category != "cex" && category != "dex") return {};
    if (cmd.Name == "getOHLCV") {
      ex::GetOHLCVParams p;
      return DecodeAndValidate(cmd.Params, p);
    }
    if (cmd.Name == "ohlcvStream") {
      ex::OHLCVStreamParams p;
      return DecodeAndValidate(cmd.Params, p);
    }
    if (cmd.Name == "getMarket") return ex::GetMarketParamsFromMap(cmd.Params).Validate();
    return {};
  };
}

global::Result<core::DataSourcePtr> NewPluginDataSource(const context::Context& c, core::Connection conn,
                                                        std::shared_ptr<PluginCaller> plugin,
                                                        std::shared_ptr<pluginmgr::instance::WebSocketManager> ws,
                                                        std::shared_ptr<ratelimit::RateLimiter> limiter,
                                                        kvcache::Cache* cache) {
  namespace inst = pluginmgr::instance;
  auto fields = ConfigFieldsFromPlugin(*plugin);
  if (!fields.ok()) return global::Errorf("failed to get config fields: %w", fields.error());
  conn.SetConfigFields(std::move(*fields));
  // The cause's text only: a decryptor's message never quotes the value,
  // and the opened values go to `init` alone.
  if (auto err = conn.DecryptConfiguration()) return global::Errorf("failed to decrypt configuration: %v", err);
  auto rules = RateLimitsFromPlugin(*plugin);
  auto caps = OrderCapabilitiesFromPlugin(*plugin);
  if (!caps.ok()) return global::Errorf("failed to load order capabilities: %w", caps.error());

  auto shared = std::make_shared<const core::Connection>(conn);
  std::vector<inst::PluginInstanceOption> options{
      inst::WithWebSocketManager(std::move(ws)),
      inst::WithResponseCache(cache),
      inst::WithCommandValidator(CreateCommandValidator(std::move(*caps), conn.Category)),
      inst::WithInitData(conn.Configuration.is_object() ? conn.Configuration.dump() : std::string("{}")),
      inst::WithConnectionID(conn.ID),
  };
  if (rules) {
    if (!limiter) return global::Error::New("failed to create plugin instance: rate limit enforcer cannot be nil");
    const std::string service = PluginNameFromConnection(conn);
    auto enforcer = std::make_shared<ratelimit::CommandRateLimitEnforcer>(
        std::move(limiter), service, ratelimit::SanitizeLimits(service, *rules));
    options.push_back(inst::WithRateLimiting(std::make_shared<EnforcerAdapter>(std::move(enforcer)),
                                             std::make_shared<DatasrcIdentityProvider>(shared)));
  }
  auto instance = inst::NewPluginInstance(c, std::move(plugin), inst::AsPluginInfo(conn), std::move(options));
  if (!instance.ok()) return global::Errorf("failed to create plugin instance: %w", instance.error());
  return core::DataSourcePtr(std::make_shared<PluginDataSource>(std::move(*instance)));
}

}  // namespace datasrc::plugin
