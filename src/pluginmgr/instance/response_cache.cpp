#include "pluginmgr/instance/response_cache.hpp"

#include <cstdlib>

#include "global/format.hpp"
#include "global/logging.hpp"
#include "pluginmgr/internal/log.hpp"

namespace pluginmgr::instance {
namespace {

bool ReadsAsOtherValue(const std::string& s) {
  if (s == "null" || s == "true" || s == "false") return true;
  if (s.empty()) return false;
  char* end = nullptr;
  (void)std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

void AppendText(std::string& out, std::string_view text) {
  const std::string s(text);
  if (ReadsAsOtherValue(s)) out.push_back('\\');
  for (char ch : s) {
    switch (ch) {
      case '\\':
      case '{':
      case '}':
      case '[':
      case ']':
      case ',':
      case ':':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(ch);
  }
}

void AppendFloatV(std::string& out, double v) { out += global::FormatFloatV(v); }

}  // namespace

void AppendDeterministic(std::string& out, const json::Value& v) {
  json::AppendValueWith(out, v, {.text = &AppendText, .real = &AppendFloatV});
}

std::string CacheWrapper::GenerateCacheKey(const types::Command& c) const {
  std::string key = global::Sprintf("plugin:%d:cmd:%s", id_, c.Name);
  if (c.Params.is_object() && !c.Params.empty()) {
    key.push_back(':');
    AppendDeterministic(key, c.Params);
  }
  return key;
}

bool CacheWrapper::Get(const types::Command& c, types::Response& out) const {
  types::Response r;
  if (cache_.Get(GenerateCacheKey(c), r)) return false;
  out = std::move(r);
  return true;
}

void CacheWrapper::Set(const types::Command& c, const types::Response& r, clk::Duration lifetime) const {
  const auto key = GenerateCacheKey(c);
  if (auto err = cache_.Set(key, lifetime, r)) {
    CacheLog().Warnf("Failed to cache response for %s: %v", key, err);
  }
}

global::Error CacheWrapper::ClearAll() const { return cache_.DeleteByPrefix(global::Sprintf("plugin:%d:", id_)); }

global::Error CacheWrapper::ClearCommand(std::string_view name) const {
  return cache_.DeleteByPrefix(global::Sprintf("plugin:%d:cmd:%s", id_, name));
}

global::Error CacheWrapper::Invalidate(const types::Command& c) const { return cache_.Delete(GenerateCacheKey(c)); }

bool IsCacheable(const types::Response& r) {
  if (!r.Result || !r.Error.empty() || !r.CacheFor || *r.CacheFor <= clk::Duration::zero()) return false;
  if (r.Stream) return false;  // a live stream cannot be served twice
  if (r.Data.is_object()) {
    const auto& d = r.Data;
    if (auto it = d.find("_stream"); it != d.end() && it->is_boolean() && it->get<bool>()) return false;
    if (d.contains("channel") || d.contains("cancel")) return false;
  }
  return true;
}

}  // namespace pluginmgr::instance

