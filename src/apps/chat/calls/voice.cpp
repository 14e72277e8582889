// Voice channels: the first member who drops in starts the channel's call,
// later ones join it, a second device of a member takes the seat over, and
// each seat carries its microphone, sound and camera state.
#include <algorithm>

#include "apps/chat/calls/core.hpp"
#include "codec/uuid.hpp"

namespace chat {

namespace {

constexpr std::int64_t kViewChannel = 1;
constexpr std::int64_t kConnectVoice = 2048;
constexpr int kVoiceJoinAttempts = 3;

CallParticipant* SeatOf(ActiveCall& a, const std::string& key) {
  for (auto& p : a.participants) {
    if (p.pubkey == key) return &p;
  }
  return nullptr;
}

// A request naming a client may act only while that client holds the seat.
bool HoldsSeat(const CallParticipant& p, const std::string& client_id) {
  return client_id.empty() || p.client_id.empty() || p.client_id == client_id;
}

}  // namespace

CallResult Calls::VoiceJoin(const std::string& server, const std::string& channel, const std::string& requested_id,
                            const std::string& key, const std::string& client_id, bool muted, bool deafened) {
  auto ch = env_.Channel(server, channel);
  if (!ch) return {{}, "unknown_channel"};
  if (!ch->voice) return {{}, "not_voice_channel"};
  std::optional<CallResult> done;
  for (int attempt = 0; attempt < kVoiceJoinAttempts && !done; ++attempt) {
    if (CallPtr c = reg_.ActiveForChannel(server, channel)) {
      if (c->HasParticipant(key)) return VoiceTakeover(c, key, client_id, muted, deafened);
      CallResult r = Join(server, c->id, key);
      if (r.reason != "unknown_call") done = std::move(r);
      continue;
    }
    std::string id = requested_id;
    if (id.empty()) {
      auto u = codec::NewUUIDv4();
      if (!u.ok()) return {{}, "call_already_active"};
      id = "call_" + *u;
    }
    CallResult r = Start({.server = server, .channel = channel, .call_id = id, .mode = "mesh", .audio = true,
                          .video = true, .starter = key});
    if (r.reason != "call_already_active") done = std::move(r);
  }
  if (!done) return {{}, "call_already_active"};
  if (!done->ok()) return *done;
  if (CallPtr c = reg_.ActiveForChannel(server, channel)) return VoiceSeatState(c, key, client_id, muted, deafened);
  return *done;
}

CallResult Calls::VoiceSeatState(const CallPtr& c, const std::string& key, const std::string& client_id, bool muted,
                                 bool deafened) {
  bool changed = false;
  if (!reg_.Mutate(c->id, [&](ActiveCall& a) {
        CallParticipant* p = SeatOf(a, key);
        if (!p) return;
        p->client_id = client_id;
        changed = p->muted != muted || p->deafened != deafened;
        p->muted = muted;
        p->deafened = deafened;
      })) {
    return {{}, "unknown_call"};
  }
  json::Value roster = RosterFrame(*c);
  if (changed) {
    BroadcastEvent(*c, roster);
    BroadcastRing(c->server_id, c->channel_id, StateFrame(*c));
  }
  return {roster, ""};
}

CallResult Calls::VoiceTakeover(const CallPtr& c, const std::string& key, const std::string& client_id, bool muted,
                                bool deafened) {
  if (!env_.HasPerm(key, c->server_id, c->channel_id, kViewChannel) ||
      !env_.HasPerm(key, c->server_id, c->channel_id, kConnectVoice)) {
    return {{}, "call_permission_denied"};
  }
  if (!env_.ServerCallsEnabled(c->server_id)) return {{}, "server_calls_disabled"};
  std::string stored_client, handle;
  {
    std::lock_guard lk(c->mu);
    for (const auto& p : c->participants) {
      if (p.pubkey == key) {
        stored_client = p.client_id;
        handle = p.handle;
      }
    }
  }
  if (stored_client == client_id) return {RosterFrame(*c), ""};
  if (auto* conf = conference_.load()) conf->RemovePeer(c->id, key);
  bool anyone_left = false;
  if (!reg_.Mutate(c->id, [&](ActiveCall& a) {
        auto& ps = a.participants;
        ps.erase(std::remove_if(ps.begin(), ps.end(), [&](const auto& p) { return p.pubkey == key; }), ps.end());
        anyone_left = !ps.empty();
      })) {
    return {{}, "unknown_call"};
  }
  ClearPresentingIfActor(c, key);
  if (anyone_left) BroadcastEvent(*c, RosterFrame(*c));
  if (!reg_.Mutate(c->id, [&](ActiveCall& a) {
        a.participants.push_back({.pubkey = key, .handle = handle, .joined_at = clock_.Now(), .muted = muted,
                                  .deafened = deafened, .client_id = client_id});
      })) {
    return {{}, "unknown_call"};
  }
  SendToMember(c->server_id, key,
               {{"type", "call_moved"}, {"callId", c->id}, {"serverId", c->server_id},
                {"channelId", c->channel_id}, {"clientId", client_id}});
  json::Value roster = RosterFrame(*c);
  BroadcastEvent(*c, roster);
  BroadcastIce(*c, key);
  BroadcastRing(c->server_id, c->channel_id, StateFrame(*c));
  return {roster, ""};
}

std::string Calls::Media(const std::string& server, const std::string& call_id, const std::string& key,
                         const std::string& client_id, bool muted, bool deafened, bool cam) {
  CallPtr c = Lookup(server, call_id);
  if (!c) return "unknown_call";
  bool seated = false;
  {
    std::lock_guard lk(c->mu);
    for (const auto& p : c->participants) {
      if (p.pubkey == key && HoldsSeat(p, client_id)) seated = true;
    }
  }
  if (!seated) return "not_in_call";
  bool changed = false;
  if (!reg_.Mutate(call_id, [&](ActiveCall& a) {
        CallParticipant* p = SeatOf(a, key);
        if (!p || !HoldsSeat(*p, client_id)) {
          seated = false;
          return;
        }
        if (p->muted == muted && p->deafened == deafened && p->cam == cam) return;
        p->muted = muted;
        p->deafened = deafened;
        p->cam = cam;
        changed = true;
      })) {
    return "unknown_call";
  }
  if (!seated) return "not_in_call";
  if (changed) {
    BroadcastEvent(*c, RosterFrame(*c));
    BroadcastRing(server, c->channel_id, StateFrame(*c));
  }
  return "";
}

json::Value Calls::MemberSummaries(const ActiveCall& c) const {
  std::vector<CallParticipant> ps;
  std::string presenter;
  {
    std::lock_guard lk(c.mu);
    ps = c.participants;
    presenter = c.presenter;
  }
  std::vector<std::string> keys;
  for (const auto& p : ps) keys.push_back(p.pubkey);
  const auto avatars = env_.AvatarURLs(c.server_id, keys);
  json::Value out = json::Value::array();
  for (const auto& p : ps) {
    json::Value m{{"pubkey", p.pubkey}, {"handle", p.handle}};
    if (auto it = avatars.find(p.pubkey); it != avatars.end() && !it->second.empty()) m["avatarUrl"] = it->second;
    if (p.muted) m["muted"] = true;
    if (p.deafened) m["deafened"] = true;
    if (p.cam) m["cam"] = true;
    if (!presenter.empty() && p.pubkey == presenter) m["sharing"] = true;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace chat
