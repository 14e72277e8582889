#pragma once
// One request and its response as they pass the chain. Holds the Beast
// messages; only the web library's own sources include this.

#include <any>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/beast/http/string_body.hpp>

#include "context/context.hpp"
#include "web/ctx.hpp"
#include "web/gathered_body.hpp"
#include "web/internal/response_fields.hpp"
#include "web/internal/router.hpp"
#include "web/websocket.hpp"

namespace web::internal {

namespace http = boost::beast::http;

class AppCore;

/// A file answer, read at send time.
struct FileReply {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct WsRoute {
  WsHandlers handlers;
  WsOptions options;
};

/// Where a request's body is. A large body stays on the wire until the
/// chain first reads it, so a request that middleware refuses (access,
/// CSRF, a missing route) is answered without its body ever being read.
enum class BodyState { kIn, kOnWire, kFailed };

/// Thrown by Ctx::Body when a body left on the wire cannot be read: the
/// request is answered with `status` (413, 503, 400).
struct BodyRefused : std::exception {
  explicit BodyRefused(int s) : status(s) {}
  const char* what() const noexcept override { return "request body refused"; }
  int status;
};

struct Exchange {
  AppCore* core = nullptr;
  http::request<http::string_body> req;
  // The answer: status, body and the framing fields in Beast's message,
  // every other field in `fields` (see response_fields.hpp).
  http::response<http::string_body> res;
  ResponseFields fields;
  /// Starts the answer afresh: no status, body or field set.
  void ResetResponse() {
    res = {};
    fields.Clear();
  }
  /// Moves `fields` into Beast's message, for the answers Beast writes
  /// (files, chunked bodies, the WebSocket handshake).
  void MoveFieldsIntoMessage() {
    fields.ForEach([this](std::string_view name, std::string_view value) { res.insert(name, value); });
    fields.Clear();
  }
  std::optional<FileReply> file;
  ChunkSource stream;  // set by Ctx::SendChunked
  // The body as kept pieces (web::SendPieces), res.body() then empty; every
  // other way of setting or clearing the body drops them.
  std::vector<BodyPiece> pieces;
  std::size_t pieces_bytes = 0;
  // The pieces' encoded forms, when their sender keeps them.
  std::shared_ptr<EncodedForms> encoded_forms;
  void DropPieces() {
    pieces.clear();
    pieces_bytes = 0;
    encoded_forms.reset();
  }
  /// Moves the pieces into res.body(), joined.
  void JoinPieces() {
    if (pieces.empty()) return;
    std::string joined;
    joined.reserve(pieces_bytes);
    for (const auto& p : pieces) joined.append(p.data);
    DropPieces();
    res.body() = std::move(joined);
  }
  std::string remote_addr;
  bool tls = false;

  // Derived request data.
  std::string path;  // normalised (web/path.hpp); what routing and guards read
  std::string_view raw_path;  // as sent, still percent-encoded
  global::Error path_error;   // set when the target cannot be normalised (400)
  std::string_view raw_query;
  bool query_parsed = false;
  std::vector<std::pair<std::string, std::string>> query;
  bool cookies_parsed = false;
  // A browser sends a handful: kept inline.
  boost::container::small_vector<std::pair<std::string_view, std::string_view>, 8> cookies;
  Params params;
  const RouteEntry* route = nullptr;
  // A routing miss: 404 or 405 with the Allow list, answered after the
  // middleware of the group that holds the path has run.
  int miss_status = 0;
  std::string miss_allow;
  Locals locals;
  bool form_parsed = false;
  std::optional<MultipartForm> form;
  global::Error form_error;

  // Chain state.
  const Chain* chain = nullptr;
  int index = -1;
  bool stopped = false;
  bool error_pending = false;
  bool error_handled = false;

  // The request's context (Ctx::Context). The server derives it from its
  // own and sets `cancel`, which the I/O thread calls on disconnect while a
  // worker serves the request; `cancels` holds those of the contexts that
  // middleware narrowed (deadlines). All are called when the exchange ends,
  // which releases their timers.
  context::Context context;
  context::CancelFn cancel;
  std::vector<context::CancelFn> cancels;
  // Set for a quick route: `context` is still the server's own, and the
  // request's is made when first asked for (Ctx::Context, a deadline, a
  // hand-over to the pool, the disconnect watch). Most quick answers never
  // ask, and a context is four allocations. Made once under the lock, so a
  // thread the route handed its Ctx to and the I/O thread's watch may both
  // ask; after that `context` and `cancel` stay as they are until the
  // chain narrows the context (on the thread that serves it).
  std::atomic<bool> context_deferred{false};
  std::mutex context_mu;
  void EnsureOwnContext() {
    if (!context_deferred.load(std::memory_order_acquire)) return;
    std::lock_guard lock(context_mu);
    if (!context_deferred.load(std::memory_order_relaxed)) return;
    auto [own, cancel_own] = context::WithCancel(context);
    context = std::move(own);
    cancel = std::move(cancel_own);
    context_deferred.store(false, std::memory_order_release);
  }
  // Whether the context has ended; a deferred one is the server's, read
  // under the lock EnsureOwnContext replaces it under.
  bool ContextDone() {
    if (context_deferred.load(std::memory_order_acquire)) {
      std::lock_guard lock(context_mu);
      if (context_deferred.load(std::memory_order_relaxed)) return context.IsDone();
    }
    return context.IsDone();
  }
  // Set on the I/O thread when the client went away while the handler ran.
  bool disconnected = false;

  BodyState body_state = BodyState::kIn;
  // Reads a body left on the wire and calls back with 0 once it is in
  // `req`, a status to refuse it with, or -1 when the connection failed.
  std::function<void(std::function<void(int)>)> read_body;
  /// Brings a body left on the wire in, parking the calling task while it
  /// is read; throws BodyRefused when it cannot be.
  void LoadBody();

  // Set while a quick route's task runs on its I/O thread: starts `fn` as a
  // task on the worker pool (false when the pool refuses it). See
  // web::RunBlocking.
  std::function<bool(std::function<void()>)> to_pool;

  // Set by a WebSocket route whose request may upgrade.
  std::shared_ptr<const WsRoute> upgrade;
  std::string ws_client_ip;

  // Written out rather than defaulted: `make_shared` value-initialises,
  // which for a defaulted constructor first zeroes all 2.5 KB of the
  // exchange. Every member has its own initial value, and the inline
  // buffers (ResponseFields, the cookie list) are written before read.
  Exchange() {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    for (auto& c : cancels) c();
    if (cancel) cancel();
  }

  // Set when `path`, `path_error`, `params`, `route` and the miss fields
  // were filled from the listener's look-up (AppCore::Adopt).
  bool routed = false;

  /// Fills `raw_path` and `raw_query` from the request target, and `path`
  /// unless the request was routed already.
  void Prepare();
};

/// Opens Ctx internals to the library's own code.
struct Access {
  static Exchange& Of(Ctx& c) { return *c.ex_; }
  static const Exchange& Of(const Ctx& c) { return *c.ex_; }
};

/// The text of a status code ("Not Found").
std::string_view StatusText(int code);

}  // namespace web::internal
