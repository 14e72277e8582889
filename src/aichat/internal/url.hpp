#pragma once
// A strict reader of absolute and relative URLs for the allow list and the
// http_request tool. Stricter than RFC 3986 where a lenient reading would let
// the allow list and libcurl see different hosts: more than one "@" in the
// authority, a backslash, white space or a control character anywhere, or a
// host of other characters than letters, digits, ".", "-", "_", "~" (or a
// bracketed IPv6 address) make the URL unreadable.

#include <string>
#include <string_view>

#include "global/error.hpp"

namespace aichat::internal {

struct ParsedURL {
  /// Lower-cased; empty for a relative reference.
  std::string scheme;
  /// As written (case kept), with ":port" when given; empty without "//".
  std::string host;
  bool has_authority = false;
  /// Percent-decoded path, "." and ".." segments kept.
  std::string path;
  /// Text after "?" without the fragment.
  std::string query;
};

/// Reads `url`. Errors name the problem ("invalid URL escape %q", "invalid
/// port %q after host", ...), never more than the offending part.
global::Result<ParsedURL> ParseURL(std::string_view url);

/// `path` with its "." and ".." segments resolved (RFC 3986 5.2.4); a ".."
/// never climbs above the root.
std::string RemoveDotSegments(std::string_view path);

/// ASCII lower case.
std::string Lower(std::string_view s);

}  // namespace aichat::internal
