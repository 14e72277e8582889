#include "apps/chat/host_requests.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>


#include "apps/chat/app_id.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/servers/join.hpp"
#include "apps/chat/media/store.hpp"
#include "apps/chat/pictures.hpp"
#include "apps/chat/records.hpp"
#include "clk/clock.hpp"
#include "codec/uuid.hpp"
#include "concurrency/task.hpp"
#include "crypto/digest.hpp"
#include "externalapi/caller.hpp"
#include "files/files.hpp"
#include "files/filetype.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/json_valid.hpp"
#include "global/readjson.hpp"
#include "global/sign.hpp"
#include "global/time.hpp"

namespace chat {

const global::Error kHostRateLimited =
    global::Error::New(global::Sprintf("rate limited after %d retries", kHostRateLimitRetries));
const global::Error kHostRequestStopped = global::Error::New("host request stopped");
const global::Error kHostRequestTimedOut = global::Error::New("host did not answer in time");
const global::Error kHostRequestsBusy = global::Error::New("too many requests to hosts under way");

namespace {

constexpr std::string_view kHostRequestsBusyText = "Too many requests to the host are under way; try again shortly.";

}  // namespace

bool ServerIsRemote(const db::DB& h, const std::string& server) {
  auto row = h.First<ChatServer>("id = ?", {server});
  return row.ok() && !row->HostURL.empty();
}

void PassHostAnswer(web::Ctx& c, httpclient::HTTPResponse& r, const char* failure) {
  if (!json::Valid(r.body)) {
    return global::ReplyFail(c, internal::Log(), global::kCodeInternal, failure,
                             global::Errorf("host answered %d with a body that is not JSON", r.status_code));
  }
  c.Status(r.status_code);
  if (r.status_code == 429) {
    const std::string after = r.headers.Get("Retry-After");
    const bool seconds = !after.empty() && after.size() <= 6 &&
                         after.find_first_not_of("0123456789") == std::string::npos;
    if (seconds) c.Set("Retry-After", after);
  }
  c.SendJSON(std::move(r.body));
}

namespace {

httpclient::StdHTTPClient HostClient(std::chrono::milliseconds timeout) {
  return httpclient::StdHTTPClient({.timeout = timeout,
                                    .follow_redirects = false,
                                    .max_response_bytes = kHostReplyCap,
                                    .public_addresses_only = true});
}

// Fills in method, URL, body and the signature headers of `r`, signed
// with the second `at` (the clock's when 0); its other fields (sinks,
// abort test, extra headers) stay as the caller set them.
global::Result<httpclient::HTTPResponse> SignedSendRequest(const HostCreds& creds, std::string_view method,
                                                           std::string_view path, std::string_view content_type,
                                                           std::string_view body, std::chrono::milliseconds timeout,
                                                           httpclient::HTTPRequest r, std::int64_t at = 0) {
  if (path.empty() || path.front() != '/') return global::Errorf("build request: path %q", std::string(path));
  const std::string ts = std::to_string(at != 0 ? at : global::Time::Now().Unix());
  const std::string_view signed_path = path.substr(0, path.find('?'));
  r.method = std::string(method);
  r.url = creds.host_url + std::string(path);
  r.body = std::string(body);
  if (!content_type.empty()) r.headers.Set("Content-Type", std::string(content_type));
  r.headers.Set("X-API-Key", creds.key);
  r.headers.Set("X-Timestamp", ts);
  r.headers.Set("X-Signature", global::SignHMAC(creds.secret, ts, method, signed_path, body));
  return HostClient(timeout).Send(std::move(r));
}

global::Result<httpclient::HTTPResponse> SignedSend(const HostCreds& creds, std::string_view method,
                                                    std::string_view path, std::string_view content_type,
                                                    std::string_view body, std::chrono::milliseconds timeout) {
  return SignedSendRequest(creds, method, path, content_type, body, timeout, {});
}

}  // namespace

global::Result<HostCreds> RelayCredsFor(const db::DB& h, std::string_view server_id, std::uint64_t user_id) {
  auto server = h.First<ChatServer>("id = ?", {std::string(server_id)});
  if (!server.ok()) return global::Errorf("load server: %w", server.error());
  if (server->HostURL.empty()) return global::Errorf("server %s is hosted here", server->ID);
  const std::string creds = LoadRelayCreds(h, user_id, *server);
  const std::size_t bar = creds.find('|');
  if (bar == std::string::npos || creds.find('|', bar + 1) != std::string::npos) {
    return global::Errorf("no relay credentials for server %s", server->ID);
  }
  return HostCreds{server->HostURL, creds.substr(0, bar), creds.substr(bar + 1), user_id};
}

global::Result<httpclient::HTTPResponse> HostExtapiGet(const db::DB& h, std::string_view server_id,
                                                       std::uint64_t user_id, std::string_view path) {
  auto creds = RelayCredsFor(h, server_id, user_id);
  if (!creds.ok()) return creds.error();
  return SignedSend(*creds, "GET", path, "", "", kHostGetTimeout);
}

global::Result<httpclient::HTTPResponse> HostSignedGet(const HostCreds& creds, std::string_view path,
                                                       httpclient::HTTPRequest request,
                                                       std::chrono::milliseconds timeout) {
  return SignedSendRequest(creds, "GET", path, "", "", timeout, std::move(request));
}

global::Result<httpclient::HTTPResponse> HostPostWithTimeout(const HostCreds& creds, std::string_view path,
                                                             std::string_view content_type, std::string_view body,
                                                             std::chrono::milliseconds timeout) {
  return SignedSend(creds, "POST", path, content_type, body, timeout);
}

global::Result<httpclient::HTTPResponse> HostMirrorPostWithRetry(const HostCreds& creds, std::string_view path,
                                                                 std::string_view content_type, std::string_view body,
                                                                 std::chrono::milliseconds wait,
                                                                 std::stop_token stop) {
  for (int attempt = 0;; ++attempt) {
    if (stop.stop_requested()) return kHostRequestStopped;
    auto r = SignedSendRequest(creds, "POST", path, content_type, body, kHostMirrorTimeout,
                               httpclient::HTTPRequest{.should_abort = [stop] { return stop.stop_requested(); }});
    if (stop.stop_requested()) return kHostRequestStopped;
    if (!r.ok() || r->status_code != 429) return r;
    if (attempt >= kHostRateLimitRetries) return kHostRateLimited;
    if (!clk::Default().SleepFor(wait, stop)) return kHostRequestStopped;
  }
}

std::pair<context::Context, context::CancelFn> HostRequestContext(const context::Context& request) {
  return context::WithTimeout(request, kHostRequestBound);
}

namespace {

// The wait after a 429: the host's Retry-After when it asks for less than
// the usual wait, never none.
clk::Duration RetryWait(const httpclient::HTTPResponse& r) {
  const std::string after = r.headers.Get("Retry-After");
  if (after.empty() || after.size() > 6 || after.find_first_not_of("0123456789") != std::string::npos) {
    return kHostRequestRetryWait;
  }
  const auto asked = std::chrono::seconds(std::stoi(after));
  return std::clamp<clk::Duration>(asked, std::chrono::seconds(1), kHostRequestRetryWait);
}

}  // namespace

std::int64_t HostRequestGate::SigningSecond(std::string_view key, std::string_view path, std::string_view body,
                                            std::int64_t now) {
  crypto::Sha256Stream digest;
  for (std::string_view part : {key, std::string_view("\0", 1), path, std::string_view("\0", 1), body}) {
    digest.Update(part);
  }
  const std::string id = digest.Finish();
  std::lock_guard lock(signed_mu_);
  // A second before `now` can no longer be reached by the next repeat.
  std::erase_if(signed_, [now](const auto& e) { return e.second < now; });
  std::int64_t& last = signed_[id];
  last = last == 0 ? now : std::min(std::max(now, last + 1), now + kSigningLead);
  return last;
}

global::Result<httpclient::HTTPResponse> HostRequestGate::Run(std::uint64_t user, const Send& send) {
  std::optional<global::Result<httpclient::HTTPResponse>> out;
  try {
    if (calls_.Run(user, [&] { out.emplace(send()); }) != concurrency::ParkedCalls::Outcome::kRan) {
      return kHostRequestsBusy;
    }
  } catch (const std::exception& e) {
    internal::Log().Errorf("A call to a host failed: %s", e.what());
  }
  if (!out) return global::Error::New("the call to the host failed");
  return *std::move(out);
}

void ReplyHostResult(web::Ctx& c, global::Result<httpclient::HTTPResponse>& r, const char* failure) {
  if (!r.ok() && r.error().Is(kHostRequestsBusy)) {
    // Refused before anything left: quietly, as a limiter answers.
    c.Status(429);
    c.Set("Retry-After", "2");
    return c.SendJSON(global::FailBody(global::kCodeInternal, std::string(kHostRequestsBusyText)));
  }
  if (!r.ok()) return global::ReplyFail(c, internal::Log(), global::kCodeInternal, failure, r.error());
  PassHostAnswer(c, *r, failure);
}

void PostToHostAndReply(web::Ctx& c, HostRequestGate& gate, const db::DB& h, const std::string& server,
                        std::uint64_t user, const std::string& path, const std::string& body, const char* failure) {
  auto creds = RelayCredsFor(h, server, user);
  if (!creds.ok()) {
    return global::ReplyFail(c, internal::Log(), global::kCodeInternal, "Failed to load relay credentials",
                             creds.error());
  }
  auto [ctx, cancel] = HostRequestContext(c.Context());
  auto r = HostRequestPost(gate, ctx, *creds, path, "application/json", body);
  cancel();
  ReplyHostResult(c, r, failure);
}

global::Result<httpclient::HTTPResponse> HostRequestGet(HostRequestGate& gate, const db::DB& h,
                                                        std::string_view server_id, std::uint64_t user,
                                                        std::string_view path) {
  auto creds = RelayCredsFor(h, server_id, user);
  if (!creds.ok()) return creds.error();
  return gate.Run(user, [&] { return SignedSend(*creds, "GET", path, "", "", kHostGetTimeout); });
}

global::Result<httpclient::HTTPResponse> HostRequestPost(HostRequestGate& gate, const context::Context& ctx,
                                                         const HostCreds& creds, std::string_view path,
                                                         std::string_view content_type, std::string_view body) {
  std::optional<httpclient::HTTPResponse> refused;  // the last 429
  const auto ended = [&]() -> global::Result<httpclient::HTTPResponse> {
    if (ctx.Err().Is(global::errs::kDeadline)) {
      if (refused) return *std::move(refused);
      return kHostRequestTimedOut;
    }
    return kHostRequestStopped;
  };
  const std::stop_token stop = ctx.StopToken();
  for (;;) {
    if (ctx.IsDone()) return ended();
    auto r = gate.Run(creds.user, [&] {
      return SignedSendRequest(creds, "POST", path, content_type, body, kHostMirrorTimeout,
                               httpclient::HTTPRequest{.should_abort = [stop] { return stop.stop_requested(); }},
                               gate.SigningSecond(creds.key, path, body, global::Time::Now().Unix()));
    });
    if (!r.ok() && r.error().Is(kHostRequestsBusy)) return r;
    if (ctx.IsDone()) return ended();
    if (!r.ok() || r->status_code != 429) return r;
    const clk::TimePoint at = clk::Default().Now() + RetryWait(*r);
    refused = *std::move(r);
    if (const auto deadline = ctx.Deadline(); deadline && at >= *deadline) return *std::move(refused);
    if (!concurrency::WaitUntil(ctx, at)) return ended();
  }
}

namespace {

// One lock per cached picture path, so two first requests write it once.
std::shared_ptr<std::mutex> PictureCacheLock(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::lock_guard lock(mu);
  auto& l = locks[path];
  if (!l) l = std::make_shared<std::mutex>();
  return l;
}

}  // namespace

std::optional<HostPicture> FetchAndCacheFromHost(const db::DB& h, const std::string& server, std::uint64_t user_id,
                                                 std::string_view dir, std::string_view sub, const std::string& name,
                                                 const std::string& path) {
  auto r = HostExtapiGet(h, server, user_id, path);
  if (!r.ok()) {
    internal::Log().Warnf("Picture %s of %s from host failed: %v", name, server, r.error());
    return std::nullopt;
  }
  if (r->status_code != 200 || r->body.empty()) return std::nullopt;
  // Only an image is passed on: a host cannot make this instance serve a
  // page of its choice.
  auto mime = files::SniffMIME(std::string_view(r->body).substr(0, files::kSniffBytes));
  if (!mime.ok() || !mime->starts_with("image/")) {
    internal::Log().Warnf("Picture %s of %s from host is no image", name, server);
    return std::nullopt;
  }
  if (SafePictureName(name) && !files::EnsureAppDir(kAppID, {dir, sub})) {
    const std::string kept = files::AppDataDir(kAppID, {dir, sub}) + "/" + name;
    const std::shared_ptr<std::mutex> lock = PictureCacheLock(kept);
    std::lock_guard held(*lock);
    std::error_code ec;
    if (!std::filesystem::exists(kept, ec)) {
      // Written under a name of its own, then renamed, so a reader never
      // sees half a file.
      if (auto tmp = codec::NewUUIDv4(); tmp.ok()) {
        const std::string part = kept + "." + *tmp + std::string(kPartSuffix);
        if (files::WriteNewFile(part, r->body) || std::rename(part.c_str(), kept.c_str()) != 0) {
          std::remove(part.c_str());
        }
      }
    }
  }
  return HostPicture{.body = std::move(r->body), .mime = *mime};
}

bool ServeHostPicture(web::Ctx& c, HostFetchGate& fetches, const db::DB& h, const std::string& server,
                      std::string_view dir, std::string_view sub, const std::string& name, const std::string& path) {
  const std::uint64_t user = externalapi::CallerUserID(c);
  std::optional<HostPicture> got;
  auto ran = fetches.Run(user, [&]() -> global::Error {
    got = FetchAndCacheFromHost(h, server, user, dir, sub, name, path);
    return {};
  });
  if (ran.Is(kErrTooManyProxyFetches)) {
    c.Status(429);
    return true;
  }
  if (ran || !got) return false;
  c.Status(200);
  c.Send(std::move(got->body), got->mime);
  return true;
}

}  // namespace chat
