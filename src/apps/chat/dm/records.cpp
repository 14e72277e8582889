#include "apps/chat/dm/records.hpp"

namespace chat {

void ChatDMConversation::Describe(rec::Record<ChatDMConversation>& r) {
  r.Name("chat.ChatDMConversation").Table("chat_dm_conversations");
  r.Field("ID", &ChatDMConversation::ID).Json("id").PrimaryKey();
  r.Field("PeerPubkey", &ChatDMConversation::PeerPubkey).Json("peerPubkey").Index().NotNull();
  r.Field("PeerHandle", &ChatDMConversation::PeerHandle).Json("peerHandle");
  r.Field("PeerX25519Pubkey", &ChatDMConversation::PeerX25519Pubkey).NoJson().Column("peer_x25519_pubkey");
  r.Field("OwnerUserID", &ChatDMConversation::OwnerUserID).NoJson().Index().NotNull().Default("0");
  r.Field("DMKeyEnc", &ChatDMConversation::DMKeyEnc).NoJson().Column("dm_key_enc").NotNull();
  r.Field("Initiator", &ChatDMConversation::Initiator).Json("initiator").Default("false");
  r.Field("LastReadSeq", &ChatDMConversation::LastReadSeq).Json("lastReadSeq").Default("0");
  r.Field("PeerReadSeq", &ChatDMConversation::PeerReadSeq).NoJson().Default("0");
  r.Field("LastMessageAt", &ChatDMConversation::LastMessageAt).Json("lastMessageAt").OmitEmpty();
  r.Field("CreatedAt", &ChatDMConversation::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ChatDMConversation::UpdatedAt).Json("updatedAt");
}

void ChatDMMessage::Describe(rec::Record<ChatDMMessage>& r) {
  r.Name("chat.ChatDMMessage").Table("chat_dm_messages");
  r.Field("ID", &ChatDMMessage::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("ConversationID", &ChatDMMessage::ConversationID).Json("conversationId").Column("conversation_id")
      .Index().NotNull();
  r.Field("SenderPubkey", &ChatDMMessage::SenderPubkey).Json("senderPubkey").NotNull();
  r.Field("Seq", &ChatDMMessage::Seq).Json("seq").Index();
  r.Field("Kind", &ChatDMMessage::Kind).Json("kind").NotNull();
  r.Field("Body", &ChatDMMessage::Body).Json("body").Type("text");
  r.Field("Sig", &ChatDMMessage::Sig).NoJson().Type("text");
  r.Field("SentAt", &ChatDMMessage::SentAt).Json("sentAt");
  r.Field("ReceivedAt", &ChatDMMessage::ReceivedAt).Json("receivedAt").OmitEmpty();
  r.Field("Status", &ChatDMMessage::Status).Json("status").Default("'delivered'");
  r.Field("EditedAt", &ChatDMMessage::EditedAt).Json("editedAt").OmitEmpty();
  r.Field("DeletedAt", &ChatDMMessage::DeletedAt).Json("deletedAt").OmitEmpty();
  r.Field("CreatedAt", &ChatDMMessage::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ChatDMMessage::UpdatedAt).Json("updatedAt");
  r.Field("EnvelopeID", &ChatDMMessage::EnvelopeID).NoJson().Column("envelope_id").Index().Default("''");
}

void ChatDMRequest::Describe(rec::Record<ChatDMRequest>& r) {
  r.Name("chat.ChatDMRequest").Table("chat_dm_requests");
  r.Field("ID", &ChatDMRequest::ID).Json("id").PrimaryKey();
  r.Field("InitiatorPubkey", &ChatDMRequest::InitiatorPubkey).Json("initiatorPubkey").Index().NotNull();
  r.Field("RecipientPubkey", &ChatDMRequest::RecipientPubkey).Json("recipientPubkey").Index().NotNull();
  r.Field("Status", &ChatDMRequest::Status).Json("status").NotNull().Default("'pending'");
  r.Field("ServerID", &ChatDMRequest::ServerID).Json("serverId").Column("server_id");
  r.Field("CreatedAt", &ChatDMRequest::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ChatDMRequest::UpdatedAt).Json("updatedAt");
  r.Field("RespondedAt", &ChatDMRequest::RespondedAt).Json("respondedAt").OmitEmpty();
}

void ChatDMHeldEnvelope::Describe(rec::Record<ChatDMHeldEnvelope>& r) {
  r.Name("chat.ChatDMHeldEnvelope").Table("chat_dm_held_envelopes");
  r.Field("ID", &ChatDMHeldEnvelope::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("RequestID", &ChatDMHeldEnvelope::RequestID).Json("requestId").Column("request_id").Index().NotNull();
  r.Field("Envelope", &ChatDMHeldEnvelope::Envelope).NoJson().Type("text").NotNull();
  r.Field("CreatedAt", &ChatDMHeldEnvelope::CreatedAt).Json("createdAt").Index();
  r.Field("ExpiresAt", &ChatDMHeldEnvelope::ExpiresAt).Json("expiresAt").Index();
}

void ChatFriendship::Describe(rec::Record<ChatFriendship>& r) {
  r.Name("chat.ChatFriendship").Table("chat_friendships");
  r.Field("ID", &ChatFriendship::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("ServerID", &ChatFriendship::ServerID).Json("serverId").Column("server_id").NotNull()
      .UniqueIndex("idx_chat_friend_pair");
  r.Field("APubkey", &ChatFriendship::APubkey).Json("aPubkey").Column("a_pubkey").NotNull()
      .UniqueIndex("idx_chat_friend_pair");
  r.Field("BPubkey", &ChatFriendship::BPubkey).Json("bPubkey").Column("b_pubkey").NotNull()
      .UniqueIndex("idx_chat_friend_pair");
  r.Field("CreatedAt", &ChatFriendship::CreatedAt).Json("createdAt");
}

void ChatFriendRequest::Describe(rec::Record<ChatFriendRequest>& r) {
  r.Name("chat.ChatFriendRequest").Table("chat_friend_requests");
  r.Field("ID", &ChatFriendRequest::ID).Json("id").PrimaryKey();
  r.Field("ServerID", &ChatFriendRequest::ServerID).Json("serverId").Column("server_id").Index().NotNull();
  r.Field("InitiatorPubkey", &ChatFriendRequest::InitiatorPubkey).Json("initiatorPubkey").Index().NotNull();
  r.Field("RecipientPubkey", &ChatFriendRequest::RecipientPubkey).Json("recipientPubkey").Index().NotNull();
  r.Field("Status", &ChatFriendRequest::Status).Json("status").NotNull().Default("'pending'");
  r.Field("CreatedAt", &ChatFriendRequest::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ChatFriendRequest::UpdatedAt).Json("updatedAt");
}

void ChatBlock::Describe(rec::Record<ChatBlock>& r) {
  r.Name("chat.ChatBlock").Table("chat_blocks");
  r.Field("ID", &ChatBlock::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("ServerID", &ChatBlock::ServerID).Json("serverId").Column("server_id").NotNull()
      .UniqueIndex("idx_chat_block_pair");
  r.Field("BlockerPubkey", &ChatBlock::BlockerPubkey).Json("blockerPubkey").NotNull()
      .UniqueIndex("idx_chat_block_pair");
  r.Field("BlockedPubkey", &ChatBlock::BlockedPubkey).Json("blockedPubkey").NotNull()
      .UniqueIndex("idx_chat_block_pair");
  r.Field("CreatedAt", &ChatBlock::CreatedAt).Json("createdAt");
}

void ChatContactInvite::Describe(rec::Record<ChatContactInvite>& r) {
  r.Name("chat.ChatContactInvite").Table("chat_contact_invites");
  r.Field("ID", &ChatContactInvite::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("Code", &ChatContactInvite::Code).Json("code").NotNull().UniqueIndex();
  r.Field("MaxUses", &ChatContactInvite::MaxUses).Json("maxUses").Default("0");
  r.Field("Uses", &ChatContactInvite::Uses).Json("uses").Default("0");
  r.Field("ExpiresAt", &ChatContactInvite::ExpiresAt).Json("expiresAt");
  r.Field("RevokedAt", &ChatContactInvite::RevokedAt).Json("revokedAt");
  r.Field("CreatedBy", &ChatContactInvite::CreatedBy).Json("createdBy").Type("text").Index();
  r.Field("CreatedAt", &ChatContactInvite::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ChatContactInvite::UpdatedAt).Json("updatedAt");
}

void ChatContactAnchor::Describe(rec::Record<ChatContactAnchor>& r) {
  r.Name("chat.ChatContactAnchor").Table("chat_contact_anchors");
  r.Field("ID", &ChatContactAnchor::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("PeerPubkey", &ChatContactAnchor::PeerPubkey).Json("peerPubkey").NotNull().UniqueIndex();
  r.Field("Origin", &ChatContactAnchor::Origin).Json("origin").Type("text");
  r.Field("Handle", &ChatContactAnchor::Handle).Json("handle").Type("text");
  r.Field("CreatedAt", &ChatContactAnchor::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ChatContactAnchor::UpdatedAt).Json("updatedAt");
}

}  // namespace chat
