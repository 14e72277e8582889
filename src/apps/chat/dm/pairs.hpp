#pragma once
// What the store says about a pair of identities for direct messages:
// blocks, friendships, the pair's requests (open, pending, denied, closed),
// bots and the recipient's per-server DM switches. Each goes through the
// handle it is given (ClosePair and RecordAccepted write, the rest read);
// a failed read counts as "no". Safe from any thread.

#include <optional>
#include <string>

#include "apps/chat/dm/records.hpp"
#include "db/db.hpp"

namespace chat::dm {

/// The identity is the built-in system bot of a server here.
bool IsSystemBotPubkey(const db::DB& h, const std::string& pubkey);
/// The system bot's live member row takes DMs (its override, else its
/// default).
bool SystemBotDMsEnabled(const db::DB& h, const std::string& pubkey);
bool BlockedBetween(const db::DB& h, const std::string& a, const std::string& b);
bool Friends(const db::DB& h, const std::string& a, const std::string& b);
/// The recipient takes DM requests on some server both are live members
/// of (its switch there: the override, else the default).
bool AllowedForPair(const db::DB& h, const std::string& sender, const std::string& recipient);
bool RecipientIsBot(const db::DB& h, const std::string& pubkey);
/// An accepted request exists in either direction.
bool PairOpen(const db::DB& h, const std::string& a, const std::string& b);
bool PairClosed(const db::DB& h, const std::string& a, const std::string& b);
/// Ends the pair's accepted requests and leaves the closed marker.
void ClosePair(const db::DB& h, const std::string& a, const std::string& b);
std::optional<ChatDMRequest> FindPendingRequest(const db::DB& h, const std::string& initiator,
                                                const std::string& recipient);
bool RequestDeniedFor(const db::DB& h, const std::string& initiator, const std::string& recipient);
/// Marks the initiator's request to the recipient accepted, making the row
/// when there is none.
void RecordAccepted(const db::DB& h, const std::string& initiator, const std::string& recipient);

}  // namespace chat::dm
