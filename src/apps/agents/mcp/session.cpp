#include "apps/agents/mcp/session.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "acpclient/conn.hpp"
#include "apps/agents/mcp/internal/client.hpp"
#include "global/format.hpp"
#include "mcp/session.hpp"
#include "mcp/stream.hpp"

extern char** environ;

namespace agents::mcp {

namespace {

using acpclient::Json;
using global::Error;

using internal::Hooks;

// The connection's errors in this client's words. A lost connection keeps
// its reason but not the server's standard error, which may echo its
// environment.
Error Translate(const Error& err) {
  if (!err) return err;
  if (const auto* closed = err.As<acpclient::ClosedError>()) {
    return closed->Reason ? global::Errorf("mcp: connection closed: %v", closed->Reason)
                          : Error::New("mcp: connection closed");
  }
  if (const auto* rpc = err.As<acpclient::RPCError>()) {
    return Error::New(global::Sprintf("mcp: server error %d: %s", rpc->Code, rpc->Message));
  }
  return err;
}

class StdioSession final : public ServerSession {
 public:
  StdioSession(std::shared_ptr<acpclient::Conn> conn, std::shared_ptr<Hooks> hooks)
      : conn_(std::move(conn)), hooks_(std::move(hooks)) {}
  ~StdioSession() override { conn_->Close(); }

  global::Result<CallResult> CallTool(const context::Context& ctx, const std::string& name,
                                      const json::Value& arguments) override {
    Json params{{"name", name}, {"arguments", Json::parse(arguments.is_object() ? arguments.dump() : "{}")}};
    auto raw = Request(ctx, "tools/call", params);
    if (!raw.ok()) return raw.error();
    return internal::RenderCallResult(*raw);
  }

  Error Close() override { return Translate(conn_->Close()); }

  global::Result<std::vector<ToolDef>> ListTools(const context::Context& ctx) override {
    auto raw = Request(ctx, "tools/list", Json::object());
    if (!raw.ok()) return raw.error();
    return internal::ToolList(*raw);
  }

  void SetHooks(std::function<void()> on_tools_changed, std::function<void()> on_closed) override {
    hooks_->Set(std::move(on_tools_changed), std::move(on_closed), [this] { return conn_->Done(); });
  }

  /// One request under `ctx` and kRequestTimeout; the answer's result.
  global::Result<json::Value> Request(const context::Context& ctx, const char* method, const Json& params) {
    auto [bounded, cancel] = context::WithTimeout(ctx, kRequestTimeout);
    std::string result;
    Error err = conn_->Call(bounded, method, params, &result);
    cancel();
    if (err) return Translate(err);
    auto v = json::Parse(result);
    if (!v.ok()) return global::Errorf("mcp: %s answer: %w", method, v.error());
    if (!v->is_object()) return Error::New(global::Sprintf("mcp: %s answer is not an object", method));
    return std::move(*v);
  }

  Error Initialize(const context::Context& ctx) {
    auto res = Request(ctx, "initialize", Json::parse(internal::InitializeParams().dump()));
    if (!res.ok()) return res.error();
    if (auto spoken = internal::SpokenVersion(*res); !spoken.ok()) return spoken.error();
    return Translate(conn_->Notify("notifications/initialized", Json::object()));
  }

 private:
  std::shared_ptr<acpclient::Conn> conn_;
  std::shared_ptr<Hooks> hooks_;
};

}  // namespace

namespace internal {

json::Value InitializeParams() {
  return json::Value{{"protocolVersion", ::mcp::SupportedProtocolVersions().front()},
                     {"capabilities", json::Value::object()},
                     {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
}

global::Result<std::string> SpokenVersion(const json::Value& result) {
  const auto& versions = ::mcp::SupportedProtocolVersions();
  std::string spoken = json::StringOr(result, "protocolVersion");
  if (std::find(versions.begin(), versions.end(), spoken) == versions.end()) {
    return Error::New(global::Sprintf("mcp: server speaks protocol version %q", spoken));
  }
  return spoken;
}

CallResult RenderCallResult(const json::Value& res) {
  CallResult out;
  out.IsError = res.contains("isError") && res["isError"].is_boolean() && res["isError"].get<bool>();
  std::vector<std::string> parts;
  if (out.IsError) parts.emplace_back("Error:");
  if (res.contains("content") && res["content"].is_array()) {
    for (const auto& c : res["content"]) {
      if (json::StringOr(c, "type") == "text") parts.push_back(json::StringOr(c, "text"));
    }
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.Text += '\n';
    out.Text += parts[i];
  }
  return out;
}

global::Result<std::vector<ToolDef>> ToolList(const json::Value& res) {
  std::vector<ToolDef> out;
  if (!res.contains("tools") || !res["tools"].is_array()) return Error::New("mcp: tools/list answer without tools");
  for (const auto& t : res["tools"]) {
    ToolDef d{json::StringOr(t, "name"), json::StringOr(t, "description"), {}};
    if (d.Name.empty()) continue;
    if (t.is_object() && t.contains("inputSchema") && t["inputSchema"].is_object()) d.InputSchema = t["inputSchema"].dump();
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace internal

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> ServerEnvironment(const std::vector<std::string>& parent,
                                           const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (const auto& entry : ScrubEnv(parent, env)) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

global::Result<std::shared_ptr<ServerSession>> ConnectStdio(const context::Context& ctx, const ServerConfig& cfg,
                                                            const std::vector<std::string>& parent_env) {
  auto hooks = std::make_shared<Hooks>();
  std::weak_ptr<Hooks> weak = hooks;
  std::vector<acpclient::Option> opts{
      acpclient::WithOnNotification([weak](const std::string& method, const std::string&) {
        if (method != "notifications/tools/list_changed") return;
        if (auto h = weak.lock()) h->Run(&Hooks::tools_changed);
      }),
      acpclient::WithOnClosed([weak](const Error&) {
        if (auto h = weak.lock()) h->Run(&Hooks::closed);
      }),
      acpclient::WithCancelNotification("notifications/cancelled"),
      acpclient::WithMaxLine(::mcp::StreamServer::kMaxMessage),
      acpclient::WithDir(cfg.Dir),
      acpclient::WithTermGrace(kTermGrace),
  };
  auto conn = acpclient::Command(nullptr, cfg.Command, cfg.Args, ServerEnvironment(parent_env, cfg.Env), opts);
  if (!conn.ok()) {
    return global::Errorf("mcp: start %q: %w", cfg.Command, conn.error());
  }
  auto session = std::make_shared<StdioSession>(std::move(*conn), std::move(hooks));
  if (auto err = session->Initialize(ctx)) {
    session->Close();
    return global::Errorf("mcp: initialize: %w", err);
  }
  return std::shared_ptr<ServerSession>(std::move(session));
}

SessionFactory DefaultSessionFactory() {
  return [](const context::Context& ctx, const ServerConfig& cfg) -> global::Result<std::shared_ptr<ServerSession>> {
    if (cfg.Transport == kTransportStdio) return ConnectStdio(ctx, cfg, ProcessEnvironment());
    if (cfg.Transport == kTransportHTTP) return ConnectHTTP(ctx, cfg);
    return Error::New(global::Sprintf("unknown transport %q", cfg.Transport));
  };
}

bool IsConnClosedError(const Error& err) {
  if (!err || err.Is(global::errs::kDeadline) || err.Is(global::errs::kCanceled)) return false;
  // Any letter case: the system's own "Broken pipe" counts.
  std::string text = err.Text();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"connection closed", "transport closed", "broken pipe", "file already closed"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace agents::mcp
