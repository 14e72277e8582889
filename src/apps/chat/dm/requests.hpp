#pragma once
// The store side of DM requests: the envelopes held behind a pending
// request and the recipient's answer. What follows an answer (the held
// envelopes' delivery, the notices to both sides) stays with the app.

#include <string>

#include "apps/chat/dm/envelope.hpp"
#include "apps/chat/dm/records.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/time.hpp"

namespace chat::dm {

/// Holds `env` behind the request until `expires_at`; dropped again when
/// the request was answered meanwhile. A pending request keeps its newest
/// kHeldDMEnvelopesPerRequest envelopes and none expired at `now`.
void HoldEnvelope(const db::DB& h, const std::string& request_id, const DMEnvelope& env, global::Time now,
                  global::Time expires_at);
/// Records the recipient's answer ("accepted" or "denied") to a pending
/// request; of two answers at once only one wins. Returns the answered row.
global::Result<ChatDMRequest> AnswerRequest(const db::DB& h, const std::string& request_id,
                                            const std::string& status, const std::string& responder);

}  // namespace chat::dm
