// The start-up normalisation of the DM switches and conversation owners,
// and the sweep of expired held envelopes.
#include "apps/chat/dm/store.hpp"

#include <openssl/crypto.h>

#include "apps/chat/dm/keys.hpp"
#include "apps/chat/dm/records.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/records.hpp"

namespace chat {

using internal::Log;

void BackfillDMDefaults(const db::DB& h) {
  if (auto n = h.Exec("UPDATE chat_identities SET d_ms_enabled = ? WHERE d_ms_enabled IS NULL", {true}); !n.ok()) {
    Log().Errorf("backfillDMDefaults: normalize identities: %v", n.error());
  }
  if (auto n = h.Exec("UPDATE chat_members SET dm_default = COALESCE((SELECT i.d_ms_enabled FROM chat_identities i "
                      "WHERE i.public_key = chat_members.pubkey), ?) "
                      "WHERE pubkey IN (SELECT public_key FROM chat_identities)",
                      {true});
      !n.ok()) {
    Log().Errorf("backfillDMDefaults: seed member defaults: %v", n.error());
  }
}

void BackfillDMConversationOwners(const db::DB& h) {
  auto convs = h.Find<ChatDMConversation>("owner_user_id = ?", {0});
  if (!convs.ok() || convs->empty()) return;
  auto ids = h.Find<ChatIdentity>();
  if (!ids.ok()) {
    Log().Errorf("DM owner backfill: failed to load identities: %v", ids.error());
    return;
  }
  for (const ChatDMConversation& c : *convs) {
    for (const ChatIdentity& id : *ids) {
      auto key = DecryptDMKeyForUser(id.UserID, c.DMKeyEnc);
      if (!key.ok()) continue;
      OPENSSL_cleanse(key->data(), key->size());
      if (auto n = h.Exec("UPDATE chat_dm_conversations SET owner_user_id = ? WHERE id = ?", {id.UserID, c.ID});
          !n.ok()) {
        Log().Errorf("DM owner backfill: failed to attribute %s: %v", c.ID, n.error());
      }
      break;
    }
  }
}

global::Result<std::int64_t> SweepExpiredHeldDMEnvelopes(const db::DB& h, global::Time now) {
  return h.Exec("DELETE FROM chat_dm_held_envelopes WHERE expires_at <= ?", {now.UTC()});
}

}  // namespace chat
