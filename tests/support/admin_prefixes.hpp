#pragma once

#include <array>
#include <string_view>

namespace testsupport {

/// The fourteen administrative path prefixes, written out here rather than
/// read from the access package, so that a prefix dropped from (or misspelt
/// in) the guard's own table fails the tests that walk this one.
inline constexpr std::array<std::string_view, 14> kAdminPathPrefixes = {
    "/api/system",  "/api/external_api", "/api/mcp",      "/api/acl",         "/api/roles",
    "/api/user/admin", "/api/plugins",   "/api/monitor",  "/api/logging",     "/api/cli",
    "/api/fsbrowse", "/api/ddns",        "/api/letsencrypt", "/api/online_services",
};

}  // namespace testsupport
