#include "zelk5/yqv/app/extapi.hpp"

#include <algorithm>
#include <any>
#include <chrono>
#include <iterator>
#include <vector>

#include "externalapi/endpoints.hpp"
#include "externalapi/manager.hpp"
#include "global/format.hpp"
#include "zelk5/yqv/app/acting.hpp"
#include "zelk5/yqv/app/app.hpp"
#include "zelk5/yqv/global/global.hpp"

namespace zelk5::yqv::app {

using ::global::Errorf;
using yqv::global::Log;

namespace {

constexpr std::string_view kMetaUser = "userID";
constexpr std::string_view kMetaDevice = "deviceID";

// The gateway's shared record of the socket (registered before the
// connect handler runs).
std::shared_ptr<externalapi::WSConnection> SharedOf(externalapi::Manager& m, const externalapi::WSConnection& c) {
  for (auto& s : m.Sockets().ConnectionsOf(c.APIKey.ID)) {
    if (s.get() == &c) return s;
  }
  return nullptr;
}

}  // namespace

std::string ExtEventName(std::string_view browser_event) {
  std::string name(browser_event);
  const std::string_view prefix = "zelk5_yqv.";
  for (auto at = name.find(prefix); at != std::string::npos; at = name.find(prefix, at)) name.erase(at, prefix.size());
  if (name.size() >= 4 && name.starts_with("yqv_")) name.erase(0, 4);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// One socket and its queue of frames. `writing` marks the one caller that
// writes to the socket (its own frame, then the queue); the others only
// add to the queue and count the frame in `queued`. A writer that finds
// nothing counted clears the mark and looks at the count once more; a
// caller that queued a frame tries the mark after counting it. Either the
// writer sees the frame or the caller gets the mark, so no frame is left
// behind, and a write with nobody else sending takes no lock but the
// socket's own.
struct ExtHub::Peer {
  std::shared_ptr<externalapi::WSConnection> socket;
  std::mutex mu;
  std::deque<std::shared_ptr<const std::string>> queue;  // guarded by mu
  std::atomic<std::size_t> queued{0};                    // queue.size(), changed under mu
  std::atomic<bool> writing{false};
  std::atomic<bool> dropped{false};
};

void ExtHub::Add(std::uint64_t user_id, std::shared_ptr<externalapi::WSConnection> socket) {
  auto p = std::make_shared<Peer>();
  p->socket = std::move(socket);
  std::unique_lock lock(mu_);
  auto& list = users_[user_id];
  auto next = std::make_shared<std::vector<PeerPtr>>(list ? *list : std::vector<PeerPtr>{});
  next->push_back(std::move(p));
  list = std::move(next);
}

void ExtHub::Remove(std::uint64_t user_id, const externalapi::WSConnection* socket) {
  std::unique_lock lock(mu_);
  auto it = users_.find(user_id);
  if (it == users_.end()) return;
  auto next = std::make_shared<std::vector<PeerPtr>>(*it->second);
  std::erase_if(*next, [&](const PeerPtr& p) { return p->socket.get() == socket; });
  if (next->empty()) {
    users_.erase(it);
  } else {
    it->second = std::move(next);
  }
}

bool ExtHub::HasDevice(std::uint64_t user_id, const std::string& device_id) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(user_id);
  if (it == users_.end()) return false;
  return std::any_of(it->second->begin(), it->second->end(),
                     [&](const PeerPtr& p) { return SocketDevice(*p->socket) == device_id; });
}

std::size_t ExtHub::SocketCount(std::uint64_t user_id) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(user_id);
  return it == users_.end() ? 0 : it->second->size();
}

std::uint64_t ExtHub::Dropped() const { return dropped_.load(std::memory_order_relaxed); }

void ExtHub::FanoutEvent(std::uint64_t user_id, std::string_view browser_event, const json::Value& payload) {
  Fanout(user_id, ExtEventName(browser_event), payload);
}

void ExtHub::Fanout(std::uint64_t user_id, std::string_view type, const json::Value& payload) {
  std::shared_ptr<const std::vector<PeerPtr>> peers;
  {
    std::shared_lock lock(mu_);
    auto it = users_.find(user_id);
    if (it == users_.end()) return;
    peers = it->second;  // the list as it is now; changes make a new one
  }
  std::shared_ptr<const std::string> text;
  try {
    text = std::make_shared<const std::string>(FrameText(type, payload));
  } catch (const std::exception& e) {
    Log().Errorf("extapi ws: marshal %s: %v", std::string(type), std::string(e.what()));
    return;
  }
  for (const auto& p : *peers) Enqueue(user_id, p, text);
}

std::string FrameText(std::string_view type, const json::Value& payload) {
  // The payload's text with the type added before its closing brace: no
  // copy of the payload. One that is no object, or carries a "type" of its
  // own, is rebuilt as a value.
  if (payload.is_object() && !payload.empty() && !payload.contains("type")) {
    std::string text = json::Dump(payload);
    text.pop_back();  // '}'
    text += ",\"type\":";
    text += json::Dump(json::Value(std::string(type)));
    text += '}';
    return text;
  }
  json::Value frame = payload.is_object() ? payload : json::Value::object();
  frame["type"] = std::string(type);
  return json::Dump(frame);
}

void ExtHub::Enqueue(std::uint64_t user_id, const PeerPtr& p, const std::shared_ptr<const std::string>& frame) {
  if (p->dropped.load(std::memory_order_acquire)) return;
  // The frame to write: the caller's own (no reference taken), then those
  // taken from the queue (held while written).
  const std::string* next = nullptr;
  std::shared_ptr<const std::string> held;
  if (!p->writing.exchange(true)) {
    next = frame.get();  // this caller writes, its own frame first
  } else {
    {
      std::lock_guard lock(p->mu);
      if (p->queue.size() >= queue_frames_) {
        p->queue.pop_front();
        dropped_.fetch_add(1, std::memory_order_relaxed);
      } else {
        p->queued.fetch_add(1);
      }
      p->queue.push_back(frame);
    }
    // The writer may have finished before the frame was counted: then this
    // caller takes over; otherwise the writer takes the frame.
    if (p->writing.exchange(true)) return;
  }
  for (;;) {
    if (next) {
      bool sent = false;
      {
        std::lock_guard write(p->socket->WriteMu);
        sent = p->socket->RawConn && p->socket->RawConn->Send(*next, web::WsType::kText);
      }
      if (!sent) {
        p->dropped.store(true, std::memory_order_release);
        {
          std::lock_guard lock(p->mu);
          p->queue.clear();
          p->queued.store(0);
        }
        Drop(user_id, p);
        return;  // the writing mark stays: nothing is written to it again
      }
    }
    next = nullptr;
    if (held) held.reset();
    if (p->queued.load() == 0) {
      // Nothing counted: give the mark up, unless a frame was counted
      // meanwhile and its caller did not take the mark.
      p->writing.store(false);
      if (p->queued.load() == 0 || p->writing.exchange(true)) return;
    }
    std::lock_guard lock(p->mu);
    if (p->queue.empty()) {
      // Another writer took the frames while the mark was given up.
      p->writing.store(false);
      if (p->queued.load() == 0 || p->writing.exchange(true)) return;
      continue;
    }
    held = std::move(p->queue.front());
    next = held.get();
    p->queue.pop_front();
    p->queued.fetch_sub(1);
  }
}

void ExtHub::Drop(std::uint64_t user_id, const PeerPtr& p) {
  Remove(user_id, p->socket.get());
  p->socket->Close();
  if (p->socket->RawConn) p->socket->RawConn->Close(web::kWsClosePolicy);
}

std::uint64_t SocketUser(const externalapi::WSConnection& socket) {
  std::shared_lock lock(socket.Mu);
  auto it = socket.Metadata.find(std::string(kMetaUser));
  if (it == socket.Metadata.end()) return 0;
  const auto* v = std::any_cast<std::uint64_t>(&it->second);
  return v != nullptr ? *v : 0;
}

std::string SocketDevice(const externalapi::WSConnection& socket) {
  std::shared_lock lock(socket.Mu);
  auto it = socket.Metadata.find(std::string(kMetaDevice));
  if (it == socket.Metadata.end()) return {};
  const auto* v = std::any_cast<std::string>(&it->second);
  return v != nullptr ? *v : std::string();
}

// ---- the app's declarations ----

namespace {

// The external endpoints in their order; each runs the browser route of the
// same method and path, which RegisterExtAPI fills in.
constexpr externalapi::Endpoint<YqvApp> kExtRows[] = {
    {.method = "GET",
     .path = "/connections",
     .scope = "yqv.read",
     .description = "List cex/dex datasource connections usable by YQV"},
    {.method = "GET", .path = "/accounts/list", .scope = "yqv.read", .description = "List trading accounts"},
    {.method = "POST",
     .path = "/accounts/markets",
     .scope = "yqv.read",
     .description = "List markets for an account's datasource connection (GET_MARKETS only)"},
    {.method = "POST", .path = "/accounts/save", .scope = "yqv.write", .description = "Save a trading account"},
    {.method = "POST", .path = "/accounts/remove", .scope = "yqv.write", .description = "Remove a trading account"},
    {.method = "GET", .path = "/timeframes", .scope = "yqv.read", .description = "List the acting user's timeframes"},
    {.method = "POST",
     .path = "/timeframes/save",
     .scope = "yqv.write",
     .description = "Save one of the user's timeframes"},
    {.method = "POST",
     .path = "/timeframes/delete",
     .scope = "yqv.write",
     .description = "Delete one of the user's timeframes"},
    {.method = "GET",
     .path = "/triggers/list",
     .scope = "yqv.read",
     .description = "List triggers with live execution state"},
    {.method = "POST", .path = "/triggers/save", .scope = "yqv.write", .description = "Create or update a trigger"},
    {.method = "POST", .path = "/triggers/remove", .scope = "yqv.write", .description = "Remove a trigger"},
    {.method = "POST", .path = "/triggers/toggle", .scope = "yqv.write", .description = "Enable or disable a trigger"},
    {.method = "POST",
     .path = "/triggers/reset-data",
     .scope = "yqv.write",
     .description = "Reset a trigger's persisted data"},
    {.method = "POST",
     .path = "/triggers/reset-flips",
     .scope = "yqv.write",
     .description = "Reset a trigger's flip counter"},
    {.method = "POST",
     .path = "/triggers/manual-signal",
     .scope = "yqv.write",
     .description = "Fire a manual signal for a trigger"},
    {.method = "POST",
     .path = "/triggers/close-position",
     .scope = "yqv.write",
     .description = "Close a trigger's open position"},
    {.method = "POST",
     .path = "/triggers/cancel-order",
     .scope = "yqv.write",
     .description = "Cancel one open SL/TP order of a trigger"},
    {.method = "POST",
     .path = "/triggers/move-order",
     .scope = "yqv.write",
     .description = "Move one open SL/TP/limit order of a trigger"},
    {.method = "POST",
     .path = "/triggers/active-range",
     .scope = "yqv.read",
     .description = "Fetch a trigger's active range"},
    {.method = "POST",
     .path = "/triggers/ranges",
     .scope = "yqv.read",
     .description = "Fetch a trigger's historical ranges"},
    {.method = "POST",
     .path = "/triggers/signals",
     .scope = "yqv.read",
     .description = "Fetch a trigger's historical signals"},
    {.method = "POST",
     .path = "/triggers/orders",
     .scope = "yqv.read",
     .description = "Fetch a trigger's trade orders"},
    {.method = "GET",
     .path = "/trigger-presets/list",
     .scope = "yqv.read",
     .description = "List saved trigger presets"},
    {.method = "POST", .path = "/trigger-presets/save", .scope = "yqv.write", .description = "Save a trigger preset"},
    {.method = "POST",
     .path = "/trigger-presets/remove",
     .scope = "yqv.write",
     .description = "Remove a trigger preset"},
    {.method = "POST", .path = "/ohlcv", .scope = "yqv.read", .description = "Fetch historical OHLCV candles"},
    {.method = "POST",
     .path = "/ohlcv/subscribe",
     .scope = "yqv.read",
     .description = "Subscribe to live OHLCV candles (push rides the live-push WS)"},
    {.method = "POST",
     .path = "/ohlcv/unsubscribe",
     .scope = "yqv.read",
     .description = "Drop an OHLCV stream subscription"},
    {.method = "GET",
     .path = "/ohlcv/status",
     .scope = "yqv.read",
     .description = "List live OHLCV stream subscriptions"},
    {.method = "POST",
     .path = "/proxy/state",
     .scope = "yqv.read",
     .description = "Fetch the market proxy state for a symbol"},
};

constexpr externalapi::Socket<YqvApp> kPushSocket{
    .max_connections_per_key = 2,
    .max_subscriptions_per_conn = 1,
    .messages = {.rps = 20, .burst = 40},
    .ping_interval = std::chrono::seconds(30),
    .pong_timeout = std::chrono::seconds(10),
    .on_connect = &YqvApp::ExtSocketConnect,
    // The socket only pushes: what a client sends is ignored.
    .on_disconnect = &YqvApp::ExtSocketDisconnect,
};

constexpr externalapi::Endpoint<YqvApp> kPush[] = {
    {.method = "WS",
     .path = "/ws",
     .scope = "yqv.read",
     .description = "YQV live push — strategy state, ranges, signals, OHLCV candles, account updates",
     .limit = {.rps = 10, .burst = 20},
     .socket = &kPushSocket},
};

constexpr externalapi::EndpointTable kTable{
    .app_id = yqv::global::kAppID, .app_scope = yqv::global::kAppID, .limit = {.rps = 30, .burst = 60}};

}  // namespace

::global::Error YqvApp::RegisterExtAPI() {
  std::vector<externalapi::Endpoint<YqvApp>> rows(std::begin(kExtRows), std::end(kExtRows));
  for (auto& row : rows) {
    for (const auto& table : {Routes(), ExternalOnlyRoutes()}) {
      for (const auto& r : table) {
        if (r.method == row.method && r.path == row.path) row.handler = r.handler;
      }
    }
  }
  // A browser route still without its handler is offered once it has one.
  return externalapi::Mount(kTable, *this, rows);
}

::global::Error YqvApp::RegisterExtAPIWS() { return externalapi::Mount(kTable, *this, kPush); }

::global::Error YqvApp::ExtSocketConnect(externalapi::WSConnection& c) {
  externalapi::Manager* m = externalapi::GetManager();
  if (m == nullptr) return Errorf("extapi manager not initialized");
  auto key = m->Keys().GetAPIKeyByID(c.APIKey.ID);
  if (!key.ok()) return Errorf("resolve key owner: %w", key.error());
  if (key->UserID == 0) return Errorf("api key %d has no owner", key->ID);
  {
    std::lock_guard write(c.WriteMu);
    if (!c.RawConn || !c.RawConn->Send(json::Dump(json::Value{{"type", "hello"}}), web::WsType::kText)) {
      return Errorf("write hello: %w", Errorf("connection closed"));
    }
  }
  {
    std::unique_lock meta(c.Mu);
    c.Metadata[std::string(kMetaUser)] = key->UserID;
    c.Metadata[std::string(kMetaDevice)] = ExtAPIDeviceID(key->ID);
  }
  // The gateway keeps the record shared while the socket lives.
  auto self = SharedOf(*m, c);
  if (!self) return Errorf("socket not registered");
  o_.hub->Add(key->UserID, std::move(self));
  return {};
}

void YqvApp::ExtSocketDisconnect(externalapi::WSConnection& c) {
  const std::uint64_t uid = SocketUser(c);
  const std::string device = SocketDevice(c);
  if (uid != 0) o_.hub->Remove(uid, &c);
  // The key's candle streams end with its last socket.
  if (!device.empty() && !o_.hub->HasDevice(uid, device)) Streams().CleanupDeviceStreams(device);
}

}  // namespace zelk5::yqv::app
