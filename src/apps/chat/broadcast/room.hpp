#pragma once
// The broadcast room of the chat app: the session user's routes of the
// live broadcast that stand outside a call (what this instance can
// broadcast, the user's destinations, connecting and disconnecting a
// YouTube channel). Every route acts for the session user only; ids of
// another user's rows behave as missing. The chat app makes the room with
// its broadcast manager, gives it what it needs of the rest of the app in
// an Env and mounts the room's table where the rows stand in its own.
//
// The destinations' store, the broadcast manager with its ffmpeg probe and
// its pool of outside calls, and the conference server stay with the app;
// so do the routes that start, stop and focus a call's broadcast.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/broadcast/probe_cache.hpp"
#include "apps/chat/broadcast/views.hpp"
#include "apps/chat/broadcast/youtube.hpp"
#include "global/error.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace chat::broadcast {

/// What the room needs of the rest of the chat app.
struct Env {
  /// Whether the conference server runs.
  std::function<bool()> sfu_running;
  /// The last ffmpeg probe of the broadcast manager; null without one.
  std::function<FFmpegProbeCache*()> probes;
  /// The pending YouTube connects of this process; null without a
  /// broadcast manager.
  std::function<YoutubeFlows*()> youtube_connects;
  /// Runs `work` for `user` on the pool of outside calls while the request
  /// is parked; false, without running it, when the user has too many
  /// under way or the queue is full.
  std::function<bool(std::uint64_t user, const std::function<void()>& work)> run_youtube_connect;
  /// The user's destinations, oldest first.
  std::function<global::Result<std::vector<BroadcastDestinationView>>(std::uint64_t user)> list_destinations;
  /// Creates (id 0) or updates the user's manual destination; errors are
  /// sentences for the user. `limit`: destinations per user.
  std::function<global::Result<BroadcastDestinationView>(std::uint64_t user, std::uint64_t id,
                                                         const std::string& name, const std::string& rtmp_url,
                                                         const std::string& stream_key, int limit)>
      save_destination;
  /// Deletes the user's row of that id; no match is success.
  std::function<global::Error(std::uint64_t user, std::uint64_t id)> delete_destination;
  /// Deletes the user's YouTube row of that id; false when the user has no
  /// YouTube row with it.
  std::function<global::Result<bool>(std::uint64_t user, std::uint64_t id)> disconnect_youtube;
  /// Exchanges a connect's `code` and stores the user's YouTube destination;
  /// answers its name.
  std::function<global::Result<std::string>(std::uint64_t user, const std::string& code,
                                            const std::string& redirect_uri, int limit)>
      finish_youtube_connect;
  /// The callback address for a request from `peer`, which names the
  /// scheme only when it is a trusted proxy.
  std::function<std::string(std::string_view peer, std::string_view forwarded_proto, std::string_view host)>
      callback_uri;
};

/// Safe from any thread.
class Room {
 public:
  explicit Room(Env env);

  /// The session routes, after the calls' rows, in their order.
  static std::span<const web::Route<Room>> Routes();

  // What this instance can broadcast and the user's destinations, then
  // connecting a YouTube channel (handlers.cpp).
  void Capabilities(web::Ctx& c);
  void ListDestinations(web::Ctx& c);
  void SaveDestination(web::Ctx& c);
  void DeleteDestination(web::Ctx& c);
  void YoutubeAuthURL(web::Ctx& c);
  void YoutubeCallback(web::Ctx& c);
  void YoutubeDisconnect(web::Ctx& c);

 private:
  std::string RedirectURIFor(web::Ctx& c) const;

  Env env_;
};

}  // namespace chat::broadcast
