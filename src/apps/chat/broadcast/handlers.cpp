// The broadcast routes of the web client: what this instance can
// broadcast, the session user's destinations and connecting a YouTube
// channel. Every route acts for the session user only; ids of another
// user's rows behave as missing.
#include <optional>

#include "apps/chat/app_id.hpp"
#include "apps/chat/broadcast/room.hpp"
#include "apps/chat/broadcast_settings.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/settings.hpp"
#include "conf/config.hpp"
#include "global/json.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"

namespace chat::broadcast {
namespace {

using internal::Log;

struct DeleteDestinationBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<DeleteDestinationBody>& r) {
    r.Field("ID", &DeleteDestinationBody::ID).Json("id");
  }
};

int DestinationLimit(const conf::Config& cfg) {
  auto n = cfg.Get(0, kMaxDestinationsPerUser);
  return n < 1 ? static_cast<int>(kMaxDestinationsPerUser.fallback) : static_cast<int>(n);
}

void ResultPage(web::Ctx& c, int status, bool ok, std::string_view text) {
  c.Set("Cache-Control", "no-store");
  c.Status(status);
  c.Send(CloseWindowHTML(ok, text), "text/html; charset=utf-8");
}

}  // namespace

void Room::Capabilities(web::Ctx& c) {
  const conf::Config& cfg = conf::Instance(kAppID);
  BroadcastCapabilities caps{.Enabled = cfg.Get(0, kBroadcastEnabled),
                             .SfuEnabled = env_.sfu_running(),
                             .CallsEnabled = cfg.Get(0, kCallsEnabled),
                             .MaxDestinations = DestinationLimit(cfg),
                             .YoutubeOauthReady = !cfg.Get(0, kYoutubeClientID).empty() &&
                                                  !cfg.Get(0, kYoutubeClientSecret).empty()};
  if (caps.Enabled) {
    // The probe's cached answer: a probe takes up to five seconds, so it
    // runs in the background (again after a failure once its wait has
    // passed, or when the path setting changed) and this answers at once.
    if (FFmpegProbeCache* probes = env_.probes()) {
      auto probe = probes->Get(cfg.Get(0, kFfmpegPath));
      if (probe.state == ProbeState::kAvailable) {
        caps.FfmpegAvailable = true;
        caps.FfmpegVersion = probe.version;
      }
    }
  }
  global::ReplyOK(c, caps);
}

void Room::ListDestinations(web::Ctx& c) {
  auto views = env_.list_destinations(session::GetUserID(c));
  if (!views.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list destinations", views.error());
  }
  global::ReplyOK(c, *views);
}

void Room::SaveDestination(web::Ctx& c) {
  SaveDestinationRequest b;
  if (!global::ReadJSON(c, b)) return;
  auto v = env_.save_destination(session::GetUserID(c), b.ID, b.Name, b.RtmpURL, b.StreamKey,
                                 DestinationLimit(conf::Instance(kAppID)));
  if (!v.ok()) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, v.error().Text(), v.error());
  global::ReplyOK(c, *v);
}

void Room::DeleteDestination(web::Ctx& c) {
  DeleteDestinationBody b;
  if (!global::ReadJSON(c, b)) return;
  if (b.ID == 0) return internal::Refuse(c);
  if (auto err = env_.delete_destination(session::GetUserID(c), b.ID)) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, err.Text(), err);
  }
  global::ReplyOK(c);
}

void Room::YoutubeAuthURL(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  YoutubeFlows* flows = uid == 0 ? nullptr : env_.youtube_connects();
  if (flows == nullptr) return internal::Refuse(c);
  const conf::Config& cfg = conf::Instance(kAppID);
  const std::string id = cfg.Get(0, kYoutubeClientID);
  if (id.empty() || cfg.Get(0, kYoutubeClientSecret).empty()) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "YouTube OAuth is not configured on this instance",
                             global::Error{});
  }
  auto state = flows->New(uid);
  if (!state.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to start connect", state.error());
  global::ReplyOK(c, json::Value{{"url", broadcast::YoutubeAuthURL(cfg.Get(0, kYoutubeAuthBaseURL), id, RedirectURIFor(c),
                                                         *state)}});
}

void Room::YoutubeCallback(web::Ctx& c) {
  // The state is used up whatever follows.
  const std::string state(c.Query("state"));
  YoutubeFlows* flows = state.empty() ? nullptr : env_.youtube_connects();
  auto owner = flows != nullptr ? flows->Take(state) : std::nullopt;
  const std::string code(c.Query("code"));
  const std::uint64_t uid = session::GetUserID(c);
  if (!owner || code.empty() || uid == 0 || *owner != uid) return ResultPage(c, 400, false, "Invalid connect session");
  // The exchange and the channel lookup take seconds at the provider: they
  // run on the pool of outside calls while this request is parked, holding
  // no worker.
  const std::string redirect = RedirectURIFor(c);
  const int limit = DestinationLimit(conf::Instance(kAppID));
  std::optional<global::Result<std::string>> answer;
  const bool queued =
      env_.run_youtube_connect(uid, [&] { answer = env_.finish_youtube_connect(uid, code, redirect, limit); });
  if (!queued) return ResultPage(c, 429, false, "Too many connects under way; try again");
  global::Result<std::string> name = answer ? *std::move(answer) : global::Result<std::string>(global::Error::New("no answer"));
  if (!name.ok()) {
    Log().Errorf("Broadcast: youtube connect failed for user %d: %v", uid, name.error());
    return ResultPage(c, 200, false, "Google connect failed");
  }
  ResultPage(c, 200, true, *name);
}

void Room::YoutubeDisconnect(web::Ctx& c) {
  DeleteDestinationBody b;
  if (!global::ReadJSON(c, b)) return;
  if (b.ID == 0) return internal::Refuse(c);
  auto removed = env_.disconnect_youtube(session::GetUserID(c), b.ID);
  if (!removed.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to remove connection", removed.error());
  }
  if (!*removed) return internal::NotFound(c);
  global::ReplyOK(c);
}

}  // namespace chat::broadcast
