#pragma once
// Who is online on which server, and over which relay connections each of
// them can be reached. An identity is online on a server exactly while the
// registry holds an entry for the (server, pubkey) pair. Entries are the
// relay peers of remote members on a host (with their connections), the
// local presence of a user who has a server open in the browser, and on a
// member instance the mirror of a remote member the host reports online
// (both without connections). Nothing of it is stored.
//
// Lock order: the registry's lock before an entry's lock, an entry's lock
// before a connection's write lock. A callback of EachPeer runs under the
// registry's read lock and must not call an operation that changes the
// registry.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "concurrency/worker_pool.hpp"
#include "global/error.hpp"

namespace externalapi {
class WSConnection;
}

namespace chat {

using RelayConn = std::shared_ptr<externalapi::WSConnection>;

/// One registry entry. Its connection list and handle change under its own
/// lock; the rest is fixed when it is made. An entry stays usable after it
/// left the registry (writes to its closed connections fail).
class RelayPeer {
 public:
  RelayPeer(std::string server_id, std::string pubkey, std::string handle, std::string avatar_hash = {},
            std::string emoji_pack_hash = {}, std::vector<RelayConn> conns = {});

  const std::string server_id, pubkey;
  /// The hashes reported at the registration that made the entry, moved on
  /// by each copy the host accepted from the member since.
  std::string AvatarHash() const;
  std::string EmojiPackHash() const;
  void SetAvatarHash(std::string hash);
  void SetEmojiPackHash(std::string hash);

  std::string Handle() const;
  bool HasConns() const;
  /// Writes the frame to every connection in order; a failed write does not
  /// stop the others. The first error, none without connections.
  global::Error WriteAll(std::string_view frame) const;
  RelayConn FirstConn() const;
  std::vector<RelayConn> SnapshotConns() const;

 private:
  friend class PresenceRegistry;
  mutable std::shared_mutex mu_;
  std::vector<RelayConn> conns_;
  std::string handle_;
  std::string avatar_hash_, emoji_pack_hash_;
};

class PresenceRegistry {
 public:
  using PeerPtr = std::shared_ptr<RelayPeer>;

  /// Makes `p` the entry of its (server, pubkey), or, when one exists,
  /// gives that one the new handle and appends `p`'s connections unless its
  /// first connection is already there; the old entry keeps its hashes.
  void AddPeer(PeerPtr p);
  void RemovePeer(std::string_view server_id, std::string_view pubkey);
  void RemovePeerIfNoConns(std::string_view server_id, std::string_view pubkey);
  /// Removes every occurrence of `conn` from the entry, and the entry when
  /// no connection is left. False when there is no such entry or it did not
  /// hold `conn`.
  bool RemovePeerConn(std::string_view server_id, std::string_view pubkey, const externalapi::WSConnection* conn);
  void RemovePeerFromAllServers(std::string_view pubkey);

  std::vector<std::string> OnlinePubkeys(std::string_view server_id) const;
  PeerPtr GetPeer(std::string_view server_id, std::string_view pubkey) const;
  /// An entry of the pubkey on some server.
  PeerPtr FindPeer(std::string_view pubkey) const;
  std::vector<PeerPtr> AllPeers(std::string_view pubkey) const;
  /// The entries of one server (copied under the read lock).
  std::vector<PeerPtr> ServerPeers(std::string_view server_id) const;
  void EachPeer(const std::function<void(const std::string& server_id, const std::string& pubkey,
                                         const PeerPtr& peer)>& fn) const;
  /// How many servers have an entry (an inner map is never empty).
  std::size_t ServerCount() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, PeerPtr, std::less<>>, std::less<>> peers_;
};

/// The writes to relay connections that a request makes happen: each
/// connection has one lane whose steps run in the order they were queued,
/// on a worker of this pool, so the request never waits for a connection
/// whose writer is busy, and a busy connection holds up only its own lane.
class RelayWriteLanes {
 public:
  /// Steps a lane holds before later ones are dropped (the connection's own
  /// send queue bounds the bytes).
  static constexpr std::size_t kMaxLaneSteps = 4096;

  explicit RelayWriteLanes(std::size_t threads = 4);
  ~RelayWriteLanes();
  RelayWriteLanes(const RelayWriteLanes&) = delete;
  RelayWriteLanes& operator=(const RelayWriteLanes&) = delete;

  /// Queues `step` on the lane of `conn`, behind what is queued there. False
  /// (and the step dropped) for a null connection, a full lane or a stopped
  /// pool. Never waits.
  bool Queue(const RelayConn& conn, std::function<void()> step);
  /// Queues the frame's write (frame::WriteRelayMessage).
  bool QueueWrite(const RelayConn& conn, std::string frame);
  /// Writes the frame at once when nothing is queued for the connection and
  /// its writer is free; false, with nothing written, otherwise. Never waits.
  bool WriteNow(const RelayConn& conn, std::string_view frame);
  /// Runs what is queued and refuses more; joins the workers.
  void Stop();

 private:
  struct Lane {
    RelayConn conn;
    std::deque<std::function<void()>> steps;
  };
  void Drain(const externalapi::WSConnection* key);

  std::mutex mu_;
  std::map<const externalapi::WSConnection*, Lane> lanes_;
  concurrency::WorkerPool pool_;
};

}  // namespace chat
