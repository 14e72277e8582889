#include "ws/ws.hpp"

#include <algorithm>
#include <any>
#include <cctype>
#include <utility>

#include "auth/jwt.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/random.hpp"
#include "global/resp.hpp"
#include "session/session.hpp"
#include "ws/frame.hpp"
#include "ws/internal/log.hpp"

namespace ws {
namespace internal {
const std::vector<std::string>& InitialEvents();
}  // namespace internal

namespace {

constexpr std::string_view kSessionLocal = "ws.session";
constexpr std::string_view kStateLocal = "ws.state";

constexpr std::string_view kNamespaceConnect = "_OnNamespaceConnect";
constexpr std::string_view kNamespaceDisconnect = "_OnNamespaceDisconnect";
constexpr std::string_view kRoomJoin = "_OnRoomJoin";
constexpr std::string_view kRoomLeave = "_OnRoomLeave";

// What one socket connection carries between its callbacks. The callbacks of
// a connection run one at a time; `connected` and `rooms` are only touched by
// them.
struct ConnState {
  ConnPtr conn;
  session::SessionPtr session;  // of the upgrade request; may be null
  bool connected = false;       // to the namespace
  // The rooms the connection is in (at most kMaxRoomsPerConn), as the hub's
  // room map has them.
  std::set<std::string, std::less<>> rooms;
};

class Hub {
 public:
  Hub(RoomAccess room_access, UserLookup lookup_user)
      : room_access_(std::move(room_access)), lookup_user_(std::move(lookup_user)) {}

  void OnOpen(web::WsConn& socket);
  void OnMessage(web::WsConn& socket, std::string_view data);
  void OnClose(web::WsConn& socket);

  void Broadcast(std::string_view room, std::string_view event, const json::Value& data,
                 std::string_view except_id);

 private:
  void Connect(ConnState& st, const web::WsConn& socket);
  void Disconnect(ConnState& st, const web::WsConn& socket);
  void JoinRoom(ConnState& st, web::WsConn& socket, const Frame& f);
  // Leaves `room`, or every room when it is empty.
  void Leave(ConnState& st, std::string_view room);
  void LeaveRooms(const ConnPtr& conn, std::string_view only_room);

  RoomAccess room_access_;
  UserLookup lookup_user_;

  std::mutex rooms_mu_;
  // Room name -> members in join order.
  std::map<std::string, std::vector<ConnPtr>, std::less<>> rooms_;

  // Keeps broadcasts in call order: each is queued on every member before
  // the next one starts.
  std::mutex broadcast_mu_;
};

struct Global {
  std::mutex mu;
  std::shared_ptr<Hub> hub;
  std::mutex events_mu;
  std::vector<std::string> events = internal::InitialEvents();
  ConnMap connections;
  std::mutex gates_mu;
  // Room-name prefix -> gate.
  std::map<std::string, RoomGate, std::less<>> gates;
};

}  // namespace

// What one server holds: its hub, its event names and its connections.
struct Registry {
  Global global;
};

namespace {

Global& G() { return global::SlotOf<Registry>().Get().global; }

std::shared_ptr<Hub> CurrentHub() {
  std::lock_guard lock(G().mu);
  return G().hub;
}

// The gate of the room, if a registered prefix begins its name.
std::optional<std::pair<RoomGate, std::string_view>> GateOf(std::string_view room) {
  std::lock_guard lock(G().gates_mu);
  for (const auto& [prefix, gate] : G().gates) {
    if (room.starts_with(prefix)) return std::pair{gate, room.substr(prefix.size())};
  }
  return std::nullopt;
}

std::shared_ptr<ConnState> StateOf(const web::WsConn& socket) {
  std::any v = socket.Locals(kStateLocal);
  auto* st = std::any_cast<std::shared_ptr<ConnState>>(&v);
  return st ? *st : nullptr;
}

std::string MsgBody(std::string_view event, const json::Value& data, const std::optional<bool>& sending_device,
                    const std::optional<bool>& sender, const json::Raw* raw = nullptr) {
  std::string out = "{\"event\":";
  json::AppendString(out, event);
  out += ",\"data\":";
  if (raw != nullptr) {
    out += raw->text;
  } else {
    json::AppendValue(out, data);
  }
  if (sending_device) out += *sending_device ? ",\"isSendingDevice\":true" : ",\"isSendingDevice\":false";
  if (sender) out += *sender ? ",\"isSender\":true" : ",\"isSender\":false";
  out += '}';
  return out;
}

void Refuse(web::WsConn& socket, const Frame& request, const std::string& text) {
  Frame f = request;
  f.is_error = true;
  f.body = text;
  socket.Send(FormatFrame(f));
}

void Ack(web::WsConn& socket, const Frame& request) {
  if (!request.wait.empty()) socket.Send(AckFrame(request.wait));
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The access token of the upgrade request: the bearer form of the
// "Authorization" header, else the query parameter "token", else the
// session's "token".
std::string TokenOf(web::Ctx& c) {
  std::string_view auth = c.Header("Authorization");
  if (auto sp = auth.find(' '); sp != std::string_view::npos) {
    std::string_view scheme = auth.substr(0, sp);
    std::string_view rest = auth.substr(sp + 1);
    if (IEquals(scheme, "bearer") && !rest.empty() && rest.find(' ') == std::string_view::npos) {
      return std::string(rest);
    }
  }
  if (auto q = c.Query("token"); !q.empty()) return std::string(q);
  if (auto s = session::Start(c)) return s->GetString(session::kToken);
  return {};
}

// ---- Hub ----

void Hub::OnOpen(web::WsConn& socket) {
  auto state = std::make_shared<ConnState>();
  state->conn = std::make_shared<Conn>(global::GenerateRandomHex(16), socket.Shared());
  std::any s = socket.Locals(kSessionLocal);
  if (auto* sp = std::any_cast<session::SessionPtr>(&s)) state->session = *sp;
  socket.SetLocals(std::string(kStateLocal), state);
}

void Hub::OnMessage(web::WsConn& socket, std::string_view data) {
  auto st = StateOf(socket);
  if (!st) return;
  if (data == "M") {
    socket.Send("A" + st->conn->ID());
    return;
  }
  auto f = ParseFrame(data);
  if (!f) {
    Log().Debugf("dropped a malformed frame from connection %s", st->conn->ID());
    return;
  }
  if (f->ns != kNamespace) {
    if (f->event == kNamespaceConnect || f->event == kRoomJoin) Refuse(socket, *f, "namespace does not exist");
    return;
  }
  if (f->event == kNamespaceConnect) {
    Connect(*st, socket);
    Ack(socket, *f);
    return;
  }
  if (f->event == kNamespaceDisconnect) {
    if (st->connected) Disconnect(*st, socket);
    Ack(socket, *f);
    return;
  }
  if (!st->connected) {
    if (f->event == kRoomJoin) Refuse(socket, *f, "namespace is not connected");
    return;
  }
  if (f->event == kRoomJoin) {
    JoinRoom(*st, socket, *f);
  } else if (f->event == kRoomLeave) {
    Leave(*st, f->room);
    Ack(socket, *f);
  } else if (f->event == "ping") {
    socket.Send(PushFrame(kNamespace, "", "pong", ""));
  }
}

void Hub::OnClose(web::WsConn& socket) {
  auto st = StateOf(socket);
  if (!st) return;
  if (st->connected) Disconnect(*st, socket);
  // The state holds the connection, which holds the socket: let go of it.
  socket.SetLocals(std::string(kStateLocal), std::any{});
}

void Hub::Connect(ConnState& st, const web::WsConn& socket) {
  if (st.connected) return;
  std::uint64_t user_id = 0;
  std::string device_id;
  if (st.session) {
    user_id = static_cast<std::uint64_t>(st.session->GetInt64(session::kUserID));
    device_id = st.session->GetString(session::kDeviceID);
  }
  st.conn->SetIdentity(user_id, device_id);
  Connections().Set(user_id, st.conn);
  st.connected = true;
  Log().Debugf("user %d with device %s [connID: %s] connected to namespace [%s] with IP [%s]", user_id,
               device_id, st.conn->ID(), kNamespace, socket.ClientIP());
}

void Hub::Disconnect(ConnState& st, const web::WsConn& socket) {
  st.connected = false;
  const std::uint64_t user_id = st.conn->UserID();
  const std::string device_id = st.conn->DeviceID();
  const std::size_t left = Connections().DeleteCounting(user_id, st.conn);
  Leave(st, {});
  events::Default().Publish(events::UserDisconnected{.UserID = user_id, .DeviceID = device_id});
  if (left == 0) events::Default().Publish(events::UserFullyDisconnected{.UserID = user_id});
  Log().Debugf("user %d with device %s [connID: %s] disconnected from namespace [%s] with IP [%s]", user_id,
               device_id, st.conn->ID(), kNamespace, socket.ClientIP());
}

void Hub::JoinRoom(ConnState& st, web::WsConn& socket, const Frame& f) {
  // Every membership is kept until the room is left or the connection
  // closes: names and the number of rooms are bounded.
  if (f.room.size() > kMaxRoomNameBytes) {
    Log().Debugf("refused a room name of %d bytes from connection %s", f.room.size(), st.conn->ID());
    Refuse(socket, f, global::Sprintf("room name is longer than %d bytes", kMaxRoomNameBytes));
    return;
  }
  std::uint64_t user_id = 0;
  std::uint64_t role_id = 0;
  if (st.session) {
    user_id = static_cast<std::uint64_t>(st.session->GetInt64(session::kUserID));
    role_id = static_cast<std::uint64_t>(st.session->GetInt64(session::kRoleID));
  }
  if (lookup_user_ && user_id != 0) {
    // The session keeps the role of the sign-in; the database has the role
    // and the active flag as they are now.
    auto standing = lookup_user_(user_id);
    if (!standing || !standing->active) {
      Log().Infof("user %d is %s; closing its connections", user_id, standing ? "deactivated" : "gone");
      Refuse(socket, f, "Your account has been disabled.");
      CloseUserConnections(user_id);
      socket.Close(web::kWsClosePolicy, "account disabled");
      return;
    }
    role_id = standing->role_id;
  }
  if (f.room == "admin" || f.room == "metrics") {
    if (!room_access_ || !room_access_(role_id)) {
      Log().Errorf("User [%d] has no access to room [%s].", user_id, f.room);
      Refuse(socket, f, global::Sprintf("role has no access to room \"%s\"", f.room));
      return;
    }
  }
  if (auto gated = GateOf(f.room); gated && !gated->first(user_id, gated->second)) {
    Log().Errorf("User [%d] has no access to room [%s].", user_id, f.room);
    Refuse(socket, f, global::Sprintf("no access to room \"%s\"", f.room));
    return;
  }
  if (!st.rooms.contains(f.room) && st.rooms.size() >= kMaxRoomsPerConn) {
    Log().Debugf("connection %s of user %d is in %d rooms; refused room [%s]", st.conn->ID(), user_id, st.rooms.size(),
                 f.room);
    Refuse(socket, f, global::Sprintf("a connection may join at most %d rooms", kMaxRoomsPerConn));
    return;
  }
  Log().Debugf("User [%d] joined to room [%s].", user_id, f.room);
  {
    std::lock_guard lock(rooms_mu_);
    auto& members = rooms_[f.room];
    if (std::find(members.begin(), members.end(), st.conn) == members.end()) members.push_back(st.conn);
  }
  st.rooms.insert(f.room);
  Ack(socket, f);
}

void Hub::Leave(ConnState& st, std::string_view room) {
  LeaveRooms(st.conn, room);
  if (room.empty()) {
    st.rooms.clear();
  } else if (auto it = st.rooms.find(room); it != st.rooms.end()) {
    st.rooms.erase(it);
  }
}

void Hub::LeaveRooms(const ConnPtr& conn, std::string_view only_room) {
  std::lock_guard lock(rooms_mu_);
  for (auto it = rooms_.begin(); it != rooms_.end();) {
    if (!only_room.empty() && it->first != only_room) {
      ++it;
      continue;
    }
    std::erase(it->second, conn);
    it = it->second.empty() ? rooms_.erase(it) : std::next(it);
  }
}

void Hub::Broadcast(std::string_view room, std::string_view event, const json::Value& data,
                    std::string_view except_id) {
  const std::string frame = PushFrame(kNamespace, room, "msg", MsgBody(event, data, std::nullopt, std::nullopt));
  std::lock_guard order(broadcast_mu_);
  std::vector<ConnPtr> members;
  {
    std::lock_guard lock(rooms_mu_);
    if (auto it = rooms_.find(room); it != rooms_.end()) members = it->second;
  }
  for (const auto& c : members) {
    if (!except_id.empty() && c->ID() == except_id) continue;
    c->Write(frame);
  }
}

}  // namespace

// ---- Conn ----

std::uint64_t Conn::UserID() const {
  std::lock_guard lock(mu_);
  return user_id_;
}

std::string Conn::DeviceID() const {
  std::lock_guard lock(mu_);
  return device_id_;
}

void Conn::SetIdentity(std::uint64_t user_id, std::string device_id) {
  std::lock_guard lock(mu_);
  user_id_ = user_id;
  device_id_ = std::move(device_id);
}

bool Conn::Write(std::string frame) const { return socket_->Send(std::move(frame)); }

// ---- ConnMap ----

void ConnMap::Set(std::uint64_t user_id, ConnPtr conn) {
  std::lock_guard lock(mu_);
  auto& slot = conns_[user_id];
  auto next = slot ? std::make_shared<std::vector<ConnPtr>>(*slot) : std::make_shared<std::vector<ConnPtr>>();
  next->push_back(std::move(conn));
  slot = std::move(next);
}

void ConnMap::Delete(std::uint64_t user_id, const ConnPtr& conn) { (void)DeleteCounting(user_id, conn); }

std::size_t ConnMap::DeleteCounting(std::uint64_t user_id, const ConnPtr& conn) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(user_id);
  if (it == conns_.end()) return 0;
  auto next = std::make_shared<std::vector<ConnPtr>>();
  for (const auto& c : *it->second) {
    if (c != conn) next->push_back(c);
  }
  if (next->empty()) {
    conns_.erase(it);
    return 0;
  }
  const std::size_t left = next->size();
  it->second = std::move(next);
  return left;
}

ConnList ConnMap::Get(std::uint64_t user_id) const {
  static const ConnList kEmpty = std::make_shared<const std::vector<ConnPtr>>();
  std::lock_guard lock(mu_);
  auto it = conns_.find(user_id);
  return it == conns_.end() ? kEmpty : it->second;
}

std::vector<std::uint64_t> ConnMap::ListIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::uint64_t> out;
  out.reserve(conns_.size());
  for (const auto& [id, list] : conns_) out.push_back(id);
  return out;
}

void ConnMap::Clear() {
  std::lock_guard lock(mu_);
  conns_.clear();
}

ConnMap& Connections() { return G().connections; }

// ---- UserMsg ----

global::Error UserMsg::Send() const {
  if (UserIDs.empty()) return global::Errorf("no user IDs provided");
  if (RequireSameDevice && SenderCtx == nullptr) {
    return global::Errorf("sender context is required when using RequireSameDevice");
  }
  std::string sender_device;
  std::uint64_t sender_user = 0;
  if (SenderCtx != nullptr) {
    sender_device = session::GetDeviceID(*SenderCtx);
    sender_user = session::GetUserID(*SenderCtx);
  }
  for (auto user_id : UserIDs) {
    ConnList list = Connections().Get(user_id);
    for (const auto& c : *list) {
      std::optional<bool> sending_device;
      std::optional<bool> sender;
      if (SenderCtx != nullptr) {
        const bool same_device = c->DeviceID() == sender_device;
        if (RequireSameDevice && !same_device) continue;
        sending_device = same_device;
        sender = user_id == sender_user;
      }
      // The flags differ per connection, so each gets its own body.
      c->Write(PushFrame(kNamespace, "", "msg",
                         MsgBody(Event, Data, sending_device, sender, RawData ? &*RawData : nullptr)));
    }
  }
  return {};
}

// ---- package functions ----

void Start(web::App& app, RoomAccess room_access, StartOptions options) {
  auto hub = std::make_shared<Hub>(std::move(room_access), std::move(options.lookup_user));
  Connections().Clear();
  {
    std::lock_guard lock(G().mu);
    G().hub = hub;
  }

  TokenVerifier verify = std::move(options.verify_token);
  auto group = app.Root().Group("");
  group.Use([verify, trusted = std::move(options.trusted_origins)](web::Ctx& c) {
    // A browser always names the page's origin on a socket upgrade; one
    // from another site would otherwise ride on the session cookie.
    if (!OriginAllowed(c.Header("Origin"), c.Host(), trusted)) {
      Log().Infof("refused socket upgrade from %s: origin %q is not trusted", c.ClientIP(),
                  std::string(c.Header("Origin")));
      c.Status(403);
      c.StopExecution();
      return;
    }
    std::string token = TokenOf(c);
    global::Error err;
    if (token.empty()) {
      err = global::Errorf("jwt: token is empty");
    } else if (!verify) {
      err = global::Errorf("no token verifier configured");
    } else {
      err = verify(token);
      // Sign-out puts the token on the block list; a socket must not open
      // with it any more than an /api request may.
      if (!err && auth::IsSignedOut(token)) err = auth::kTokenBlocked;
    }
    if (err) {
      // The reason stays in the log; the client gets a bare 401.
      Log().Debugf("refused socket upgrade from %s: %v", c.ClientIP(), err);
      c.Status(401);
      c.StopExecution();
      return;
    }
    c.SetLocals(std::string(kSessionLocal), session::Start(c));
    c.Next();
  });
  web::WsHandlers handlers;
  handlers.on_open = [hub](web::WsConn& s) { hub->OnOpen(s); };
  handlers.on_message = [hub](web::WsConn& s, web::WsMessage m) { hub->OnMessage(s, m.data); };
  handlers.on_close = [hub](web::WsConn& s, int, std::string_view) { hub->OnClose(s); };
  group.WebSocket("/echo", std::move(handlers),
                  {.max_message_bytes = kMaxClientFrameBytes, .idle_timeout = options.read_timeout});
  app.Head("/echo", [](web::Ctx& c) { c.SendJSON(std::string(global::kOkNullBody)); });
}

void RegisterEvents(const std::vector<std::string>& names) {
  std::lock_guard lock(G().events_mu);
  for (const auto& n : names) {
    if (std::find(G().events.begin(), G().events.end(), n) == G().events.end()) G().events.push_back(n);
  }
}

std::vector<std::string> RegisteredEvents() {
  std::lock_guard lock(G().events_mu);
  return G().events;
}

void Broadcast(std::string_view room, std::string_view event, const json::Value& data) {
  if (auto hub = CurrentHub()) hub->Broadcast(room, event, data, {});
}

void BroadcastToRoomExcept(std::string_view room, std::string_view event, const json::Value& data,
                           std::string_view conn_id) {
  if (auto hub = CurrentHub()) hub->Broadcast(room, event, data, conn_id);
}

void RegisterRoomGate(std::string prefix, RoomGate gate) {
  std::lock_guard lock(G().gates_mu);
  G().gates[std::move(prefix)] = std::move(gate);
}

void CloseUserConnections(std::uint64_t user_id) {
  ConnList list = Connections().Get(user_id);
  for (const auto& c : *list) {
    if (c->Socket()) c->Socket()->Close(web::kWsClosePolicy, "account disabled");
  }
}

bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& trusted) {
  if (origin.empty()) return true;
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and other opaque origins
  std::string_view authority = origin.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.empty()) return false;
  if (IEquals(authority, host)) return true;
  std::string lower(authority);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return std::find(trusted.begin(), trusted.end(), lower) != trusted.end();
}

global::Installed<Registry> InstallRegistry() { return global::Install<Registry>(); }

}  // namespace ws
