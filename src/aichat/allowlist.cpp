#include "aichat/allowlist.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "aichat/internal/url.hpp"

namespace aichat {
namespace {

using AllowedList = std::shared_ptr<const std::vector<AllowedURL>>;

const context::Key kAllowedURLsKey{"aichat.allowedURLs"};

// The path both sides are compared on: decoded, dot segments resolved, as
// libcurl sends it; a ".." can thus never leave an admitted prefix.
std::string ComparablePath(const internal::ParsedURL& u) { return internal::RemoveDotSegments(u.path); }

std::optional<AllowedURL> ParsePattern(std::string_view pattern) {
  auto parsed = internal::ParseURL(pattern);
  if (!parsed.ok()) return std::nullopt;
  std::string path = ComparablePath(*parsed);
  if (path.ends_with('/')) path.pop_back();
  AllowedURL entry;
  if (path.size() >= 2 && path.ends_with("/*")) {
    entry.wildcard = true;
    path.resize(path.size() - 2);
  }
  entry.scheme = parsed->scheme;  // already lower-case
  entry.host = internal::Lower(parsed->host);
  entry.path = path.empty() ? "/" : internal::Lower(path);
  return entry;
}

std::string_view Trim(std::string_view s) {
  const auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

context::Context WithAllowedURLs(const context::Context& c, const std::vector<std::string>& patterns) {
  auto entries = std::make_shared<std::vector<AllowedURL>>();
  for (const std::string& raw : patterns) {
    std::string_view pattern = Trim(raw);
    if (pattern.empty()) continue;
    if (auto entry = ParsePattern(pattern)) entries->push_back(std::move(*entry));
  }
  return context::WithValue(c, kAllowedURLsKey, AllowedList(std::move(entries)));
}

std::vector<AllowedURL> GetAllowedURLs(const context::Context& c) {
  const AllowedList* list = c.ValueAs<AllowedList>(kAllowedURLsKey);
  if (list == nullptr || *list == nullptr) return {};
  return **list;
}

bool IsAllowedURL(const context::Context& c, std::string_view url) {
  const AllowedList* list = c.ValueAs<AllowedList>(kAllowedURLsKey);
  if (list == nullptr || *list == nullptr) return false;
  return IsAllowedURL(**list, url);
}

bool IsAllowedURL(const std::vector<AllowedURL>& entries, std::string_view url) {
  if (entries.empty()) return false;
  auto parsed = internal::ParseURL(url);
  if (!parsed.ok()) return false;
  // Request URLs carry a scheme and a host; anything else never matches.
  if (parsed->scheme.empty() || !parsed->has_authority) return false;
  const std::string host = internal::Lower(parsed->host);
  // The root of a host becomes the empty path.
  std::string path = ComparablePath(*parsed);
  if (path.empty()) path = "/";
  if (path.ends_with('/')) path.pop_back();
  path = internal::Lower(path);
  for (const AllowedURL& entry : entries) {
    if (entry.scheme != parsed->scheme || entry.host != host) continue;
    if (entry.wildcard) {
      if (entry.path == "/" || path.starts_with(entry.path)) return true;
    } else if (entry.path == path || (entry.path == "/" && path.empty())) {
      return true;
    }
  }
  return false;
}

}  // namespace aichat
