#pragma once
// Reading members of a message body the way its record decodes: absent or
// null leaves the zero value, a value of another JSON type makes the whole
// body unreadable (the reader answers false).

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "global/json.hpp"

namespace chat::internal {

/// The member `key` of the object `o`; null when absent or null.
inline const json::Value* BodyMember(const json::Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

inline bool ReadText(const json::Value& o, const char* key, std::string& out) {
  const json::Value* v = BodyMember(o, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

/// A list of texts; a null entry reads as the empty text.
inline bool ReadTexts(const json::Value& o, const char* key, std::vector<std::string>& out) {
  const json::Value* v = BodyMember(o, key);
  if (!v) return true;
  if (!v->is_array()) return false;
  for (const json::Value& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return false;
    }
  }
  return true;
}

/// A whole number that fits a signed 64-bit integer.
inline bool ReadInt(const json::Value& o, const char* key, std::int64_t& out) {
  const json::Value* v = BodyMember(o, key);
  if (!v) return true;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<std::int64_t>();
  return true;
}

/// Whether the member, when present, is a whole number of zero or more.
inline bool ReadUint(const json::Value& o, const char* key) {
  const json::Value* v = BodyMember(o, key);
  return !v || v->is_number_unsigned();
}

inline bool ReadBool(const json::Value& o, const char* key, bool& out) {
  const json::Value* v = BodyMember(o, key);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

}  // namespace chat::internal
