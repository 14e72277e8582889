#include "apps/agents/mcp/config.hpp"

#include <algorithm>
#include <cctype>

#include "accessctl/access.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/settings.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace agents::mcp {

namespace {

using global::Error;
using internal::Log;

bool SameLetters(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameLetters);
}

bool ContainsFold(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), SameLetters) != text.end();
}

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// The mode `text` names in any letter case, or "".
agentcore::PolicyMode ModeOf(std::string_view text) {
  for (const char* mode : {agentcore::kPolicyAuto, agentcore::kPolicyAsk, agentcore::kPolicyDeny}) {
    if (EqualFold(text, mode)) return mode;
  }
  return {};
}

// ---- decoding: every field of the type the table gives it, or a failure ----

Error FieldError(std::string_view key, std::string_view want) {
  return Error::New(global::Sprintf("field %q: expected %s", key, want));
}

Error ReadText(const json::Value& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return FieldError(key, "a string");
  out = it->get<std::string>();
  return {};
}

Error ReadTexts(const json::Value& obj, std::string_view key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return FieldError(key, "an array of strings");
  for (const json::Value& v : *it) {
    if (!v.is_string()) return FieldError(key, "an array of strings");
    out.push_back(v.get<std::string>());
  }
  return {};
}

Error ReadMap(const json::Value& obj, std::string_view key, std::map<std::string, std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return FieldError(key, "an object of strings");
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return FieldError(key, "an object of strings");
    out[k] = v.get<std::string>();
  }
  return {};
}

Error ReadEntry(const json::Value& v, ServerConfig& s) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Error::New("entry: expected an object");
  if (Error e = ReadText(v, "name", s.Name)) return e;
  if (Error e = ReadText(v, "transport", s.Transport)) return e;
  if (Error e = ReadText(v, "command", s.Command)) return e;
  if (Error e = ReadTexts(v, "args", s.Args)) return e;
  if (Error e = ReadMap(v, "env", s.Env)) return e;
  if (Error e = ReadText(v, "dir", s.Dir)) return e;
  if (Error e = ReadText(v, "url", s.URL)) return e;
  if (Error e = ReadMap(v, "headers", s.Headers)) return e;
  if (auto it = v.find("enabled"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return FieldError("enabled", "a boolean");
    s.Enabled = it->get<bool>();
  }
  if (Error e = ReadText(v, "policy", s.Policy)) return e;
  if (Error e = ReadMap(v, "toolPolicies", s.ToolPolicies)) return e;
  return ReadTexts(v, "disabledTools", s.DisabledTools);
}

}  // namespace

Error ServerConfig::Validate() const {
  if (Trim(Name).empty()) return Error::New("server name is required");
  if (Transport != kTransportStdio && Transport != kTransportHTTP) {
    return Error::New("transport must be stdio or http");
  }
  if (Transport == kTransportStdio && Trim(Command).empty()) return Error::New("stdio transport requires command");
  if (!Policy.empty() && ModeOf(Policy).empty()) return Error::New("policy must be auto, ask, or deny");
  for (const auto& [tool, mode] : ToolPolicies) {
    if (ModeOf(mode).empty()) return Error::New(global::Sprintf("tool policy for %q must be auto, ask, or deny", tool));
  }
  return {};
}

agentcore::PolicyMode ServerConfig::PolicyFor(std::string_view tool) const {
  if (auto it = ToolPolicies.find(std::string(tool)); it != ToolPolicies.end()) {
    if (agentcore::PolicyMode mode = ModeOf(it->second); !mode.empty()) return mode;
  }
  const agentcore::PolicyMode server = ModeOf(Policy);
  return server.empty() ? agentcore::PolicyMode(agentcore::kPolicyAsk) : server;
}

std::vector<std::string> ScrubEnv(const std::vector<std::string>& parent,
                                  const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& entry : parent) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name(entry.data(), eq);
    bool secret = name.starts_with("KVT_");
    for (std::string_view word : {"KEY", "PASSWORD", "SECRET", "TOKEN"}) {
      if (ContainsFold(name, word)) secret = true;
    }
    if (!secret) out.push_back(entry);
  }
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

std::vector<ServerConfig> RedactSecrets(std::vector<ServerConfig> list) {
  for (ServerConfig& s : list) {
    for (auto& [k, v] : s.Env) v = std::string(kRedactedValue);
    for (auto& [k, v] : s.Headers) v = std::string(kRedactedValue);
  }
  return list;
}

std::vector<ServerConfig> RestoreRedacted(std::vector<ServerConfig> next, const std::vector<ServerConfig>& old) {
  auto restore = [](std::map<std::string, std::string>& values, const std::map<std::string, std::string>* before) {
    for (auto it = values.begin(); it != values.end();) {
      if (it->second != kRedactedValue) {
        ++it;
        continue;
      }
      const auto was = before != nullptr ? before->find(it->first) : std::map<std::string, std::string>::const_iterator{};
      if (before != nullptr && was != before->end()) {
        it->second = was->second;
        ++it;
      } else {
        it = values.erase(it);
      }
    }
  };
  for (ServerConfig& s : next) {
    const auto prev = std::find_if(old.begin(), old.end(), [&](const ServerConfig& o) { return o.Name == s.Name; });
    restore(s.Env, prev != old.end() ? &prev->Env : nullptr);
    restore(s.Headers, prev != old.end() ? &prev->Headers : nullptr);
  }
  return next;
}

std::string SanitizeToolName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto ch = static_cast<unsigned char>(name[i]);
    if (std::isalnum(ch) != 0 || ch == '_' || ch == '-') {
      out.push_back(static_cast<char>(ch));
      ++i;
      continue;
    }
    // One "_" for the whole character: skip its continuation bytes (a
    // stray byte counts as a character of its own).
    std::size_t len = 1;
    if (ch >= 0xC0) {
      const std::size_t want = ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : 2;
      while (len < want && i + len < name.size() && (static_cast<unsigned char>(name[i + len]) & 0xC0) == 0x80) ++len;
    }
    out.push_back('_');
    i += len;
  }
  return out;
}

global::Result<std::vector<ServerConfig>> ParseServerConfigs(std::string_view text) {
  global::Result<json::Value> doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  std::vector<ServerConfig> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return Error::New("expected an array of server entries");
  for (const json::Value& v : *doc) {
    ServerConfig s;
    if (Error e = ReadEntry(v, s)) return e;
    out.push_back(std::move(s));
  }
  return out;
}

std::string EncodeServerConfigs(const std::vector<ServerConfig>& list) {
  json::Value arr = json::Value::array();
  for (const ServerConfig& s : list) {
    json::Value o = json::Value::object();
    o["name"] = s.Name;
    o["transport"] = s.Transport;
    if (!s.Command.empty()) o["command"] = s.Command;
    if (!s.Args.empty()) o["args"] = s.Args;
    if (!s.Env.empty()) o["env"] = s.Env;
    if (!s.Dir.empty()) o["dir"] = s.Dir;
    if (!s.URL.empty()) o["url"] = s.URL;
    if (!s.Headers.empty()) o["headers"] = s.Headers;
    o["enabled"] = s.Enabled;
    if (!s.Policy.empty()) o["policy"] = s.Policy;
    if (!s.ToolPolicies.empty()) o["toolPolicies"] = s.ToolPolicies;
    if (!s.DisabledTools.empty()) o["disabledTools"] = s.DisabledTools;
    arr.push_back(std::move(o));
  }
  return json::Dump(arr);
}

std::vector<ServerConfig> FilterStdioForUser(std::uint64_t user_id, std::vector<ServerConfig> list,
                                             const AllowAllFn& allow_all) {
  if (allow_all && allow_all(user_id)) return list;
  std::vector<ServerConfig> out;
  for (ServerConfig& s : list) {
    if (s.Transport == kTransportStdio) {
      Log().Warnf("dropping stdio MCP server %q for non-admin user %d", s.Name, user_id);
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ServerConfig> LoadUserConfigs(const conf::Config& settings, std::uint64_t user_id) {
  return LoadUserConfigs(settings, user_id, accessctl::UserIsAllowAll);
}

std::vector<ServerConfig> LoadUserConfigs(const conf::Config& settings, std::uint64_t user_id,
                                          const AllowAllFn& allow_all) {
  const std::string text = settings.Get(user_id, kMcpServers);
  if (Trim(text).empty()) return {};
  global::Result<std::vector<ServerConfig>> list = ParseServerConfigs(text);
  if (!list.ok()) {
    Log().Errorf("mcp.servers parse: %v", list.error());
    return {};
  }
  return FilterStdioForUser(user_id, std::move(list).value(), allow_all);
}

Error SaveUserConfigs(conf::Config& settings, std::uint64_t user_id, const std::vector<ServerConfig>& list) {
  for (const ServerConfig& s : list) {
    if (Error err = s.Validate()) return global::Errorf("server %q: %w", s.Name, err);
  }
  return settings.Set(user_id, kMcpServers, EncodeServerConfigs(list));
}

}  // namespace agents::mcp
