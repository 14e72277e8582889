#include "mcp/session.hpp"

#include <algorithm>
#include <set>

#include "global/format.hpp"

namespace mcp {
namespace {

json::Value ContentJSON(const Content& c) {
  if (c.type != "text" && !c.raw.is_null()) return c.raw;
  return json::Value{{"type", "text"}, {"text", c.text}};
}

constexpr const char* kBusyMessage = "server is busy, try again later";

}  // namespace

const global::Error kBusy = global::Error::New("server is busy");

const std::vector<std::string>& SupportedProtocolVersions() {
  static const std::vector<std::string> versions = {"2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

std::string NegotiateVersion(const json::Value& params) {
  const auto& versions = SupportedProtocolVersions();
  if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
    auto asked = params["protocolVersion"].get<std::string>();
    if (std::find(versions.begin(), versions.end(), asked) != versions.end()) return asked;
  }
  return versions.front();
}

json::Value ErrorBody(const json::Value& id, int code, std::string message) {
  return json::Value{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

json::Value ResultBody(const json::Value& id, json::Value result) {
  return json::Value{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Message ReadMessage(const json::Value& msg) {
  static const json::Value kEmpty = json::Value::object();
  Message m;
  if (!msg.is_object()) return m;
  const bool has_id = msg.contains("id");
  if (has_id) m.id = msg["id"];
  if (json::StringOr(msg, "jsonrpc") != "2.0") return m;
  if (!msg.contains("method") || !msg["method"].is_string()) {
    // An answer to a request of ours (we send none), or a request without
    // a method that still expects a reply.
    const bool answer = msg.contains("result") || msg.contains("error");
    m.kind = has_id && !answer ? Message::Kind::kInvalid : Message::Kind::kIgnored;
    return m;
  }
  m.method = msg["method"].get<std::string>();
  m.params = msg.contains("params") && msg["params"].is_object() ? &msg["params"] : &kEmpty;
  m.kind = has_id ? Message::Kind::kRequest : Message::Kind::kNotification;
  return m;
}

json::Value SessionServer::Answer(const context::Context& ctx, const Message& request,
                                  const externalapi::APIKey& key, const BlockingRunner& blocking) const {
  RPCError err;
  auto res = Dispatch(ctx, request.method, *request.params, key, &err, blocking);
  if (!res.ok()) return ErrorBody(request.id, err.code, err.message);
  return ResultBody(request.id, std::move(res).value());
}

bool RunMayBlock(const BlockingRunner& blocking, const std::function<void()>& fn) {
  if (!blocking) {
    fn();
    return true;
  }
  return blocking(fn);
}

void SessionServer::AddTool(std::string name, std::string description, json::Value input_schema, ToolCall call) {
  std::string key = name;
  tools_[key] = Tool{std::move(name), std::move(description), std::move(input_schema), std::move(call)};
}

void SessionServer::AddResource(std::string uri, std::string name, std::string description, std::string mime_type,
                                ResourceRead read) {
  std::string key = uri;
  resources_[key] = Resource{std::move(uri), std::move(name), std::move(description), std::move(mime_type),
                             std::move(read)};
}

void SessionServer::AddResourceTemplate(std::string uri_template, std::string name, std::string description,
                                        std::string mime_type, ResourceRead read) {
  templates_.push_back(Resource{std::move(uri_template), std::move(name), std::move(description),
                                std::move(mime_type), std::move(read)});
}

void SessionServer::AddPrompt(std::string name, std::string description, std::vector<PromptArgument> arguments,
                              PromptGet get) {
  std::string key = name;
  prompts_[key] = Prompt{std::move(name), std::move(description), std::move(arguments), std::move(get)};
}

bool MatchURITemplate(std::string_view tmpl, std::string_view uri,
                      std::vector<std::pair<std::string, std::string>>* vars) {
  std::size_t t = 0, u = 0;
  std::vector<std::pair<std::string, std::string>> out;
  while (t < tmpl.size()) {
    if (tmpl[t] == '{') {
      std::size_t close = tmpl.find('}', t);
      if (close == std::string_view::npos) return false;
      std::string name(tmpl.substr(t + 1, close - t - 1));
      t = close + 1;
      // The variable runs to the next literal character of the template.
      char stop = t < tmpl.size() ? tmpl[t] : '\0';
      std::size_t start = u;
      while (u < uri.size() && uri[u] != '/' && (stop == '\0' || uri[u] != stop)) ++u;
      if (u == start) return false;
      out.emplace_back(std::move(name), std::string(uri.substr(start, u - start)));
      continue;
    }
    if (u >= uri.size() || uri[u] != tmpl[t]) return false;
    ++t;
    ++u;
  }
  if (u != uri.size()) return false;
  if (vars) *vars = std::move(out);
  return true;
}

global::Result<json::Value> SessionServer::Dispatch(const context::Context& ctx, const std::string& method,
                                                    const json::Value& params, const externalapi::APIKey& key,
                                                    RPCError* rpc_error, const BlockingRunner& blocking) const {
  auto fail = [&](int code, std::string message) -> global::Result<json::Value> {
    *rpc_error = {code, message};
    return global::Error::New(std::move(message));
  };
  static const json::Value kEmpty = json::Value::object();
  const json::Value& p = params.is_object() ? params : kEmpty;

  if (method == "ping") return json::Value::object();
  // The server announces the logging capability; a client's level is
  // acknowledged (the server sends no log notifications).
  if (method == "logging/setLevel") {
    static const std::set<std::string> kLevels = {"debug", "info",     "notice", "warning",
                                                  "error", "critical", "alert",  "emergency"};
    if (!kLevels.contains(json::StringOr(p, "level"))) return fail(kInvalidParams, "invalid logging level");
    return json::Value::object();
  }

  if (method == "tools/list") {
    json::Value list = json::Value::array();
    for (const auto& [name, tool] : tools_) {
      list.push_back({{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.schema}});
    }
    return json::Value{{"tools", std::move(list)}};
  }
  if (method == "tools/call") {
    auto name = json::StringOr(p, "name");
    auto it = tools_.find(name);
    if (it == tools_.end()) return fail(kInvalidParams, global::Sprintf("unknown tool %q", name));
    if (p.contains("arguments") && !p["arguments"].is_object()) {
      return fail(kInvalidParams, "arguments must be an object");
    }
    const json::Value& args = p.contains("arguments") ? p["arguments"] : kEmpty;
    auto res = it->second.call(ctx, args, key, blocking);
    if (!res.ok() && res.error().Is(kBusy)) return fail(kInternalError, kBusyMessage);
    CallToolResult r = res.ok() ? std::move(*res) : CallToolResult{{Content{.text = res.error().Text()}}, true};
    json::Value content = json::Value::array();
    for (const auto& c : r.content) content.push_back(ContentJSON(c));
    json::Value out{{"content", std::move(content)}};
    if (r.is_error) out["isError"] = true;
    return out;
  }
  if (method == "resources/list") {
    json::Value list = json::Value::array();
    for (const auto& [uri, r] : resources_) {
      json::Value e{{"uri", r.uri}, {"name", r.name}};
      if (!r.description.empty()) e["description"] = r.description;
      if (!r.mime_type.empty()) e["mimeType"] = r.mime_type;
      list.push_back(std::move(e));
    }
    return json::Value{{"resources", std::move(list)}};
  }
  if (method == "resources/templates/list") {
    json::Value list = json::Value::array();
    for (const auto& r : templates_) {
      json::Value e{{"uriTemplate", r.uri}, {"name", r.name}};
      if (!r.description.empty()) e["description"] = r.description;
      if (!r.mime_type.empty()) e["mimeType"] = r.mime_type;
      list.push_back(std::move(e));
    }
    return json::Value{{"resourceTemplates", std::move(list)}};
  }
  if (method == "resources/read") {
    ReadResourceRequest req{.uri = json::StringOr(p, "uri")};
    const Resource* found = nullptr;
    if (auto it = resources_.find(req.uri); it != resources_.end()) {
      found = &it->second;
    } else {
      for (const auto& t : templates_) {
        if (MatchURITemplate(t.uri, req.uri, &req.variables)) {
          found = &t;
          break;
        }
      }
    }
    if (found == nullptr) return fail(kResourceNotFound, "Resource not found");
    global::Result<ReadResourceResult> res = kBusy;
    if (!RunMayBlock(blocking, [&] { res = found->read(ctx, req, key); })) return fail(kInternalError, kBusyMessage);
    if (!res.ok()) return fail(kInternalError, res.error().Text());
    json::Value contents = json::Value::array();
    for (const auto& c : res->contents) {
      json::Value e{{"uri", c.uri}, {"text", c.text}};
      if (!c.mime_type.empty()) e["mimeType"] = c.mime_type;
      contents.push_back(std::move(e));
    }
    return json::Value{{"contents", std::move(contents)}};
  }
  if (method == "prompts/list") {
    json::Value list = json::Value::array();
    for (const auto& [name, pr] : prompts_) {
      json::Value args = json::Value::array();
      for (const auto& a : pr.arguments) {
        args.push_back({{"name", a.name}, {"description", a.description}, {"required", a.required}});
      }
      list.push_back({{"name", pr.name}, {"description", pr.description}, {"arguments", std::move(args)}});
    }
    return json::Value{{"prompts", std::move(list)}};
  }
  if (method == "prompts/get") {
    GetPromptRequest req{.name = json::StringOr(p, "name")};
    auto it = prompts_.find(req.name);
    if (it == prompts_.end()) return fail(kInvalidParams, global::Sprintf("unknown prompt %q", req.name));
    if (p.contains("arguments") && p["arguments"].is_object()) {
      for (const auto& [k, v] : p["arguments"].items()) {
        req.arguments.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
      }
    }
    for (const auto& a : it->second.arguments) {
      if (!a.required) continue;
      bool given = false;
      for (const auto& [k, v] : req.arguments) given = given || k == a.name;
      if (!given) return fail(kInvalidParams, global::Sprintf("missing required argument %q", a.name));
    }
    global::Result<GetPromptResult> res = kBusy;
    if (!RunMayBlock(blocking, [&] { res = it->second.get(ctx, req, key); })) {
      return fail(kInternalError, kBusyMessage);
    }
    if (!res.ok()) return fail(kInternalError, res.error().Text());
    json::Value msgs = json::Value::array();
    for (const auto& m : res->messages) {
      msgs.push_back({{"role", m.role}, {"content", {{"type", "text"}, {"text", m.text}}}});
    }
    json::Value out{{"messages", std::move(msgs)}};
    if (!res->description.empty()) out["description"] = res->description;
    return out;
  }
  return fail(kMethodNotFound, "Method not found");
}

}  // namespace mcp
