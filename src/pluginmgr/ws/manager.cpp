#include "pluginmgr/ws/manager.hpp"

#include <cctype>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "concurrency/channel.hpp"
#include "context/context.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "pluginmgr/internal/log.hpp"
#include "pluginmgr/pstats/pstats.hpp"
#include "web/ws_client.hpp"

namespace pluginmgr::ws {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr clk::Duration kControlWriteWait = 5s;
constexpr clk::Duration kDefaultPongWait = 60s;
constexpr clk::Duration kHeartbeatPoll = 500ms;
constexpr std::size_t kWriteQueue = 64;

struct OutboundMessage {
  int message_type = kTextFrame;  // 1 text, 2 binary, 9 ping
  std::string data;
  std::optional<SteadyTime> deadline;
};

// "x-api-key" -> "X-Api-Key": the first letter and each after a hyphen upper
// case, the rest lower case.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    const auto u = static_cast<unsigned char>(ch);
    ch = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = ch == '-';
  }
  return out;
}

}  // namespace

struct Manager::Connection {
  std::string ID;
  std::string URL;
  std::map<std::string, std::string> Headers;

  std::shared_mutex mutex;               // guards conn
  std::shared_ptr<web::WsClient> conn;   // set once the dial succeeded, taken at the end
  std::shared_ptr<web::WsClient> ended;  // the client after the end, destroyed with the connection
  context::Context stop;                 // done when the connection ends
  context::CancelFn fire_stop;
  concurrency::Channel<OutboundMessage> write_ch{kWriteQueue};
  std::atomic<bool> close_once{false};
  bool established = false;  // counted in the gauge

  std::shared_mutex app_heartbeat_mu;
  std::optional<AppHeartbeatSpec> app_heartbeat;

  std::shared_mutex transport_ping_mu;
  clk::Duration transport_ping_interval{0};
  clk::Duration transport_pong_wait{0};

  // The transport pump's wake-up: a notice pending, or the end.
  std::mutex wake_mu;
  std::condition_variable_any wake_cv;
  bool ping_update = false;

  // The reader learns why the client ended from the client's I/O thread.
  std::mutex end_mu;
  std::condition_variable end_cv;
  std::optional<web::WsEnd> end;

  std::shared_ptr<web::WsClient> Socket() {
    std::shared_lock lock(mutex);
    return conn;
  }
};

template <class... A>
void Manager::Debug(const char* fmt, const A&... a) {
  if (debug_ws_.load(std::memory_order_relaxed)) Log().Debugf(fmt, a...);
}

Manager::Manager(ManagerOptions options) : options_(std::move(options)) {}

Manager::~Manager() { CloseAllAndWait(); }

void Manager::CloseAllAndWait() {
  CloseAll();
  // One waiter at a time, so that none returns while another still joins
  // the threads it took.
  std::lock_guard waiting(wait_mu_);
  for (;;) {
    std::vector<TaskThread> ending;
    {
      std::lock_guard lock(tasks_mu_);
      ending.swap(tasks_);
    }
    if (ending.empty()) return;
    ending.clear();  // joins; a connection made meanwhile comes in the next round
  }
}

void Manager::SetDebug(bool on) { debug_ws_.store(on); }

void Manager::SetDumper(std::shared_ptr<WSDumper> dumper) {
  std::lock_guard lock(dumper_mu_);
  dumper_ = std::move(dumper);
}

void Manager::Dump(bool out, const Connection& c, int frame_type, std::string_view payload) {
  std::shared_ptr<WSDumper> d;
  {
    std::lock_guard lock(dumper_mu_);
    d = dumper_;
  }
  if (!d) return;
  if (out) {
    d->DumpOut(c.ID, c.URL, frame_type, payload);
  } else {
    d->DumpIn(c.ID, c.URL, frame_type, payload);
  }
}

template <class V>
std::shared_ptr<Manager::Connection> Manager::FindOrKeep(const std::string& id, std::map<std::string, V>& pending,
                                                       const V& value) {
  std::unique_lock lock(mutex_);
  if (auto it = connections_.find(id); it != connections_.end()) return it->second;
  pending[id] = value;
  return nullptr;
}

std::shared_ptr<Manager::Connection> Manager::Find(const std::string& id) {
  std::shared_lock lock(mutex_);
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

global::Error Manager::SetAppHeartbeat(const std::string& id, const AppHeartbeatSpec& spec) {
  auto c = FindOrKeep(id, pending_app_heartbeat_, spec);
  if (!c) return {};
  std::unique_lock lock(c->app_heartbeat_mu);
  c->app_heartbeat = spec;
  return {};
}

global::Error Manager::SetTransportPing(const std::string& id, clk::Duration interval) {
  auto c = FindOrKeep(id, pending_transport_ping_, interval);
  if (!c) return {};
  {
    std::unique_lock lock(c->transport_ping_mu);
    c->transport_ping_interval = interval;
    c->transport_pong_wait = interval > clk::Duration::zero() ? 2 * interval : clk::Duration::zero();
  }
  {
    std::lock_guard lock(c->wake_mu);
    c->ping_update = true;
  }
  c->wake_cv.notify_all();
  Debug("set transport ping id=%s interval=%s", id, interval);
  return {};
}

global::Error Manager::Connect(const std::string& id, const std::string& url,
                               const std::map<std::string, std::string>& headers,
                               std::shared_ptr<MessageHandler> handler) {
  auto c = std::make_shared<Connection>();
  c->ID = id;
  c->URL = url;
  c->Headers = headers;
  std::tie(c->stop, c->fire_stop) = context::WithCancel(context::Background());
  {
    std::unique_lock lock(mutex_);
    if (connections_.contains(id)) return global::Errorf("connection %s already exists", id);
    if (auto it = pending_app_heartbeat_.find(id); it != pending_app_heartbeat_.end()) {
      c->app_heartbeat = it->second;
      pending_app_heartbeat_.erase(it);
    }
    if (auto it = pending_transport_ping_.find(id); it != pending_transport_ping_.end()) {
      // The interval only: such a connection reads under the 60-second deadline.
      c->transport_ping_interval = it->second;
      pending_transport_ping_.erase(it);
    }
    connections_[id] = c;
    handlers_[id] = handler;
  }
  Debug("connecting id=%s url=%s headers=%d", id, url, headers.size());
  handler->OnStateChange(id, "connecting", "");

  web::WsClientOptions opts;
  for (const auto& [name, value] : headers) {
    if (!name.empty()) opts.headers.emplace_back(CanonicalHeaderKey(name), value);
  }
  opts.connect_timeout = options_.handshake_timeout;
  opts.use_env_proxy = true;
  opts.idle_timeout = std::chrono::seconds(0);  // the deadlines below keep time
  opts.max_message_bytes = options_.max_message_bytes;
  opts.pause_when_full = true;
  opts.max_queued_messages = 1;
  opts.tls_context = options_.tls_context;
  // The client lives inside the connection and joins its I/O thread when
  // destroyed, so these never outlive `raw`.
  Connection* raw = c.get();
  opts.on_ping = [this, raw](std::string_view payload) {
    ApplyReadDeadline(*raw);
    Dump(false, *raw, kPingFrame, payload);
    // The client answers with a pong of the same payload.
    Dump(true, *raw, kPongFrame, payload);
  };
  opts.on_pong = [this, raw](std::string_view) { ApplyReadDeadline(*raw); };
  opts.on_end = [raw](const web::WsEnd& why) {
    {
      std::lock_guard lock(raw->end_mu);
      raw->end = why;
    }
    raw->end_cv.notify_all();
  };

  auto dialled = web::WsClient::Connect(url, std::move(opts));
  if (!dialled.ok()) {
    Debug("dial failed id=%s url=%s err=%v", id, url, dialled.error());
    {
      std::unique_lock lock(mutex_);
      if (auto it = connections_.find(id); it != connections_.end() && it->second == c) {
        connections_.erase(it);
        handlers_.erase(id);
      }
    }
    c->fire_stop();
    handler->OnStateChange(id, "error", global::Sprintf("failed to connect: %v", dialled.error()));
    return dialled.error();
  }
  {
    std::unique_lock lock(c->mutex);
    if (c->close_once.load()) {
      // Closed while dialling: the handler has heard "disconnected".
      (*dialled)->Cut();
      c->ended = std::shared_ptr<web::WsClient>(std::move(*dialled));
      return global::Errorf("connection %s closed", id);
    }
    c->conn = std::shared_ptr<web::WsClient>(std::move(*dialled));
    c->established = true;
  }
  pstats::RecordWSConnectionOpened();
  Debug("connected id=%s url=%s", id, url);
  handler->OnStateChange(id, "connected", "");
  StartTask(c, &Manager::WritePump);
  StartTask(c, &Manager::TransportPingPump);
  StartTask(c, &Manager::AppHeartbeatPump);
  StartTask(c, &Manager::ReadMessages);
  return {};
}

void Manager::StartTask(std::shared_ptr<Connection> c, void (Manager::*task)(std::shared_ptr<Connection>)) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasks_mu_);
  // Threads that have ended their task are joined here (they only return by
  // now), so the list holds the open connections' tasks and those closing.
  std::erase_if(tasks_, [](const TaskThread& t) { return t.ended->load(); });
  // Each pump lasts as long as its connection, so a thread of its own rather
  // than a pool worker; CloseAllAndWait joins every one.
  tasks_.push_back({ended, std::jthread([this, c = std::move(c), task, ended]() mutable {
                      (this->*task)(std::move(c));
                      // `c` is gone here; the last task takes the connection
                      // (and its client) with it.
                      ended->store(true);
                    })});
}

global::Error Manager::Send(const std::string& id, std::string_view data, bool is_binary) {
  auto c = Find(id);
  if (!c) return global::Errorf("connection %s not found", id);
  if (!c->Socket()) return global::Errorf("connection %s not established", id);
  const int type = is_binary ? kBinaryFrame : kTextFrame;
  Dump(true, *c, type, data);
  Debug("queue send id=%s type=%s bytes=%d", id, is_binary ? "binary" : "text", data.size());
  if (c->write_ch.Send(OutboundMessage{.message_type = type, .data = std::string(data)}, c->stop)) {
    return global::Errorf("connection %s closed", id);
  }
  return {};
}

global::Error Manager::SendControlPing(const std::string& id, std::string_view payload, clk::Duration timeout) {
  auto c = Find(id);
  if (!c) return global::Errorf("connection %s not found", id);
  if (!c->Socket()) return global::Errorf("connection %s not established", id);
  if (timeout <= clk::Duration::zero()) timeout = kControlWriteWait;
  const SteadyTime deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  if (c->write_ch.Send(OutboundMessage{.message_type = kPingFrame, .data = std::string(payload), .deadline = deadline},
                       c->stop)) {
    return global::Errorf("connection %s closed", id);
  }
  Dump(true, *c, kPingFrame, payload);
  return {};
}

void Manager::WritePump(std::shared_ptr<Connection> c) {
  auto sock = c->Socket();
  if (!sock) return;
  for (;;) {
    auto m = c->write_ch.Receive(c->stop);
    if (!m.ok()) return;  // the end: what is still queued is dropped
    global::Error err;
    if (m->message_type == kPingFrame) {
      Debug("write control ping id=%s payload=%d", c->ID, m->data.size());
      const SteadyTime deadline = m->deadline.value_or(std::chrono::steady_clock::now() + kControlWriteWait);
      err = sock->Ping(std::move(m->data), deadline);
    } else {
      Debug("write message id=%s mt=%d bytes=%d", c->ID, m->message_type, m->data.size());
      err = sock->Write(std::move(m->data), m->message_type == kBinaryFrame ? web::WsType::kBinary : web::WsType::kText);
    }
    if (err) {
      if (err.Is(global::errs::kClosed)) err = global::Error::New("use of closed network connection");
      CloseConnection(c, err);
      return;
    }
  }
}

void Manager::ApplyReadDeadline(Connection& c) {
  clk::Duration wait;
  {
    std::shared_lock lock(c.transport_ping_mu);
    wait = c.transport_pong_wait;
  }
  if (wait <= clk::Duration::zero()) wait = kDefaultPongWait;
  std::shared_ptr<web::WsClient> sock;
  {
    std::shared_lock lock(c.mutex);
    sock = c.conn;
  }
  if (sock) {
    sock->SetReadDeadline(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
  }
}

void Manager::ReadMessages(std::shared_ptr<Connection> c) {
  auto sock = c->Socket();
  if (!sock) {
    CloseConnection(c, {});
    return;
  }
  ApplyReadDeadline(*c);
  global::Error cause;
  while (!c->stop.IsDone()) {
    auto m = sock->Receive(std::chrono::hours(1));
    if (!m.ok()) {
      if (m.error().Is(global::errs::kTimeout)) continue;
      // The client has ended; its I/O thread says why right after.
      std::unique_lock lock(c->end_mu);
      c->end_cv.wait(lock, [&] { return c->end.has_value(); });
      if (c->end->peer_closed) {
        cause = global::Errorf("close %d: %s", c->end->code, c->end->reason);
      } else {
        cause = c->end->error ? c->end->error : global::Error::New("connection closed");
      }
      break;
    }
    const bool binary = m->type == web::WsType::kBinary;
    Debug("read message id=%s type=%s bytes=%d", c->ID, binary ? "binary" : "text", m->data.size());
    Dump(false, *c, binary ? kBinaryFrame : kTextFrame, m->data);
    ApplyReadDeadline(*c);
    std::shared_ptr<MessageHandler> h;
    {
      std::shared_lock lock(mutex_);
      if (auto it = handlers_.find(c->ID); it != handlers_.end()) h = it->second;
    }
    if (h) h->OnMessage(c->ID, m->data, binary);
  }
  CloseConnection(c, cause);
}

void Manager::TransportPingPump(std::shared_ptr<Connection> c) {
  std::optional<SteadyTime> next_tick;  // the ticker, when one runs
  clk::Duration last{0};
  const std::stop_token st = c->stop.StopToken();
  for (;;) {
    clk::Duration interval;
    {
      std::shared_lock lock(c->transport_ping_mu);
      interval = c->transport_ping_interval;
    }
    if (interval != last) next_tick.reset();
    last = interval;
    std::unique_lock lock(c->wake_mu);
    if (interval <= clk::Duration::zero()) {
      c->wake_cv.wait(lock, st, [&] { return c->ping_update; });
      if (st.stop_requested()) return;
      c->ping_update = false;
      continue;
    }
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    if (!next_tick) next_tick = std::chrono::steady_clock::now() + period;
    const bool woken = c->wake_cv.wait_until(lock, st, *next_tick, [&] { return c->ping_update; });
    if (st.stop_requested()) return;
    if (woken) {
      c->ping_update = false;
      continue;
    }
    lock.unlock();
    *next_tick += period;
    Debug("send control ping id=%s interval=%s", c->ID, interval);
    if (auto err = SendControlPing(c->ID, "", kControlWriteWait)) {
      Log().Errorf("failed to send transport ping for connection %s: %v", c->ID, err);
    }
  }
}

void Manager::AppHeartbeatPump(std::shared_ptr<Connection> c) {
  std::optional<SteadyTime> next_tick;
  std::chrono::steady_clock::duration period{0};
  for (;;) {
    std::optional<AppHeartbeatSpec> spec;
    {
      std::shared_lock lock(c->app_heartbeat_mu);
      spec = c->app_heartbeat;
    }
    const bool active = spec && spec->ClientPingInterval > clk::Duration::zero() && !spec->MatchJSONField.empty() &&
                        !spec->PingValue.empty();
    if (!active) {
      if (c->stop.Wait(kHeartbeatPoll)) return;
      continue;
    }
    // The ticker keeps the period it started with.
    if (!next_tick) {
      period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(spec->ClientPingInterval);
      next_tick = std::chrono::steady_clock::now() + period;
    }
    const auto wait = *next_tick - std::chrono::steady_clock::now();
    if (c->stop.Wait(std::chrono::duration_cast<clk::Duration>(wait))) return;
    *next_tick += period;
    // Put together as it is, without escaping.
    (void)Send(c->ID, "{\"" + spec->MatchJSONField + "\":\"" + spec->PingValue + "\"}", false);
  }
}

void Manager::CloseConnection(const std::shared_ptr<Connection>& c, const global::Error& cause) {
  if (c->close_once.exchange(true)) return;
  c->fire_stop();
  std::shared_ptr<web::WsClient> sock;
  bool was_established;
  {
    std::unique_lock lock(c->mutex);
    sock = std::move(c->conn);
    c->conn.reset();
    was_established = c->established;
    c->established = false;
  }
  if (sock) {
    sock->Cut();
    std::unique_lock lock(c->mutex);
    c->ended = std::move(sock);  // joined when the connection goes, never on its own I/O thread
  }
  if (was_established) pstats::RecordWSConnectionClosed();
  std::shared_ptr<MessageHandler> h;
  {
    std::unique_lock lock(mutex_);
    if (auto it = connections_.find(c->ID); it != connections_.end() && it->second == c) {
      connections_.erase(it);
      if (auto hit = handlers_.find(c->ID); hit != handlers_.end()) {
        h = std::move(hit->second);
        handlers_.erase(hit);
      }
    }
  }
  if (!h) return;
  if (cause) h->OnStateChange(c->ID, "error", global::Sprintf("read error: %v", cause));
  h->OnStateChange(c->ID, "disconnected", "");
}

global::Error Manager::Close(const std::string& id) {
  auto c = Find(id);
  if (!c) return global::Errorf("connection %s not found", id);
  CloseConnection(c, {});
  return {};
}

void Manager::CloseAll() {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [id, c] : connections_) ids.push_back(id);
  }
  for (const auto& id : ids) (void)Close(id);
}

}  // namespace pluginmgr::ws
