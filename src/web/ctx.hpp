#pragma once
// The request context every handler and middleware receives.
//
//   app.Get("/users/:id<int>", [](web::Ctx& c) {
//     c.SendJSON(Sprintf(R"({"id":%d})", *c.ParamInt("id")));
//   });
//
// A `Ctx` lives for one request and is used by one thread at a time (the
// worker that runs the chain). Every string_view it returns stays valid until
// the response has been sent. This header carries no Boost: every package
// includes it.

#include <any>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "context/context.hpp"
#include "global/error.hpp"
#include "web/locals.hpp"

namespace web {

class Ctx;

/// A handler or a middleware. A middleware calls `ctx.Next()` to run the rest
/// of the chain; a handler that does not simply ends it.
using Handler = std::function<void(Ctx&)>;

namespace internal {
struct Exchange;
struct Access;
}  // namespace internal

enum class SameSite { kUnset, kLax, kStrict, kNone };

/// A cookie to set on the response.
struct Cookie {
  std::string name;
  std::string value;
  std::string path = "/";
  std::string domain;
  /// Seconds; 0 leaves Max-Age out (a session cookie unless `expires` is
  /// set), a negative value deletes the cookie.
  int max_age = 0;
  std::optional<std::chrono::system_clock::time_point> expires;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kUnset;
};

/// The Set-Cookie header value for `c`.
std::string FormatSetCookie(const Cookie& c);

/// One uploaded file of a multipart/form-data body, held in memory.
struct FormFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string data;
};

/// A parsed multipart/form-data body.
struct MultipartForm {
  std::vector<std::pair<std::string, std::string>> fields;  // in body order
  std::vector<FormFile> files;

  /// The first value of field `name`, or nullptr.
  const std::string* Value(std::string_view name) const;
  /// The first file of field `name`, or nullptr.
  const FormFile* File(std::string_view name) const;
};

/// Limits for `ParseMultipart`.
struct MultipartLimits {
  std::size_t max_parts = 1000;
  std::size_t max_part_header_bytes = 8 * 1024;
};

/// Parses a multipart/form-data `body` whose Content-Type is `content_type`.
/// Fails with a plain text (never echoing the input) on a missing boundary,
/// a malformed part or a limit.
global::Result<MultipartForm> ParseMultipart(std::string_view content_type, std::string_view body,
                                             const MultipartLimits& limits = {});

/// The source of a chunked body (Ctx::SendChunked): appends the next piece
/// to `out` and returns true while more follow, false with (or after) the
/// last piece.
using ChunkSource = std::function<bool(std::string& out)>;

/// Middleware that gives the rest of a route's chain a deadline:
/// `app.Get("/report", web::Timeout(std::chrono::seconds(20)), Report);`.
Handler Timeout(clk::Duration timeout);

class Ctx {
 public:
  explicit Ctx(internal::Exchange& ex) : ex_(&ex) {}
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // ---- request ----
  /// "GET", "POST", ... as received.
  std::string_view Method() const;
  /// The request path in its one normalised form (web/path.hpp): decoded,
  /// slashes collapsed, dot segments resolved, no query. Routing, every
  /// middleware and the logs read this one.
  std::string_view Path() const;
  /// The percent-decoded path as the client wrote it, before normalisation.
  /// Only for checks that must match what the client computed itself
  /// (request signatures); never route or guard on it.
  std::string RequestedPath() const;
  /// The request target exactly as received (path and query).
  std::string_view OriginalURL() const;
  /// The raw query string without '?'.
  std::string_view RawQuery() const;
  /// The first value of query parameter `key` (decoded), or `def`.
  std::string_view Query(std::string_view key, std::string_view def = {}) const;
  bool HasQuery(std::string_view key) const;
  /// Every query parameter in order, decoded.
  const std::vector<std::pair<std::string, std::string>>& QueryParams() const;
  /// The request header `name` (case-insensitive), or "" when absent.
  std::string_view Header(std::string_view name) const;
  /// Calls `fn(name, value)` for every request header in order.
  void ForEachHeader(const std::function<void(std::string_view, std::string_view)>& fn) const;
  /// The Host header.
  std::string_view Host() const;
  /// A route parameter (`:id`, `*` for the wildcard tail), decoded; "" when absent.
  std::string_view Param(std::string_view name) const;
  /// A route parameter read as a 64-bit integer.
  std::optional<std::int64_t> ParamInt(std::string_view name) const;
  /// The matched route pattern with its group prefix ("/api/users/:id"); ""
  /// before routing or when nothing matched.
  std::string_view RoutePath() const;
  /// The whole request body. Reading does not consume it.
  std::string_view Body() const;
  /// A request cookie's value, or "".
  std::string_view Cookies(std::string_view name) const;
  /// The multipart/form-data body, parsed once on first use.
  global::Result<const MultipartForm*> Multipart();
  /// The peer address of the connection (no port).
  std::string_view RemoteAddr() const;
  /// The client address: the App's resolver when one is set, else RemoteAddr.
  std::string ClientIP();
  /// True when the request came over TLS.
  bool IsTLS() const;
  /// True for a WebSocket upgrade request.
  bool IsWebSocketUpgrade() const;

  // ---- cancellation ----
  /// The request's context, valid until the response has been sent. It is
  /// cancelled when the client goes away while the request is served (the
  /// connection's read side sees end of stream or a reset), when the
  /// server's shutdown reaches its deadline, and, with kDeadline, when a
  /// deadline the route set passes. Every wait made on behalf of the
  /// request takes it: rate-limit waits, outbound calls, database handles
  /// (`db::DB::WithContext`).
  const context::Context& Context() const;
  /// Whether that context has ended, asked without giving a quick route's
  /// request a context of its own (which Context() makes on first use).
  bool ContextDone() const;
  /// Gives the rest of the chain a deadline `timeout` from now on `clock`;
  /// an earlier deadline already set stays in force. See `web::Timeout`.
  void SetTimeout(clk::Duration timeout, const clk::Clock& clock = clk::Default());

  // ---- per-request values ----
  // Typed values under a LocalKey (web/locals.hpp) cost no allocation; the
  // named ones suit names chosen at run time. Both go with the request to
  // the WebSocket connection it upgrades to.

  /// The typed value under `key`, or nullptr; valid until it is erased or
  /// the request ends.
  template <class T>
  T* Get(const LocalKey<T>& key) {
    return Values().Get(key);
  }
  template <class T>
  const T* Get(const LocalKey<T>& key) const {
    return Values().Get(key);
  }
  /// Stores `value` under `key`, assigned over an earlier one; returns the
  /// stored value.
  template <class T>
  T& Set(const LocalKey<T>& key, std::type_identity_t<T> value) {
    return Values().Set(key, std::move(value));
  }
  /// Removes the typed value under `key`; false when there was none.
  template <class T>
  bool Erase(const LocalKey<T>& key) {
    return Values().Erase(key);
  }

  /// The value stored under `key`, or nullptr.
  const std::any* Locals(std::string_view key) const;
  /// The value under `key` when it holds a T, else nullptr.
  template <class T>
  const T* LocalsAs(std::string_view key) const {
    const std::any* v = Locals(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  void SetLocals(std::string key, std::any value);

  // ---- chain ----
  /// Runs the next middleware or handler; returns when it has returned.
  void Next();
  /// Ends the chain after the current handler returns.
  void StopExecution();
  bool IsStopped() const;

  // ---- response ----
  Ctx& Status(int code);
  int StatusCode() const;
  /// Sets a response header, replacing earlier values. Values with CR or LF
  /// are refused (logged, not set).
  Ctx& Set(std::string_view name, std::string_view value);
  /// Adds a response header beside earlier values (Set-Cookie, Vary).
  Ctx& Append(std::string_view name, std::string_view value);
  void RemoveHeader(std::string_view name);
  /// A response header as set so far, or "".
  std::string_view ResponseHeader(std::string_view name) const;
  void SetCookie(const Cookie& cookie);
  /// Body with Content-Type "text/plain; charset=utf-8" unless one is set.
  void SendString(std::string body);
  /// Body with Content-Type "application/json".
  void SendJSON(std::string serialized_json);
  /// Body with the given Content-Type.
  void Send(std::string body, std::string_view content_type);
  /// Streams the file at `path` with Last-Modified, ETag, conditional
  /// requests (304), a single Range (206, or 416 when unsatisfiable) and a
  /// Content-Type from the extension. A missing file answers 404 through the
  /// error handler; the returned error says why.
  global::Error SendFile(const std::string& path);
  /// The same answers for a file held in memory (the program's embedded
  /// files): `data` must stay valid until the response is written; `etag`
  /// is the file's strong validator and `mtime` its Last-Modified time;
  /// the Content-Type comes from `name`'s extension unless one is set.
  void SendContent(std::string_view data, std::string_view name, std::string_view etag, std::time_t mtime);
  /// A body written piece by piece with Transfer-Encoding chunked, for
  /// answers too large to hold whole. `next` runs after the chain has
  /// returned, on the connection's I/O thread, once per piece, so each call
  /// must be short (one bounded page of rows) and must not use this Ctx.
  /// When it throws, the connection ends without the closing chunk: the
  /// client sees a cut answer, never a complete-looking one. Middleware sees
  /// HasFileBody() true and LoadFileBody() false for such a body.
  void SendChunked(std::string_view content_type, ChunkSource next);
  /// Sets the status, clears the body and ends the chain; an error status
  /// then runs the App's error handler.
  void StopWithStatus(int code);
  /// Location header and a 3xx status (302 by default).
  void Redirect(std::string_view location, int code = 302);

  // ---- for middleware that transforms responses ----
  std::string_view ResponseBody() const;
  void SetResponseBody(std::string body);
  /// True while the response is a file that has not been read into memory,
  /// or a chunked body.
  bool HasFileBody() const;
  /// Reads a file body into memory when it is at most `max_bytes`; true when
  /// the body is now in memory. A chunked body is never read in: false.
  bool LoadFileBody(std::size_t max_bytes);

 private:
  friend struct internal::Access;
  /// Validators, conditional requests and a single range for a
  /// representation of `size` bytes; the bytes to send, or nothing when the
  /// answer (304, 416) is already made.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> PrepareFileReply(std::uint64_t size, std::string_view etag,
                                                                          std::time_t mtime, std::string_view name);
  web::Locals& Values() const;
  internal::Exchange* ex_;
};

}  // namespace web
