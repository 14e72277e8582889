// The protocol's methods on top of Conn's calls.

#include "acpclient/conn.hpp"
#include "global/format.hpp"

namespace acpclient {
namespace {

// Sends a request and decodes its result with `decode`; a result that does
// not fit fails with "acp: decode %s result: %w".
template <class F>
global::Error CallDecode(Conn& c, const context::Context& ctx, const char* method, const Json& params, F decode) {
  std::string raw;
  if (auto err = c.Call(ctx, method, params, &raw)) return err;
  if (raw.empty()) return {};
  try {
    decode(Json::parse(raw));
  } catch (const std::exception& e) {
    return global::Errorf("acp: decode %s result: %w", method, global::Error::New(e.what()));
  }
  return {};
}

Json SessionParams(const std::string& session_id, const std::string& cwd, const std::vector<McpServer>& servers,
                   const std::optional<Json>& meta) {
  Json p = Json::object();
  if (!session_id.empty()) p["sessionId"] = session_id;
  p["cwd"] = cwd;
  Json list = Json::array();
  for (const auto& s : servers) {
    Json j;
    to_json(j, s);
    list.push_back(std::move(j));
  }
  p["mcpServers"] = std::move(list);
  if (meta && meta->is_object() && !meta->empty()) p["_meta"] = *meta;
  return p;
}

std::vector<SessionConfigOption> ConfigOptions(const Json& j) {
  std::vector<SessionConfigOption> out;
  auto it = j.find("configOptions");
  if (it == j.end() || it->is_null()) return out;
  for (const auto& e : *it) {
    SessionConfigOption o;
    from_json(e, o);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

global::Result<InitializeResult> Conn::Initialize(const context::Context& ctx, bool read_text_file,
                                                  bool write_text_file) {
  ClientCapabilities caps;
  caps.FS = {read_text_file, write_text_file};
  Json c;
  to_json(c, caps);
  Json params = Json::object();
  params["protocolVersion"] = kProtocolVersion;
  params["clientCapabilities"] = c;
  params["clientInfo"] = Json{{"name", kClientName}, {"version", kClientVersion}};
  InitializeResult res;
  if (auto err = CallDecode(*this, ctx, "initialize", params, [&](const Json& j) { from_json(j, res); })) {
    return err;
  }
  if (res.ProtocolVersion != kProtocolVersion) {
    return global::Errorf("acp: agent negotiated protocol version %d, want %d: %w", res.ProtocolVersion,
                          kProtocolVersion, ErrUnsupportedProtocol);
  }
  std::lock_guard lk(mu_);
  agent_info_ = res.AgentInfo;
  return res;
}

global::Error Conn::Authenticate(const context::Context& ctx, const std::string& method_id) {
  return Call(ctx, "authenticate", Json{{"methodId", method_id}}, nullptr);
}

global::Result<SessionSetup> Conn::SessionCall(const context::Context& ctx, const char* method,
                                               const std::string& session_id, const std::string& cwd,
                                               const std::vector<McpServer>& servers,
                                               const std::optional<Json>& meta) {
  SessionSetup setup;
  auto err = CallDecode(*this, ctx, method, SessionParams(session_id, cwd, servers, meta), [&](const Json& j) {
    if (!j.is_object()) throw std::runtime_error("session answer: want an object");
    auto options = ConfigOptions(j);
    for (const auto& o : options) {
      if (o.Category == "model" && o.Type == "select") {
        SessionModelState m;
        m.CurrentModelID = o.CurrentValue;
        m.ConfigID = o.ID;
        for (const auto& v : o.Values) m.AvailableModels.push_back({v.Value, v.Name, v.Description});
        setup.Models = std::move(m);
        break;
      }
    }
    if (!setup.Models) {
      if (auto it = j.find("models"); it != j.end() && !it->is_null()) {
        SessionModelState m;
        from_json(*it, m);
        setup.Models = std::move(m);
      }
    }
    if (auto it = j.find("modes"); it != j.end() && !it->is_null()) {
      SessionModeState m;
      from_json(*it, m);
      setup.Modes = std::move(m);
    }
    if (auto it = j.find("sessionId"); it != j.end() && !it->is_null()) setup.SessionID = it->get<std::string>();
  });
  if (err) return err;
  if (setup.SessionID.empty()) setup.SessionID = session_id;
  return setup;
}

global::Result<SessionSetup> Conn::NewSession(const context::Context& ctx, const std::string& cwd,
                                              const std::vector<McpServer>& servers,
                                              const std::optional<Json>& meta) {
  auto setup = SessionCall(ctx, "session/new", "", cwd, servers, meta);
  if (!setup.ok()) return setup;
  if (setup->SessionID.empty()) return global::Error::New("acp: agent answered session/new without a session id");
  return setup;
}

global::Result<std::string> Conn::SessionNew(const context::Context& ctx, const std::string& cwd,
                                             const std::vector<McpServer>& servers) {
  auto setup = NewSession(ctx, cwd, servers, std::nullopt);
  if (!setup.ok()) return setup.error();
  return setup->SessionID;
}

global::Result<SessionSetup> Conn::LoadSession(const context::Context& ctx, const std::string& session_id,
                                               const std::string& cwd, const std::vector<McpServer>& servers,
                                               const std::optional<Json>& meta) {
  return SessionCall(ctx, "session/load", session_id, cwd, servers, meta);
}

global::Error Conn::SessionLoad(const context::Context& ctx, const std::string& session_id, const std::string& cwd,
                                const std::vector<McpServer>& servers) {
  return LoadSession(ctx, session_id, cwd, servers, std::nullopt).error();
}

global::Result<SessionSetup> Conn::ResumeSession(const context::Context& ctx, const std::string& session_id,
                                                 const std::string& cwd, const std::vector<McpServer>& servers,
                                                 const std::optional<Json>& meta) {
  return SessionCall(ctx, "session/resume", session_id, cwd, servers, meta);
}

global::Result<std::vector<SessionConfigOption>> Conn::SetSessionConfigOption(const context::Context& ctx,
                                                                              const std::string& session_id,
                                                                              const std::string& config_id,
                                                                              const std::string& value) {
  std::vector<SessionConfigOption> out;
  Json params{{"sessionId", session_id}, {"configId", config_id}, {"value", value}};
  if (auto err = CallDecode(*this, ctx, "session/set_config_option", params,
                            [&](const Json& j) { out = ConfigOptions(j); })) {
    return err;
  }
  return out;
}

global::Error Conn::SetSessionModel(const context::Context& ctx, const std::string& session_id,
                                    const std::string& model_id) {
  return Call(ctx, "session/set_model", Json{{"sessionId", session_id}, {"modelId", model_id}}, nullptr);
}

global::Error Conn::SetSessionMode(const context::Context& ctx, const std::string& session_id,
                                   const std::string& mode_id) {
  return Call(ctx, "session/set_mode", Json{{"sessionId", session_id}, {"modeId", mode_id}}, nullptr);
}

global::Error Conn::SessionClose(const context::Context& ctx, const std::string& session_id) {
  return Call(ctx, "session/close", Json{{"sessionId", session_id}}, nullptr);
}

global::Result<PromptResult> Conn::Prompt(const context::Context& ctx, const std::string& session_id,
                                          const std::vector<ContentBlock>& blocks) {
  PromptResult res;
  Json params = Json::object();
  params["sessionId"] = session_id;
  params["prompt"] = Json(blocks);
  if (auto err = CallDecode(*this, ctx, "session/prompt", params, [&](const Json& j) {
        if (auto it = j.find("stopReason"); it != j.end() && !it->is_null()) res.StopReason = it->get<std::string>();
        if (auto it = j.find("usage"); it != j.end() && !it->is_null()) {
          PromptUsage u;
          from_json(*it, u);
          res.Usage = u;
        }
      })) {
    return err;
  }
  return res;
}

global::Result<std::string> Conn::SessionPrompt(const context::Context& ctx, const std::string& session_id,
                                                const std::vector<ContentBlock>& blocks) {
  auto res = Prompt(ctx, session_id, blocks);
  if (!res.ok()) return res.error();
  return res->StopReason;
}

void Conn::SessionCancel(const std::string& session_id) {
  (void)Notify("session/cancel", Json{{"sessionId", session_id}});
}

}  // namespace acpclient
