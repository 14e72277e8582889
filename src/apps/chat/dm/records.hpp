#pragma once
// The stored records of direct messages and contacts: a local user's
// conversations with their messages, DM requests with the envelopes held
// behind them, friendships, friend requests and blocks. One definition
// each; the store's tables are made from them.

#include <cstdint>
#include <optional>
#include <string>

#include "global/rec.hpp"
#include "global/time.hpp"

namespace chat {

/// One local user's conversation with one peer identity; the DM key is kept
/// here only, sealed for the owner.
struct ChatDMConversation {
  std::string ID;
  std::string PeerPubkey;
  std::string PeerHandle;
  std::string PeerX25519Pubkey;
  std::uint64_t OwnerUserID = 0;
  std::string DMKeyEnc;
  bool Initiator = false;
  std::int64_t LastReadSeq = 0;
  std::int64_t PeerReadSeq = 0;
  std::optional<global::Time> LastMessageAt;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatDMConversation>& r);
};

/// A message of a conversation: the owner's own (sender = the owner's
/// identity) or the peer's. Each side numbers its own series, so a message
/// is named by conversation, sender and number.
struct ChatDMMessage {
  std::uint64_t ID = 0;
  std::string ConversationID;
  std::string SenderPubkey;
  std::int64_t Seq = 0;
  std::string Kind;
  std::string Body;
  std::string Sig;
  global::Time SentAt;
  std::optional<global::Time> ReceivedAt;
  std::string Status = "delivered";
  std::optional<global::Time> EditedAt;
  std::optional<global::Time> DeletedAt;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  /// A received message's envelope id, which tells a repeat from a new
  /// message with the same number; empty on own messages.
  std::string EnvelopeID;
  static void Describe(rec::Record<ChatDMMessage>& r);
};

/// A DM request from an initiator to a recipient ("pending", "accepted",
/// "denied"), or the "closed" marker of a pair whose friendship ended. The
/// id follows from the pair, so one row exists per direction. Rows with a
/// server id are mirrors of a request owned by that server's host.
struct ChatDMRequest {
  std::string ID;
  std::string InitiatorPubkey;
  std::string RecipientPubkey;
  std::string Status = "pending";
  std::string ServerID;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  std::optional<global::Time> RespondedAt;
  static void Describe(rec::Record<ChatDMRequest>& r);
};

/// An envelope waiting behind a pending request, as the envelope's JSON.
struct ChatDMHeldEnvelope {
  std::uint64_t ID = 0;
  std::string RequestID;
  std::string Envelope;
  global::Time CreatedAt;
  global::Time ExpiresAt;
  static void Describe(rec::Record<ChatDMHeldEnvelope>& r);
};

/// Two identities who are friends through one server ("contact" for a
/// contact invite, empty for two identities of one instance). A is the
/// smaller key by byte order.
struct ChatFriendship {
  std::uint64_t ID = 0;
  std::string ServerID;
  std::string APubkey;
  std::string BPubkey;
  global::Time CreatedAt;
  static void Describe(rec::Record<ChatFriendship>& r);
};

/// A friend request carried by one server: "pending" or "denied".
struct ChatFriendRequest {
  std::string ID;
  std::string ServerID;
  std::string InitiatorPubkey;
  std::string RecipientPubkey;
  std::string Status = "pending";
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatFriendRequest>& r);
};

/// One identity blocking another; it acts whatever its server id.
struct ChatBlock {
  std::uint64_t ID = 0;
  std::string ServerID;
  std::string BlockerPubkey;
  std::string BlockedPubkey;
  global::Time CreatedAt;
  static void Describe(rec::Record<ChatBlock>& r);
};

/// A code that makes its creator a friend of whoever redeems it from
/// another instance. MaxUses 0 never runs out; no expiry never expires.
struct ChatContactInvite {
  std::uint64_t ID = 0;
  std::string Code;
  int MaxUses = 0;
  int Uses = 0;
  std::optional<global::Time> ExpiresAt;
  std::optional<global::Time> RevokedAt;
  std::string CreatedBy;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatContactInvite>& r);
};

/// Where a contact's instance lives, since no shared server tells it.
struct ChatContactAnchor {
  std::uint64_t ID = 0;
  std::string PeerPubkey;
  std::string Origin;
  std::string Handle;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatContactAnchor>& r);
};

}  // namespace chat
