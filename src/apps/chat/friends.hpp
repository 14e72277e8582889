#pragma once
// Friend requests and friendships: the request id, the refusals a user
// reads, and the errors callers tell apart.
#include <string>

#include "global/error.hpp"
#include "global/rec.hpp"

namespace chat {

/// The id of a request carried by `server` from `initiator` to `recipient`.
std::string FriendRequestID(const std::string& server, const std::string& initiator, const std::string& recipient);

/// Carried by an error whose text is a sentence for the user.
struct FriendRefusal {};

/// The request is answered or gone.
extern const global::Error kFriendRequestNotPending;
/// Someone other than the recipient answered.
extern const global::Error kFriendRequestNotRecipient;

/// What a create did: "created", "pending" or "accepted".
struct FriendRequestOutcome {
  std::string Result, RequestID, Pubkey, Handle;
  static void Describe(rec::Record<FriendRequestOutcome>& r) {
    r.Name("chat.friendRequestOutcome");
    r.Field("Result", &FriendRequestOutcome::Result).Json("result");
    r.Field("RequestID", &FriendRequestOutcome::RequestID).Json("requestId");
    r.Field("Pubkey", &FriendRequestOutcome::Pubkey).Json("pubkey");
    r.Field("Handle", &FriendRequestOutcome::Handle).Json("handle");
  }
};

}  // namespace chat
