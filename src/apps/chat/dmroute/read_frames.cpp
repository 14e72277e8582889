// The "dm_read" receipts that reach this instance over the relay: from a
// member's connection on this host (handed to the DM room when the peer is
// a user here, else passed on to the peer's connections) and from a host
// to one of this instance's users.
#include <any>
#include <shared_mutex>

#include "apps/chat/dmroute/room.hpp"
#include "apps/chat/relay/client.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/relay/host.hpp"
#include "apps/chat/relay/presence.hpp"
#include "externalapi/gateway.hpp"

namespace chat::dmroute {

void Room::HandlePeerDMReadFrame(externalapi::WSConnection& conn, const json::Value& f) {
  const std::string reader = RelayPubkey(conn);
  const std::string peer = frame::Str(f, "peerPubkey");
  const std::int64_t pos = frame::IntTrunc(f, "pos");
  if (reader.empty() || peer.empty() || pos <= 0) return;
  std::string handle;
  {
    std::shared_lock lock(conn.Mu);
    if (auto it = conn.Metadata.find("handle"); it != conn.Metadata.end()) {
      if (const auto* s = std::any_cast<std::string>(&it->second)) handle = *s;
    }
  }
  if (handle.empty()) handle = frame::Str(f, "handle");
  if (env_.deliver_read_locally(peer, reader, handle, pos)) return;
  const std::string text = json::Dump(json::Value{{"type", "dm_read"}, {"dmId", frame::Str(f, "dmId")},
                                                  {"peerPubkey", peer}, {"pubkey", reader}, {"handle", handle},
                                                  {"pos", pos}});
  for (const auto& p : env_.peers(peer)) {
    if (p->HasConns()) (void)p->WriteAll(text);
  }
}

void Room::HandleHostDMRead(const RelayClient& c, const json::Value& f) {
  const RelayClientParams& p = c.Params();
  const std::string peer = frame::Str(f, "peerPubkey");
  if (!peer.empty() && peer != p.pubkey) return;
  const std::string reader = frame::Str(f, "pubkey");
  if (reader.empty()) return;
  env_.apply_peer_read(p.user_id, reader, frame::Str(f, "handle"), frame::IntTrunc(f, "pos"));
}

}  // namespace chat::dmroute
