#pragma once
// The one way this instance calls the host of a joined server on its own
// initiative: requests to the host's external API signed with the user's
// member key for that server (timestamp, and the HMAC of timestamp, method,
// path and body under the member secret).
//
// The host's base URL comes from an invite link a user pasted, so every
// request connects only where the outbound address policy allows, follows
// no redirect and reads a bounded answer.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "global/error.hpp"
#include "httpclient/client.hpp"
#include "web/ctx.hpp"

namespace chat {

/// Whether the server is a mirror of one hosted elsewhere.
bool ServerIsRemote(const db::DB& h, const std::string& server);

/// Passes a host's answer on with its status when it is a JSON document,
/// so that a host cannot make this instance serve a page of its choice;
/// otherwise answers code 1000 with `failure`.
void PassHostAnswer(web::Ctx& c, httpclient::HTTPResponse& r, const char* failure);

/// The member credentials of a local user on a joined server.
struct HostCreds {
  std::string host_url, key, secret;
};
/// Fails for a server hosted here, an unknown server, or a user without
/// credentials for it.
global::Result<HostCreds> RelayCredsFor(const db::DB& h, std::string_view server_id, std::uint64_t user_id);

inline constexpr auto kHostGetTimeout = std::chrono::seconds(15);
inline constexpr auto kHostMirrorTimeout = std::chrono::seconds(900);
inline constexpr int kHostRateLimitRetries = 120;
inline constexpr std::uint64_t kHostReplyCap = std::uint64_t{16} << 20;

/// A signed GET of `path` (query allowed; the path alone is signed) at the
/// host of the user's joined server, 15 seconds at most.
global::Result<httpclient::HTTPResponse> HostExtapiGet(const db::DB& h, std::string_view server_id,
                                                       std::uint64_t user_id, std::string_view path);

/// A signed GET of `path` with the caller's extra headers, sinks, abort
/// test and answer cap in `request` (its method, URL and body are set here).
global::Result<httpclient::HTTPResponse> HostSignedGet(const HostCreds& creds, std::string_view path,
                                                       httpclient::HTTPRequest request,
                                                       std::chrono::milliseconds timeout);

/// One signed POST; the answer whatever its status, or the transport error.
global::Result<httpclient::HTTPResponse> HostPostWithTimeout(const HostCreds& creds, std::string_view path,
                                                             std::string_view content_type, std::string_view body,
                                                             std::chrono::milliseconds timeout);

/// "rate limited after 120 retries"
extern const global::Error kHostRateLimited;
/// "host request stopped": the caller's stop token ended a request or a
/// wait between attempts.
extern const global::Error kHostRequestStopped;

/// Signed POSTs (900 seconds each, fresh signature each) until the host
/// answers anything but 429; a 429 is waited out `wait` at a time, and the
/// 121st 429 fails with kHostRateLimited. A stop on `stop` ends the request
/// under way or the wait at once with kHostRequestStopped.
global::Result<httpclient::HTTPResponse> HostMirrorPostWithRetry(const HostCreds& creds, std::string_view path,
                                                                 std::string_view content_type, std::string_view body,
                                                                 std::chrono::milliseconds wait =
                                                                     std::chrono::seconds(5),
                                                                 std::stop_token stop = {});

}  // namespace chat
