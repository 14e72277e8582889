#pragma once
// Start-up normalisation and sweeps of the direct-message tables that need
// no app object.

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/time.hpp"

namespace chat {

/// Held envelopes at most kept behind one pending request (newest kept).
inline constexpr int kHeldDMEnvelopesPerRequest = 25;

/// Identities without a DM switch get it on; member rows of local
/// identities follow their identity's switch. Failures are logged.
void BackfillDMDefaults(const db::DB& h);
/// Gives each conversation without an owner the first local user whose
/// encryptor opens its key; the others stay ownerless (and unlisted).
void BackfillDMConversationOwners(const db::DB& h);
/// Deletes held envelopes expired at `now`; returns how many went.
global::Result<std::int64_t> SweepExpiredHeldDMEnvelopes(const db::DB& h, global::Time now);

}  // namespace chat
