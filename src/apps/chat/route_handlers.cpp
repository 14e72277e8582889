// The host's road for a channel envelope a member instance routes: the
// checks in their fixed order, the host number with duplicate suppression,
// the acknowledgement to the sender and the fan-out to the online members
// who may view the channel. Frames of one connection are handled one at a
// time, in arrival order; refusals go back on the sender's connection only.
#include <openssl/crypto.h>

#include "apps/chat/chat.hpp"
#include "apps/chat/hooks/room.hpp"
#include "apps/chat/collab_gates.hpp"
#include "apps/chat/content_rules.hpp"
#include "apps/chat/edits.hpp"
#include "apps/chat/throttles.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/servers/invites.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/message_kinds.hpp"
#include "apps/chat/moderation/timeouts.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/relay/host.hpp"
#include "apps/chat/send_rules.hpp"
#include "apps/chat/sequence.hpp"
#include "apps/chat/server_settings.hpp"
#include "enc/enc.hpp"
#include "externalapi/types.hpp"

namespace chat {
namespace {

using internal::Log;

// The channel's current key as the host keeps it, sealed for the owner.
global::Result<std::string> HostChannelKey(const db::DB& h, const ChatChannel& ch) {
  auto owner = OwnerUserIDOn(h, ch.ServerID);
  if (!owner.ok()) return owner.error();
  auto hex = enc::ForUser(*owner)->Decrypt(ch.ChannelKeyEnc);
  if (!hex.ok()) return hex.error();
  auto key = HexDecodeChannelKey(*hex);
  OPENSSL_cleanse(hex->data(), hex->size());
  return key;
}

}  // namespace

void ChatApp::HandleRouteEnvelope(externalapi::WSConnection& conn, json::Value f) {
  const std::string server = RelayServerID(conn, f);
  const std::string sender = RelayPubkey(conn);
  const std::string channel_id = frame::Str(f, "channelId");
  const std::string payload = frame::Str(f, "payload");
  const std::string kind = frame::Str(f, "kind");
  const std::int64_t key_version = frame::IntTrunc(f, "keyVersion");
  const std::int64_t client_seq = frame::IntTrunc(f, "clientSeq");
  const std::string envelope_id = frame::Str(f, "id");
  if (server.empty() || sender.empty() || channel_id.empty() || payload.empty()) return;
  auto refuse = [&](std::string_view code, std::int64_t retry_after = 0) {
    json::Value extra{{"channelId", channel_id}};
    if (retry_after > 0) extra["retryAfterSeconds"] = retry_after;
    if (client_seq > 0) extra["clientSeq"] = client_seq;
    if (!envelope_id.empty()) extra["envelopeId"] = envelope_id;
    (void)frame::WriteRelayMessage(&conn, frame::Error(code, extra));
  };
  const db::DB& h = store_;

  // 1: a channel of this server.
  auto ch = h.First<ChatChannel>("id = ? AND server_id = ?", {channel_id, server});
  if (!ch.ok()) return refuse("unknown_channel");
  // 2: a kind of the catalogue.
  if (!LookupKind(kind)) return refuse("unknown_kind");
  // 3: the server's post types.
  if (PostTypeCheck(h, server, kind, sender) != PostTypeVerdict::kAllowed) return refuse("kind_disabled");
  // 4: system rows come from the server's own bot only.
  if (kind == "system") {
    auto s = h.First<ChatServer>("id = ?", {server});
    if (!s.ok() || s->SystemBotPubkey.empty() || s->SystemBotPubkey != sender) return refuse("permission_denied");
  }
  // 5: moderation time-outs.
  if (moderation::MemberTimedOut(h, server, sender)) return refuse("timed_out");
  // 6: the sender's slow mode.
  if (auto left = MemberSlowModeLeft(h, server, sender, global::Time::Now()); left.count() > 0) {
    return refuse("slow_mode", WaitSeconds(left));
  }
  // 7: the channel's current key; an envelope naming none only while the
  // channel never changed its key.
  if (key_version != 0 ? key_version != ch->KeyVersion : ch->KeyVersion > 1) return refuse("stale_key");
  // 8: what a channel of its type takes; edits and deletes are judged
  // against their target below.
  if (!IsEditOrDelete(kind) && !ChannelTakesKind(ch->Type, kind)) return refuse("kind_not_allowed");
  // 9: the view right and the kind's bit.
  if (!SenderChannelPermAllowed(h, sender, server, channel_id, KindPermission(kind))) {
    return refuse("permission_denied");
  }
  // 10, the chart and whiteboard gates, needs the body and is judged right
  // after the host opens it below.
  // 11: the host opens the payload: it must be signed by the connection's
  // own identity and name that identity as its sender, and carry the
  // frame's kind within the kind's size.
  auto key = HostChannelKey(h, *ch);
  if (!key.ok()) {
    Log().Errorf("route %s/%s: open channel key: %v", server, channel_id, key.error());
    return refuse("permission_denied");
  }
  auto signed_payload = DecryptAndVerify(payload, *key, sender);
  OPENSSL_cleanse(key->data(), key->size());
  if (!signed_payload.ok() || signed_payload->Sender != sender) return refuse("permission_denied");
  if (signed_payload->Kind != kind) return refuse("kind_mismatch");
  if (signed_payload->Body.text.size() > KindMaxBodyBytes(kind)) return refuse("body_too_large");
  if (std::string deny = CollabOpDeny(h, server, channel_id, sender, kind, signed_payload->Body.text,
                                      global::Time::Now());
      !deny.empty()) {
    return refuse(deny);
  }
  // 12: the server's longest message.
  if (LengthOverLimit(h, server, AllTextFields(kind, signed_payload->Body.text)) > 0) {
    return refuse("message_too_long");
  }
  // 13: the server's content rules, on what the host just opened.
  if (std::string deny = ContentDenyForSender(content_rules_, h, server, channel_id, sender, kind,
                                              signed_payload->Body.text);
      !deny.empty()) {
    return refuse(deny);
  }
  // 14: the server's interceptors screen a plain message.
  if (hooks::InterceptVerdict v = ScreenPlainMessage(*this, server, channel_id, sender, kind, signed_payload->Body.text);
      v.blocked) {
    return refuse(v.reason.empty() ? "intercepted" : v.reason);
  }
  // 15: the flood ceiling, for new posts only.
  if (!IsEditOrDelete(kind)) {
    auto [reason, wait] =
        send_rates_.Deny(server, sender, ServerSettingInt(h, server, "maxSendsPerMinute"), global::Time::Now().Unix());
    if (!reason.empty()) return refuse(reason, wait);
  }
  // 16: an edit or delete touches what its sender may touch.
  if (IsEditOrDelete(kind)) {
    if (!MayTouchMessage(h, server, channel_id, sender, signed_payload->Body.text)) return refuse("permission_denied");
  } else {
    NumberedEnvelope n = DedupEnvelopeSeq(seq_mu_, h, server, channel_id, sender, envelope_id, 0);
    // An envelope that could not be numbered is refused, so its sender
    // keeps it and tries again.
    if (n.host_seq <= 0) return refuse("internal_error");
    f["hostSeq"] = n.host_seq;
    if (client_seq > 0) {
      (void)frame::WriteRelayMessage(&conn, json::Value{{"type", "seq_ack"},
                                                        {"channelId", channel_id},
                                                        {"clientSeq", client_seq},
                                                        {"hostSeq", n.host_seq}}
                                                .dump());
    }
    if (n.duplicate) return;
    MarkSendAccepted(h, server, sender);
  }
  // The sender is the connection's identity, whatever the frame said.
  f["senderPubkey"] = sender;
  FanOutRoutedEnvelope(server, channel_id, sender, f);
  // The hooks of new messages and reactions join here. The host's own
  // members get the message in the background.
  const std::vector<std::string> recipients = frame::Strings(f, "recipients");
  const std::string audience = recipients.empty() ? "" : recipients.front();
  const std::int64_t host_seq = f.contains("hostSeq") ? f["hostSeq"].get<std::int64_t>() : 0;
  // The outside bots hear a relayed message once, with the host's first
  // stored copy of it.
  // A relayed message raises its hook only here, after the checks above
  // accepted it, with the connection's identity as its sender.
  const std::string body_text = signed_payload->Body.text;
  InBackground([this, server, channel_id, sender, payload, host_seq, audience, kind, body_text] {
    if (auto stored = DeliverToHostUsers(server, channel_id, sender, payload, host_seq, audience)) {
      FireBotWebhooks(server, channel_id, sender, *stored);
    }
    if (!hooks_) return;
    hooks_->RaiseMessageCreated(server, channel_id, sender, kind, body_text,
                                host_seq > 0 ? std::optional<std::int64_t>(host_seq) : std::nullopt);
    if (kind == "reaction") hooks_->RaiseReactionAdded(server, channel_id, sender, body_text);
  });
}

void ChatApp::FanOutRoutedEnvelope(const std::string& server, const std::string& channel_id,
                                   const std::string& sender, const json::Value& f) {
  const std::vector<std::string> recipients = frame::Strings(f, "recipients");
  const std::string text = f.dump();
  // The channel's permissions and the members' roles are read once for all
  // recipients.
  auto viewers = PlacePermissions::Load(store_, server, "", channel_id);
  global::Error read_err = viewers.ok() ? viewers->LoadMembers(store_) : viewers.error();
  if (read_err) Log().Errorf("route %s/%s: read who may view it: %v", server, channel_id, read_err);
  const PlacePermissions* may_view = read_err ? nullptr : &*viewers;
  for (const PresenceRegistry::PeerPtr& peer : presence_.ServerPeers(server)) {
    if (!peer || peer->pubkey == sender || !peer->HasConns()) continue;
    if (!recipients.empty() && std::find(recipients.begin(), recipients.end(), peer->pubkey) == recipients.end()) {
      continue;
    }
    if (!may_view || !may_view->MemberHas(peer->pubkey, perm::kViewChannel)) continue;
    if (auto err = peer->WriteAll(text)) {
      Log().Warnf("route %s/%s: write to %s failed: %v", server, channel_id, peer->pubkey, err);
      KeepPendingCopy(server, channel_id, sender, peer->pubkey, f);
    }
  }
  KeepCopiesForOfflineMembers(server, channel_id, sender, f, may_view);
}

}  // namespace chat
