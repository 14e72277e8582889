#include "requestlog/internal/redact.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <re2/re2.h>

#include "codec/form.hpp"
#include "codec/percent.hpp"
#include "global/json.hpp"
#include "global/mask.hpp"
#include "httpclient/client.hpp"
#include "web/ctx.hpp"

namespace requestlog::internal {
namespace {

bool SchemeChar(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
}

// Where a URL written inside other text ends.
bool EndsURL(char ch) {
  return std::isspace(static_cast<unsigned char>(ch)) || ch == '"' || ch == '\'' || ch == '<' || ch == '>' ||
         ch == '`';
}

// The full key a settings entry names: "key" may carry its app ID already.
std::string FullSettingKey(const json::Value& entry, const std::string& key) {
  auto app = entry.find("appId");
  if (app == entry.end() || !app->is_string() || app->get_ref<const std::string&>().empty()) return key;
  const std::string& id = app->get_ref<const std::string&>();
  if (key.size() > id.size() && key.starts_with(id) && key[id.size()] == '.') return key;
  return id + "." + key;
}

// Masks the value of every settings entry whose setting is sealed, at any
// depth. Runs before the name check, which masks the member "key" itself.
void MaskSealedSettings(json::Value& v, const SealedSetting& sealed) {
  if (v.is_object()) {
    auto key = v.find("key");
    auto value = v.find("value");
    if (key != v.end() && key->is_string() && value != v.end() && !value->is_null()) {
      const std::string& k = key->get_ref<const std::string&>();
      if (sealed(FullSettingKey(v, k)) || sealed(k)) *value = std::string(global::kSecretMask);
    }
    for (auto it = v.begin(); it != v.end(); ++it) MaskSealedSettings(it.value(), sealed);
  } else if (v.is_array()) {
    for (auto& e : v) MaskSealedSettings(e, sealed);
  }
}

// Masks the values of secret-named members and redacts URLs in every text,
// at any depth.
void MaskJSON(json::Value& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (httpclient::IsSensitiveName(it.key()) && !it.value().is_object() && !it.value().is_array()) {
        it.value() = std::string(global::kSecretMask);
      } else {
        MaskJSON(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) MaskJSON(e);
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.find("://") != std::string::npos) v = RedactURLs(s);
  }
}

// "a=1&password=x" with the secret values masked and URLs in the values
// redacted; everything else as sent.
std::string MaskForm(std::string_view body) {
  std::string out;
  bool first = true;
  for (const codec::FormPair& p : codec::SplitFormPairs(body)) {
    if (!first) out.push_back('&');
    first = false;
    out.append(p.name);
    if (!p.has_value) continue;
    out.push_back('=');
    if (httpclient::IsSensitiveName(codec::PercentDecodeLenient(p.name, codec::kForm))) {
      out.append(global::kSecretMask);
      continue;
    }
    const std::string value = codec::PercentDecodeLenient(p.value, codec::kForm);
    if (value.find("://") != std::string::npos) {
      out.append(RedactURLs(value));
    } else {
      out.append(p.value);
    }
  }
  return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool BodyWithheld(std::string_view path) {
  // Sign-up replies carry recovery codes, the second-factor setup an
  // otpauth URL with the TOTP secret and its enabling the recovery codes,
  // the key routes the key they just made, /crumb the CSRF token.
  static const re2::RE2 kRoutes(
      R"(^/crumb$|^(/api)?/(signup|signin|2fa|password)(/|$)|^/api/(extapi_keys|mcp/keys)(/|$))");
  return re2::RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), kRoutes);
}

std::string RedactURLs(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  std::size_t search = 0;
  while (true) {
    const std::size_t sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep;
    while (start > done && SchemeChar(text[start - 1])) --start;
    // Only a scheme that starts with a letter makes a URL.
    while (start < sep && !std::isalpha(static_cast<unsigned char>(text[start]))) ++start;
    if (start == sep) {
      search = sep + 3;
      continue;
    }
    std::size_t end = sep + 3;
    while (end < text.size() && !EndsURL(text[end])) ++end;
    out.append(text.substr(done, start - done));
    out.append(httpclient::RedactURL(text.substr(start, end - start)));
    done = end;
    search = end;
  }
  out.append(text.substr(done));
  return out;
}

std::string SafeHeaderValue(std::string_view name, std::string_view value) {
  if (httpclient::IsSensitiveName(name)) return std::string(global::kSecretMask);
  return RedactURLs(value);
}

std::string SafeBody(std::string_view path, std::string_view content_type, std::string_view body,
                     const SealedSetting& sealed) {
  if (BodyWithheld(path)) return std::string(kWithheldBody);
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  if (EqualFold(type, "application/x-www-form-urlencoded")) return MaskForm(body);
  std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && (body[first] == '{' || body[first] == '[')) {
    auto parsed = json::Parse(body);
    if (parsed.ok()) {
      json::Value v = *parsed;
      if (sealed) MaskSealedSettings(v, sealed);
      MaskJSON(v);
      // A body with nothing to hide is written as it was sent; a masked
      // one is written for reading, without the escapes of signed output.
      if (v == *parsed) return std::string(body);
      return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return RedactURLs(body);
}

namespace {

std::string_view MediaType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

// Media types whose bodies are text meant for reading; no type at all is
// judged by the bytes alone.
bool TextMediaType(std::string_view type) {
  if (type.empty() || StartsWithFold(type, "text/")) return true;
  if (EndsWithFold(type, "+json") || EndsWithFold(type, "+xml")) return true;
  for (std::string_view t : {"application/json", "application/x-www-form-urlencoded", "application/xml",
                             "application/javascript", "application/x-ndjson", "application/graphql"}) {
    if (EqualFold(type, t)) return true;
  }
  return false;
}

// Valid UTF-8 without NUL bytes.
bool PlainText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == 0) return false;
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || b == 0xC0 || b == 0xC1 || b > 0xF4 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

bool TextBody(std::string_view content_type, std::string_view body) {
  const std::string_view type = MediaType(content_type);
  if (StartsWithFold(type, "multipart/")) return false;
  return TextMediaType(type) && PlainText(body);
}

std::string UnloggedBody(std::string_view path, std::string_view content_type, std::size_t size) {
  if (BodyWithheld(path)) return std::string(kWithheldBody);
  const char* kind = StartsWithFold(MediaType(content_type), "multipart/") ? "multipart" : "binary";
  return "[not logged: " + std::string(kind) + " body, " + std::to_string(size) + " bytes]";
}

std::string LoggedBody(std::string_view path, std::string_view content_type, std::string_view body,
                       const SealedSetting& sealed, std::size_t cap) {
  if (BodyWithheld(path)) return std::string(kWithheldBody);
  if (!TextBody(content_type, body)) return UnloggedBody(path, content_type, body.size());
  // Masked whole first: a cut JSON text would no longer parse, and its
  // secret members would go out unmasked.
  std::string text = SafeBody(path, content_type, body, sealed);
  if (text.size() <= cap) return text;
  std::size_t cut = cap;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t whole = text.size();
  text.resize(cut);
  text += "\n[cut: " + std::to_string(cut) + " of " + std::to_string(whole) + " bytes logged]";
  return text;
}

}  // namespace requestlog::internal
