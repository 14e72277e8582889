// The broadcast routes of the web client: what this instance can
// broadcast, and the session user's destinations. Every route acts for the
// session user only; ids of another user's rows behave as missing.
#include "apps/chat/broadcast/leg.hpp"
#include "apps/chat/broadcast_destinations.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/settings.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"

namespace chat {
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

}  // namespace

void ChatApp::BroadcastCapabilitiesRoute(web::Ctx& c) {
  const conf::Config& cfg = conf::Instance(kAppID);
  BroadcastCapabilities caps{.Enabled = cfg.Get(0, kBroadcastEnabled),
                             .SfuEnabled = sfu_ != nullptr,
                             .CallsEnabled = cfg.Get(0, kCallsEnabled),
                             .MaxDestinations = DestinationLimit(cfg),
                             .YoutubeOauthReady = !cfg.Get(0, kYoutubeClientID).empty() &&
                                                  !cfg.Get(0, kYoutubeClientSecret).empty()};
  if (caps.Enabled) {
    // Probed afresh each time: the path setting or the installed program
    // may have changed since.
    const std::string path = cfg.Get(0, kFfmpegPath);
    auto version = broadcast::ProbeFFmpeg(path);
    if (version.ok()) {
      caps.FfmpegAvailable = true;
      caps.FfmpegVersion = *version;
    } else {
      Log().Warnf("Broadcast: ffmpeg probe failed (%q): %v", path, version.error());
    }
  }
  global::ReplyOK(c, caps);
}

void ChatApp::ListBroadcastDestinationsRoute(web::Ctx& c) {
  auto views = ListBroadcastDestinations(store_, session::GetUserID(c));
  if (!views.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list destinations", views.error());
  }
  global::ReplyOK(c, *views);
}

void ChatApp::SaveBroadcastDestinationRoute(web::Ctx& c) {
  SaveDestinationRequest b;
  if (!global::ReadJSON(c, b)) return;
  auto v = SaveBroadcastDestination(store_, session::GetUserID(c), b.ID, b.Name, kPlatformX, b.RtmpURL, b.StreamKey,
                                    DestinationLimit(conf::Instance(kAppID)));
  if (!v.ok()) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, v.error().Text(), v.error());
  global::ReplyOK(c, *v);
}

void ChatApp::DeleteBroadcastDestinationRoute(web::Ctx& c) {
  DeleteDestinationBody b;
  if (!global::ReadJSON(c, b)) return;
  if (b.ID == 0) return internal::Refuse(c);
  if (auto err = DeleteBroadcastDestination(store_, session::GetUserID(c), b.ID)) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, err.Text(), err);
  }
  global::ReplyOK(c);
}

}  // namespace chat
