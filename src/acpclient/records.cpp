#include "acpclient/records.hpp"

#include <algorithm>

#include "global/format.hpp"

namespace acpclient {

// Small records read and written only here.
void from_json(const Json& j, AuthMethod& v);
void from_json(const Json& j, HTTPHeader& v);
void to_json(Json& j, const HTTPHeader& v);
void from_json(const Json& j, EnvVar& v);
void to_json(Json& j, const EnvVar& v);
void from_json(const Json& j, PlanEntry& v);
void from_json(const Json& j, PermissionOption& v);
void from_json(const Json& j, ModelInfo& v);
void from_json(const Json& j, ModeInfo& v);

namespace {

// Key readers: an absent key and null leave the zero value; any other JSON
// type than the expected one fails the record.
const Json* Find(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}
std::string Str(const Json& j, const char* key) {
  const Json* v = Find(j, key);
  return v != nullptr ? v->get<std::string>() : std::string();
}
std::optional<std::string> OptStr(const Json& j, const char* key) {
  const Json* v = Find(j, key);
  if (v == nullptr) return std::nullopt;
  return v->get<std::string>();
}
std::int64_t Int(const Json& j, const char* key) {
  const Json* v = Find(j, key);
  if (v == nullptr) return 0;
  if (!v->is_number_integer()) {
    throw Json::type_error::create(302, global::Sprintf("%s: want an integer, got %s", key, v->type_name()), v);
  }
  return v->get<std::int64_t>();
}
bool Bool(const Json& j, const char* key) {
  const Json* v = Find(j, key);
  return v != nullptr && v->get<bool>();
}
// Raw JSON of a key, compact; empty when absent (null stays "null").
std::string Raw(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it == j.end() ? std::string() : it->dump();
}
bool Present(const Json& j, const char* key) { return Find(j, key) != nullptr; }
template <class T>
std::vector<T> List(const Json& j, const char* key) {
  std::vector<T> out;
  const Json* v = Find(j, key);
  if (v == nullptr) return out;
  if (!v->is_array()) throw Json::type_error::create(302, global::Sprintf("%s: want a list, got %s", key, v->type_name()), v);
  for (const auto& e : *v) {
    T t;
    from_json(e, t);
    out.push_back(std::move(t));
  }
  return out;
}
template <>
std::vector<std::string> List<std::string>(const Json& j, const char* key) {
  std::vector<std::string> out;
  const Json* v = Find(j, key);
  if (v == nullptr) return out;
  for (const auto& e : *v) out.push_back(e.is_null() ? std::string() : e.get<std::string>());
  return out;
}
void PutStr(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutRaw(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = Json::parse(v);
}
bool KnownBlockType(const std::string& t) {
  return t == "text" || t == "image" || t == "audio" || t == "resource" || t == "resource_link";
}

// One entry of a select option: a value, or a group whose "options" list
// contributes its values in order.
void SelectValues(const Json& e, std::vector<ConfigOptionValue>& out) {
  if (!e.is_object()) throw Json::type_error::create(302, global::Sprintf("option value: want an object, got %s", e.type_name()), &e);
  if (const Json* group = Find(e, "options")) {
    if (!group->is_array()) throw Json::type_error::create(302, "options: want a list", group);
    for (const auto& g : *group) SelectValues(g, out);
    return;
  }
  ConfigOptionValue v;
  v.Value = Str(e, "value");
  v.Name = Str(e, "name");
  v.Description = Str(e, "description");
  out.push_back(std::move(v));
}

}  // namespace

void from_json(const Json& j, AuthMethod& v) {
  v.Type = Str(j, "type");
  v.ID = Str(j, "id");
  v.Name = Str(j, "name");
  v.Description = Str(j, "description");
}
void from_json(const Json& j, HTTPHeader& v) {
  v.Name = Str(j, "name");
  v.Value = Str(j, "value");
}
void to_json(Json& j, const HTTPHeader& v) { j = Json{{"name", v.Name}, {"value", v.Value}}; }
void from_json(const Json& j, EnvVar& v) {
  v.Name = Str(j, "name");
  v.Value = Str(j, "value");
}
void to_json(Json& j, const EnvVar& v) { j = Json{{"name", v.Name}, {"value", v.Value}}; }
void from_json(const Json& j, PlanEntry& v) {
  v.Content = Str(j, "content");
  v.Priority = Str(j, "priority");
  v.Status = Str(j, "status");
}
void from_json(const Json& j, PermissionOption& v) {
  v.ID = Str(j, "optionId");
  v.Name = Str(j, "name");
  v.Kind = Str(j, "kind");
}
void from_json(const Json& j, ModelInfo& v) {
  v.ModelID = Str(j, "modelId");
  v.Name = Str(j, "name");
  v.Description = Str(j, "description");
}
void from_json(const Json& j, ModeInfo& v) {
  v.ID = Str(j, "id");
  v.Name = Str(j, "name");
  v.Description = Str(j, "description");
}

bool SessionModelState::Has(std::string_view model_id) const {
  return std::any_of(AvailableModels.begin(), AvailableModels.end(),
                     [&](const ModelInfo& m) { return m.ModelID == model_id; });
}

void to_json(Json& j, const Implementation& v) {
  j = Json::object();
  j["name"] = v.Name;
  PutStr(j, "title", v.Title);
  j["version"] = v.Version;
}
void from_json(const Json& j, Implementation& v) {
  v.Name = Str(j, "name");
  v.Title = Str(j, "title");
  v.Version = Str(j, "version");
}

void to_json(Json& j, const ClientCapabilities& v) {
  Json fs = Json::object();
  if (v.FS.ReadTextFile) fs["readTextFile"] = true;
  if (v.FS.WriteTextFile) fs["writeTextFile"] = true;
  j = Json{{"fs", fs}};
}

void from_json(const Json& j, InitializeResult& v) {
  v.ProtocolVersion = Int(j, "protocolVersion");
  if (const Json* c = Find(j, "agentCapabilities")) {
    v.Capabilities.LoadSession = Bool(*c, "loadSession");
    if (const Json* p = Find(*c, "promptCapabilities")) {
      v.Capabilities.Prompt = {Bool(*p, "image"), Bool(*p, "audio"), Bool(*p, "embeddedContext")};
    }
    if (const Json* m = Find(*c, "mcpCapabilities")) v.Capabilities.MCP = {Bool(*m, "http"), Bool(*m, "sse")};
    if (const Json* s = Find(*c, "sessionCapabilities")) {
      v.Capabilities.Session = {Present(*s, "resume"), Present(*s, "close")};
    }
  }
  v.AuthMethods = List<AuthMethod>(j, "authMethods");
  if (const Json* a = Find(j, "agentInfo")) from_json(*a, v.AgentInfo);
}

void to_json(Json& j, const McpServer& v) {
  j = Json::object();
  if (v.Type == "http" || v.Type == "sse") {
    j["type"] = v.Type;
    j["name"] = v.Name;
    j["url"] = v.URL;
    j["headers"] = Json(v.Headers);
    return;
  }
  j["name"] = v.Name;
  j["command"] = v.Command;
  j["args"] = v.Args;
  j["env"] = Json(v.Env);
}
void from_json(const Json& j, McpServer& v) {
  v.Type = Str(j, "type");
  if (v.Type.empty()) v.Type = "stdio";
  v.Name = Str(j, "name");
  v.URL = Str(j, "url");
  v.Headers = List<HTTPHeader>(j, "headers");
  v.Command = Str(j, "command");
  v.Args = List<std::string>(j, "args");
  v.Env = List<EnvVar>(j, "env");
}

void to_json(Json& j, const ResourceContents& v) {
  j = Json{{"uri", v.URI}};
  PutStr(j, "mimeType", v.MimeType);
  PutStr(j, "text", v.Text);
  PutStr(j, "blob", v.Blob);
}
void from_json(const Json& j, ResourceContents& v) {
  v.URI = Str(j, "uri");
  v.MimeType = Str(j, "mimeType");
  v.Text = Str(j, "text");
  v.Blob = Str(j, "blob");
}

void to_json(Json& j, const ContentBlock& v) {
  if (!v.Raw.empty()) {
    j = Json::parse(v.Raw);
    return;
  }
  j = Json{{"type", v.Type}};
  PutStr(j, "text", v.Text);
  PutStr(j, "data", v.Data);
  PutStr(j, "mimeType", v.MimeType);
  PutStr(j, "uri", v.URI);
  PutStr(j, "name", v.Name);
  PutStr(j, "title", v.Title);
  PutStr(j, "description", v.Description);
  if (v.Size != 0) j["size"] = v.Size;
  if (v.Resource) to_json(j["resource"], *v.Resource);
}
void from_json(const Json& j, ContentBlock& v) {
  if (!j.is_object()) throw Json::type_error::create(302, global::Sprintf("content block: want an object, got %s", j.type_name()), &j);
  v = ContentBlock{};
  v.Type = Str(j, "type");
  v.Text = Str(j, "text");
  v.Data = Str(j, "data");
  v.MimeType = Str(j, "mimeType");
  v.URI = Str(j, "uri");
  v.Name = Str(j, "name");
  v.Title = Str(j, "title");
  v.Description = Str(j, "description");
  v.Size = Int(j, "size");
  if (const Json* r = Find(j, "resource")) {
    ResourceContents rc;
    from_json(*r, rc);
    v.Resource = std::move(rc);
  }
  if (!KnownBlockType(v.Type)) v.Raw = j.dump();
}

void to_json(Json& j, const ToolCallContent& v) {
  if (!v.Raw.empty()) {
    j = Json::parse(v.Raw);
    return;
  }
  j = Json{{"type", v.Type}};
  if (v.Type == "diff") {
    PutStr(j, "path", v.Path);
    PutStr(j, "oldText", v.OldText);
    PutStr(j, "newText", v.NewText);
  } else if (v.Type == "content" && v.Content) {
    to_json(j["content"], *v.Content);
  }
}
void from_json(const Json& j, ToolCallContent& v) {
  v = ToolCallContent{};
  v.Type = Str(j, "type");
  if (const Json* c = Find(j, "content")) {
    ContentBlock b;
    from_json(*c, b);
    v.Content = std::move(b);
  }
  v.Path = Str(j, "path");
  v.OldText = Str(j, "oldText");
  v.NewText = Str(j, "newText");
  if (v.Type != "diff" && v.Type != "content") v.Raw = j.dump();
}

void to_json(Json& j, const ToolCallLocation& v) {
  j = Json{{"path", v.Path}};
  if (v.Line != 0) j["line"] = v.Line;
}
void from_json(const Json& j, ToolCallLocation& v) {
  v.Path = Str(j, "path");
  v.Line = Int(j, "line");
}

void to_json(Json& j, const ToolCall& v) {
  j = Json{{"toolCallId", v.ToolCallID}, {"title", v.Title}};
  PutStr(j, "name", v.Name);
  PutStr(j, "kind", v.Kind);
  PutStr(j, "status", v.Status);
  if (!v.Content.empty()) j["content"] = Json(v.Content);
  if (!v.Locations.empty()) j["locations"] = Json(v.Locations);
  PutRaw(j, "rawInput", v.RawInput);
  PutRaw(j, "rawOutput", v.RawOutput);
  PutRaw(j, "_meta", v.Meta);
}
void from_json(const Json& j, ToolCall& v) {
  v.ToolCallID = Str(j, "toolCallId");
  v.Title = Str(j, "title");
  v.Name = Str(j, "name");
  v.Kind = Str(j, "kind");
  v.Status = Str(j, "status");
  v.Content = List<ToolCallContent>(j, "content");
  v.Locations = List<ToolCallLocation>(j, "locations");
  v.RawInput = Raw(j, "rawInput");
  v.RawOutput = Raw(j, "rawOutput");
  v.Meta = Raw(j, "_meta");
}

void to_json(Json& j, const ToolCallUpdate& v) {
  j = Json{{"toolCallId", v.ToolCallID}};
  if (v.Name) j["name"] = *v.Name;
  if (v.Title) j["title"] = *v.Title;
  if (v.Kind) j["kind"] = *v.Kind;
  if (v.Status) j["status"] = *v.Status;
  if (v.Content && !v.Content->empty()) j["content"] = Json(*v.Content);
  if (v.Locations && !v.Locations->empty()) j["locations"] = Json(*v.Locations);
  PutRaw(j, "rawInput", v.RawInput);
  PutRaw(j, "rawOutput", v.RawOutput);
  PutRaw(j, "_meta", v.Meta);
}
void from_json(const Json& j, ToolCallUpdate& v) {
  v.ToolCallID = Str(j, "toolCallId");
  v.Name = OptStr(j, "name");
  v.Title = OptStr(j, "title");
  v.Kind = OptStr(j, "kind");
  v.Status = OptStr(j, "status");
  if (Present(j, "content")) v.Content = List<ToolCallContent>(j, "content");
  if (Present(j, "locations")) v.Locations = List<ToolCallLocation>(j, "locations");
  v.RawInput = Raw(j, "rawInput");
  v.RawOutput = Raw(j, "rawOutput");
  v.Meta = Raw(j, "_meta");
}

void from_json(const Json& j, AgentMessageChunk& v) {
  v.MessageID = Str(j, "messageId");
  if (const Json* c = Find(j, "content")) from_json(*c, v.Content);
}
void from_json(const Json& j, PlanUpdate& v) { v.Entries = List<PlanEntry>(j, "entries"); }
void from_json(const Json& j, UsageUpdate& v) {
  v.UsedTokens = Int(j, "used");
  v.WindowTokens = Int(j, "size");
  if (const Json* c = Find(j, "cost")) {
    UsageCost cost;
    if (const Json* a = Find(*c, "amount")) cost.Amount = a->get<double>();
    cost.Currency = Str(*c, "currency");
    v.Cost = std::move(cost);
  }
}
void from_json(const Json& j, SessionInfoUpdate& v) {
  v.Title = OptStr(j, "title");
  v.UpdatedAt = OptStr(j, "updatedAt");
}

void from_json(const Json& j, PermissionRequest& v) {
  v.SessionID = Str(j, "sessionId");
  if (const Json* t = Find(j, "toolCall")) from_json(*t, v.ToolCall);
  v.Options = List<PermissionOption>(j, "options");
}
void to_json(Json& j, const PermissionOutcome& v) {
  j = Json{{"outcome", v.Outcome}};
  PutStr(j, "optionId", v.OptionID);
}

void from_json(const Json& j, SessionConfigOption& v) {
  v = SessionConfigOption{};
  v.ID = Str(j, "id");
  v.Name = Str(j, "name");
  v.Category = Str(j, "category");
  v.Type = Str(j, "type");
  if (v.Type != "select") return;
  if (const Json* c = Find(j, "currentValue")) {
    if (!c->is_string()) {
      throw std::runtime_error(global::Sprintf("acp: config option %q: currentValue: %s", v.ID,
                                               global::Sprintf("want a string, got %s", c->type_name())));
    }
    v.CurrentValue = c->get<std::string>();
  }
  if (const Json* opts = Find(j, "options")) {
    try {
      if (!opts->is_array()) throw Json::type_error::create(302, "options: want a list", opts);
      for (const auto& e : *opts) SelectValues(e, v.Values);
    } catch (const Json::exception& e) {
      throw std::runtime_error(global::Sprintf("acp: config option %q: %s", v.ID, e.what()));
    }
  }
}
void from_json(const Json& j, SessionModelState& v) {
  v.CurrentModelID = Str(j, "currentModelId");
  v.AvailableModels = List<ModelInfo>(j, "availableModels");
}
void from_json(const Json& j, SessionModeState& v) {
  v.CurrentModeID = Str(j, "currentModeId");
  v.AvailableModes = List<ModeInfo>(j, "availableModes");
}
void from_json(const Json& j, PromptUsage& v) {
  v.InputTokens = Int(j, "inputTokens");
  v.OutputTokens = Int(j, "outputTokens");
  v.TotalTokens = Int(j, "totalTokens");
  v.ThoughtTokens = Int(j, "thoughtTokens");
  v.CachedReadTokens = Int(j, "cachedReadTokens");
  v.CachedWriteTokens = Int(j, "cachedWriteTokens");
}

std::string SessionUpdate::RawJSON() const {
  if (Parsed) return Parsed->dump();
  if (!Chunk || !Raw.empty()) return Raw;
  Json j = Json{{"sessionUpdate", Kind}};
  PutStr(j, "messageId", Chunk->MessageID);
  to_json(j["content"], Chunk->Content);
  return j.dump();
}

global::Error DecodeUpdateError(const std::string& kind, const global::Error& cause) {
  return global::Errorf("acp: decode session update %q: %w", kind, cause);
}

}  // namespace acpclient
