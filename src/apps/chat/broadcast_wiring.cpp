// The live broadcast in the chat app: the manager's view of calls, taps and
// destinations, the start, stop and focus cores with their checks, their
// session routes (forwarded to the host for a joined server), the two
// relay frames members send, and what the broadcast room needs of the app
// (the conference server's presence, the manager's probe, connects and
// pool of outside calls, and the destinations' store).
#include "apps/chat/broadcast_wiring.hpp"

#include <cstdlib>
#include <filesystem>

#include "apps/chat/broadcast/leg.hpp"
#include "apps/chat/broadcast/room.hpp"
#include "apps/chat/broadcast/youtube_api.hpp"
#include "apps/chat/broadcast_settings.hpp"
#include "apps/chat/broadcast_destinations.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/relay/host.hpp"
#include "apps/chat/server_settings.hpp"
#include "apps/chat/settings.hpp"
#include "externalapi/gateway.hpp"
#include "files/files.hpp"
#include "global/readjson.hpp"
#include "httpclient/address_policy.hpp"
#include "rtcmedia/conference.hpp"
#include "session/session.hpp"
#include "ws/ws.hpp"

namespace chat {
namespace {

using internal::Log;

// Destinations named by one start or stop.
constexpr std::size_t kMaxBroadcastIDs = 64;

std::string PathEnv() {
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "/usr/local/bin:/usr/bin:/bin";
}

json::Value StatusJSON(const broadcast::RunStatus& s) {
  json::Value v{{"destinationId", s.destination_id}, {"platform", s.platform}, {"name", s.name}, {"state", s.state}};
  if (!s.detail.empty()) v["detail"] = s.detail;
  return v;
}

// Numbers above 0 count; anything else in the list is skipped.
std::vector<std::uint64_t> DestinationIDs(const json::Value& f) {
  std::vector<std::uint64_t> out;
  if (!f.contains("destinationIds") || !f["destinationIds"].is_array()) return out;
  for (const auto& v : f["destinationIds"]) {
    if (out.size() >= kMaxBroadcastIDs) break;
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > 0) {
      out.push_back(v.get<std::uint64_t>());
    } else if (v.is_number_integer() && v.get<std::int64_t>() > 0) {
      out.push_back(static_cast<std::uint64_t>(v.get<std::int64_t>()));
    }
  }
  return out;
}

std::string Text(const json::Value& f, const char* key) {
  return f.contains(key) && f[key].is_string() ? f[key].get<std::string>() : std::string();
}

void Reason(web::Ctx& c, const std::string& reason) { c.SendJSON(global::FailBody(global::kCodeInvalidInput, reason)); }

// A manual ingest is the owner's choice of address: like any URL a user
// chooses it passes the program's address policy, at every attempt, since
// the name may resolve differently by then.
global::Error CheckIngestAddress(const std::string& url) {
  auto host = broadcast::IngestHost(url);
  if (!host.ok()) return host.error();
  auto addrs = httpclient::LookupAddresses(*host);
  if (!addrs.ok()) return global::Errorf("ingest host %q: %w", *host, addrs.error());
  const httpclient::AllowList allowed = httpclient::CurrentAllowList();
  for (const auto& a : *addrs) {
    if (auto err = httpclient::CheckAddress(allowed, *host, a)) return global::Errorf("ingest refused: %w", err);
  }
  return {};
}

// Runs on the pool; a failure is logged once per probe, not per request.
global::Result<std::string> ProbeAndLog(const std::string& path) {
  auto v = broadcast::ProbeFFmpeg(path);
  if (!v.ok()) Log().Warnf("Broadcast: ffmpeg probe failed (%q): %v", path, v.error());
  return v;
}

}  // namespace

json::Value BroadcastStatusFrame(const broadcast::CallView& call, const std::vector<broadcast::RunStatus>& statuses) {
  json::Value list = json::Value::array();
  for (const auto& s : statuses) list.push_back(StatusJSON(s));
  return {{"type", "call_broadcast_status"}, {"callId", call.id}, {"serverId", call.server_id}, {"statuses", list}};
}

broadcast::YoutubeClient YoutubeClientFromSettings() {
  const conf::Config& cfg = conf::Instance(kAppID);
  return broadcast::YoutubeClient({.auth_base = cfg.Get(0, kYoutubeAuthBaseURL),
                                   .token_base = cfg.Get(0, kYoutubeTokenBaseURL),
                                   .api_base = cfg.Get(0, kYoutubeApiBaseURL),
                                   .client_id = cfg.Get(0, kYoutubeClientID),
                                   .client_secret = cfg.Get(0, kYoutubeClientSecret)},
                                  httpclient::NewStdHTTPClient(std::chrono::seconds(15)));
}

global::Result<std::unique_ptr<broadcast::RunningProcess>> SettingsFFmpegRunner::Start(
    const std::vector<std::string>& args, std::shared_ptr<broadcast::TailBuffer> tail) {
  auto program = broadcast::FindProgram(conf::Instance(kAppID).Get(0, kFfmpegPath), PathEnv());
  if (!program.ok()) return program.error();
  return broadcast::FFmpegRunner(*program, home_).Start(args, std::move(tail));
}

BroadcastWiring::BroadcastWiring(Calls& calls, db::DB store, concurrency::WorkerPool& pool,
                                 const std::string& data_dir)
    : calls_(calls),
      store_(std::move(store)),
      pool_(pool),
      runner_(data_dir),
      probes_(clk::Default(), ProbeAndLog, [&pool](std::function<void()> fn) { return pool.Submit(std::move(fn)); }) {
  mgr_ = std::make_unique<broadcast::Manager>(*this, clk::Default(), runner_,
                                              (std::filesystem::path(data_dir) / "broadcast").string());
}

BroadcastWiring::~BroadcastWiring() {
  mgr_.reset();
  outside_.Stop();
}

bool BroadcastWiring::RunYoutubeConnect(std::uint64_t user, const std::function<void()>& work) {
  try {
    return outside_.Run(user, work) == concurrency::ParkedCalls::Outcome::kRan;
  } catch (const std::exception& e) {
    Log().Errorf("Broadcast: youtube connect failed: %s", e.what());
    return true;
  }
}

std::optional<broadcast::CallView> BroadcastWiring::Call(const std::string& call_id) const {
  CallPtr c = calls_.Registry().Get(call_id);
  if (!c) return std::nullopt;
  auto [presenter, stream] = c->Presenting();
  return broadcast::CallView{.id = c->id,
                             .server_id = c->server_id,
                             .channel_id = c->channel_id,
                             .title = c->title,
                             .stream = c->stream,
                             .started_by = c->started_by,
                             .presenting = !presenter.empty() && !stream.empty()};
}

std::vector<broadcast::MediaInput> BroadcastWiring::Tracks(const std::string& call_id) const {
  std::vector<broadcast::MediaInput> out;
  auto* s = Server();
  if (!s) return out;
  for (const auto& t : s->TrackInfos(call_id)) {
    out.push_back({.key = t.key,
                   .publisher = t.publisher,
                   .mime_type = t.mime_type,
                   .payload_type = t.payload_type,
                   .clock_rate = t.clock_rate,
                   .fmtp_line = t.fmtp_line,
                   .is_screen = t.is_screen});
  }
  return out;
}

global::Result<std::shared_ptr<void>> BroadcastWiring::Attach(const std::string& call_id,
                                                              const broadcast::MediaInput& track, int port) {
  auto* s = Server();
  if (!s) return global::Error::New("conference server stopped");
  auto tap = rtcmedia::Tap::Open(stunturn::Endpoint::V4(0x7f000001, static_cast<std::uint16_t>(port)));
  if (!tap.ok()) return global::Errorf("udp leg %s: %w", track.key, tap.error());
  if (!s->AttachTap(call_id, track.key, *tap)) return global::Errorf("track %s vanished before attach", track.key);
  return std::shared_ptr<void>(*tap);
}

void BroadcastWiring::Detach(const std::string& call_id, const std::vector<broadcast::Tapped>& taps) {
  auto* s = Server();
  if (!s) return;
  std::vector<rtcmedia::TapInput> inputs;
  for (const auto& t : taps) {
    rtcmedia::TapInput in;
    in.info.key = t.input.key;
    in.conn = std::static_pointer_cast<rtcmedia::Tap>(t.handle);
    inputs.push_back(std::move(in));
  }
  s->DetachTapsFor(call_id, inputs);
}

void BroadcastWiring::OnPublish(const std::string& call_id, std::function<void()> fn) {
  auto* s = Server();
  if (!s) return;
  if (!fn) return s->SetOnPublish(call_id, nullptr);  // never makes a session
  s->SetOnPublish(call_id, [fn = std::move(fn)](const rtcmedia::TrackInfo&) { fn(); });
}

void BroadcastWiring::RequestKeyframes(const std::string& call_id, const std::vector<broadcast::MediaInput>& video) {
  auto* s = Server();
  if (!s) return;
  for (const auto& t : video) s->RequestTapKeyframe(call_id, t.key);
}

global::Result<std::string> BroadcastWiring::YoutubeTarget(const std::string& call_id,
                                                           const ChatBroadcastDestination& row) {
  auto refresh = DecryptDestinationSecret(row);
  if (!refresh.ok()) return refresh.error();
  broadcast::YoutubeClient yt = YoutubeClientFromSettings();
  auto token = yt.Refresh(*refresh);
  if (!token.ok()) {
    auto err = global::Errorf("token refresh: %w", token.error());
    std::string text = err.Text();
    if (text.size() > 200) text.resize(200);
    (void)store_.Exec("UPDATE chat_broadcast_destinations SET youtube_error = ? WHERE id = ?", {text, row.ID});
    return err;
  }
  if (!row.YoutubeError.empty()) {
    (void)store_.Exec("UPDATE chat_broadcast_destinations SET youtube_error = '' WHERE id = ?", {row.ID});
  }
  auto call = Call(call_id);
  auto made = yt.EnsureBroadcastAndStream(token->access_token, call ? call->title : "", row.YoutubeStreamID);
  if (!made.ok()) return made.error();
  (void)store_.Exec(
      "UPDATE chat_broadcast_destinations SET youtube_broadcast_id = ?, youtube_stream_id = ? WHERE id = ?",
      {made->broadcast_id, made->stream.id, row.ID});
  return broadcast::YoutubeIngest(made->stream);
}

global::Result<std::vector<std::string>> BroadcastWiring::Arguments(const std::string& call_id,
                                                                    std::uint64_t owner_user,
                                                                    const broadcast::Destination& d,
                                                                    const broadcast::Plan& plan,
                                                                    std::vector<std::string>& secrets) {
  auto row = BroadcastDestinationRow(store_, owner_user, d.id);
  if (!row.ok()) return row.error();
  if (row->Platform == kPlatformYoutube) {
    auto target = YoutubeTarget(call_id, *row);
    if (!target.ok()) return target.error();
    // The stream name is the key of a YouTube ingest.
    if (auto slash = target->rfind('/'); slash != std::string::npos && slash + 1 < target->size()) {
      secrets = {target->substr(slash + 1)};
    }
    return broadcast::BuildFFmpegArgs(plan, *target);
  }
  if (row->Platform != kPlatformX) return global::Errorf("no target for platform %q", row->Platform);
  auto key = DecryptDestinationSecret(*row);
  if (!key.ok()) return global::Errorf("stream key unavailable: %w", key.error());
  if (!key->empty()) secrets = {*key};
  auto target = broadcast::AssembleXTarget(row->RtmpURL, *key);
  if (!target.ok()) return target.error();
  if (auto err = CheckIngestAddress(row->RtmpURL)) return err;
  return broadcast::BuildFFmpegArgs(plan, *target);
}

void BroadcastWiring::Push(std::uint64_t owner_user, const broadcast::CallView& call,
                           const std::vector<broadcast::RunStatus>& statuses) {
  if (owner_user == 0 || statuses.empty()) return;
  (void)ws::UserMsg{.UserIDs = {owner_user}, .Event = "chat-call-event", .Data = BroadcastStatusFrame(call, statuses)}
      .Send();
}

bool BroadcastWiring::Post(std::function<void()> fn) {
  if (pool_.Submit(std::move(fn))) return true;
  Log().Warnf("Broadcast: background queue full");
  return false;
}

void ChatApp::StartBroadcasts() {
  broadcast_ = std::make_shared<BroadcastWiring>(calls_->Core(), store_, *background_, files::AppDataDir(kAppID));
  // The first capabilities call or start then finds an answer waiting.
  const conf::Config& cfg = conf::Instance(kAppID);
  if (cfg.Get(0, kBroadcastEnabled)) (void)broadcast_->Probes().Get(cfg.Get(0, kFfmpegPath));
  broadcast::Env env{
      .sfu_running = [this] { return sfu_ != nullptr; },
      .probes = [this]() -> broadcast::FFmpegProbeCache* { return broadcast_ ? &broadcast_->Probes() : nullptr; },
      .youtube_connects = [this]() -> broadcast::YoutubeFlows* {
        return broadcast_ ? &broadcast_->YoutubeConnects() : nullptr;
      },
      .run_youtube_connect = [this](std::uint64_t uid, const std::function<void()>& work) {
        return broadcast_->RunYoutubeConnect(uid, work);
      },
      .list_destinations = [this](std::uint64_t uid) { return ListBroadcastDestinations(store_, uid); },
      .save_destination = [this](std::uint64_t uid, std::uint64_t id, const std::string& name,
                                 const std::string& rtmp_url, const std::string& stream_key, int limit) {
        return SaveBroadcastDestination(store_, uid, id, name, kPlatformX, rtmp_url, stream_key, limit);
      },
      .delete_destination = [this](std::uint64_t uid, std::uint64_t id) {
        return DeleteBroadcastDestination(store_, uid, id);
      },
      .disconnect_youtube = [this](std::uint64_t uid, std::uint64_t id) -> global::Result<bool> {
        auto err = DisconnectYoutube(store_, uid, id);
        if (!err) return true;
        if (err.Is(kErrNotYoutube)) return false;
        return err;
      },
      .finish_youtube_connect = [this](std::uint64_t uid, const std::string& code, const std::string& redirect,
                                       int limit) {
        return FinishYoutubeConnect(store_, YoutubeClientFromSettings(), uid, code, redirect, limit);
      },
      .callback_uri = [](std::string_view peer, std::string_view forwarded_proto, std::string_view host) {
        return YoutubeCallbackURI(peer, forwarded_proto, host);
      },
  };
  broadcast_room_ = std::make_unique<broadcast::Room>(std::move(env));
}

rtcmedia::ConferenceServer* ChatApp::Conference() const { return broadcast_ ? broadcast_->Server() : nullptr; }

void ChatApp::StopBroadcasts() {
  if (broadcast_) broadcast_->Sessions().StopAll();
}

std::string ChatApp::BroadcastStartCore(const std::string& server, const std::string& call_id,
                                        const std::string& pubkey, const std::vector<std::uint64_t>& ids,
                                        json::Value* out) {
  CallPtr call = calls_->Core().Registry().Get(call_id);
  if (!call || call->server_id != server) return "unknown_call";
  auto srv = store_.First<ChatServer>("id = ?", {server});
  if (pubkey.empty() || !srv.ok() || srv->OwnerPubkey != pubkey) return "broadcast_not_owner";
  const conf::Config& cfg = conf::Instance(kAppID);
  if (!cfg.Get(0, kCallsEnabled)) return "calls_disabled";
  if (!ServerSettingBool(store_, server, "callsEnabled")) return "server_calls_disabled";
  if (!cfg.Get(0, kBroadcastEnabled)) return "broadcast_disabled";
  // The cached probe: until it has found ffmpeg the start is refused
  // (a probe is under way then, and the client may ask again).
  if (!broadcast_ || broadcast_->Probes().Get(cfg.Get(0, kFfmpegPath)).state != broadcast::ProbeState::kAvailable) {
    return "broadcast_unavailable";
  }
  if (!sfu_ || !broadcast_->Server()) return "conference_mode_unavailable";
  // Only a local user owning the acting identity has destinations here.
  const std::uint64_t owner_user = UserIDForPubkey(store_, pubkey);
  auto views = owner_user == 0 ? std::vector<BroadcastDestinationView>{} : BroadcastDestinationsFor(store_, pubkey, ids);
  if (views.empty()) return "broadcast_unknown_destination";
  std::vector<broadcast::Destination> dests;
  for (const auto& v : views) dests.push_back({v.ID, v.Name, v.Platform});
  auto& mgr = broadcast_->Sessions();
  if (!mgr.Has(call_id)) {
    bool switched = false;
    calls_->Core().Registry().Mutate(call_id, [&](ActiveCall& a) {
      if (a.mode == "hosted") return;
      a.mode = "hosted";
      switched = true;
    });
    if (switched) {
      calls_->Core().BroadcastEvent(*call, calls_->Core().RosterFrame(*call));
      sfu_->SetRoomPolicy(call_id, call->stream, call->started_by);
    }
  }
  auto view = broadcast_->Call(call_id);
  if (!view) return "unknown_call";
  auto st = mgr.Start(*view, owner_user, dests);
  if (!st.ok()) {
    Log().Errorf("Broadcast: session start failed for call %s: %v", call_id, st.error());
    return "broadcast_unavailable";
  }
  if (out != nullptr) {
    *out = json::Value::array();
    for (const auto& s : *st) out->push_back(StatusJSON(s));
  }
  return "";
}

std::string ChatApp::BroadcastStopCore(const std::string& server, const std::string& call_id,
                                       const std::string& pubkey, const std::vector<std::uint64_t>& ids) {
  CallPtr call = calls_->Core().Registry().Get(call_id);
  if (!call || call->server_id != server) return "unknown_call";
  auto srv = store_.First<ChatServer>("id = ?", {server});
  if (pubkey.empty() || !srv.ok() || srv->OwnerPubkey != pubkey) return "broadcast_not_owner";
  if (!broadcast_ || !broadcast_->Sessions().Stop(call_id, ids)) return "unknown_call";
  return "";
}

std::string ChatApp::BroadcastFocusCore(const std::string& server, const std::string& call_id,
                                        const std::string& pubkey, const std::string& focus) {
  CallPtr call = calls_->Core().Registry().Get(call_id);
  if (!call || call->server_id != server) return "unknown_call";
  auto srv = store_.First<ChatServer>("id = ?", {server});
  if (pubkey.empty() || !srv.ok() || srv->OwnerPubkey != pubkey) return "broadcast_not_owner";
  if (broadcast_) broadcast_->Sessions().Focus(call_id, focus);
  return "";
}

namespace {

// The route's body as an object; otherwise a bare 400.
std::optional<json::Value> BroadcastBody(web::Ctx& c) {
  auto v = json::Parse(c.Body());
  if (!v.ok() || !v->is_object()) {
    Log().Errorf("Failed to parse input sent to %s by %s", std::string(c.Path()), std::string(c.ClientIP()));
    c.Status(400);
    c.StopExecution();
    return std::nullopt;
  }
  return std::move(*v);
}

}  // namespace

void ChatApp::StartBroadcastRoute(web::Ctx& c) {
  const std::string server(c.Param("serverId")), call(c.Param("callId"));
  auto b = BroadcastBody(c);
  if (!b) return;
  auto ids = DestinationIDs(*b);
  json::Value f{{"type", "call_broadcast"}, {"serverId", server}, {"callId", call}, {"action", "start"},
                {"destinationIds", ids}};
  const std::uint64_t uid = session::GetUserID(c);
  if (calls_->ForwardCallFrameIfRemote(c, server, uid, f)) return;
  json::Value out;
  auto reason = BroadcastStartCore(server, call, IdentityPubkeyFor(store_, uid), ids, &out);
  if (!reason.empty()) return Reason(c, reason);
  global::ReplyOK(c, out);
}

void ChatApp::StopBroadcastRoute(web::Ctx& c) {
  const std::string server(c.Param("serverId")), call(c.Param("callId"));
  auto b = BroadcastBody(c);
  if (!b) return;
  auto ids = DestinationIDs(*b);
  json::Value f{{"type", "call_broadcast"}, {"serverId", server}, {"callId", call}, {"action", "stop"},
                {"destinationIds", ids}};
  const std::uint64_t uid = session::GetUserID(c);
  if (calls_->ForwardCallFrameIfRemote(c, server, uid, f)) return;
  auto reason = BroadcastStopCore(server, call, IdentityPubkeyFor(store_, uid), ids);
  if (!reason.empty()) return Reason(c, reason);
  global::ReplyOK(c);
}

void ChatApp::FocusBroadcastRoute(web::Ctx& c) {
  const std::string server(c.Param("serverId")), call(c.Param("callId"));
  auto b = BroadcastBody(c);
  if (!b) return;
  const std::string focus = Text(*b, "pubkey");
  if (focus.size() > 256) return Reason(c, "invalid_focus");
  json::Value f{{"type", "call_broadcast_focus"}, {"serverId", server}, {"callId", call}, {"focusPubkey", focus}};
  const std::uint64_t uid = session::GetUserID(c);
  if (calls_->ForwardCallFrameIfRemote(c, server, uid, f)) return;
  auto reason = BroadcastFocusCore(server, call, IdentityPubkeyFor(store_, uid), focus);
  if (!reason.empty()) return Reason(c, reason);
  global::ReplyOK(c);
}

bool ChatApp::HandleBroadcastRelayFrame(externalapi::WSConnection& conn, const std::string& type,
                                        const json::Value& f) {
  if (type != "call_broadcast" && type != "call_broadcast_focus") return false;
  // The sender is the key the relay connection authenticated; members get
  // no answer either way.
  const std::string key = RelayPubkey(conn);
  const std::string server = RelayServerID(conn, f);
  const std::string call = Text(f, "callId");
  if (key.empty() || server.empty() || call.empty()) return true;
  if (type == "call_broadcast_focus") {
    const std::string focus = Text(f, "focusPubkey");
    if (focus.size() <= 256) (void)BroadcastFocusCore(server, call, key, focus);
    return true;
  }
  const std::string action = Text(f, "action");
  if (action == "start") {
    (void)BroadcastStartCore(server, call, key, DestinationIDs(f), nullptr);
  } else if (action == "stop") {
    (void)BroadcastStopCore(server, call, key, DestinationIDs(f));
  }
  return true;
}

}  // namespace chat
