#include "apps/chat/calls/core.hpp"

#include <algorithm>
#include <set>

#include "apps/chat/internal/log.hpp"
#include "apps/chat/permissions.hpp"
#include "global/time.hpp"

namespace chat {

using internal::Log;

namespace {

constexpr std::int64_t kViewChannel = 1;
constexpr std::int64_t kConnectVoice = 2048;

json::Value ParticipantJSON(const CallParticipant& p, const std::string& avatar) {
  json::Value o{{"pubkey", p.pubkey},
                {"handle", p.handle},
                {"joinedAt", global::Time::FromSys(p.joined_at).UTC().Format(global::kRFC3339Nano)}};
  if (!p.role.empty()) o["role"] = p.role;
  if (p.muted) o["muted"] = true;
  if (p.deafened) o["deafened"] = true;
  if (p.cam) o["cam"] = true;
  if (!avatar.empty()) o["avatarUrl"] = avatar;
  return o;
}

std::vector<std::string> KeysOf(const std::vector<CallParticipant>& ps) {
  std::vector<std::string> keys;
  keys.reserve(ps.size());
  for (const auto& p : ps) keys.push_back(p.pubkey);
  return keys;
}

}  // namespace

bool IsDMCallClientType(std::string_view t) {
  return t == "dm_call_invite" || t == "dm_call_accept" || t == "dm_call_decline" || t == "dm_call_signal" ||
         t == "dm_call_present" || t == "dm_call_draw" || t == "dm_call_end";
}

// ---- The call record --------------------------------------------------

bool ActiveCall::HasParticipant(std::string_view pubkey) const {
  std::lock_guard lk(mu);
  return std::any_of(participants.begin(), participants.end(), [&](const auto& p) { return p.pubkey == pubkey; });
}

std::vector<CallParticipant> ActiveCall::Roster() const {
  std::lock_guard lk(mu);
  return participants;
}

std::size_t ActiveCall::ParticipantCount() const {
  std::lock_guard lk(mu);
  return participants.size();
}

std::pair<std::string, std::string> ActiveCall::Presenting() const {
  std::lock_guard lk(mu);
  return {presenter, present_stream};
}

std::size_t ActiveCall::ViewerCount() const {
  std::lock_guard lk(mu);
  return static_cast<std::size_t>(
      std::count_if(participants.begin(), participants.end(), [](const auto& p) { return p.role == "viewer"; }));
}

std::vector<CallDrawStroke> ActiveCall::DrawingSnapshot() const {
  std::lock_guard lk(mu);
  return drawing;
}

// ---- The registry -----------------------------------------------------

CallPtr CallRegistry::Get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = calls_.find(id);
  return it == calls_.end() ? nullptr : it->second;
}

std::pair<CallPtr, bool> CallRegistry::PutIfChannelFree(CallPtr c) {
  std::lock_guard lk(mu_);
  for (const auto& [id, other] : calls_) {
    if (other->server_id == c->server_id && other->channel_id == c->channel_id) return {other, false};
  }
  // A call id still held by another channel's call is not taken over.
  if (auto it = calls_.find(c->id); it != calls_.end()) return {it->second, false};
  calls_[c->id] = c;
  return {c, true};
}

void CallRegistry::Remove(const std::string& id) {
  std::lock_guard lk(mu_);
  calls_.erase(id);
}

CallPtr CallRegistry::ActiveForChannel(std::string_view server, std::string_view channel) const {
  std::lock_guard lk(mu_);
  for (const auto& [id, c] : calls_) {
    if (c->server_id == server && c->channel_id == channel) return c;
  }
  return nullptr;
}

std::vector<CallPtr> CallRegistry::ActiveForServer(std::string_view server) const {
  std::lock_guard lk(mu_);
  std::vector<CallPtr> out;
  for (const auto& [id, c] : calls_) {
    if (c->server_id == server) out.push_back(c);
  }
  return out;
}

bool CallRegistry::Mutate(const std::string& id, const std::function<void(ActiveCall&)>& fn) {
  std::lock_guard lk(mu_);
  auto it = calls_.find(id);
  if (it == calls_.end()) return false;
  std::lock_guard ck(it->second->mu);
  fn(*it->second);
  return true;
}

std::vector<CallPtr> CallRegistry::DropParticipant(std::string_view server, std::string_view pubkey) {
  std::lock_guard lk(mu_);
  std::vector<CallPtr> out;
  for (const auto& [id, c] : calls_) {
    if (c->server_id != server) continue;
    std::lock_guard ck(c->mu);
    auto& ps = c->participants;
    auto gone = std::remove_if(ps.begin(), ps.end(), [&](const auto& p) { return p.pubkey == pubkey; });
    if (gone == ps.end()) continue;
    ps.erase(gone, ps.end());
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> CallRegistry::ServersWithParticipant(std::string_view pubkey) const {
  std::lock_guard lk(mu_);
  std::set<std::string> out;
  for (const auto& [id, c] : calls_) {
    std::lock_guard ck(c->mu);
    for (const auto& p : c->participants) {
      if (p.pubkey == pubkey) out.insert(c->server_id);
    }
  }
  return {out.begin(), out.end()};
}

std::vector<CallPtr> CallRegistry::All() const {
  std::lock_guard lk(mu_);
  std::vector<CallPtr> out;
  for (const auto& [id, c] : calls_) out.push_back(c);
  return out;
}

// ---- Frames -----------------------------------------------------------

Calls::Calls(const CallEnv& env, const clk::Clock& clock) : env_(env), clock_(clock) {}

Calls::~Calls() { StopSweeper(); }

int Calls::MeshMax() const { return std::max(env_.MeshMaxSetting(), kMinMeshMax); }

json::Value Calls::RosterFrame(const ActiveCall& c) const {
  std::vector<CallParticipant> ps;
  std::string mode;
  bool closed;
  std::int64_t max;
  {
    std::lock_guard lk(c.mu);
    ps = c.participants;
    mode = c.mode;
    closed = c.closed;
    max = c.max_participants;
  }
  const auto avatars = env_.AvatarURLs(c.server_id, KeysOf(ps));
  json::Value list = json::Value::array();
  for (const auto& p : ps) {
    auto it = avatars.find(p.pubkey);
    list.push_back(ParticipantJSON(p, it == avatars.end() ? "" : it->second));
  }
  return {{"type", "call_roster"}, {"callId", c.id},       {"serverId", c.server_id}, {"channelId", c.channel_id},
          {"mode", mode},         {"participants", list}, {"audio", c.audio},        {"video", c.video},
          {"stream", c.stream},   {"title", c.title},     {"starter", c.started_by}, {"closed", closed},
          {"maxParticipants", max}, {"voice", c.voice}};
}

json::Value Calls::StateFrame(const ActiveCall& c) const {
  std::size_t count, viewers;
  std::int64_t max;
  {
    std::lock_guard lk(c.mu);
    count = c.participants.size();
    viewers = static_cast<std::size_t>(std::count_if(c.participants.begin(), c.participants.end(),
                                                     [](const auto& p) { return p.role == "viewer"; }));
    max = c.max_participants;
  }
  json::Value f{{"type", "call_state"},
                {"callId", c.id},
                {"serverId", c.server_id},
                {"channelId", c.channel_id},
                {"stream", c.stream},
                {"title", c.title},
                {"maxParticipants", max},
                {"voice", c.voice},
                {"video", c.video},
                {"participants", count},
                {"viewers", viewers},
                {"starter", c.started_by},
                {"starterHandle", env_.HandleFor(c.server_id, c.started_by)},
                {"startedAt", std::chrono::duration_cast<std::chrono::seconds>(c.created_at.time_since_epoch()).count()}};
  if (c.voice) f["members"] = MemberSummaries(c);
  return f;
}

json::Value Calls::EndFrame(const ActiveCall& c, const std::string& ending_key) const {
  return {{"type", "call_end"}, {"callId", c.id}, {"serverId", c.server_id}, {"channelId", c.channel_id},
          {"endedBy", ending_key}};
}

json::Value Calls::PresentingFrame(const ActiveCall& c, const std::string& presenter, const std::string& stream,
                                   bool active) const {
  return {{"type", "call_presenting"}, {"callId", c.id},           {"serverId", c.server_id},
          {"channelId", c.channel_id}, {"presenter", presenter}, {"streamId", stream},
          {"active", active}};
}

std::vector<json::Value> Calls::VisibleStates(const std::string& server, const std::string& key,
                                              const std::string& channel) const {
  std::vector<json::Value> out;
  for (const CallPtr& c : reg_.ActiveForServer(server)) {
    if (!channel.empty() && c->channel_id != channel) continue;
    if (!env_.HasPerm(key, server, c->channel_id, kViewChannel)) continue;
    out.push_back(StateFrame(*c));
  }
  return out;
}

std::optional<json::Value> Calls::ChannelRoster(const std::string& server, const std::string& channel,
                                                const std::string& key) const {
  if (!env_.HasPerm(key, server, channel, kViewChannel)) return std::nullopt;
  CallPtr c = reg_.ActiveForChannel(server, channel);
  if (!c) return std::nullopt;
  return RosterFrame(*c);
}

// ---- Fan-out ----------------------------------------------------------

void Calls::DeliverToPeers(const std::string& server, const std::vector<std::string>& keys,
                           const json::Value& f) const {
  if (keys.empty()) return;
  const std::string text = json::Dump(f);
  for (const auto& k : keys) env_.WriteToPeer(server, k, text);
}

void Calls::BroadcastEvent(const ActiveCall& c, const json::Value& f, const std::string& excluded) const {
  std::vector<std::string> keys = KeysOf(c.Roster());
  if (!excluded.empty()) keys.erase(std::remove(keys.begin(), keys.end(), excluded), keys.end());
  DeliverToPeers(c.server_id, keys, f);
  for (const auto& m : env_.LocalMembers(c.server_id)) {
    if (std::find(keys.begin(), keys.end(), m.pubkey) != keys.end()) env_.PushToUser(m.user_id, f);
  }
}

void Calls::BroadcastRing(const std::string& server, const std::string& channel, const json::Value& f) const {
  std::vector<std::string> keys;
  for (const auto& k : env_.OnlinePubkeys(server)) {
    if (env_.HasPerm(k, server, channel, kViewChannel)) keys.push_back(k);
  }
  DeliverToPeers(server, keys, f);
  for (const auto& m : env_.LocalMembers(server)) {
    if (env_.UserMayView(m.user_id, server, channel)) env_.PushToUser(m.user_id, f);
  }
}

void Calls::BroadcastIce(const ActiveCall& c, const std::string& only) const {
  const auto keys = KeysOf(c.Roster());
  auto frame_for = [&](const std::string& k) {
    return json::Value{{"type", "call_ice"}, {"callId", c.id}, {"iceServers", env_.IceServersFor(k)}};
  };
  for (const auto& k : keys) {
    if (!only.empty() && k != only) continue;
    env_.WriteToPeer(c.server_id, k, json::Dump(frame_for(k)));
  }
  for (const auto& m : env_.LocalMembers(c.server_id)) {
    if (!only.empty() && m.pubkey != only) continue;
    if (std::find(keys.begin(), keys.end(), m.pubkey) != keys.end()) env_.PushToUser(m.user_id, frame_for(m.pubkey));
  }
}

void Calls::SendToMember(const std::string& server, const std::string& key, const json::Value& f) const {
  env_.WriteToPeer(server, key, json::Dump(f));
  for (const auto& m : env_.LocalMembers(server)) {
    if (m.pubkey == key) {
      env_.PushToUser(m.user_id, f);
      break;
    }
  }
}

// ---- Cores ------------------------------------------------------------

bool Calls::Admitted(const std::string& key, const std::string& server, const std::string& channel) const {
  return env_.HasPerm(key, server, channel, kViewChannel) && env_.HasPerm(key, server, channel, kConnectVoice);
}

CallPtr Calls::Lookup(const std::string& server, const std::string& call_id) const {
  CallPtr c = reg_.Get(call_id);
  if (!c || c->server_id != server) return nullptr;
  return c;
}

CallResult Calls::Start(const CallStartArgs& a) {
  auto ch = env_.Channel(a.server, a.channel);
  if (!ch || a.call_id.empty()) return {{}, "unknown_channel"};
  if (!Admitted(a.starter, a.server, a.channel)) return {{}, "call_permission_denied"};
  if (!env_.ServerCallsEnabled(a.server)) return {{}, "server_calls_disabled"};
  const std::string mode = a.mode.empty() ? "mesh" : a.mode;
  if (mode != "mesh" && (mode != "hosted" || !ConferenceRunning())) return {{}, "conference_mode_unavailable"};
  auto answer_existing = [&](const CallPtr& existing) -> CallResult {
    if (existing->id == a.call_id && existing->server_id == a.server && existing->channel_id == a.channel) {
      return {RosterFrame(*existing), ""};
    }
    return {{}, "call_already_active"};
  };
  if (CallPtr existing = reg_.ActiveForChannel(a.server, a.channel)) return answer_existing(existing);

  auto c = std::make_shared<ActiveCall>();
  c->id = a.call_id;
  c->server_id = a.server;
  c->channel_id = a.channel;
  c->audio = a.audio;
  c->video = a.video;
  c->stream = a.stream;
  c->voice = ch->voice;
  c->title = (ch->voice && a.title.empty()) ? ch->name : a.title;
  c->started_by = a.starter;
  c->created_at = clock_.Now();
  c->mode = mode;
  c->max_participants = a.max_participants;
  c->participants.push_back({.pubkey = a.starter, .handle = env_.HandleFor(a.server, a.starter),
                             .joined_at = c->created_at});
  auto [stored_call, stored] = reg_.PutIfChannelFree(c);
  if (!stored) return answer_existing(stored_call);
  if (auto* conf = conference_.load()) conf->SetRoomPolicy(c->id, c->stream, c->started_by);
  if (!c->voice) {
    BroadcastRing(a.server, a.channel,
                  {{"type", "call_start"}, {"callId", c->id}, {"serverId", c->server_id},
                   {"channelId", c->channel_id}, {"mode", mode}, {"audio", c->audio}, {"video", c->video},
                   {"stream", c->stream}, {"title", c->title}, {"maxParticipants", a.max_participants},
                   {"starter", c->started_by}, {"starterHandle", env_.HandleFor(a.server, a.starter)}});
  }
  BroadcastEvent(*c, RosterFrame(*c));
  BroadcastIce(*c);
  BroadcastRing(a.server, a.channel, StateFrame(*c));
  return {RosterFrame(*c), ""};
}

CallResult Calls::Join(const std::string& server, const std::string& call_id, const std::string& key) {
  CallPtr c = Lookup(server, call_id);
  if (!c) return {{}, "unknown_call"};
  const bool viewer = c->stream && key != c->started_by;
  const bool admitted = viewer ? env_.HasPerm(key, server, c->channel_id, kViewChannel)
                               : Admitted(key, server, c->channel_id);
  if (!admitted) return {{}, "call_permission_denied"};
  const std::string handle = env_.HandleFor(server, key);
  const int mesh_max = MeshMax();
  const bool conf_running = ConferenceRunning();
  std::string reason;
  bool already = false, escalated = false;
  const bool found = reg_.Mutate(call_id, [&](ActiveCall& a) {
    const std::size_t n = a.participants.size();
    if (std::any_of(a.participants.begin(), a.participants.end(), [&](const auto& p) { return p.pubkey == key; })) {
      already = true;
      return;
    }
    if (a.closed && key != a.started_by) {
      reason = "call_closed";
      return;
    }
    if (a.max_participants > 0 && static_cast<std::int64_t>(n) + 1 > a.max_participants) {
      reason = "call_full";
      return;
    }
    if (a.max_participants == 0 && a.mode == "mesh" && static_cast<std::int64_t>(n) + 1 > mesh_max) {
      if (!conf_running) {
        reason = "call_full";
        return;
      }
      a.mode = "hosted";
      escalated = true;
    }
    a.participants.push_back({.pubkey = key, .handle = handle, .joined_at = clock_.Now(),
                              .role = viewer ? "viewer" : ""});
  });
  if (!found) return {{}, "unknown_call"};
  if (!reason.empty()) return {{}, reason};
  if (already) return {RosterFrame(*c), ""};
  if (escalated) {
    if (auto* conf = conference_.load()) conf->SetRoomPolicy(c->id, c->stream, c->started_by);
  }
  json::Value roster = RosterFrame(*c);
  BroadcastEvent(*c, roster);
  BroadcastIce(*c, key);
  auto [presenter, stream] = c->Presenting();
  if (!presenter.empty()) {
    SendToMember(server, key, PresentingFrame(*c, presenter, stream, true));
    SendToMember(server, key, DrawSyncFrame(*c));
  }
  BroadcastRing(server, c->channel_id, StateFrame(*c));
  return {roster, ""};
}

void Calls::AfterDeparture(const CallPtr& c, const std::string& key) {
  if (c->ParticipantCount() == 0 || (c->stream && key == c->started_by)) {
    EndCall(c, key);
    return;
  }
  ClearPresentingIfActor(c, key);
  BroadcastEvent(*c, RosterFrame(*c));
  BroadcastRing(c->server_id, c->channel_id, StateFrame(*c));
}

std::string Calls::Leave(const std::string& server, const std::string& call_id, const std::string& key) {
  CallPtr c = Lookup(server, call_id);
  if (!c) return "unknown_call";
  if (!c->HasParticipant(key)) return "not_in_call";
  if (auto* conf = conference_.load()) conf->RemovePeer(call_id, key);
  reg_.Mutate(call_id, [&](ActiveCall& a) {
    auto& ps = a.participants;
    ps.erase(std::remove_if(ps.begin(), ps.end(), [&](const auto& p) { return p.pubkey == key; }), ps.end());
  });
  AfterDeparture(c, key);
  return "";
}

std::string Calls::End(const std::string& server, const std::string& call_id, const std::string& key) {
  CallPtr c = Lookup(server, call_id);
  if (!c) return "unknown_call";
  const auto roster = c->Roster();
  const bool only = roster.size() == 1 && roster.front().pubkey == key;
  if (key != c->started_by && !only) return "not_call_starter";
  EndCall(c, key);
  return "";
}

CallResult Calls::Room(const std::string& server, const std::string& call_id, const std::string& key,
                       std::optional<bool> closed, std::optional<std::int64_t> max_participants) {
  CallPtr c = Lookup(server, call_id);
  if (!c) return {{}, "unknown_call"};
  if (key != c->started_by) return {{}, "not_call_starter"};
  if (!reg_.Mutate(call_id, [&](ActiveCall& a) {
        if (closed) a.closed = *closed;
        if (max_participants) a.max_participants = std::max<std::int64_t>(*max_participants, 0);
      })) {
    return {{}, "unknown_call"};
  }
  json::Value roster = RosterFrame(*c);
  BroadcastEvent(*c, roster);
  BroadcastRing(server, c->channel_id, StateFrame(*c));
  return {roster, ""};
}

std::string Calls::Signal(const std::string& server, const std::string& call_id, const std::string& sender,
                          const std::string& target, const json::Value& data) {
  CallPtr c = Lookup(server, call_id);
  if (!c) return "unknown_call";
  if (!c->HasParticipant(sender)) return "not_in_call";
  if (c->stream && sender != c->started_by && target != c->started_by && target != "sfu") {
    return "signal_not_allowed";
  }
  if (target == "sfu") {
    std::string mode;
    {
      std::lock_guard lk(c->mu);
      mode = c->mode;
    }
    if (mode != "hosted") return "not_in_call";
    auto* conf = conference_.load();
    if (!conf) return "conference_mode_unavailable";
    return conf->HandleSignal(*c, sender, data);
  }
  if (!c->HasParticipant(target)) return "not_in_call";
  SendToMember(server, target, {{"type", "call_signal"}, {"callId", c->id}, {"from", sender}, {"data", data}});
  return "";
}

std::string Calls::Present(const std::string& server, const std::string& call_id, const std::string& key,
                           const std::string& stream_id, bool active) {
  CallPtr c = Lookup(server, call_id);
  if (!c) return "unknown_call";
  if (!c->HasParticipant(key)) return "not_in_call";
  auto* conf = conference_.load();
  if (active) {
    if (!reg_.Mutate(call_id, [&](ActiveCall& a) {
          a.presenter = key;
          a.present_stream = stream_id;
        })) {
      return "unknown_call";
    }
    if (conf) conf->SetScreenStream(call_id, key, stream_id);
    BroadcastEvent(*c, PresentingFrame(*c, key, stream_id, true));
    if (conf) conf->PresentingChanged(call_id);
    return "";
  }
  bool was = false;
  reg_.Mutate(call_id, [&](ActiveCall& a) {
    if (a.presenter != key) return;
    was = true;
    a.presenter.clear();
    a.present_stream.clear();
  });
  if (!was) return "";
  if (conf) conf->SetScreenStream(call_id, key, "");
  BroadcastEvent(*c, PresentingFrame(*c, key, "", false));
  ClearDrawingsIfAny(c);
  if (conf) conf->PresentingChanged(call_id);
  return "";
}

void Calls::ClearPresentingIfActor(const CallPtr& c, const std::string& key) {
  bool was = false;
  reg_.Mutate(c->id, [&](ActiveCall& a) {
    if (a.presenter != key || key.empty()) return;
    was = true;
    a.presenter.clear();
    a.present_stream.clear();
  });
  if (!was) return;
  auto* conf = conference_.load();
  if (conf) conf->SetScreenStream(c->id, key, "");
  BroadcastEvent(*c, PresentingFrame(*c, key, "", false));
  ClearDrawingsIfAny(c);
  if (conf) conf->PresentingChanged(c->id);
}

void Calls::EndCall(const CallPtr& c, const std::string& ending_key) {
  if (auto* conf = conference_.load()) {
    conf->CallEnding(c->id);
    conf->EndSession(c->id);
  }
  reg_.Remove(c->id);
  const json::Value f = EndFrame(*c, ending_key);
  BroadcastEvent(*c, f);
  BroadcastRing(c->server_id, c->channel_id, f);
}

void Calls::EndServerCalls(const std::string& server) {
  for (const CallPtr& c : reg_.ActiveForServer(server)) EndCall(c, "");
}

void Calls::ParticipantDisconnected(const std::string& server, const std::string& key) {
  auto* conf = conference_.load();
  for (const CallPtr& c : reg_.DropParticipant(server, key)) {
    if (conf) conf->RemovePeer(c->id, key);
    AfterDeparture(c, key);
  }
}

void Calls::UserDisconnected(std::uint64_t user) {
  for (const std::string& key : env_.IdentityKeysOf(user)) {
    for (const std::string& server : reg_.ServersWithParticipant(key)) ParticipantDisconnected(server, key);
  }
}

void Calls::SweepOnce() {
  const auto users = env_.OnlineUsers();
  const clk::TimePoint now = clock_.Now();
  for (const CallPtr& c : reg_.All()) {
    if (now - c->created_at < kCallSweepMinAge) continue;
    bool reachable = false;
    for (const auto& p : c->Roster()) {
      if (env_.HasPresence(p.pubkey)) {
        reachable = true;
        break;
      }
      const std::uint64_t uid = env_.LocalUserOf(p.pubkey);
      if (uid != 0 && std::find(users.begin(), users.end(), uid) != users.end()) {
        reachable = true;
        break;
      }
    }
    if (reachable) continue;
    Log().Infof("Calls: ending %s \xe2\x80\x94 every participant is offline (idle sweeper)", c->id);
    EndCall(c, "");
  }
}

void Calls::StartSweeper() {
  std::lock_guard lk(sweeper_mu_);
  if (sweeper_) return;
  sweeper_ = std::make_unique<concurrency::Executor>(clock_);
  sweeper_->Every(kCallSweepEvery, [this] { SweepOnce(); });
}

void Calls::StopSweeper() {
  std::unique_ptr<concurrency::Executor> ex;
  {
    std::lock_guard lk(sweeper_mu_);
    ex = std::move(sweeper_);
  }
  if (ex) ex->Stop();
}

// ---- Direct-message calls ---------------------------------------------

bool Calls::SendDMCallFrameHere(const std::string& key, const json::Value& f) const {
  env_.WriteToAllConns(key, json::Dump(f));
  const std::uint64_t uid = env_.LocalUserOf(key);
  if (uid == 0) return false;
  env_.PushToUser(uid, f);
  return true;
}

void Calls::PushDMCallIce(const std::string& call_id, const std::string& shared, const std::string& sender,
                          const std::string& recipient) {
  auto list_for = [&](const std::string& key) {
    if (!shared.empty() && env_.HasPerm(key, shared, "", kConnectVoice)) return env_.IceServersFor(key);
    return env_.StunServers();
  };
  for (const std::string& key : {recipient, sender}) {
    SendDMCallFrameHere(key, {{"type", "dm_call_ice"}, {"callId", call_id}, {"iceServers", list_for(key)}});
  }
}

void Calls::DeliverDMCallFrame(const std::string& sender, const std::string& recipient, json::Value f) {
  f["senderPubkey"] = sender;
  f["recipientPubkey"] = recipient;
  const std::string shared = env_.SharedServer(sender, recipient);
  f["senderHandle"] = env_.HandleFor(shared, sender);
  const bool here = SendDMCallFrameHere(recipient, f);
  if (const std::uint64_t sender_user = env_.LocalUserOf(sender); sender_user != 0) {
    for (const std::string& server : env_.RemoteServersOf(recipient)) (void)env_.SendToHost(server, sender_user, f);
  }
  if (here && f.value("type", "") == "dm_call_invite") {
    PushDMCallIce(f.value("callId", ""), shared, sender, recipient);
  }
}

}  // namespace chat
