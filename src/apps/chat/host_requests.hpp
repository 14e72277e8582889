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
#include <utility>

#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "httpclient/client.hpp"
#include "web/ctx.hpp"

namespace chat {

/// Whether the server is a mirror of one hosted elsewhere.
bool ServerIsRemote(const db::DB& h, const std::string& server);

/// Passes a host's answer on with its status when it is a JSON document,
/// so that a host cannot make this instance serve a page of its choice;
/// otherwise answers code 1000 with `failure`. A 429 keeps the host's
/// Retry-After when it is a number of seconds.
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

/// How long a user's request waits for the host in all, attempts and the
/// waits after a 429 together; past it the request gives up, where the
/// mirror pool's copies go on for hours.
inline constexpr auto kHostRequestBound = std::chrono::seconds(30);
/// The wait after a 429 within a request, unless the host asks for less.
inline constexpr auto kHostRequestRetryWait = std::chrono::seconds(5);

/// "host did not answer in time": the request's bound passed while an
/// attempt was under way.
extern const global::Error kHostRequestTimedOut;

/// The context a request's forwarded calls run under: the request's own
/// (ended by a hang-up or the server's stop) with kHostRequestBound on top.
std::pair<context::Context, context::CancelFn> HostRequestContext(const context::Context& request);

/// A signed POST on behalf of a request, as many attempts as `ctx` allows.
/// An attempt runs where the request runs (on the web layer's worker pool)
/// and is ended when `ctx` is; the wait after a 429 parks the request's
/// task, so no thread is held between attempts. When `ctx` ends by its
/// deadline after a 429, or the next wait would pass it, that 429 is the
/// answer (for the client, with its Retry-After); a deadline during an
/// attempt gives kHostRequestTimedOut, a cancellation (hang-up, stop)
/// kHostRequestStopped.
global::Result<httpclient::HTTPResponse> HostRequestPost(const context::Context& ctx, const HostCreds& creds,
                                                         std::string_view path, std::string_view content_type,
                                                         std::string_view body);

}  // namespace chat
