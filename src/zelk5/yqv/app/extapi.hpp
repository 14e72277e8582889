#pragma once
// The strategy app on the external API gateway: its signed endpoints (the
// browser routes' own handlers, declared with scopes "yqv.read" and
// "yqv.write"), its live-push socket "/ws" and the hub of open external
// sockets per user. `FanoutEvent` is the one way any part of the strategy
// system reaches those sockets:
//
//   hub.FanoutEvent(uid, "yqv_strat_update", payload);   // {"type": "strat_update", ...}
//
// Each socket has a bounded queue of frames: a caller puts the frame there
// and writes it only when no other caller is already writing to that
// socket, so an event never waits for another caller's writes; a full queue
// drops its oldest frame and counts it. A socket whose transport refuses a
// frame is dropped and closed.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "externalapi/types.hpp"
#include "global/error.hpp"
#include "global/json.hpp"

namespace zelk5::yqv::app {

class YqvApp;

/// Frames one external socket may have waiting; a further one drops the
/// oldest.
inline constexpr std::size_t kExtSocketQueueFrames = 256;

/// The external frame type of a browser event name: "zelk5_yqv." removed,
/// a leading "yqv_" dropped, "-" made "_" ("yqv_strat_update" ->
/// "strat_update", "zelk5_yqv.triggers-updated" -> "triggers_updated").
std::string ExtEventName(std::string_view browser_event);

/// The frame's text: the payload's members and "type": type.
std::string FrameText(std::string_view type, const json::Value& payload);

class ExtHub {
 public:
  explicit ExtHub(std::size_t queue_frames = kExtSocketQueueFrames) : queue_frames_(queue_frames) {}
  ExtHub(const ExtHub&) = delete;
  ExtHub& operator=(const ExtHub&) = delete;

  void Add(std::uint64_t user_id, std::shared_ptr<externalapi::WSConnection> socket);
  /// Removing an unknown socket or user does nothing.
  void Remove(std::uint64_t user_id, const externalapi::WSConnection* socket);
  /// Whether one of the user's sockets carries the device ID.
  bool HasDevice(std::uint64_t user_id, const std::string& device_id) const;
  /// Sends {payload..., "type": type} to every socket of the user.
  void Fanout(std::uint64_t user_id, std::string_view type, const json::Value& payload);
  /// Fanout under the external type of the browser event name.
  void FanoutEvent(std::uint64_t user_id, std::string_view browser_event, const json::Value& payload);

  std::size_t SocketCount(std::uint64_t user_id) const;
  /// Frames dropped from full queues, over all sockets.
  std::uint64_t Dropped() const;

 private:
  struct Peer;
  using PeerPtr = std::shared_ptr<Peer>;
  void Enqueue(std::uint64_t user_id, const PeerPtr& p, const std::shared_ptr<const std::string>& frame);
  void Drop(std::uint64_t user_id, const PeerPtr& p);

  const std::size_t queue_frames_;
  mutable std::shared_mutex mu_;
  // Each user's sockets as an immutable list, replaced on every change, so
  // an event holds the list without copying it.
  std::map<std::uint64_t, std::shared_ptr<const std::vector<PeerPtr>>> users_;
  std::atomic<std::uint64_t> dropped_{0};
};

/// The socket's "userID" and "deviceID" metadata, as the connect set them.
std::uint64_t SocketUser(const externalapi::WSConnection& socket);
std::string SocketDevice(const externalapi::WSConnection& socket);

}  // namespace zelk5::yqv::app
