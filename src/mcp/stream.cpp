#include "mcp/stream.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>

#include "global/format.hpp"
#include "global/logging.hpp"
#include "mcp/internal/log.hpp"

namespace mcp {
namespace {

// Writes all of `b`; a socket peer that went away gives an error, not
// SIGPIPE.
bool WriteAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const externalapi::APIKey& NoKey() {
  // A stream's client is a local relay that holds no key of its own.
  static const externalapi::APIKey key;
  return key;
}

}  // namespace

struct StreamServer::Client {
  int fd = -1;
  std::mutex write_mu;
  bool broken = false;  // guarded by write_mu
  // Guarded by write_mu too: set as the initialize reply is written, so a
  // change notification comes after that reply, never before it, and none
  // is lost once the client has read it.
  bool initialized = false;

  std::mutex mu;  // the fields below
  std::condition_variable cv;
  std::size_t running = 0;
  std::map<std::string, context::CancelFn> calls;  // by the request id's JSON text

  context::Context ctx;
  context::CancelFn cancel;

  void Send(const json::Value& msg) { Write(msg, Kind::kAny); }
  /// The initialize reply; the client counts as initialised from then on.
  void SendInitializeReply(const json::Value& msg) { Write(msg, Kind::kInitializeReply); }
  /// A notification, sent only to an initialised client.
  void Notify(const json::Value& msg) { Write(msg, Kind::kToInitialized); }

 private:
  enum class Kind { kAny, kInitializeReply, kToInitialized };
  void Write(const json::Value& msg, Kind kind) {
    std::string line = json::Dump(msg);
    line += '\n';
    std::lock_guard lk(write_mu);
    if (kind == Kind::kToInitialized && !initialized) return;
    if (kind == Kind::kInitializeReply) initialized = true;
    if (broken) return;
    if (!WriteAll(fd, line)) broken = true;
  }
};

StreamServer::StreamServer(std::string name, std::string title, std::string version)
    : name_(std::move(name)), title_(std::move(title)), version_(std::move(version)) {}

StreamServer::~StreamServer() = default;

global::Error StreamServer::AddTool(std::string name, std::string description, std::string_view input_schema,
                                    Handler handler) {
  auto schema = json::Parse(input_schema);
  if (!schema.ok()) return global::Errorf("mcp: input schema of %q: %w", name, schema.error());
  if (!schema->is_object()) return global::Errorf("mcp: input schema of %q is not an object", name);
  {
    std::lock_guard lk(mu_);
    tools_[std::move(name)] =
        Tool{std::move(description), std::move(*schema), std::make_shared<const Handler>(std::move(handler))};
    Rebuild();
  }
  Notify("notifications/tools/list_changed");
  return {};
}

void StreamServer::RemoveTools(const std::vector<std::string>& names) {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    for (const auto& n : names) changed = tools_.erase(n) > 0 || changed;
    if (changed) Rebuild();
  }
  if (changed) Notify("notifications/tools/list_changed");
}

std::vector<std::string> StreamServer::ToolNames() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [n, t] : tools_) out.push_back(n);
  return out;
}

void StreamServer::Rebuild() {
  // Calls already running keep the table they started with; new ones see
  // the change.
  auto table = std::make_shared<SessionServer>();
  for (const auto& [n, t] : tools_) {
    table->AddTool(n, t.description, t.schema,
                   [handler = t.handler](const context::Context& ctx, const json::Value& arguments,
                                         const externalapi::APIKey&,
                                         const BlockingRunner&) -> global::Result<CallToolResult> {
                     try {
                       return (*handler)(ctx, json::Dump(arguments));
                     } catch (const std::exception& e) {
                       return CallToolResult{{Content{.text = global::Sprintf("tool failed: %s", e.what())}}, true};
                     }
                   });
  }
  table_ = std::move(table);
}

std::shared_ptr<const SessionServer> StreamServer::Table() const {
  std::lock_guard lk(mu_);
  return table_;
}

void StreamServer::Notify(std::string_view method) {
  std::vector<std::shared_ptr<Client>> to;
  {
    std::lock_guard lk(mu_);
    to.assign(clients_.begin(), clients_.end());
  }
  const json::Value note{{"jsonrpc", "2.0"}, {"method", method}};
  for (const auto& c : to) c->Notify(note);
}

void StreamServer::Handle(const std::shared_ptr<Client>& c, const json::Value& msg) {
  const Message m = ReadMessage(msg);
  switch (m.kind) {
    case Message::Kind::kInvalid: c->Send(ErrorBody(m.id, kInvalidRequest, "Invalid Request")); return;
    case Message::Kind::kIgnored: return;
    case Message::Kind::kNotification: {
      const json::Value& params = *m.params;
      if (m.method == "notifications/cancelled" && params.contains("requestId")) {
        context::CancelFn cancel;
        {
          std::lock_guard lk(c->mu);
          if (auto it = c->calls.find(json::Dump(params["requestId"])); it != c->calls.end()) cancel = it->second;
        }
        if (cancel) cancel();
      }
      return;  // notifications/initialized and the rest need nothing
    }
    case Message::Kind::kRequest: break;
  }
  if (m.method == "initialize") {
    c->SendInitializeReply(
        ResultBody(m.id, json::Value{{"protocolVersion", NegotiateVersion(*m.params)},
                                     {"capabilities", {{"tools", {{"listChanged", true}}}}},
                                     {"serverInfo", {{"name", name_}, {"title", title_}, {"version", version_}}}}));
    return;
  }
  auto table = Table();
  if (m.method != "tools/call") {
    c->Send(table->Answer(c->ctx, m, NoKey()));
    return;
  }
  const std::string key = json::Dump(m.id);
  // Named variables rather than a structured binding: the thread below
  // captures them, which clang before 16 refuses for bindings.
  context::Context call_ctx;
  context::CancelFn cancel;
  std::tie(call_ctx, cancel) = context::WithCancel(c->ctx);
  {
    std::lock_guard lk(c->mu);
    if (c->running >= kMaxCallsInFlight) {
      cancel();
      c->Send(ErrorBody(m.id, kInternalError, "too many tool calls in flight"));
      return;
    }
    if (c->calls.contains(key)) {
      cancel();
      c->Send(ErrorBody(m.id, kInvalidRequest, "request id already in use"));
      return;
    }
    ++c->running;
    c->calls[key] = cancel;
  }
  auto end_call = [c, key, cancel] {
    cancel();
    std::lock_guard lk(c->mu);
    c->calls.erase(key);
    --c->running;
    c->cv.notify_all();
  };
  // The task keeps its own copy of the request: the message it was read
  // from is gone once this returns.
  const bool queued = calls_.Submit([c, table, msg, call_ctx, end_call] {
    c->Send(table->Answer(call_ctx, ReadMessage(msg), NoKey()));
    end_call();
  });
  if (!queued) {
    end_call();
    c->Send(ErrorBody(m.id, kInternalError, "too many tool calls in flight"));
  }
}

void StreamServer::Serve(int fd) {
  auto c = std::make_shared<Client>();
  c->fd = fd;
  std::tie(c->ctx, c->cancel) = context::WithCancel(context::Background());
  {
    std::lock_guard lk(mu_);
    clients_.insert(c);
  }
  std::string buf;
  std::vector<char> chunk(65536);
  std::size_t scanned = 0;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = buf.find('\n', scanned); nl != std::string::npos; nl = buf.find('\n', start)) {
      std::string_view line(buf.data() + start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
      if (line.size() > kMaxMessage) goto done;
      auto msg = json::Parse(line);
      if (!msg.ok()) {
        c->Send(ErrorBody(nullptr, kParseError, "Parse error"));
        continue;
      }
      Handle(c, *msg);
    }
    buf.erase(0, start);
    scanned = buf.size();
    if (buf.size() > kMaxMessage) {
      Log().Warnf("a client sent a message longer than %d bytes \u2014 ending its stream", kMaxMessage);
      break;
    }
  }
done:
  {
    std::lock_guard lk(mu_);
    clients_.erase(c);
  }
  c->cancel();
  std::unique_lock lk(c->mu);
  c->cv.wait(lk, [&] { return c->running == 0; });
}

}  // namespace mcp
