// The call routes of a user of this instance. For a server hosted here the
// route runs the call core with the user's own identity; for a server
// hosted elsewhere it turns the request into a call frame, writes it on the
// user's relay client for that server and answers {"forwarded": true} at
// once: the host's answer arrives later as pushed frames.
#include "apps/chat/calls/room.hpp"

#include "apps/chat/app_id.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/settings.hpp"
#include "conf/config.hpp"
#include "externalapi/caller.hpp"
#include "global/readjson.hpp"

namespace chat::calls {
namespace {

using internal::Log;

// The body as a JSON object; otherwise the request is answered with a bare
// 400, as every malformed body is.
std::optional<json::Value> ReadObject(web::Ctx& c) {
  auto v = json::Parse(c.Body());
  if (!v.ok() || !v->is_object()) {
    Log().Errorf("Failed to parse input sent to %s by %s", std::string(c.Path()), std::string(c.ClientIP()));
    c.Status(400);
    c.StopExecution();
    return std::nullopt;
  }
  return std::move(*v);
}

void FailFields(web::Ctx& c, std::initializer_list<std::pair<const char*, const char*>> failed) {
  json::Value list = json::Value::array();
  for (const auto& [field, tag] : failed) list.push_back({{"field", field}, {"tag", tag}});
  c.SendJSON(global::FailBody(global::kCodeInvalidInput, list));
}

void Reason(web::Ctx& c, const std::string& reason) { c.SendJSON(global::FailBody(global::kCodeInvalidInput, reason)); }

void Answer(web::Ctx& c, const CallResult& r) {
  if (!r.ok()) return Reason(c, r.reason);
  global::ReplyOK(c, r.frame);
}

void AnswerReason(web::Ctx& c, const std::string& reason) {
  if (!reason.empty()) return Reason(c, reason);
  global::ReplyOK(c);
}

// A text member: absent or null is "", another type is a decoding failure.
bool TextMember(const json::Value& b, const char* key, std::string& out) {
  if (!b.contains(key) || b[key].is_null()) return true;
  if (!b[key].is_string()) return false;
  out = b[key].get<std::string>();
  return true;
}

bool BoolMember(const json::Value& b, const char* key, bool& out) {
  if (!b.contains(key) || b[key].is_null()) return true;
  if (!b[key].is_boolean()) return false;
  out = b[key].get<bool>();
  return true;
}

bool CallsSwitchOn() { return conf::Instance(kAppID).Get(0, kCallsEnabled); }

// The acting user's identity key; "" once the request is answered.
std::string CallIdentity(web::Ctx& c, const db::DB& h, std::uint64_t uid, const Env& env) {
  std::string key = env.identity_pubkey(h, uid);
  if (key.empty()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity",
                      global::Errorf("no chat identity for user %d", uid));
  }
  return key;
}

bool TooLarge(const json::Value& v, std::size_t cap) { return json::Dump(v).size() > cap; }

}  // namespace

Room::Room(const CallEnv& core_env, Env env, const clk::Clock& clock)
    : core_env_(core_env), env_(std::move(env)), core_(core_env, clock) {}

std::span<const web::Route<Room>> Room::Routes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/call/start", &Room::StartCall},
      {"GET", "/servers/{serverId:string}/channels/{channelId:string}/call/active", &Room::ActiveCallState},
      {"GET", "/servers/{serverId:string}/calls/active", &Room::ActiveServerCalls},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/join", &Room::JoinCall},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/leave", &Room::LeaveCall},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/end", &Room::EndCallRoute},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/signal", &Room::SignalCall},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/present", &Room::PresentCall},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/draw", &Room::DrawCall},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/room", &Room::RoomCall},
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/voice/join", &Room::VoiceJoin},
      {"POST", "/servers/{serverId:string}/call/{callId:string}/media", &Room::MediaCall},
      {"POST", "/dms/{dmId:string}/call/frame", &Room::DMCallFrame},
  };
  return kRoutes;
}

bool Room::ForwardCallFrameIfRemote(web::Ctx& c, const std::string& server, std::uint64_t user,
                                    const json::Value& f) {
  auto row = env_.store().First<ChatServer>("id = ?", {server});
  if (!row.ok() || row->HostURL.empty()) return false;
  if (core_env_.SendToHost(server, user, f)) {
    global::ReplyOK(c, json::Value{{"forwarded", true}});
  } else {
    Reason(c, "relay_not_connected");
  }
  return true;
}

void Room::StartCall(web::Ctx& c) {
  const db::DB h = env_.store().WithContext(c.Context());
  const std::string server(c.Param("serverId")), channel(c.Param("channelId"));
  if (!env_.require_server_member(h, c, server)) return;
  auto b = ReadObject(c);
  if (!b) return;
  CallStartArgs a{.server = server, .channel = channel};
  if (!TextMember(*b, "callId", a.call_id) || !TextMember(*b, "mode", a.mode) || !TextMember(*b, "title", a.title) ||
      !BoolMember(*b, "audio", a.audio) || !BoolMember(*b, "video", a.video) || !BoolMember(*b, "stream", a.stream) ||
      (b->contains("maxParticipants") && !(*b)["maxParticipants"].is_null() &&
       !(*b)["maxParticipants"].is_number_integer())) {
    c.Status(400);
    return;
  }
  if (a.call_id.empty()) return FailFields(c, {{"callId", "required"}});
  if (a.call_id.size() > kMaxCallIDBytes) return FailFields(c, {{"callId", "max"}});
  if (a.title.size() > kMaxCallTitleBytes) return FailFields(c, {{"title", "max"}});
  if (b->contains("maxParticipants") && (*b)["maxParticipants"].is_number_integer()) {
    a.max_participants = (*b)["maxParticipants"].get<std::int64_t>();
  }
  if (!CallsSwitchOn()) return Reason(c, "calls_disabled");
  const std::uint64_t uid = externalapi::CallerUserID(c);
  json::Value f{{"type", "call_start"}, {"callId", a.call_id}, {"serverId", server},  {"channelId", channel},
                {"mode", a.mode},       {"audio", a.audio},    {"video", a.video},    {"stream", a.stream},
                {"title", a.title},     {"maxParticipants", a.max_participants}};
  if (ForwardCallFrameIfRemote(c, server, uid, f)) return;
  const std::string key = CallIdentity(c, h, uid, env_);
  if (key.empty()) return;
  a.starter = key;
  Answer(c, core_.Start(a));
}

void Room::ActiveCallState(web::Ctx& c) {
  const db::DB h = env_.store().WithContext(c.Context());
  const std::string server(c.Param("serverId")), channel(c.Param("channelId"));
  if (!env_.require_server_member(h, c, server)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  json::Value f{{"type", "call_state_query"}, {"serverId", server}, {"channelId", channel}};
  if (ForwardCallFrameIfRemote(c, server, uid, f)) return;
  const std::string key = CallIdentity(c, h, uid, env_);
  if (key.empty()) return;
  if (auto roster = core_.ChannelRoster(server, channel, key)) return global::ReplyOK(c, *roster);
  global::ReplyOK(c);
}

void Room::ActiveServerCalls(web::Ctx& c) {
  const db::DB h = env_.store().WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!env_.require_server_member(h, c, server)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (ForwardCallFrameIfRemote(c, server, uid, {{"type", "call_state_query"}, {"serverId", server}})) return;
  const std::string key = CallIdentity(c, h, uid, env_);
  if (key.empty()) return;
  json::Value list = json::Value::array();
  for (auto& s : core_.VisibleStates(server, key)) list.push_back(std::move(s));
  global::ReplyOK(c, list);
}

void Room::JoinCall(web::Ctx& c) {
  const db::DB h = env_.store().WithContext(c.Context());
  const std::string server(c.Param("serverId")), call(c.Param("callId"));
  if (!env_.require_server_member(h, c, server)) return;
  if (!CallsSwitchOn()) return Reason(c, "calls_disabled");
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (ForwardCallFrameIfRemote(c, server, uid, {{"type", "call_join"}, {"callId", call}, {"serverId", server}})) return;
  const std::string key = CallIdentity(c, h, uid, env_);
  if (key.empty()) return;
  Answer(c, core_.Join(server, call, key));
}

void Room::LeaveCall(web::Ctx& c) {
  const db::DB h = env_.store().WithContext(c.Context());
  const std::string server(c.Param("serverId")), call(c.Param("callId"));
  if (!env_.require_server_member(h, c, server)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (ForwardCallFrameIfRemote(c, server, uid, {{"type", "call_leave"}, {"callId", call}, {"serverId", server}})) return;
  const std::string key = CallIdentity(c, h, uid, env_);
  if (key.empty()) return;
  AnswerReason(c, core_.Leave(server, call, key));
}

void Room::EndCallRoute(web::Ctx& c) {
  const db::DB h = env_.store().WithContext(c.Context());
  const std::string server(c.Param("serverId")), call(c.Param("callId"));
  if (!env_.require_server_member(h, c, server)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (ForwardCallFrameIfRemote(c, server, uid, {{"type", "call_end"}, {"callId", call}, {"serverId", server}})) return;
  const std::string key = CallIdentity(c, h, uid, env_);
  if (key.empty()) return;
  AnswerReason(c, core_.End(server, call, key));
}

void Room::SignalCall(web::Ctx& c) {
  const db::DB h = env_.store().WithContext(c.Context());
  const std::string server(c.Param("serverId")), call(c.Param("callId"));
  if (!env_.require_server_member(h, c, server)) return;
  auto b = ReadObject(c);
  if (!b) return;
  std::string target;
  if (!TextMember(*b, "target", target)) {
    c.Status(400);
    return;
  }
  if (target.empty()) return FailFields(c, {{"target", "required"}});
  if (!b->contains("data") || (*b)["data"].is_null()) return FailFields(c, {{"data", "required"}});
  const json::Value& data = (*b)["data"];
  if (!data.is_object()) return Reason(c, "invalid_signal_data");
  if (TooLarge(data, kMaxCallSignalBytes)) return Reason(c, "signal_too_large");
  const std::uint64_t uid = externalapi::CallerUserID(c);
  json::Value f{{"type", "call_signal"}, {"callId", call}, {"serverId", server}, {"target", target}, {"data", data}};
  if (ForwardCallFrameIfRemote(c, server, uid, f)) return;
  const std::string key = CallIdentity(c, h, uid, env_);
  if (key.empty()) return;
  AnswerReason(c, core_.Signal(server, call, key, target, data));
}

void Room::PresentCall(web::Ctx& c) {
  const db::DB h = env_.store().WithContext(c.Context());
  const std::string server(c.Param("serverId")), call(c.Param("callId"));
  if (!env_.require_server_member(h, c, server)) return;
  auto b = ReadObject(c);
  if (!b) return;
  bool active = false;
  std::string stream;
  if (!BoolMember(*b, "active", active) || !TextMember(*b, "streamId", stream)) {
    c.Status(400);
    return;
  }
  if (stream.size() > kMaxCallIDBytes) return FailFields(c, {{"streamId", "max"}});
  const std::uint64_t uid = externalapi::CallerUserID(c);
  json::Value f{{"type", "call_present"}, {"callId", call}, {"serverId", server}, {"active", active},
                {"streamId", stream}};
  if (ForwardCallFrameIfRemote(c, server, uid, f)) return;
  const std::string key = CallIdentity(c, h, uid, env_);
  if (key.empty()) return;
  AnswerReason(c, core_.Present(server, call, key, stream, active));
}

void Room::DrawCall(web::Ctx& c) {
  const db::DB h = env_.store().WithContext(c.Context());
  const std::string server(c.Param("serverId")), call(c.Param("callId"));
  if (!env_.require_server_member(h, c, server)) return;
  auto b = ReadObject(c);
  if (!b) return;
  std::string op;
  if (!TextMember(*b, "op", op)) {
    c.Status(400);
    return;
  }
  if (op.empty()) return FailFields(c, {{"op", "required"}});
  const bool has_stroke = b->contains("stroke") && !(*b)["stroke"].is_null();
  if (has_stroke && TooLarge((*b)["stroke"], kMaxCallStrokeBytes)) return Reason(c, "stroke_too_large");
  const std::uint64_t uid = externalapi::CallerUserID(c);
  json::Value f{{"type", "call_draw"}, {"callId", call}, {"serverId", server}, {"op", op}};
  if (has_stroke) f["stroke"] = (*b)["stroke"];
  if (ForwardCallFrameIfRemote(c, server, uid, f)) return;
  const std::string key = CallIdentity(c, h, uid, env_);
  if (key.empty()) return;
  std::optional<CallDrawStroke> stroke;
  if (has_stroke) stroke = DecodeCallDrawStroke((*b)["stroke"]);
  AnswerReason(c, core_.Draw(server, call, key, op, stroke));
}

void Room::RoomCall(web::Ctx& c) {
  const db::DB h = env_.store().WithContext(c.Context());
  const std::string server(c.Param("serverId")), call(c.Param("callId"));
  if (!env_.require_server_member(h, c, server)) return;
  auto b = ReadObject(c);
  if (!b) return;
  std::optional<bool> closed;
  std::optional<std::int64_t> max;
  if (b->contains("closed") && !(*b)["closed"].is_null()) {
    if (!(*b)["closed"].is_boolean()) {
      c.Status(400);
      return;
    }
    closed = (*b)["closed"].get<bool>();
  }
  if (b->contains("maxParticipants") && !(*b)["maxParticipants"].is_null()) {
    if (!(*b)["maxParticipants"].is_number_integer()) {
      c.Status(400);
      return;
    }
    max = (*b)["maxParticipants"].get<std::int64_t>();
  }
  const std::uint64_t uid = externalapi::CallerUserID(c);
  json::Value f{{"type", "call_room"}, {"callId", call}, {"serverId", server}};
  if (closed) f["closed"] = *closed;
  if (max) f["maxParticipants"] = *max;
  if (ForwardCallFrameIfRemote(c, server, uid, f)) return;
  const std::string key = CallIdentity(c, h, uid, env_);
  if (key.empty()) return;
  Answer(c, core_.Room(server, call, key, closed, max));
}

void Room::VoiceJoin(web::Ctx& c) {
  const db::DB h = env_.store().WithContext(c.Context());
  const std::string server(c.Param("serverId")), channel(c.Param("channelId"));
  if (!env_.require_server_member(h, c, server)) return;
  auto b = ReadObject(c);
  if (!b) return;
  std::string call, client;
  bool muted = false, deafened = false;
  if (!TextMember(*b, "callId", call) || !TextMember(*b, "clientId", client) || !BoolMember(*b, "muted", muted) ||
      !BoolMember(*b, "deafened", deafened)) {
    c.Status(400);
    return;
  }
  if (client.empty()) return FailFields(c, {{"clientId", "required"}});
  if (client.size() > kMaxCallIDBytes) return FailFields(c, {{"clientId", "max"}});
  if (call.size() > kMaxCallIDBytes) return FailFields(c, {{"callId", "max"}});
  if (!CallsSwitchOn()) return Reason(c, "calls_disabled");
  const std::uint64_t uid = externalapi::CallerUserID(c);
  json::Value f{{"type", "voice_join"}, {"serverId", server}, {"channelId", channel}, {"callId", call},
                {"clientId", client},   {"muted", muted},     {"deafened", deafened}};
  if (ForwardCallFrameIfRemote(c, server, uid, f)) return;
  const std::string key = CallIdentity(c, h, uid, env_);
  if (key.empty()) return;
  Answer(c, core_.VoiceJoin(server, channel, call, key, client, muted, deafened));
}

void Room::MediaCall(web::Ctx& c) {
  const db::DB h = env_.store().WithContext(c.Context());
  const std::string server(c.Param("serverId")), call(c.Param("callId"));
  if (!env_.require_server_member(h, c, server)) return;
  auto b = ReadObject(c);
  if (!b) return;
  std::string client;
  bool muted = false, deafened = false, cam = false;
  if (!TextMember(*b, "clientId", client) || !BoolMember(*b, "muted", muted) ||
      !BoolMember(*b, "deafened", deafened) || !BoolMember(*b, "cam", cam)) {
    c.Status(400);
    return;
  }
  if (client.size() > kMaxCallIDBytes) return FailFields(c, {{"clientId", "max"}});
  if (!CallsSwitchOn()) return Reason(c, "calls_disabled");
  const std::uint64_t uid = externalapi::CallerUserID(c);
  json::Value f{{"type", "call_media"}, {"serverId", server}, {"callId", call}, {"clientId", client},
                {"muted", muted},       {"deafened", deafened}, {"cam", cam}};
  if (ForwardCallFrameIfRemote(c, server, uid, f)) return;
  const std::string key = CallIdentity(c, h, uid, env_);
  if (key.empty()) return;
  AnswerReason(c, core_.Media(server, call, key, client, muted, deafened, cam));
}

void Room::DMCallFrame(web::Ctx& c) {
  const db::DB h = env_.store().WithContext(c.Context());
  auto b = ReadObject(c);
  if (!b) return;
  std::string type, call, stream, op;
  bool audio = false, video = false, active = false;
  if (!TextMember(*b, "type", type) || !TextMember(*b, "callId", call) || !TextMember(*b, "streamId", stream) ||
      !TextMember(*b, "op", op) || !BoolMember(*b, "audio", audio) || !BoolMember(*b, "video", video) ||
      !BoolMember(*b, "active", active)) {
    c.Status(400);
    return;
  }
  for (const char* k : {"data", "stroke"}) {
    if (b->contains(k) && !(*b)[k].is_null() && !(*b)[k].is_object()) {
      c.Status(400);
      return;
    }
  }
  if (type.empty()) return FailFields(c, {{"type", "required"}});
  if (call.empty()) return FailFields(c, {{"callId", "required"}});
  if (!IsDMCallClientType(type)) return internal::Refuse(c);
  if (call.size() > kMaxCallIDBytes || stream.size() > kMaxCallIDBytes || op.size() > kMaxCallIDBytes) {
    return internal::Refuse(c);
  }
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (uid == 0) return internal::FailNull(c, global::kCodeAdminRequired);
  if (!CallsSwitchOn()) return Reason(c, "calls_disabled");
  const std::string key = env_.identity_pubkey(h, uid);
  const std::string dm(c.Param("dmId"));
  std::optional<std::string> peer;
  if (!key.empty()) peer = env_.conversation_peer(uid, dm);
  if (!peer || peer->empty()) return internal::NotFound(c);
  if (env_.dm_blocked(key, *peer)) return Reason(c, "DM calls are not available for this pair.");
  json::Value f{{"type", type}, {"callId", call}, {"audio", audio}, {"video", video}, {"active", active},
                {"streamId", stream}};
  if (b->contains("data") && (*b)["data"].is_object()) {
    if (TooLarge((*b)["data"], kMaxCallSignalBytes)) return Reason(c, "signal_too_large");
    f["data"] = (*b)["data"];
  }
  if (!op.empty()) f["op"] = op;
  if (b->contains("stroke") && (*b)["stroke"].is_object()) {
    if (TooLarge((*b)["stroke"], kMaxCallStrokeBytes)) return Reason(c, "stroke_too_large");
    f["stroke"] = (*b)["stroke"];
  }
  core_.DeliverDMCallFrame(key, *peer, std::move(f));
  global::ReplyOK(c);
}

}  // namespace chat::calls
