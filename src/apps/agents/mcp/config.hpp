#pragma once
// Users' outside MCP servers: the entries of each user's list, their
// checks, the policy of a remote tool, the environment of a local server
// process and tool names made safe for the model.
//
// Each user's list is one JSON array in the user setting "mcp.servers",
// which the settings store keeps sealed (header and environment values may
// be credentials). Only allow-all roles may have stdio servers: loading
// drops them for everybody else, so a stored stdio entry never starts a
// process on behalf of an ordinary user.
//
//   auto servers = mcp::LoadUserConfigs(conf::Instance(kAppID), user);
//   if (auto err = mcp::SaveUserConfigs(conf::Instance(kAppID), user, servers)) ...

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agentcore/agentcore.hpp"
#include "conf/config.hpp"
#include "global/error.hpp"

namespace agents::mcp {

inline constexpr std::string_view kTransportStdio = "stdio";
inline constexpr std::string_view kTransportHTTP = "http";

/// One outside server of a user's list; JSON keys in the comments, optional
/// ones left out of the stored text when empty.
struct ServerConfig {
  std::string Name;                               // "name"
  std::string Transport;                          // "transport": "stdio" or "http"
  std::string Command;                            // "command" (stdio)
  std::vector<std::string> Args;                  // "args" (stdio)
  std::map<std::string, std::string> Env;         // "env": added for the process (stdio)
  std::string Dir;                                // "dir": working directory (stdio)
  std::string URL;                                // "url" (http)
  std::map<std::string, std::string> Headers;     // "headers": sent with every request (http)
  bool Enabled = false;                           // "enabled"
  std::string Policy;                             // "policy": default of its tools; empty is "ask"
  std::map<std::string, std::string> ToolPolicies;  // "toolPolicies": remote tool name to policy
  std::vector<std::string> DisabledTools;         // "disabledTools": remote tool names not offered

  /// None, or the first failure: "server name is required", "transport must
  /// be stdio or http", "stdio transport requires command", "policy must be
  /// auto, ask, or deny", "tool policy for %q must be auto, ask, or deny".
  global::Error Validate() const;
  /// The policy of the remote tool `tool`: its own valid entry, else the
  /// server's "auto" or "deny", else "ask".
  agentcore::PolicyMode PolicyFor(std::string_view tool) const;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

/// The environment of a stdio server process ("NAME=value" entries): the
/// parent's entries in order, without those lacking "=", those whose name
/// in upper case holds KEY, PASSWORD, SECRET or TOKEN and those beginning
/// with "KVT_"; then every entry of `env`, unfiltered.
std::vector<std::string> ScrubEnv(const std::vector<std::string>& parent,
                                  const std::map<std::string, std::string>& env);

/// `name` with every character other than A-Z, a-z, 0-9, "_" and "-"
/// (a multi-byte character counting as one) replaced by one "_".
std::string SanitizeToolName(std::string_view name);

/// Reads a stored list: a JSON array of entries ("null" is an empty list).
global::Result<std::vector<ServerConfig>> ParseServerConfigs(std::string_view text);
/// The list as stored: a JSON array, empty optional fields left out.
std::string EncodeServerConfigs(const std::vector<ServerConfig>& list);

/// Whether a user's role has allow-all rights; false for an unknown user.
using AllowAllFn = std::function<bool(std::uint64_t user_id)>;

/// `list` without its stdio entries unless `allow_all(user_id)`; each drop
/// is logged at warning level.
std::vector<ServerConfig> FilterStdioForUser(std::uint64_t user_id, std::vector<ServerConfig> list,
                                             const AllowAllFn& allow_all);

/// The user's list after the stdio filter (the role from the users table);
/// an absent, blank or unreadable setting gives an empty list, the last one
/// logged at error level. Entries are not validated here.
std::vector<ServerConfig> LoadUserConfigs(const conf::Config& settings, std::uint64_t user_id);
std::vector<ServerConfig> LoadUserConfigs(const conf::Config& settings, std::uint64_t user_id,
                                          const AllowAllFn& allow_all);

/// What a list shown to a browser holds in place of each environment and
/// header value: they are credentials of outside servers.
inline constexpr std::string_view kRedactedValue = "<redacted>";

/// `list` with every Env and Headers value replaced by kRedactedValue.
std::vector<ServerConfig> RedactSecrets(std::vector<ServerConfig> list);

/// `next` with each value that is kRedactedValue taken from the entry of
/// the same name in `old` under the same key (a value the list shown had
/// redacted and the caller sent back unchanged); one that `old` lacks is
/// dropped rather than stored as the placeholder.
std::vector<ServerConfig> RestoreRedacted(std::vector<ServerConfig> next, const std::vector<ServerConfig>& old);

/// Validates every entry in order ("server %q: %w" around the first
/// failure, nothing stored), then stores the list as the user's
/// "mcp.servers". Whether the caller may save stdio entries is the caller's
/// decision.
global::Error SaveUserConfigs(conf::Config& settings, std::uint64_t user_id, const std::vector<ServerConfig>& list);

}  // namespace agents::mcp
