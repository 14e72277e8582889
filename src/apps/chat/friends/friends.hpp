#pragma once
// Friend requests and friendships: the request id, the servers two
// identities share, the refusals a user reads, and the errors callers tell
// apart.
#include <string>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"

namespace chat {

/// The id of a request carried by `server` from `initiator` to `recipient`.
std::string FriendRequestID(const std::string& server, const std::string& initiator, const std::string& recipient);

/// Which servers count as shared by two identities.
enum class SharedScope {
  kAny,     // every server both are live members of
  kHosted,  // only those this instance hosts
  kJoined,  // only those hosted by another instance
};

/// The ids of the servers both keys are live members of, ascending; a failed
/// read gives none.
std::vector<std::string> SharedServerIDs(const db::DB& h, const std::string& a, const std::string& b,
                                         SharedScope scope);

/// Carried by an error whose text is a sentence for the user.
struct FriendRefusal {};

/// The request is answered or gone.
extern const global::Error kFriendRequestNotPending;
/// Someone other than the recipient answered.
extern const global::Error kFriendRequestNotRecipient;

/// What a create did: "created", "pending", "accepted" or "forwarded".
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

/// Another identity as the viewer sees it.
struct FriendSummary {
  std::string Pubkey, Handle, DisplayName, AvatarURL, RequestID;
  std::vector<std::string> SharedServers;
  bool Online = false;
  static void Describe(rec::Record<FriendSummary>& r) {
    r.Name("chat.friendSummary");
    r.Field("Pubkey", &FriendSummary::Pubkey).Json("pubkey");
    r.Field("Handle", &FriendSummary::Handle).Json("handle");
    r.Field("DisplayName", &FriendSummary::DisplayName).Json("displayName");
    r.Field("AvatarURL", &FriendSummary::AvatarURL).Json("avatarUrl");
    r.Field("SharedServers", &FriendSummary::SharedServers).Json("sharedServers");
    r.Field("Online", &FriendSummary::Online).Json("online");
    r.Field("RequestID", &FriendSummary::RequestID).Json("requestId").OmitEmpty();
  }
};

}  // namespace chat
