// The host's side of store-and-forward: copies for members its fan-out could
// not reach, their delivery after a registration or a "pull_pending", and
// the six-hourly sweep.
#include <algorithm>
#include <set>

#include "apps/chat/chat.hpp"
#include "apps/chat/dm/store.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/offline.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/relay/host.hpp"
#include "apps/chat/sequence.hpp"
#include "apps/chat/settings.hpp"

namespace chat {

using internal::Log;

StoreForwardLimits ChatApp::StoreForwardNow() const {
  StoreForwardLimits l;
  const conf::Config* cfg = cfg_.load();
  if (!cfg) return l;
  const std::int64_t days = std::max<std::int64_t>(0, cfg->Get(0, kStoreForwardTtlDays));
  l.ttl = std::chrono::hours(24 * days);
  const std::int64_t mb = cfg->Get(0, kStoreForwardCapMb);
  l.cap_bytes = mb > 0 ? mb * 1048576 : 0;
  return l;
}

void ChatApp::KeepPendingCopy(const std::string& server, const std::string& channel, const std::string& row_sender,
                              const std::string& recipient, const json::Value& f) {
  const std::vector<std::string> recipients = frame::Strings(f, "recipients");
  ChatPendingBlob row{.ServerID = server, .ChannelID = channel, .RecipientPubkey = recipient,
                      .SenderPubkey = row_sender, .Payload = frame::Str(f, "payload"), .Kind = frame::Str(f, "kind"),
                      .KeyVersion = frame::IntTrunc(f, "keyVersion"),
                      .AudiencePubkey = recipients.empty() ? "" : recipients.front()};
  if (const std::int64_t seq = frame::IntTrunc(f, "hostSeq"); seq > 0) row.HostSeq = seq;
  if (row.Payload.empty()) return;
  (void)StorePendingBlob(store_, row, StoreForwardNow(), store_forward_forever_, cap_warnings_);
}

void ChatApp::KeepCopiesForOfflineMembers(const std::string& server, const std::string& channel,
                                          const std::string& sender, const json::Value& f,
                                          const PlacePermissions* viewers) {
  if (!viewers) return;
  std::set<std::string> online;
  for (const PresenceRegistry::PeerPtr& peer : presence_.ServerPeers(server)) {
    if (peer) online.insert(peer->pubkey);
  }
  // Members whose identity lives on this instance get the message from the
  // local delivery, whether or not a browser of theirs is open.
  auto members = store_.Query(
      "SELECT m.pubkey FROM chat_members m WHERE m.server_id = ? AND m.removed_at IS NULL AND m.pubkey <> ? AND "
      "NOT EXISTS (SELECT 1 FROM chat_identities i WHERE i.public_key = m.pubkey) AND NOT EXISTS (SELECT 1 FROM "
      "chat_servers s WHERE s.id = m.server_id AND m.is_bot = ? AND s.system_bot_pubkey = m.pubkey)",
      {server, sender, true});
  if (!members.ok()) {
    Log().Errorf("route %s/%s: list offline members: %v", server, channel, members.error());
    return;
  }
  const std::vector<std::string> recipients = frame::Strings(f, "recipients");
  for (const auto& r : members->rows) {
    const std::string pubkey = r[0].Text();
    if (online.contains(pubkey)) continue;
    if (!recipients.empty() && std::find(recipients.begin(), recipients.end(), pubkey) == recipients.end()) continue;
    if (!viewers->MemberHas(pubkey, perm::kViewChannel)) continue;
    KeepPendingCopy(server, channel, sender, pubkey, f);
  }
}

void ChatApp::DeliverPendingBlobs(const RelayConn& conn) {
  if (!conn) return;
  const std::string pubkey = RelayPubkey(*conn);
  if (pubkey.empty()) return;
  auto rows = LoadPendingBlobs(store_, pubkey, global::Time::Now());
  if (!rows.ok()) {
    Log().Errorf("Failed to load pending blobs: %v", rows.error());
    return;
  }
  for (const ChatPendingBlob& b : *rows) (void)frame::WriteRelayMessage(conn.get(), json::Dump(PendingBlobFrame(b)));
}

void ChatApp::SweepStoreForwardOnce() {
  const global::Time now = global::Time::Now();
  if (auto n = SweepExpiredPendingBlobs(store_, now); !n.ok()) {
    Log().Errorf("Store-forward sweep: failed to delete expired blobs: %v", n.error());
  }
  if (auto n = SweepExpiredHeldDMEnvelopes(store_, now); !n.ok()) {
    Log().Errorf("Store-forward sweep: failed to delete expired held envelopes: %v", n.error());
  }
  SweepOutboxOnce();
  if (auto n = PurgeProcessedEnvelopes(store_, now); !n.ok()) {
    Log().Errorf("Store-forward sweep: failed to delete expired envelope dedup records: %v", n.error());
  }
}

}  // namespace chat
