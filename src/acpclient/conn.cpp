#include "acpclient/conn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <system_error>

#include "acpclient/update_reader.hpp"
#include "childproc/childproc.hpp"
#include "concurrency/reaper.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

extern char** environ;

namespace acpclient {

const global::Error ErrConnectionClosed = global::Error::New("acp: connection closed");
const global::Error ErrAuthRequired = global::Error::New("acp: authentication required");
const global::Error ErrUnsupportedProtocol = global::Error::New("acp: unsupported protocol version");

global::Error MakeRPCError(RPCError e) {
  std::string text = e.Data.empty() ? global::Sprintf("acp: rpc error %d (%s)", e.Code, e.Message)
                                    : global::Sprintf("acp: rpc error %d (%s): %s", e.Code, e.Message, e.Data);
  global::Error cause = e.Code == -32000 ? ErrAuthRequired : global::Error();
  return global::Error::WithPayload(std::move(text), std::move(e), cause);
}

global::Error MakeClosedError(ClosedError e) {
  std::string text = "acp: connection closed";
  if (e.Reason) text += ": " + e.Reason.Text();
  if (!e.StderrTail.empty()) text += " \u2014 agent stderr tail: " + e.StderrTail;
  return global::Error::WithPayload(std::move(text), std::move(e), ErrConnectionClosed);
}

void RingBuffer::Write(std::string_view b) {
  std::lock_guard lk(mu_);
  data_.append(b);
  if (data_.size() > cap_) {
    data_.erase(0, data_.size() - cap_);
    wrapped_ = true;
  }
}

std::string RingBuffer::Tail() const {
  std::string s;
  {
    std::lock_guard lk(mu_);
    s = data_;
    if (wrapped_) {
      auto nl = s.find('\n');
      if (nl != std::string::npos) s.erase(0, nl + 1);
    }
  }
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

namespace {

// Agent requests served at once, each on a thread of its own; one past this
// is refused, so an agent cannot hold threads without end.
constexpr int kMaxInboundHandlers = 64;

// The reader's buffer to begin with (a pipe's default capacity); it grows
// only for a line longer than that.
constexpr std::size_t kReadSize = 64 * 1024;

const global::Error kStreamClosed = global::Error::New("read on closed stream");

class FdStreamImpl final : public Stream {
 public:
  FdStreamImpl(int r, int w) : r_(r), w_(w), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FdStreamImpl() override {
    Close();
    if (r_ >= 0) close(r_);
    if (wake_ >= 0) close(wake_);
  }
  ssize_t Read(char* buf, std::size_t n, global::Error& err) override {
    for (;;) {
      pollfd p[2] = {{r_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int rc = poll(p, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        err = global::Error::New(std::strerror(errno));
        return -1;
      }
      if (p[1].revents != 0) {
        err = kStreamClosed;
        return -1;
      }
      ssize_t got = read(r_, buf, n);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) err = global::Error::New(std::strerror(errno));
      return got;
    }
  }
  global::Error Write(std::string_view b) override {
    std::lock_guard lk(mu_);
    if (w_ < 0) return global::Error::New("write on closed stream");
    while (!b.empty()) {
      ssize_t n = write(w_, b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return global::Error::New(std::strerror(errno));
      }
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  global::Error Close() override {
    global::Error werr;
    {
      std::lock_guard lk(mu_);
      if (w_ >= 0 && close(w_) != 0) werr = global::Error::New(std::strerror(errno));
      w_ = -1;
    }
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    return werr;
  }

 private:
  std::mutex mu_;
  int r_, w_, wake_;
};

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (name.front() == '/') return name;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return {};
    return std::string(cwd) + "/" + name;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full.front() == '/' ? full : FindProgram(full);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace

std::unique_ptr<Stream> FdStream(int read_fd, int write_fd) {
  return std::make_unique<FdStreamImpl>(read_fd, write_fd);
}

// One slot, one sender: the reader or termination, whichever takes the
// entry out of `pending_` first.
struct Conn::CallSlot {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::string result;
  global::Error err;
  void Deliver(std::string r, global::Error e) {
    {
      std::lock_guard lk(mu);
      result = std::move(r);
      err = std::move(e);
      ready = true;
    }
    cv.notify_all();
  }
};

namespace {

// The agent request the calling thread serves, if any: a connection that
// ends on that thread marks it, and the thread then leaves without touching
// the connection.
struct HandlerFrame {
  const Conn* conn = nullptr;
  bool ended = false;
};
thread_local HandlerFrame* current_handler = nullptr;

}  // namespace

struct Conn::Wire {
  std::string id;  // raw JSON, empty when absent
  std::optional<std::string> method;
  std::string result;
  const Json* error = nullptr;
  Json doc;
};

Option WithOnUpdate(UpdateHandler fn) {
  return [fn = std::move(fn)](Conn& c) { c.on_update_ = fn; };
}
Option WithUpdateText() {
  return [](Conn& c) { c.keep_update_text_ = true; };
}
Option WithPermissionHandler(PermissionHandler fn) {
  return [fn = std::move(fn)](Conn& c) { c.OnPermission = fn; };
}
Option WithReadTextFileHandler(ReadTextFileHandler fn) {
  return [fn = std::move(fn)](Conn& c) { c.OnReadTextFile = fn; };
}
Option WithWriteTextFileHandler(WriteTextFileHandler fn) {
  return [fn = std::move(fn)](Conn& c) { c.OnWriteTextFile = fn; };
}

Option WithOnNotification(std::function<void(const std::string&, const std::string&)> fn) {
  return [fn = std::move(fn)](Conn& c) { c.on_notification_ = fn; };
}
Option WithOnClosed(std::function<void(const global::Error&)> fn) {
  return [fn = std::move(fn)](Conn& c) { c.on_closed_ = fn; };
}
Option WithCancelNotification(std::string method) {
  return [method = std::move(method)](Conn& c) { c.cancel_method_ = method; };
}
Option WithMaxLine(std::size_t n) {
  return [n](Conn& c) { c.max_line_ = n; };
}
Option WithDir(std::string dir) {
  return [dir = std::move(dir)](Conn& c) { c.dir_ = dir; };
}
Option WithTermGrace(std::chrono::milliseconds grace) {
  return [grace](Conn& c) { c.term_grace_ = grace; };
}

Conn::Conn() {
  // Made before the first connection, so it outlives them all.
  concurrency::PrepareReaper();
}

std::shared_ptr<Conn> Conn::New(std::unique_ptr<Stream> stream, const std::vector<Option>& opts) {
  std::shared_ptr<Conn> c(new Conn());
  c->stream_ = std::move(stream);
  for (const auto& o : opts) o(*c);
  c->reader_ = std::jthread([raw = c.get(), weak = std::weak_ptr<Conn>(c)] { raw->ReadLoop(weak); });
  return c;
}

Conn::~Conn() {
  // On an agent request's thread (its handler let go of the connection) that
  // thread is not waited for: it answers nothing and leaves once this returns.
  const bool on_handler = current_handler != nullptr && current_handler->conn == this;
  if (on_handler) current_handler->ended = true;
  // No closer starts once the watch is gone; one that started finds no
  // connection to lock and ends, unless it held the last reference itself.
  watcher_.reset();
  // On the closer, its Close has returned and it touches nothing of this
  // connection after; on the reader, the reader returns once the reference
  // it held is gone (ReadLoop).
  concurrency::JoinOrReap(closer_);
  Close();
  concurrency::JoinOrReap(reader_);
  if (stderr_pump_.joinable()) stderr_pump_.join();
  if (stderr_write_ >= 0) close(stderr_write_);
  {
    std::unique_lock lk(mu_);
    done_cv_.wait(lk, [&] { return handlers_running_ == (on_handler ? 1 : 0); });
  }
  // Every other request's thread took itself out; this one goes to the
  // reaper.
  for (auto& [id, t] : handlers_) concurrency::JoinOrReap(t);
}

bool Conn::Done() const { return done_.load(); }

bool Conn::WaitDone(const context::Context& ctx) const {
  std::unique_lock lk(mu_);
  done_cv_.wait(lk, ctx.StopToken(), [&] { return terminated_; });
  return terminated_;
}

std::pair<std::string, std::string> Conn::AgentInfo() const {
  std::lock_guard lk(mu_);
  return {agent_info_.Name, agent_info_.Version};
}

pid_t Conn::Pid() const { return cmd_ ? cmd_->Pid() : 0; }

global::Error Conn::WriteMessage(const Json& msg) {
  std::string line;
  try {
    line = msg.dump();
  } catch (const std::exception& e) {
    return global::Error::New(e.what());
  }
  line.push_back('\n');
  std::lock_guard lk(write_mu_);
  return stream_->Write(line);
}

global::Error Conn::Notify(const std::string& method, const Json& params) {
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["method"] = method;
  msg["params"] = params;
  return WriteMessage(msg);
}

global::Error Conn::Call(const context::Context& ctx, const std::string& method, const Json& params,
                         std::string* result) {
  try {
    (void)params.dump();
  } catch (const std::exception& e) {
    return global::Errorf("acp: encode %s params: %w", method, global::Error::New(e.what()));
  }
  const std::int64_t id = ++next_id_;
  auto slot = std::make_shared<CallSlot>();
  {
    std::lock_guard lk(mu_);
    if (terminated_) return dead_err_ ? dead_err_ : MakeClosedError({});
    pending_[id] = slot;
  }
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = params;
  if (auto err = WriteMessage(msg)) {
    std::lock_guard lk(mu_);
    pending_.erase(id);
    return global::Errorf("acp: send %s: %w", method, err);
  }
  {
    std::unique_lock lk(slot->mu);
    slot->cv.wait(lk, ctx.StopToken(), [&] { return slot->ready; });
    if (slot->ready) {
      if (slot->err) return slot->err;
      if (result != nullptr) *result = std::move(slot->result);
      return {};
    }
  }
  {
    std::lock_guard lk(mu_);
    pending_.erase(id);
  }
  (void)Notify(cancel_method_, Json{{"requestId", id}});
  return ctx.Err() ? ctx.Err() : global::errs::kCanceled;
}

void Conn::ReadLoop(const std::weak_ptr<Conn>& self) {
  // While a message is handed on the reader holds the connection; it lets
  // go after. When that was the last reference the connection has ended
  // here, and when another thread is ending it that one closes the stream
  // and joins the reader: either way the reader returns without touching it
  // again. Between messages it holds nothing, so an owner's release ends it.
  std::shared_ptr<Conn> held;
  auto released = [&] {
    held.reset();
    return self.expired();
  };
  global::Error reason;
  // Lines are split in place over one buffer that the stream reads into:
  // [begin, end) is unread, and no newline lies in [begin, scanned). Only
  // an incomplete line is ever moved (to the front, before the next read),
  // and the buffer grows only for a line longer than it, up to the cap.
  std::vector<char> buf(kReadSize);
  std::size_t begin = 0, scanned = 0, end = 0;
  // The quick reader, with its record reused so its strings keep their room.
  ChunkLines quick;
  bool eof = false;
  while (!reason) {
    const char* data = buf.data();
    const void* found = scanned < end ? std::memchr(data + scanned, '\n', end - scanned) : nullptr;
    std::size_t nl;
    if (found != nullptr) {
      nl = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    } else {
      scanned = end;
      if (eof) {
        if (begin >= end) break;
        nl = end;
      } else {
        if (end - begin > max_line_) {
          reason = global::Error::New("token too long");
          break;
        }
        if (begin > 0) {
          std::memmove(buf.data(), buf.data() + begin, end - begin);
          end -= begin;
          scanned = end;
          begin = 0;
        }
        if (end == buf.size()) buf.resize(std::min(buf.size() * 2, max_line_ + 1));
        global::Error rerr;
        ssize_t n = stream_->Read(buf.data() + end, buf.size() - end, rerr);
        if (n < 0) {
          reason = rerr;
          break;
        }
        if (n == 0) {
          eof = true;
        } else {
          end += static_cast<std::size_t>(n);
        }
        continue;
      }
    }
    std::string_view line(data + begin, nl - begin);
    begin = nl + 1 > end ? end : nl + 1;
    scanned = begin;
    if (line.size() > max_line_) {
      reason = global::Error::New("token too long");
      break;
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.empty()) continue;
    if (on_update_ && !keep_update_text_ && quick.Read(line) == ChunkRead::kChunk) {
      if (!(held = self.lock())) return;
      on_update_(quick.Update());
      if (released()) return;
      continue;
    }
    Wire w;
    try {
      // Decoding and writing out a tree recurse on its depth: refuse deep
      // agent lines before nlohmann parses them.
      if (json::OffsetPastMaxDepth(line) < line.size()) {
        throw std::runtime_error(global::Sprintf("JSON nesting deeper than %d levels", json::kMaxDepth));
      }
      w.doc = Json::parse(line);
      if (!w.doc.is_object()) {
        throw std::runtime_error(global::Sprintf("json: cannot decode %s as a message object", w.doc.type_name()));
      }
      if (auto it = w.doc.find("id"); it != w.doc.end()) w.id = it->dump();
      if (auto it = w.doc.find("method"); it != w.doc.end() && !it->is_null()) w.method = it->get<std::string>();
      if (auto it = w.doc.find("result"); it != w.doc.end()) w.result = it->dump();
      if (auto it = w.doc.find("error"); it != w.doc.end() && !it->is_null()) {
        if (!it->is_object()) throw std::runtime_error("json: error is not an object");
        w.error = &*it;
      }
    } catch (const std::exception& e) {
      reason = global::Errorf("malformed message: %w", global::Error::New(e.what()));
      break;
    }
    if (!(held = self.lock())) return;
    Dispatch(w);
    if (released()) return;
  }
  if (!reason) reason = global::Error::New("unexpected EOF");
  if (cmd_) {
    std::unique_lock lk(stderr_mu_);
    stderr_cv_.wait_for(lk, std::chrono::milliseconds(250), [&] { return stderr_done_; });
  }
  if (!(held = self.lock())) return;
  Terminate(MakeClosedError({reason, stderr_ring_.Tail()}));
  // May end the connection here; nothing of it is touched after.
  held.reset();
}

void Conn::Dispatch(Wire& m) {
  const bool has_id = !m.id.empty() && m.id != "null";
  if (m.method && has_id) return DispatchRequest(m);
  if (m.method) return DispatchNotification(m);
  if (has_id) DispatchResponse(m);
}

void Conn::DispatchResponse(const Wire& m) {
  const Json& id = m.doc["id"];
  if (!id.is_number_integer()) return;
  std::shared_ptr<CallSlot> slot;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id.get<std::int64_t>());
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  if (m.error != nullptr) {
    RPCError e;
    try {
      if (auto c = m.error->find("code"); c != m.error->end() && c->is_number_integer()) e.Code = c->get<std::int64_t>();
      if (auto s = m.error->find("message"); s != m.error->end() && s->is_string()) e.Message = s->get<std::string>();
      if (auto d = m.error->find("data"); d != m.error->end()) e.Data = d->dump();
    } catch (const std::exception&) {
    }
    slot->Deliver({}, MakeRPCError(std::move(e)));
    return;
  }
  slot->Deliver(m.result, {});
}

void Conn::DispatchNotification(Wire& m) {
  if (*m.method == "session/update") {
    if (!on_update_) return;
    SessionUpdate u;
    try {
      Json& p = m.doc.at("params");
      if (auto s = p.find("sessionId"); s != p.end() && !s->is_null()) u.SessionID = s->get<std::string>();
      Json& up = p.at("update");
      if (!up.is_object()) return;
      if (auto k = up.find("sessionUpdate"); k != up.end() && !k->is_null()) u.Kind = k->get<std::string>();
      // The object travels decoded; its text is made only if asked for.
      u.Parsed = std::make_shared<const Json>(std::move(up));
    } catch (const std::exception&) {
      return;
    }
    on_update_(u);
    return;
  }
  if (*m.method == "$/cancel_request") {
    context::CancelFn cancel;
    try {
      const Json& p = m.doc.at("params");
      std::string key = p.at("requestId").dump();
      std::lock_guard lk(mu_);
      if (auto it = inbound_.find(key); it != inbound_.end()) cancel = it->second;
    } catch (const std::exception&) {
      return;
    }
    if (cancel) cancel();
    return;
  }
  if (on_notification_) {
    auto it = m.doc.find("params");
    on_notification_(*m.method, it != m.doc.end() ? it->dump() : std::string());
  }
}

void Conn::DispatchRequest(const Wire& m) {
  const std::string& method = *m.method;
  const bool served = (method == "fs/read_text_file" && OnReadTextFile) ||
                      (method == "fs/write_text_file" && OnWriteTextFile) ||
                      (method == "session/request_permission" && OnPermission);
  if (!served) {
    Reply(m.id, std::nullopt,
          MakeRPCError({-32601, global::Sprintf("method %q not supported by client", method), ""}));
    return;
  }
  auto [ctx, cancel] = context::WithCancel(context::Background());
  bool busy = false, duplicate = false;
  {
    std::lock_guard lk(mu_);
    if (terminated_) {
      cancel();
      return;
    }
    // An ID still in progress would take over the first request's cancel
    // entry, and the first one's end would erase the second's.
    duplicate = inbound_.contains(m.id);
    busy = !duplicate && handlers_running_ >= kMaxInboundHandlers;
    if (!busy && !duplicate) {
      inbound_[m.id] = cancel;
      ++handlers_running_;
    }
  }
  if (duplicate) {
    cancel();
    Reply(m.id, std::nullopt, MakeRPCError({-32600, global::Sprintf("request id %s is already in progress", m.id), ""}));
    return;
  }
  if (busy) {
    cancel();
    Reply(m.id, std::nullopt, MakeRPCError({-32000, "too many agent requests in progress", ""}));
    return;
  }
  std::string params;
  if (auto it = m.doc.find("params"); it != m.doc.end()) params = it->dump();
  // A thread per agent request (at most kMaxInboundHandlers; the destructor
  // waits for them): one may wait minutes for a person's answer. It starts
  // under mu_, so its entry is there when it ends.
  std::string failed;
  {
    std::lock_guard lk(mu_);
    try {
      // `cancel = cancel`: clang before 16 cannot capture a structured
      // binding by its name alone.
      std::jthread t([this, id = m.id, method, params = std::move(params), ctx = ctx, cancel = cancel] {
        RunHandler(id, method, params, ctx, cancel);
      });
      handlers_[m.id] = std::move(t);
    } catch (const std::system_error& e) {
      failed = e.what();
      inbound_.erase(m.id);
      --handlers_running_;
      done_cv_.notify_all();
    }
  }
  if (!failed.empty()) {
    cancel();
    Reply(m.id, std::nullopt, MakeRPCError({-32603, global::Sprintf("cannot serve the request: %s", failed), ""}));
  }
}

void Conn::RunHandler(const std::string& raw_id, const std::string& method, const std::string& params,
                      const context::Context& ctx, const context::CancelFn& cancel) {
  HandlerFrame frame{this};
  std::optional<Json> result;
  global::Error err;
  current_handler = &frame;
  Serve(method, params, ctx, result, err);
  current_handler = nullptr;
  // The handler let go of the connection, which has ended on this thread
  // and handed it to the reaper.
  if (frame.ended) return;
  Reply(raw_id, result, err);
  cancel();
  std::jthread self;
  {
    std::lock_guard lk(mu_);
    inbound_.erase(raw_id);
    --handlers_running_;
    if (auto it = handlers_.find(raw_id); it != handlers_.end()) {
      self = std::move(it->second);
      handlers_.erase(it);
    }
    done_cv_.notify_all();
  }
  // The connection may be gone from here; this thread only leaves.
  concurrency::JoinOrReap(self);
}

void Conn::Serve(const std::string& method, const std::string& params, const context::Context& ctx,
                 std::optional<Json>& result, global::Error& err) {
  // Each handler runs as a copy: one that lets go of the connection must
  // not end its own closure while it runs.
  try {
    Json p = params.empty() ? Json() : Json::parse(params);
    if (method == "fs/read_text_file") {
      const auto line = json::ValueOr<std::int64_t>(p, "line", 0);
      const auto limit = json::ValueOr<std::int64_t>(p, "limit", 0);
      auto text = ReadTextFileHandler(OnReadTextFile)(ctx, json::StringOr(p, "sessionId"), json::StringOr(p, "path"),
                                                      line, limit);
      if (text.ok()) {
        result = Json{{"content", *text}};
      } else {
        err = text.error();
      }
    } else if (method == "fs/write_text_file") {
      err = WriteTextFileHandler(OnWriteTextFile)(ctx, json::StringOr(p, "sessionId"), json::StringOr(p, "path"),
                                                  json::StringOr(p, "content"));
      if (!err) result = Json::object();
    } else {
      PermissionRequest req;
      from_json(p, req);
      auto out = PermissionHandler(OnPermission)(ctx, req);
      if (out.ok()) {
        Json o;
        to_json(o, *out);
        result = Json{{"outcome", o}};
      } else {
        err = out.error();
      }
    }
  } catch (const std::exception& e) {
    err = global::Error::New(e.what());
  }
}

void Conn::Reply(const std::string& raw_id, const std::optional<Json>& result, const global::Error& err) {
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = Json::parse(raw_id);
  if (err) {
    RPCError e{-32603, err.Text(), ""};
    if (const RPCError* r = err.As<RPCError>()) e = *r;
    if (err.Is(global::errs::kCanceled)) {
      e.Code = -32800;
      e.Message = "request cancelled";
    }
    Json ej = Json{{"code", e.Code}, {"message", e.Message}};
    if (!e.Data.empty()) ej["data"] = Json::parse(e.Data);
    msg["error"] = ej;
  } else {
    try {
      Json r = result ? *result : Json::object();
      (void)r.dump();
      msg["result"] = r;
    } catch (const std::exception& ex) {
      msg["error"] = Json{{"code", -32603}, {"message", ex.what()}};
    }
  }
  (void)WriteMessage(msg);
}

void Conn::Terminate(global::Error closed) {
  std::map<std::int64_t, std::shared_ptr<CallSlot>> pending;
  std::map<std::string, context::CancelFn> inbound;
  {
    std::lock_guard lk(mu_);
    if (terminated_) return;
    terminated_ = true;
    dead_err_ = closed;
    pending.swap(pending_);
    inbound.swap(inbound_);
    done_ = true;
  }
  done_cv_.notify_all();
  for (auto& [id, slot] : pending) slot->Deliver({}, closed);
  for (auto& [id, cancel] : inbound) cancel();
  if (on_closed_) on_closed_(closed);
}

global::Error Conn::Close() {
  bool first = false;
  // A connection whose child never started has nothing to close.
  if (!stream_) return {};
  std::call_once(close_once_, [&] {
    first = true;
    Terminate(MakeClosedError({}));
    global::Error err = stream_->Close();
    if (cmd_) StopProcess();
    if (err) close_err_ = global::Errorf("acp: close connection: %w", err);
  });
  return first ? close_err_ : global::Error();
}

void Conn::StopProcess() {
  auto exited = std::make_shared<std::promise<void>>();
  auto fut = exited->get_future();
  childproc::Process* p = cmd_.get();
  std::thread waiter([p, exited] {
    p->WaitExit();
    exited->set_value();
  });
  // Closed input is the agent's cue to leave.
  if (fut.wait_for(std::chrono::milliseconds(500)) == std::future_status::timeout) {
    if (term_grace_.count() > 0) {
      p->SignalGroup(SIGTERM);
      (void)fut.wait_for(term_grace_);
    }
    p->KillGroup();
    fut.wait();
  }
  waiter.join();
  // Whatever the agent started and left behind goes with the group.
  p->Kill();
  if (stderr_write_ >= 0) {
    std::uint64_t one = 1;
    (void)!write(stderr_write_, &one, sizeof one);
  }
  std::unique_lock lk(stderr_mu_);
  stderr_cv_.wait_for(lk, std::chrono::seconds(1), [&] { return stderr_done_; });
}

void Conn::PumpStderr(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stderr_write_, POLLIN, 0}};
    int rc = poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || p[1].revents != 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) stderr_ring_.Write(std::string_view(buf, static_cast<std::size_t>(n)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  close(fd);
  {
    std::lock_guard lk(stderr_mu_);
    stderr_done_ = true;
  }
  stderr_cv_.notify_all();
}

global::Result<std::shared_ptr<Conn>> Command(const context::Context* ctx, const std::string& name,
                                              const std::vector<std::string>& args,
                                              const std::optional<std::vector<std::string>>& env,
                                              const std::vector<Option>& opts) {
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { signal(SIGPIPE, SIG_IGN); });
  int out[2], in[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    return global::Errorf("acp: agent stdout pipe: %w", global::Error::New(std::strerror(errno)));
  }
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return global::Errorf("acp: agent stdin pipe: %w", global::Error::New(std::strerror(errno)));
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {out[0], out[1], in[0], in[1]}) close(fd);
    return global::Errorf("acp: agent stderr pipe: %w", global::Error::New(std::strerror(errno)));
  }
  std::vector<std::string> child_env;
  if (env) {
    child_env = *env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) child_env.emplace_back(*e);
  }
  std::shared_ptr<Conn> c(new Conn());
  for (const auto& o : opts) o(*c);
  const std::string program = FindProgram(name);
  global::Result<std::unique_ptr<childproc::Process>> proc =
      program.empty() ? global::Result<std::unique_ptr<childproc::Process>>(global::Error::New(
                            global::Sprintf("exec: %q: executable file not found in $PATH", name)))
                      : childproc::Process::Start({.program = program,
                                                   .args = args,
                                                   .env = child_env,
                                                   .fds = {},
                                                   .stderr_fd = err[1],
                                                   .stdin_fd = in[0],
                                                   .stdout_fd = out[1],
                                                   .dir = c->dir_});
  // The child has its own copies now.
  close(err[1]);
  close(in[0]);
  close(out[1]);
  if (!proc.ok()) {
    close(err[0]);
    close(in[1]);
    close(out[0]);
    return global::Errorf("acp: start agent %q: %w", name, proc.error());
  }
  c->stream_ = FdStream(out[0], in[1]);
  c->cmd_ = std::move(*proc);
  c->stderr_write_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  c->stderr_done_ = false;
  c->reader_ = std::jthread([raw = c.get(), weak = std::weak_ptr<Conn>(c)] { raw->ReadLoop(weak); });
  c->stderr_pump_ = std::thread([raw = c.get(), fd = err[0]] { raw->PumpStderr(fd); });
  if (ctx != nullptr) {
    std::weak_ptr<Conn> weak = c;
    c->watcher_ = std::make_unique<context::Registration>(ctx->OnCancel([weak, raw = c.get()] {
      // Close waits for the child; not on the cancelling thread. The watch
      // fires once, and the destructor drops it before it joins the closer.
      raw->closer_ = std::jthread([weak] {
        if (auto conn = weak.lock()) conn->Close();
      });
    }));
  }
  return c;
}

}  // namespace acpclient
