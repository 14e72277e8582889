// What the host does when a member loses access: new channel keys sealed to
// the members who stay (inside the removal's transaction; the members hear
// of them once it has committed), the end of the removed member's relay
// session, the deletion of its member keys once no
// membership is left, and the re-keying of channels a permission change
// hid from someone.
#include <map>

#include "apps/chat/chat.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/servers/invites.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/ids.hpp"
#include "apps/chat/key_rotation.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/frames.hpp"
#include "codec/base64.hpp"
#include "crypto/hex.hpp"
#include "enc/enc.hpp"
#include "externalapi/manager.hpp"
#include "externalapi/types.hpp"
#include "web/websocket.hpp"

namespace chat {
namespace {

using internal::Log;

struct Recipient {
  std::string pubkey, x25519;
};

// One recipient per live member not excluded: the X25519 key of the local
// identity with that pubkey, else the member row's; none when neither
// parses.
global::Result<std::vector<Recipient>> Recipients(const db::DB& h, const std::string& server,
                                                  const std::vector<std::string>& excluded) {
  auto members = excluded.empty()
                     ? h.Find<ChatMember>("server_id = ? AND removed_at IS NULL", {server})
                     : h.Find<ChatMember>("server_id = ? AND removed_at IS NULL AND pubkey NOT IN (?)",
                                          {server, excluded});
  if (!members.ok()) return global::Errorf("load remaining members: %w", members.error());
  std::vector<std::string> keys;
  for (const ChatMember& m : *members) keys.push_back(m.Pubkey);
  std::map<std::string, std::string> local;
  if (!keys.empty()) {
    auto ids = h.Find<ChatIdentity>("public_key IN (?)", {keys});
    if (!ids.ok()) return global::Errorf("load remaining members: %w", ids.error());
    for (const ChatIdentity& i : *ids) local[i.PublicKey] = i.X25519PublicKey;
  }
  std::vector<Recipient> out;
  for (const ChatMember& m : *members) {
    std::string raw;
    if (auto it = local.find(m.Pubkey); it != local.end()) {
      if (auto x = ParseX25519Pubkey(it->second); x.ok()) raw = *x;
    }
    if (raw.empty() && !m.X25519Pubkey.empty()) {
      if (auto x = ParseX25519Pubkey(m.X25519Pubkey); x.ok()) raw = *x;
    }
    if (!raw.empty()) out.push_back({m.Pubkey, std::move(raw)});
  }
  return out;
}

}  // namespace

global::Error RotateChannelKeys(const db::DB& h, const std::string& server, const std::vector<std::string>& channel_ids,
                                const std::vector<std::string>& excluded, std::vector<KeyRotationNotice>& notices) {
  auto owner = OwnerUserIDOn(h, server);
  if (!owner.ok()) return global::Errorf("resolve owner: %w", owner.error());
  auto channels = channel_ids.empty()
                      ? h.Find<ChatChannel>("server_id = ?", {server})
                      : h.Find<ChatChannel>("server_id = ? AND id IN (?)", {server, channel_ids});
  if (!channels.ok()) return global::Errorf("load channels: %w", channels.error());
  auto recipients = Recipients(h, server, excluded);
  if (!recipients.ok()) return recipients.error();
  const auto owner_enc = enc::ForUser(*owner);
  for (const ChatChannel& ch : *channels) {
    if (auto old = owner_enc->Decrypt(ch.ChannelKeyEnc); !old.ok()) {
      Log().Errorf("Failed to decrypt channel key for rotation (%s): %v", ch.ID, old.error());
      continue;
    }
    auto hex = GenerateAESKey();
    if (!hex.ok()) return global::Errorf("generate new channel key: %w", hex.error());
    auto sealed = owner_enc->Encrypt(*hex);
    if (!sealed.ok()) return global::Errorf("encrypt new channel key: %w", sealed.error());
    auto n = h.Exec("UPDATE chat_channels SET channel_key_enc = ?, key_version = key_version + 1, updated_at = ? "
                    "WHERE id = ?",
                    {*sealed, global::Time::Now(), ch.ID});
    if (!n.ok()) return global::Errorf("update channel key: %w", n.error());
    auto version = h.Query("SELECT key_version FROM chat_channels WHERE id = ?", {ch.ID});
    if (!version.ok() || version->empty()) {
      return global::Errorf("re-read channel key version: %w",
                            version.ok() ? global::errs::kNotFound : version.error());
    }
    const std::int64_t v = version->rows[0][0].Int();
    auto raw = HexDecodeChannelKey(*hex);
    if (!raw.ok()) return global::Errorf("decode new channel key: %w", raw.error());
    int wrapped = 0;
    for (const Recipient& r : *recipients) {
      // A member a channel is hidden from never holds its key: the hidden
      // channel's key would otherwise reach everyone at the next removal.
      if (!PubkeyHasPerm(h, r.pubkey, server, ch.ID, perm::kViewChannel)) continue;
      auto box = SealedBox(*raw, r.x25519);
      if (!box.ok()) {
        Log().Errorf("Failed to re-wrap key for %s: %v", r.pubkey, box.error());
        continue;
      }
      ++wrapped;
      json::Value f{{"type", "key_rotated"},
                    {"serverId", server},
                    {"channelId", ch.ID},
                    {"channelName", ch.Name},
                    {"channelKeyWrapped", codec::Base64Encode(*box, codec::kStdEncoding)},
                    {"keyVersion", v}};
      notices.push_back({r.pubkey, json::Dump(f)});
    }
    Log().Infof("Rotated channel %s key to version %d (%d members wrapped)", ch.ID, v, wrapped);
  }
  return {};
}

bool ChatApp::QueueRelayWrite(const RelayConn& conn, std::string frame) {
  if (!relay_lanes_) return !frame::WriteRelayMessage(conn.get(), frame);
  if (relay_lanes_->QueueWrite(conn, std::move(frame))) return true;
  Log().Warnf("Relay write dropped: lane full or stopped");
  return false;
}

void ChatApp::SendKeyRotations(const std::string& server, const std::vector<KeyRotationNotice>& notices) {
  // Queued on each connection's lane: a member whose connection is slow to
  // take a frame delays neither the request nor the other members.
  for (const KeyRotationNotice& n : notices) {
    auto peer = presence_.GetPeer(server, n.pubkey);
    if (!peer) continue;
    for (const RelayConn& c : peer->SnapshotConns()) (void)QueueRelayWrite(c, n.frame);
  }
}

void ChatApp::CloseMemberSession(const std::string& server, const std::string& pubkey, const std::string& reason) {
  std::vector<RelayConn> conns;
  if (auto peer = presence_.GetPeer(server, pubkey)) conns = peer->SnapshotConns();
  for (const RelayConn& c : conns) (void)presence_.RemovePeerConn(server, pubkey, c.get());
  if (conns.empty()) presence_.RemovePeer(server, pubkey);
  if (auto n = DeleteMemberPendingBlobs(store_, server, pubkey); !n.ok()) {
    Log().Errorf("remove %s from %s: delete kept copies: %v", pubkey, server, n.error());
  }
  const std::string f = json::Dump(json::Value{{"type", "membership_removed"}, {"serverId", server}, {"reason", reason}});
  for (const RelayConn& c : conns) {
    // At once when the connection is free, so that the notice goes out
    // before the revoked key ends the connection; else behind what its lane
    // holds (a connection that does not take it then hears only the close).
    const bool now = relay_lanes_ ? relay_lanes_->WriteNow(c, f) : !frame::WriteRelayMessage(c.get(), f);
    if (!now) (void)QueueRelayWrite(c, f);
    // A connection that still carries another server of the member stays.
    if (c->UnbindServer(server) > 0) continue;
    auto close = [c] {
      c->Close();
      if (c->RawConn) c->RawConn->Close(web::kWsCloseNormal, "membership removed");
    };
    if (now || !relay_lanes_ || !relay_lanes_->Queue(c, close)) close();
  }
}

void ChatApp::RevokeRelayKeyIfLastMembership(const std::string& pubkey) {
  auto live = store_.Count<ChatMember>("pubkey = ? AND removed_at IS NULL", {pubkey});
  if (!live.ok()) {
    Log().Errorf("Failed to count memberships of %s for revocation: %v", pubkey, live.error());
    return;
  }
  if (*live > 0) return;
  auto* manager = externalapi::GetManager();
  if (!manager) return;
  auto keys = manager->Keys().ListAPIKeys({.source = std::string("extapi")});
  if (!keys.ok()) {
    Log().Errorf("Failed to list API keys for revocation: %v", keys.error());
    return;
  }
  // Only a key bound to the pubkey is the member's: a key's name proves
  // nothing, since any user may give a key any name.
  for (const externalapi::APIKey& k : *keys) {
    if (k.Subject.empty() || k.Subject != pubkey) continue;
    if (auto err = manager->Keys().DeleteAPIKey(k.ID)) Log().Errorf("Failed to revoke relay API key %d: %v", k.ID, err);
  }
}

void ChatApp::TeardownMemberAccess(const std::string& server, const std::string& pubkey, const std::string& reason) {
  CloseMemberSession(server, pubkey, reason);
  calls_->Core().ParticipantDisconnected(server, pubkey);
  RevokeRelayKeyIfLastMembership(pubkey);
}

void ChatApp::ReconcileChannelKeys(const std::string& server, const std::string& channel) {
  // A mirror's keys are the host's to change.
  if (ServerIsRemote(store_, server)) return;
  auto channels = channel.empty() ? store_.Find<ChatChannel>("server_id = ?", {server})
                                  : store_.Find<ChatChannel>("server_id = ? AND id = ?", {server, channel});
  if (!channels.ok()) return;
  auto members = store_.Find<ChatMember>("server_id = ? AND removed_at IS NULL", {server});
  if (!members.ok()) return;
  for (const ChatChannel& ch : *channels) {
    std::vector<std::string> lacking;
    for (const ChatMember& m : *members) {
      if (!PubkeyHasPerm(store_, m.Pubkey, server, ch.ID, perm::kViewChannel)) lacking.push_back(m.Pubkey);
    }
    if (lacking.empty()) continue;
    Log().Infof("ACL change removed VIEW_CHANNEL on %s for %d member(s) \xe2\x80\x94 rotating key", ch.ID,
                lacking.size());
    std::vector<KeyRotationNotice> notices;
    if (auto err = RotateChannelKeys(store_, server, {ch.ID}, lacking, notices)) {
      Log().Errorf("Failed to rotate key for %s after permission change: %v", ch.ID, err);
    }
    SendKeyRotations(server, notices);
  }
}

}  // namespace chat
