#pragma once
// What the store holds of friendships and contacts beyond the pair
// predicates of the DM library: whether a friendship of two identities is
// carried by a server this instance decides on, a contact's anchor, and the
// friend-request switches made whole at start-up. Each goes through the
// handle it is given; a failed read counts as "no". Safe from any thread.
#include <string>

#include "db/db.hpp"

namespace chat {

/// Identities without a friend-request switch get it on; member rows of
/// local identities take their identity's switch as their default, those
/// of identities on other instances keep the one they joined with.
/// Failures are logged; start-up goes on.
void BackfillFriendReqDefaults(const db::DB& h);

namespace friends {

/// A friendship of the two carried by a server this instance decides on
/// (hosted here, or no server).
bool LocalFriendRowBetween(const db::DB& h, const std::string& a, const std::string& b);
/// Makes or refreshes the anchor of the contact `peer`: where its instance
/// lives and the handle it reported. Empty values are written only with
/// `set_empty`.
void StoreContactAnchor(const db::DB& h, const std::string& peer, const std::string& origin, const std::string& handle,
                        bool set_empty);

}  // namespace friends
}  // namespace chat
