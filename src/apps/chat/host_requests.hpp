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
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "concurrency/parked_calls.hpp"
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
  /// The local user the credentials belong to (0: not named).
  std::uint64_t user = 0;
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

/// A picture of a joined server that is not here yet, as the host sends it.
struct HostPicture {
  std::string body;
  std::string mime;
};

/// A picture of a joined server that is not here yet, from the host: a
/// signed GET of `path` for `user_id`. An image is returned and kept as
/// `name` in the app data directory `dir`/`sub` for the requests that follow;
/// anything else is neither returned nor kept. Blocks on the host: callers
/// run it on the host fetch gate.
std::optional<HostPicture> FetchAndCacheFromHost(const db::DB& h, const std::string& server, std::uint64_t user_id,
                                                 std::string_view dir, std::string_view sub, const std::string& name,
                                                 const std::string& path);

class HostFetchGate;

/// Answers `c` with the picture `name` of the joined `server` from its
/// host (FetchAndCacheFromHost of `path`, kept under `dir`/`sub`), fetched
/// on `fetches` for the caller while the request's task is parked: true
/// once answered (the picture, or 429 past the caller's share), false when
/// the host gave no image.
bool ServeHostPicture(web::Ctx& c, HostFetchGate& fetches, const db::DB& h, const std::string& server,
                      std::string_view dir, std::string_view sub, const std::string& name, const std::string& path);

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

/// Calls to hosts a user's request may have under way at once.
inline constexpr int kHostRequestsPerUser = 4;
/// Threads that carry those calls (started as calls come, ended when idle).
inline constexpr std::size_t kHostRequestThreads = 16;

/// "too many requests to hosts under way"
extern const global::Error kHostRequestsBusy;

/// The calls to hosts that users' requests wait for. Each runs on a pool of
/// its own while the request's task is parked, so a host that is slow or
/// never answers holds none of the web layer's workers; a user has at most
/// kHostRequestsPerUser of them under way, and one more is refused at once,
/// as is one the pool has no room for. Thread-safe.
class HostRequestGate {
 public:
  using Send = std::function<global::Result<httpclient::HTTPResponse>()>;

  HostRequestGate() = default;
  HostRequestGate(const HostRequestGate&) = delete;
  HostRequestGate& operator=(const HostRequestGate&) = delete;

  /// `send`'s answer once it has run for `user`; kHostRequestsBusy without
  /// running it when the user's share is taken or the pool refuses it; an
  /// error when it throws. Outside a task (a direct call in a test or a
  /// command) it runs on the calling thread, still within the share.
  global::Result<httpclient::HTTPResponse> Run(std::uint64_t user, const Send& send);
  /// Calls `user` has under way now.
  int Held(std::uint64_t user) const { return calls_.Held(user); }
  /// Lets the calls under way and queued finish, then refuses new ones.
  void Stop() { calls_.Stop(); }

  /// The second to sign a POST with, `now` in Unix seconds: `now`, or one
  /// past the second the same request (API key, path and body) was last
  /// signed with, so a repeat within a second is not taken by the host for
  /// a replay of the first. At most kSigningLead seconds ahead of `now`.
  std::int64_t SigningSecond(std::string_view key, std::string_view path, std::string_view body, std::int64_t now);

  /// How far ahead of the clock a repeated request's timestamp may go.
  static constexpr std::int64_t kSigningLead = 3;

 private:
  concurrency::ParkedCalls calls_{kHostRequestThreads, kHostRequestsPerUser};
  std::mutex signed_mu_;
  // The digest of each request signed lately and the second it was
  // signed with; entries that can no longer meet a new one go on the
  // next call.
  std::unordered_map<std::string, std::int64_t> signed_;
};

/// Answers a forwarded request with its outcome: the host's answer as
/// PassHostAnswer gives it, 429 with "Retry-After" when the user's share of
/// host calls was taken, else code 1000 with `failure`.
void ReplyHostResult(web::Ctx& c, global::Result<httpclient::HTTPResponse>& r, const char* failure);

/// A signed JSON POST of `body` to `path` on the host of `server` for
/// `user`'s request, answered with its outcome as ReplyHostResult gives it;
/// the request is parked while the host answers and given up after
/// kHostRequestBound. Without relay credentials for the server the answer is
/// code 1000.
void PostToHostAndReply(web::Ctx& c, HostRequestGate& gate, const db::DB& h, const std::string& server,
                        std::uint64_t user, const std::string& path, const std::string& body, const char* failure);

/// A signed GET on behalf of `user`'s request through `gate` (15 s).
global::Result<httpclient::HTTPResponse> HostRequestGet(HostRequestGate& gate, const db::DB& h,
                                                        std::string_view server_id, std::uint64_t user,
                                                        std::string_view path);

/// A signed POST on behalf of a request, as many attempts as `ctx` allows.
/// An attempt runs through `gate` for `creds.user` and is ended when `ctx`
/// is; the wait after a 429 parks the request's task, so no thread is held
/// between attempts either. When `ctx` ends by its
/// deadline after a 429, or the next wait would pass it, that 429 is the
/// answer (for the client, with its Retry-After); a deadline during an
/// attempt gives kHostRequestTimedOut, a cancellation (hang-up, stop)
/// kHostRequestStopped.
global::Result<httpclient::HTTPResponse> HostRequestPost(HostRequestGate& gate, const context::Context& ctx,
                                                         const HostCreds& creds,
                                                         std::string_view path, std::string_view content_type,
                                                         std::string_view body);

}  // namespace chat
