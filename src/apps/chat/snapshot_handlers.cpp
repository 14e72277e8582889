// The relay's deliveries of server state and presence that must repeat:
// rosters to the relay peers of a server, structure changes, the
// per-server dirty marks and the reconcile pass that retries rosters no
// peer took and asks for avatars and emoji packs whose hashes differ.
#include <optional>
#include <string>
#include <utility>

#include "apps/chat/chat.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/snapshots.hpp"
#include "externalapi/types.hpp"
#include "ws/ws.hpp"

namespace chat {

using internal::Log;

global::Error ChatApp::SendMemberRoster(externalapi::WSConnection* conn, const std::string& server) {
  std::lock_guard order(presence_order_.For(server));
  return frame::WriteRelayMessage(conn, BuildRosterFrame(store_, server, presence_));
}

void ChatApp::BroadcastMemberRoster(const std::string& server) {
  // Members, roles or their rights changed.
  ForgetMediaViews();
  bool delivered = false;
  {
    // One roster for every connection, built when the first one is there;
    // the order lock keeps a later presence change from overtaking it.
    std::lock_guard order(presence_order_.For(server));
    std::optional<std::string> text;
    for (const auto& p : presence_.ServerPeers(server)) {
      for (const RelayConn& c : p->SnapshotConns()) {
        if (!text) text = BuildRosterFrame(store_, server, presence_);
        // Queued under the order lock, written on the connection's lane.
        if (QueueRelayWrite(c, *text) && c->RawConn && c->RawConn->IsOpen()) delivered = true;
      }
    }
  }
  if (delivered) {
    relay_dirty_.Clear(server, kDirtyRoster);
  } else {
    relay_dirty_.Mark(server, kDirtyRoster);
  }
}

void ChatApp::BroadcastChannelsChanged(const std::string& server, const std::vector<std::string>& removed) {
  ForgetMediaViews();
  for (std::uint64_t uid : internal::HostMemberUserIDs(store_, server)) {
    (void)ws::UserMsg{.UserIDs = {uid}, .Event = "chat-channel-updated", .Data = {{"serverId", server}}}.Send();
  }
  const std::string text = BuildChannelsChangedFrame(store_, server, removed);
  for (const auto& p : presence_.ServerPeers(server)) (void)p->WriteAll(text);
}

void ChatApp::BroadcastProfileChanged(const std::string& server) {
  BroadcastMemberRoster(server);
  internal::Push(internal::HostMemberUserIDs(store_, server), "chat-member-joined");
}

void ChatApp::BroadcastMemberLeft(const std::string& server) {
  BroadcastMemberRoster(server);
  internal::Push(internal::HostMemberUserIDs(store_, server), "chat-member-left");
}

StructureBroadcast::StructureBroadcast(ChatApp& app, web::Ctx& c, Kind kind)
    : StructureBroadcast(app, c, std::string(c.Param("serverId")), kind) {}

StructureBroadcast::StructureBroadcast(ChatApp& app, web::Ctx& c, std::string server, Kind kind)
    : app_(app), c_(c), server_(std::move(server)), kind_(kind) {}

StructureBroadcast::~StructureBroadcast() {
  // At once, before the broadcast's own turn: a channel's or a role's
  // rights may have changed.
  app_.ForgetMediaViews();
  if (server_.empty() || !c_.ResponseBody().starts_with(R"({"result":true)")) return;
  if (kind_ == kStructure) {
    app_.InBackground([app = &app_, server = server_, gone = removed] { app->BroadcastChannelsChanged(server, gone); });
    return;
  }
  app_.InBackground([app = &app_, server = server_] {
    auto row = app->store_.First<ChatServer>("id = ?", {server});
    if (row.ok() && row->HostURL.empty()) app->BroadcastMemberRoster(server);
  });
}

void ChatApp::InBackground(std::function<void()> task) {
  if (background_ && background_->Submit(std::move(task))) return;
  // At shutdown the pool refuses new work on purpose.
  if (!SweepersStopped()) Log().Warnf("Relay broadcast dropped: queue full");
}

void ChatApp::ReconcileRelayPeersOnce() {
  for (const std::string& s : relay_dirty_.Marked(kDirtyRoster)) BroadcastMemberRoster(s);
  presence_.EachPeer([&](const std::string& server, const std::string& pubkey, const PresenceRegistry::PeerPtr& p) {
    const std::string avatar = p->AvatarHash(), emoji = p->EmojiPackHash();
    if (avatar.empty() && emoji.empty()) return;
    RelayConn conn = p->FirstConn();
    if (!conn) return;
    auto profile = store_.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, pubkey});
    if (!profile.ok()) return;
    if (!avatar.empty() && avatar != profile->IdentityAvatarHash) {
      (void)frame::WriteRelayMessage(conn.get(), R"({"type":"avatar_sync_request"})");
    }
    if (!emoji.empty() && emoji != profile->EmojiPackHash) {
      (void)frame::WriteRelayMessage(conn.get(), R"({"type":"emoji_sync_request"})");
    }
  });
}

}  // namespace chat
