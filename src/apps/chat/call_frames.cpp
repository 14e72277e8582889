// Call frames on the relay. On the host, the frames of a registered member
// connection run the call cores with the connection's own identity (never a
// key inside the frame) and refusals go back as error frames; on a member
// instance, the host's call frames reach the client's user unchanged as
// "chat-call-event". These stay with the app's relay, whose connections
// give the member key and server; they run the calls' room's core.
#include <set>

#include "apps/chat/chat.hpp"
#include "apps/chat/dm/pairs.hpp"
#include "apps/chat/dm/records.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/relay/host.hpp"
#include "apps/chat/settings.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "externalapi/gateway.hpp"
#include "ws/ws.hpp"

namespace chat {
namespace {

using internal::Log;

const std::set<std::string, std::less<>>& HostCallTypes() {
  static const std::set<std::string, std::less<>> kTypes = {
      "call_start", "call_join",    "call_leave", "call_end",         "call_room",  "call_signal",
      "call_present", "call_draw", "call_state_query", "voice_join", "call_media"};
  return kTypes;
}

const std::set<std::string, std::less<>>& MemberCallTypes() {
  static const std::set<std::string, std::less<>> kTypes = {
      "call_start",      "call_join",      "call_leave",      "call_end",       "call_ice",
      "call_draw",       "call_state",     "call_moved",      "call_roster",    "call_signal",
      "call_presenting", "dm_call_invite", "dm_call_accept",  "dm_call_decline", "dm_call_signal",
      "dm_call_present", "dm_call_draw",   "dm_call_end",     "dm_call_ice"};
  return kTypes;
}

bool CallsSwitchOn() { return conf::Instance(kAppID).Get(0, kCallsEnabled); }

std::optional<bool> OptBool(const json::Value& f, const char* key) {
  if (f.contains(key) && f[key].is_boolean()) return f[key].get<bool>();
  return std::nullopt;
}

std::optional<std::int64_t> OptNumber(const json::Value& f, const char* key) {
  if (f.contains(key) && f[key].is_number()) return frame::IntTrunc(f, key);
  return std::nullopt;
}

std::size_t DumpSize(const json::Value& f, const char* key) {
  return f.contains(key) ? json::Dump(f[key]).size() : 0;
}

}  // namespace

bool ChatApp::HandleCallRelayFrame(externalapi::WSConnection& conn, const std::string& type, const json::Value& f) {
  if (IsDMCallClientType(type)) {
    HandleDMCallRelayFrame(conn, f);
    return true;
  }
  if (!HostCallTypes().contains(type)) return false;
  const std::string server = RelayServerID(conn, f);
  const std::string key = RelayPubkey(conn);
  const std::string call = frame::Str(f, "callId");
  if (key.empty()) return true;
  auto deny = [&](const std::string& reason) {
    (void)frame::WriteRelayMessage(&conn, frame::Error(reason, {{"callId", call}}));
  };
  auto answer = [&](const CallResult& r) {
    if (!r.ok()) return deny(r.reason);
    (void)frame::WriteRelayMessage(&conn, json::Dump(r.frame));
  };
  auto refuse_only = [&](const std::string& reason) {
    if (!reason.empty()) deny(reason);
  };
  if (type == "call_start") {
    const std::string channel = frame::Str(f, "channelId");
    if (call.empty() || channel.empty() || call.size() > kMaxCallIDBytes) return deny("unknown_channel"), true;
    if (!CallsSwitchOn()) return deny("calls_disabled"), true;
    std::string title = frame::Str(f, "title");
    if (title.size() > kMaxCallTitleBytes) title.resize(kMaxCallTitleBytes);
    answer(calls_->Core().Start({.server = server, .channel = channel, .call_id = call, .mode = frame::Str(f, "mode"),
                          .audio = frame::Flag(f, "audio"), .video = frame::Flag(f, "video"),
                          .stream = frame::Flag(f, "stream"), .title = title,
                          .max_participants = frame::IntTrunc(f, "maxParticipants"), .starter = key}));
  } else if (type == "call_join") {
    if (call.empty()) return true;
    if (!CallsSwitchOn()) return deny("calls_disabled"), true;
    answer(calls_->Core().Join(server, call, key));
  } else if (type == "call_leave") {
    if (call.empty()) return deny("unknown_call"), true;
    refuse_only(calls_->Core().Leave(server, call, key));
  } else if (type == "call_end") {
    if (call.empty()) return deny("unknown_call"), true;
    refuse_only(calls_->Core().End(server, call, key));
  } else if (type == "call_room") {
    if (call.empty()) return true;
    auto r = calls_->Core().Room(server, call, key, OptBool(f, "closed"), OptNumber(f, "maxParticipants"));
    refuse_only(r.reason);
  } else if (type == "call_signal") {
    const std::string target = frame::Str(f, "target");
    if (call.empty() || target.empty()) return true;
    if (DumpSize(f, "data") > kMaxCallSignalBytes) return deny("signal_too_large"), true;
    refuse_only(calls_->Core().Signal(server, call, key, target, f.contains("data") ? f["data"] : json::Value()));
  } else if (type == "call_present") {
    if (call.empty()) return true;
    std::string stream = frame::Str(f, "streamId");
    if (stream.size() > kMaxCallIDBytes) return deny("bad_stream_id"), true;
    refuse_only(calls_->Core().Present(server, call, key, stream, frame::Flag(f, "active")));
  } else if (type == "call_draw") {
    const std::string op = frame::Str(f, "op");
    if (call.empty() || op.empty()) return true;
    if (DumpSize(f, "stroke") > kMaxCallStrokeBytes) return deny("stroke_too_large"), true;
    std::optional<CallDrawStroke> stroke;
    if (f.contains("stroke")) stroke = DecodeCallDrawStroke(f["stroke"]);
    refuse_only(calls_->Core().Draw(server, call, key, op, stroke));
  } else if (type == "call_state_query") {
    if (server.empty()) return true;
    for (const auto& s : calls_->Core().VisibleStates(server, key, frame::Str(f, "channelId"))) {
      (void)frame::WriteRelayMessage(&conn, json::Dump(s));
    }
  } else if (type == "voice_join") {
    const std::string channel = frame::Str(f, "channelId");
    const std::string client = frame::Str(f, "clientId");
    if (channel.empty()) return deny("unknown_channel"), true;
    if (!CallsSwitchOn()) return deny("calls_disabled"), true;
    if (call.size() > kMaxCallIDBytes || client.size() > kMaxCallIDBytes) return deny("unknown_call"), true;
    answer(calls_->Core().VoiceJoin(server, channel, call, key, client, frame::Flag(f, "muted"),
                             frame::Flag(f, "deafened")));
  } else if (type == "call_media") {
    if (call.empty()) return true;
    if (!CallsSwitchOn()) return deny("calls_disabled"), true;
    refuse_only(calls_->Core().Media(server, call, key, frame::Str(f, "clientId"), frame::Flag(f, "muted"),
                              frame::Flag(f, "deafened"), frame::Flag(f, "cam")));
  }
  return true;
}

void ChatApp::HandleDMCallRelayFrame(externalapi::WSConnection& conn, const json::Value& f) {
  const std::string sender = RelayPubkey(conn);
  const std::string recipient = frame::Str(f, "recipientPubkey");
  if (sender.empty() || recipient.empty() || sender == recipient) return;
  if (cfg_.load() == nullptr || !CallsSwitchOn()) return;
  if (dm_call_gate_.blocked(sender, recipient)) return;
  if (!dm_call_gate_.pair_open(sender, recipient)) return;
  if (DumpSize(f, "data") > kMaxCallSignalBytes || DumpSize(f, "stroke") > kMaxCallStrokeBytes) return;
  calls_->Core().DeliverDMCallFrame(sender, recipient, f);
}

bool ChatApp::PushHostCallFrame(const RelayClient& c, const std::string& type, const json::Value& f) {
  if (!MemberCallTypes().contains(type)) return false;
  (void)ws::UserMsg{.UserIDs = {c.Params().user_id}, .Event = "chat-call-event", .Data = f}.Send();
  return true;
}

void ChatApp::SendCallStatesOnRegister(externalapi::WSConnection& conn, const std::string& server,
                                       const std::string& pubkey) {
  for (const auto& s : calls_->Core().VisibleStates(server, pubkey)) {
    (void)frame::WriteRelayMessage(&conn, json::Dump(s));
  }
}

void ChatApp::StartCallLifecycle() {
  // DM calls pass the direct messages' own checks: blocks either way, a
  // pair that is friends or has an accepted request, and the user's own
  // conversation.
  SetDMCallGate({
      .blocked = [this](const std::string& a, const std::string& b) { return dm::BlockedBetween(store_, a, b); },
      .pair_open = [this](const std::string& a, const std::string& b) {
        return dm::Friends(store_, a, b) || dm::PairOpen(store_, a, b);
      },
      .conversation_peer = [this](std::uint64_t user, const std::string& id) -> std::optional<std::string> {
        auto conv = store_.First<ChatDMConversation>("id = ? AND owner_user_id = ?", {id, user});
        if (!conv.ok() || conv->PeerPubkey.empty()) return std::nullopt;
        return conv->PeerPubkey;
      },
  });
  events::Default().Subscribe<events::UserFullyDisconnected>(
      [this](const events::UserFullyDisconnected& e) { calls_->Core().UserDisconnected(e.UserID); });
  calls_->Core().StartSweeper();
}

}  // namespace chat
