#pragma once
// The URL allow list of one assistant turn. The turn's front end puts the
// patterns into the call's context (the user's "ai.allowedUrls", a job's
// own); tools that reach outside hosts ask `IsAllowedURL` before sending.
//
//   auto c2 = aichat::WithAllowedURLs(c, {"https://api.example.com/v1/*"});
//   aichat::IsAllowedURL(c2, "https://API.example.com/v1/ticker");  // true
//
// A pattern is scheme, host (with its port) and path. Its path matches
// exactly (one trailing "/" aside), or, ending in "/*", every path that
// begins with the rest: "/api/*" admits /api, /api/x and /apix. No path, or
// "/", admits only the root; "/*" admits every path. Case plays no part;
// queries and fragments play no part.

#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"

namespace aichat {

/// One usable pattern, parsed.
struct AllowedURL {
  /// Lower-case scheme.
  std::string scheme;
  /// Lower-case host, with its port when the pattern names one.
  std::string host;
  /// Lower-case path without its trailing "/" (and "/*"); "/" for the root.
  std::string path;
  /// The pattern's path ended in "/*".
  bool wildcard = false;

  bool operator==(const AllowedURL&) const = default;
};

/// Parses `patterns` in order and returns a context that carries them.
/// Blank patterns and patterns that do not parse are skipped silently; a
/// bare host name parses as a path and never matches.
context::Context WithAllowedURLs(const context::Context& c, const std::vector<std::string>& patterns);

/// The entries that `WithAllowedURLs` put into `c`; empty when none.
std::vector<AllowedURL> GetAllowedURLs(const context::Context& c);

/// Whether `url` is on the list in `c`: false without entries or when the
/// URL does not parse. The URL's path is compared after percent-decoding and
/// resolving "." and ".." segments, the way the request is sent, so a path
/// cannot leave an admitted prefix by climbing out of it.
bool IsAllowedURL(const context::Context& c, std::string_view url);

/// The same against a list of entries (no context).
bool IsAllowedURL(const std::vector<AllowedURL>& entries, std::string_view url);

}  // namespace aichat
