#pragma once
// The stored records of the chat app's core: identities, servers with their
// settings, relay credentials of joined servers, members, channels, the
// channel keys each local user holds of a joined server,
// categories, permission overrides, roles, role links, invites, channel
// messages with their sequence counters, the outbox of envelopes waiting for
// a host and the host's memory of envelopes it numbered, member profiles and
// the audit log; the knowledge base's folders come from its room (kb/records.hpp).
// One definition each; the store's tables are made from them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/chat/app_id.hpp"
#include "apps/chat/kb/records.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace chat {

/// One local user's chat identity: the public key texts and the private key
/// bundle sealed with the user's encryptor.
struct ChatIdentity {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string PublicKey;
  std::string X25519PublicKey;
  std::string PrivateKeysEnc;
  std::string Handle;
  std::string Avatar;
  std::optional<bool> DMsEnabled;
  std::optional<bool> FriendReqEnabled;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatIdentity>& r);
};

/// A server hosted here (empty host URL) or the mirror of one hosted
/// elsewhere.
struct ChatServer {
  std::string ID;
  std::string Name;
  std::string Picture;
  std::string HostURL;
  std::string OwnerPubkey;
  std::string WelcomeChannelID;
  std::string GreetingChannelID;
  std::string SystemBotPubkey;
  std::string SystemBotKeysEnc;
  std::string ServerKeyEnc;
  std::string RelayCredsEnc;
  std::string EmojiManifest;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatServer>& r);
};

/// One saved per-server setting; the value is JSON text.
struct ChatServerSetting {
  std::string ServerID;
  std::string Key;
  std::string Value;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatServerSetting>& r);
};

/// A local user's sealed API key and secret on a joined server.
struct ChatRelayCred {
  std::uint64_t ID = 0;
  std::string ServerID;
  std::uint64_t UserID = 0;
  std::string CredsEnc;
  bool LeavePending = false;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatRelayCred>& r);
};

/// One identity admitted to a server; live while RemovedAt is empty.
struct ChatMember {
  std::uint64_t ID = 0;
  std::string ServerID;
  std::string Pubkey;
  std::string X25519Pubkey;
  bool IsBot = false;
  std::string Handle;
  std::string AccountName;
  global::Time AddedAt;
  std::optional<global::Time> RemovedAt;
  std::optional<global::Time> TimeoutUntil;
  std::int64_t SlowModeSeconds = 0;
  std::optional<global::Time> LastSendAt;
  std::string Source;
  std::string WebhookURL;
  std::string WebhookSecret;
  bool DMDefault = false;
  std::optional<bool> DMOverride;
  bool FriendReqDefault = false;
  std::optional<bool> FriendReqOverride;
  static void Describe(rec::Record<ChatMember>& r);
};

/// A channel of a server. On a server hosted here its key is sealed for
/// the server's owner. On a joined server each local member holds its own
/// key (`ChatUserChannelKey`); the row keeps the newest key generation heard
/// of, and its sealed key columns only what was stored before the members'
/// own keys were kept.
struct ChatChannel {
  std::string ID;
  std::string ServerID;
  std::string CategoryID;
  std::string Type = "chat";
  std::string Name;
  int Position = 0;
  bool KbFoldersMigrated = false;
  std::string ChannelKeyEnc;
  std::int64_t KeyVersion = 1;
  std::string PrevChannelKeyEnc;
  std::int64_t PrevKeyVersion = 0;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatChannel>& r);
};

/// The key of a channel of a joined server as the host sealed it for one
/// local user (a box sealed to the user's X25519 key), kept sealed with that
/// user's encryptor, with the generation before it for envelopes sealed
/// just before a rotation. One row per channel and user: every local member
/// of a joined server holds its own copy.
struct ChatUserChannelKey {
  std::uint64_t ID = 0;
  std::string ServerID;
  std::string ChannelID;
  std::uint64_t UserID = 0;
  std::string ChannelKeyEnc;
  std::int64_t KeyVersion = 1;
  std::string PrevChannelKeyEnc;
  std::int64_t PrevKeyVersion = 0;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatUserChannelKey>& r);
};

struct ChatCategory {
  std::string ID;
  std::string ServerID;
  std::string Name;
  int Position = 0;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatCategory>& r);
};

/// Bits one role gains and loses in one category or one channel.
struct ChatPermissionOverride {
  std::uint64_t ID = 0;
  std::string ServerID;
  std::string CategoryID;
  std::string ChannelID;
  std::string RoleID;
  std::int64_t AllowBits = 0;
  std::int64_t DenyBits = 0;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatPermissionOverride>& r);
};

struct ChatRole {
  std::string ID;
  std::string ServerID;
  std::string Name;
  int Position = 0;
  std::int64_t Permissions = 0;
  std::string Color;
  bool IsEveryone = false;
  bool IsOwner = false;
  bool IsGuest = false;
  bool IsSystem = false;
  std::int64_t MediaQuotaMB = 0;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatRole>& r);
};

/// The link of a member row to a role (never to @everyone).
struct ChatMemberRole {
  std::uint64_t ID = 0;
  std::uint64_t MemberID = 0;
  std::string RoleID;
  std::string ServerID;
  global::Time CreatedAt;
  static void Describe(rec::Record<ChatMemberRole>& r);
};

/// A code that admits new members to a server hosted here.
struct ChatInvite {
  std::uint64_t ID = 0;
  std::string Code;
  std::string ServerID;
  std::int64_t MaxUses = 0;
  std::int64_t Uses = 0;
  std::optional<global::Time> ExpiresAt;
  std::optional<global::Time> RevokedAt;
  std::string Note;
  std::string CreatedBy;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatInvite>& r);
};

/// One channel message this instance knows of: sent by a local user, stored
/// by the host for its local members, or received from the host. Its
/// position in the channel is COALESCE(host_seq, seq).
struct ChatMessage {
  std::uint64_t ID = 0;
  std::string ServerID;
  std::string ChannelID;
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
  std::optional<std::int64_t> HostSeq;
  std::string MentionPubkeys;
  std::string AudiencePubkey;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatMessage>& r);
};

/// A counter keyed by a channel id (the host's numbering: the number issued
/// last), "sender:" and a channel id (a sender's own numbers), or a
/// conversation id. NextSeq holds the last number handed out.
struct ChatSeqCounter {
  std::string ChannelID;
  std::int64_t NextSeq = 0;
  static void Describe(rec::Record<ChatSeqCounter>& r);
};

/// An envelope a local user wrote that still has to reach its host; given up
/// at ExpiresAt.
struct ChatOutboxEntry {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string ServerID;
  std::string ChannelID;
  std::uint64_t MsgID = 0;
  bool IsDM = false;
  std::string EnvelopeID;
  std::string Kind;
  std::string Payload;
  std::int64_t ClientSeq = 0;
  std::string SentAt;
  std::string RecipientPubkey;
  std::string WrappedKey;
  std::string SenderHandle;
  std::string SenderX25519;
  std::string SenderPubkey;
  global::Time CreatedAt;
  global::Time ExpiresAt;
  static void Describe(rec::Record<ChatOutboxEntry>& r);
};

/// On the host: an envelope id it numbered, kept for a day so a repeat gets
/// the same host sequence number and no second fan-out.
struct ChatProcessedEnvelope {
  std::string EnvelopeID;
  std::string ServerID;
  std::string ChannelID;
  std::string SenderPubkey;
  std::int64_t HostSeq = 0;
  global::Time CreatedAt;
  global::Time ExpiresAt;
  static void Describe(rec::Record<ChatProcessedEnvelope>& r);
};

/// A member's name and pictures on one server.
struct ChatMemberProfile {
  std::uint64_t ID = 0;
  std::string ServerID;
  std::string Pubkey;
  std::string DisplayName;
  std::string AvatarBlobID;
  std::string IdentityAvatar;
  std::string IdentityAvatarHash;
  std::string EmojiManifest;
  std::string EmojiPackHash;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatMemberProfile>& r);
};

/// A pubkey barred from a server until a moderator lifts the ban. The ID
/// follows from server and pubkey, so one ban exists per pair.
struct ChatBan {
  std::string ID;
  std::string ServerID;
  std::string Pubkey;
  std::uint64_t UserID = 0;
  std::string Handle;
  std::string Reason;
  std::uint64_t ActorUserID = 0;
  std::string ActorPubkey;
  global::Time CreatedAt;
  static void Describe(rec::Record<ChatBan>& r);
};

/// A place a local user broadcasts calls to: a manual RTMP ingest ("x",
/// URL plus sealed stream key) or a connected YouTube channel ("youtube",
/// sealed refresh token). Sealed values never leave the store.
struct ChatBroadcastDestination {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Name;
  std::string Platform;
  std::string RtmpURL;
  std::string StreamKeyEnc;
  std::string YoutubeBroadcastID;
  std::string YoutubeStreamID;
  std::string YoutubeError;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChatBroadcastDestination>& r);
};

/// One administrative or moderation action on a server.
struct ChatAuditLog {
  std::uint64_t ID = 0;
  std::string ServerID;
  std::string Action;
  std::uint64_t ActorUserID = 0;
  std::string ActorPubkey;
  std::string ActorHandle;
  std::string TargetPubkey;
  std::string TargetHandle;
  std::string Details;
  global::Time CreatedAt;
  static void Describe(rec::Record<ChatAuditLog>& r);
};

}  // namespace chat
