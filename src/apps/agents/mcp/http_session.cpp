// The streamable HTTP transport of the MCP client: every message is a POST
// to the entry's URL, answered with one JSON message, an event stream that
// carries the answer (and maybe notices before it), or 202 for messages
// that need no answer. The server's own notices may also come on a GET
// event stream, which a server need not offer.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "apps/agents/internal/log.hpp"
#include "apps/agents/mcp/internal/client.hpp"
#include "apps/agents/mcp/session.hpp"
#include "concurrency/worker_pool.hpp"
#include "global/format.hpp"
#include "httpclient/address_policy.hpp"
#include "httpclient/client.hpp"
#include "httpclient/sse.hpp"
#include "mcp/stream.hpp"

namespace agents::mcp {

namespace {

using global::Error;
using internal::Hooks;

constexpr const char* kSessionHeader = "Mcp-Session-Id";
constexpr const char* kVersionHeader = "MCP-Protocol-Version";
constexpr std::size_t kMaxMessage = ::mcp::StreamServer::kMaxMessage;
/// The goodbye (DELETE) on close is best effort and short.
constexpr std::chrono::seconds kGoodbyeTimeout{5};

// Ends an event stream once it carried the answer we wait for.
const Error kErrAnswered = Error::New("mcp: answer received");
// Ends the server's event stream once its session was let go.
const Error kErrLetGo = Error::New("mcp: session let go");

// The servers' own event streams of every HTTP session in the process,
// each on a worker for as long as its session lives: enough workers that a
// stream never waits for another to end, and room for the few that arrive
// while workers start. The pool outlives every session, so a session may
// be closed or let go on its own stream's worker (by a hook).
constexpr std::size_t kEventStreamThreads = 256;
constexpr std::size_t kEventStreamQueue = 16;

concurrency::RenewablePool& EventStreams() {
  static concurrency::RenewablePool p(kEventStreamThreads, kEventStreamQueue);
  return p;
}

// What a session and its event stream's task share: the session waits on
// it for the task's end; a task not yet started when its session stops
// never touches the session; a session let go on the task's own worker is
// deleted by the task as it ends.
struct StreamTask {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool ended = false;
  bool cancelled = false;
  bool orphaned = false;
  std::thread::id worker;
};

bool IsEventStream(const httpclient::HTTPHeader& headers) {
  std::string type = headers.Get("Content-Type");
  type = type.substr(0, type.find(';'));
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
  return type == "text/event-stream";
}

std::optional<std::int64_t> MessageID(const json::Value& m) {
  if (!m.contains("id") || !m["id"].is_number_integer()) return std::nullopt;
  return m["id"].get<std::int64_t>();
}

class HTTPSession final : public ServerSession {
 public:
  explicit HTTPSession(const ServerConfig& cfg)
      : url_(cfg.URL), headers_(cfg.Headers), client_([] {
          httpclient::StdHTTPClientOptions o;
          // Requests are bounded by their context; the event stream by
          // nothing but Close.
          o.timeout = std::chrono::milliseconds(0);
          // The URL is the user's choice: internal peers stay out of reach
          // unless the administrator's address allow list opens them.
          o.public_addresses_only = true;
          // A redirect would carry the entry's headers somewhere else.
          o.follow_redirects = false;
          o.max_response_bytes = kMaxMessage;
          return httpclient::StdHTTPClient(o);
        }()) {}

  ~HTTPSession() override {
    Stop();
    // After a Close on the stream's own worker, its end is waited for here.
    WaitStream();
  }

  global::Result<CallResult> CallTool(const context::Context& ctx, const std::string& name,
                                      const json::Value& arguments) override {
    json::Value params{{"name", name}, {"arguments", arguments.is_object() ? arguments : json::Value::object()}};
    auto raw = Request(ctx, "tools/call", std::move(params));
    if (!raw.ok()) return raw.error();
    return internal::RenderCallResult(*raw);
  }

  Error Close() override {
    Stop();
    return {};
  }

  global::Result<std::vector<ToolDef>> ListTools(const context::Context& ctx) override {
    auto raw = Request(ctx, "tools/list", json::Value::object());
    if (!raw.ok()) return raw.error();
    return internal::ToolList(*raw);
  }

  void SetHooks(std::function<void()> on_tools_changed, std::function<void()> on_closed) override {
    hooks_->Set(std::move(on_tools_changed), std::move(on_closed), [this] { return Lost(); });
  }

  /// What the last holder's release does: deletes the session, unless
  /// that is a hook on the session's own stream worker, which cannot wait
  /// for its stream; the stream then ends and its task deletes the session.
  void LetGo() {
    {
      std::lock_guard lk(stream_->mu);
      if (stream_->started && !stream_->ended && stream_->worker == std::this_thread::get_id()) {
        stream_->orphaned = true;
        abandoned_ = true;
        return;
      }
    }
    delete this;
  }

  Error Initialize(const context::Context& ctx) {
    auto res = Request(ctx, "initialize", internal::InitializeParams());
    if (!res.ok()) return res.error();
    auto spoken = internal::SpokenVersion(*res);
    if (!spoken.ok()) return spoken.error();
    {
      std::lock_guard lk(mu_);
      version_ = *spoken;
    }
    auto [bounded, cancel] = context::WithTimeout(ctx, kRequestTimeout);
    Error err = Post(bounded, json::Value{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, std::nullopt,
                     nullptr);
    cancel();
    if (err) return err;
    const bool started = EventStreams().Submit(
        [self = this, task = stream_](std::stop_token st) { RunEventStream(self, task, st); });
    if (!started) {
      ::agents::internal::Log().Warnf("mcp: %d event streams are open already; the server's own notices go unread",
                                      kEventStreamThreads);
    }
    return {};
  }

 private:
  /// One request under `ctx` and kRequestTimeout; the answer's result.
  global::Result<json::Value> Request(const context::Context& ctx, const std::string& method, json::Value params) {
    auto [bounded, cancel] = context::WithTimeout(ctx, kRequestTimeout);
    const std::int64_t id = next_id_.fetch_add(1);
    json::Value answer;
    Error err = Post(bounded, json::Value{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}, id,
                     &answer);
    cancel();
    if (err) return err;
    if (answer.contains("error")) {
      const json::Value& e = answer["error"];
      const int code = e.is_object() && e.contains("code") && e["code"].is_number_integer() ? e["code"].get<int>() : 0;
      return Error::New(global::Sprintf("mcp: server error %d: %s", code, json::StringOr(e, "message")));
    }
    if (!answer.contains("result") || !answer["result"].is_object()) {
      return Error::New(global::Sprintf("mcp: %s answer is not an object", method));
    }
    return answer["result"];
  }

  void AddHeaders(httpclient::HTTPHeader& h) {
    for (const auto& [name, value] : headers_) h.Set(name, value);
    std::lock_guard lk(mu_);
    if (!session_id_.empty()) h.Set(kSessionHeader, session_id_);
    if (!version_.empty()) h.Set(kVersionHeader, version_);
  }

  /// Sends one message. With `id`, waits for the answer of that id (in
  /// `answer`); server requests met on the way are answered afterwards.
  Error Post(const context::Context& ctx, const json::Value& message, std::optional<std::int64_t> id,
             json::Value* answer) {
    if (Lost()) return Error::New("mcp: connection closed");
    httpclient::HTTPRequest req;
    req.method = "POST";
    req.url = url_;
    AddHeaders(req.headers);
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    req.body = message.dump();
    req.should_abort = [&ctx, this] { return ctx.IsDone() || stopping_.load(); };

    int status = 0;
    bool events = false;
    std::string session;
    std::string body;
    bool answered = false;
    std::vector<json::Value> requests;
    auto on_message = [&](const json::Value& m) -> Error {
      if (!m.is_object()) return {};
      if (m.contains("method")) {
        if (m.contains("id")) {
          requests.push_back(m);
        } else {
          Notice(m);
        }
        return {};
      }
      if (id && MessageID(m) == id) {
        if (answer != nullptr) *answer = m;
        answered = true;
        return kErrAnswered;
      }
      return {};
    };
    httpclient::SSEDecoder decoder(kMaxMessage, [&](const httpclient::SSEEvent& ev) -> Error {
      if (!ev.event.empty() && ev.event != "message") return {};
      auto m = json::Parse(ev.data);
      if (!m.ok()) return global::Errorf("mcp: event stream message: %w", m.error());
      return on_message(*m);
    });
    req.on_head = [&](int code, const httpclient::HTTPHeader& h) {
      status = code;
      events = IsEventStream(h);
      session = h.Get(kSessionHeader);
    };
    req.body_sink = [&](std::string_view chunk) -> Error {
      if (status / 100 != 2) return {};
      if (events) return decoder.Feed(chunk);
      body.append(chunk);
      return {};
    };

    auto sent = client_.Send(std::move(req));
    if (!sent.ok() && !sent.error().Is(kErrAnswered)) {
      if (ctx.IsDone()) return ctx.Err();
      if (stopping_.load()) return Error::New("mcp: connection closed");
      if (sent.error().Is(httpclient::kErrAddressNotAllowed)) return sent.error();
      if (sent.error().Is(httpclient::kErrResponseTooLarge)) return sent.error();
      // Neither a network failure nor a broken stream leaves a usable session.
      return Lose(global::Errorf("mcp: connection closed: %w", sent.error()));
    }
    if (sent.ok()) {
      status = sent->status_code;
      if (session.empty()) session = sent->headers.Get(kSessionHeader);
    }
    bool had_session = false;
    {
      std::lock_guard lk(mu_);
      had_session = !session_id_.empty();
      if (!had_session && !session.empty()) session_id_ = session;
    }
    if (status == 404 && had_session) {
      return Lose(Error::New("mcp: connection closed: the server ended the session (HTTP 404)"));
    }
    if (status / 100 != 2) {
      return Error::New(global::Sprintf("mcp: %s answered HTTP %d", json::StringOr(message, "method"), status));
    }
    if (!answered && events) {
      if (Error err = decoder.Finish(); err && !err.Is(kErrAnswered)) return err;
    } else if (!answered && !body.empty()) {
      auto parsed = json::Parse(body);
      if (!parsed.ok()) return global::Errorf("mcp: answer: %w", parsed.error());
      if (parsed->is_array()) {
        for (const auto& m : *parsed) {
          if (on_message(m).Is(kErrAnswered)) break;
        }
      } else {
        on_message(*parsed);
      }
    }
    for (const auto& r : requests) Reply(ctx, r);
    if (id && !answered) {
      return Error::New(global::Sprintf("mcp: %s: the server's answer holds no response",
                                        json::StringOr(message, "method")));
    }
    return {};
  }

  /// Answers a request of the server: "ping" with an empty result, any
  /// other with "method not found".
  void Reply(const context::Context& ctx, const json::Value& request) {
    json::Value reply{{"jsonrpc", "2.0"}, {"id", request["id"]}};
    if (json::StringOr(request, "method") == "ping") {
      reply["result"] = json::Value::object();
    } else {
      reply["error"] = {{"code", -32601}, {"message", "method not found"}};
    }
    Post(ctx, reply, std::nullopt, nullptr);
  }

  void Notice(const json::Value& m) {
    if (json::StringOr(m, "method") == "notifications/tools/list_changed") hooks_->Run(&Hooks::tools_changed);
  }

  /// The event stream's task: `self` lives until the task ends, and is
  /// deleted here when it was let go on this worker.
  static void RunEventStream(HTTPSession* self, const std::shared_ptr<StreamTask>& task, const std::stop_token& st) {
    {
      std::lock_guard lk(task->mu);
      if (task->cancelled) return;
      task->started = true;
      task->worker = std::this_thread::get_id();
    }
    self->ReadEventStream(st);
    bool orphaned = false;
    {
      std::lock_guard lk(task->mu);
      orphaned = task->orphaned;
    }
    // Nobody else holds it any more.
    if (orphaned) delete self;
    std::lock_guard lk(task->mu);
    task->ended = true;
    task->cv.notify_all();
  }

  /// Waits for the event stream's task to end, unless on its own worker;
  /// a task not yet started will not start.
  void WaitStream() {
    std::unique_lock lk(stream_->mu);
    stream_->cancelled = true;
    if (stream_->started && stream_->worker == std::this_thread::get_id()) return;
    stream_->cv.wait(lk, [&] { return !stream_->started || stream_->ended; });
  }

  /// Reads the server's own event stream until Close. A server without one
  /// answers 405 (or 400, read as 405); any other refusal or a failed
  /// transfer means the session is gone. A session let go by a hook here
  /// ends its stream.
  void ReadEventStream(const std::stop_token& st) {
    auto ended = [&] { return stopping_.load() || abandoned_.load() || st.stop_requested(); };
    httpclient::HTTPRequest req;
    req.method = "GET";
    req.url = url_;
    AddHeaders(req.headers);
    req.headers.Set("Accept", "text/event-stream");
    req.max_response_bytes = std::numeric_limits<std::uint64_t>::max();
    req.should_abort = ended;
    int status = 0;
    httpclient::SSEDecoder decoder(kMaxMessage, [&](const httpclient::SSEEvent& ev) -> Error {
      if (!ev.event.empty() && ev.event != "message") return {};
      auto m = json::Parse(ev.data);
      if (!m.ok()) return global::Errorf("mcp: event stream message: %w", m.error());
      // Requests of the server are not answered on this stream.
      if (m->is_object() && m->contains("method") && !m->contains("id")) {
        Notice(*m);
        if (abandoned_.load()) return kErrLetGo;
      }
      return {};
    });
    req.on_head = [&](int code, const httpclient::HTTPHeader&) { status = EventStreamTolerantStatus("GET", code); };
    req.body_sink = [&](std::string_view chunk) -> Error {
      if (status != 200) return {};
      return decoder.Feed(chunk);
    };
    auto sent = client_.Send(std::move(req));
    if (ended()) return;
    if (!sent.ok()) {
      Lose(global::Errorf("mcp: connection closed: event stream: %w", sent.error()));
      return;
    }
    status = EventStreamTolerantStatus("GET", sent->status_code);
    if (status == 405) return;
    if (status / 100 != 2) {
      Lose(Error::New(global::Sprintf("mcp: connection closed: event stream answered HTTP %d", status)));
    }
    // A stream the server ended leaves the session usable.
  }

  bool Lost() {
    std::lock_guard lk(mu_);
    return lost_;
  }

  Error Lose(Error err) {
    bool first = false;
    {
      std::lock_guard lk(mu_);
      first = !lost_;
      lost_ = true;
    }
    if (first) hooks_->Run(&Hooks::closed);
    return err;
  }

  void Stop() {
    if (stopping_.exchange(true)) return;
    WaitStream();
    std::string session;
    {
      std::lock_guard lk(mu_);
      if (!lost_) session = session_id_;
      lost_ = true;
    }
    if (session.empty()) return;
    // The server may free the session now; whether it answers does not matter.
    httpclient::HTTPRequest req;
    req.method = "DELETE";
    req.url = url_;
    AddHeaders(req.headers);
    req.timeout = kGoodbyeTimeout;
    client_.Send(std::move(req));
  }

  const std::string url_;
  const std::map<std::string, std::string> headers_;
  const httpclient::StdHTTPClient client_;
  const std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
  std::atomic<std::int64_t> next_id_{1};
  std::atomic<bool> stopping_{false};
  // Set when the session was let go on its stream's worker.
  std::atomic<bool> abandoned_{false};
  const std::shared_ptr<StreamTask> stream_ = std::make_shared<StreamTask>();
  std::mutex mu_;
  std::string session_id_;
  std::string version_;
  bool lost_ = false;
};

}  // namespace

int EventStreamTolerantStatus(std::string_view method, int status) {
  return method == "GET" && status == 400 ? 405 : status;
}

global::Result<std::shared_ptr<ServerSession>> ConnectHTTP(const context::Context& ctx, const ServerConfig& cfg) {
  if (!cfg.URL.starts_with("http://") && !cfg.URL.starts_with("https://")) {
    return Error::New("mcp: the URL must be http or https");
  }
  // Its last holder lets it go rather than deleting it: see LetGo.
  std::shared_ptr<HTTPSession> session(new HTTPSession(cfg), [](HTTPSession* s) { s->LetGo(); });
  if (Error err = session->Initialize(ctx)) {
    session->Close();
    return global::Errorf("mcp: initialize: %w", err);
  }
  return std::shared_ptr<ServerSession>(std::move(session));
}

}  // namespace agents::mcp
