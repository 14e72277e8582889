#include "apps/chat/records.hpp"

namespace chat {

void ChatIdentity::Describe(rec::Record<ChatIdentity>& r) {
  r.Name("chat.ChatIdentity").Table("chat_identities");
  r.Field("ID", &ChatIdentity::ID).NoJson().PrimaryKey().AutoIncrement();
  r.Field("UserID", &ChatIdentity::UserID).NoJson().UniqueIndex("idx_chat_identity_user").NotNull();
  r.Field("PublicKey", &ChatIdentity::PublicKey).Json("publicKey").NotNull();
  r.Field("X25519PublicKey", &ChatIdentity::X25519PublicKey).Json("x25519PublicKey").Column("x25519_public_key")
      .NotNull();
  r.Field("PrivateKeysEnc", &ChatIdentity::PrivateKeysEnc).NoJson().NotNull();
  r.Field("Handle", &ChatIdentity::Handle).Json("handle");
  r.Field("Avatar", &ChatIdentity::Avatar).NoJson().Type("text");
  r.Field("DMsEnabled", &ChatIdentity::DMsEnabled).NoJson().Column("d_ms_enabled").Default("false");
  r.Field("FriendReqEnabled", &ChatIdentity::FriendReqEnabled).NoJson().Default("true");
  r.Field("CreatedAt", &ChatIdentity::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ChatIdentity::UpdatedAt).Json("updatedAt");
}

void ChatServer::Describe(rec::Record<ChatServer>& r) {
  r.Name("chat.ChatServer").Table("chat_servers");
  r.Field("ID", &ChatServer::ID).Json("id").PrimaryKey();
  r.Field("Name", &ChatServer::Name).Json("name").NotNull();
  r.Field("Picture", &ChatServer::Picture).Json("picture").Default("''");
  r.Field("HostURL", &ChatServer::HostURL).Json("hostUrl").Column("host_url");
  r.Field("OwnerPubkey", &ChatServer::OwnerPubkey).Json("ownerPubkey").NotNull();
  r.Field("WelcomeChannelID", &ChatServer::WelcomeChannelID).Json("welcomeChannelId").Column("welcome_channel_id")
      .Default("''");
  r.Field("GreetingChannelID", &ChatServer::GreetingChannelID).Json("greetingChannelId")
      .Column("greeting_channel_id").Default("''");
  r.Field("SystemBotPubkey", &ChatServer::SystemBotPubkey).NoJson().Default("''");
  r.Field("SystemBotKeysEnc", &ChatServer::SystemBotKeysEnc).NoJson().Default("''");
  r.Field("ServerKeyEnc", &ChatServer::ServerKeyEnc).NoJson().NotNull();
  r.Field("RelayCredsEnc", &ChatServer::RelayCredsEnc).NoJson().Default("''");
  r.Field("EmojiManifest", &ChatServer::EmojiManifest).NoJson().Default("''");
  r.Field("CreatedAt", &ChatServer::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ChatServer::UpdatedAt).Json("updatedAt");
}

void ChatServerSetting::Describe(rec::Record<ChatServerSetting>& r) {
  r.Name("chat.ChatServerSetting").Table("chat_server_settings");
  r.Field("ServerID", &ChatServerSetting::ServerID).NoJson().Column("server_id").NotNull()
      .UniqueIndex("idx_chat_server_setting");
  r.Field("Key", &ChatServerSetting::Key).Json("key").NotNull().UniqueIndex("idx_chat_server_setting");
  r.Field("Value", &ChatServerSetting::Value).Json("value");
  r.Field("CreatedAt", &ChatServerSetting::CreatedAt).NoJson();
  r.Field("UpdatedAt", &ChatServerSetting::UpdatedAt).NoJson();
}

void ChatRelayCred::Describe(rec::Record<ChatRelayCred>& r) {
  r.Name("chat.ChatRelayCred").Table("chat_relay_creds");
  r.Field("ID", &ChatRelayCred::ID).NoJson().PrimaryKey().AutoIncrement();
  r.Field("ServerID", &ChatRelayCred::ServerID).NoJson().Column("server_id").NotNull()
      .UniqueIndex("idx_chat_relay_cred");
  r.Field("UserID", &ChatRelayCred::UserID).NoJson().NotNull().UniqueIndex("idx_chat_relay_cred");
  r.Field("CredsEnc", &ChatRelayCred::CredsEnc).NoJson().NotNull();
  r.Field("LeavePending", &ChatRelayCred::LeavePending).NoJson().NotNull().Default("false");
  r.Field("CreatedAt", &ChatRelayCred::CreatedAt).NoJson();
  r.Field("UpdatedAt", &ChatRelayCred::UpdatedAt).NoJson();
}

void ChatMember::Describe(rec::Record<ChatMember>& r) {
  r.Name("chat.ChatMember").Table("chat_members");
  r.Field("ID", &ChatMember::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("ServerID", &ChatMember::ServerID).Json("serverId").Column("server_id").NotNull()
      .UniqueIndex("idx_chat_member");
  r.Field("Pubkey", &ChatMember::Pubkey).Json("pubkey").NotNull().UniqueIndex("idx_chat_member");
  r.Field("X25519Pubkey", &ChatMember::X25519Pubkey).Json("x25519Pubkey").OmitEmpty().Column("x25519_pubkey");
  r.Field("IsBot", &ChatMember::IsBot).Json("isBot").NotNull().Default("false");
  r.Field("Handle", &ChatMember::Handle).Json("handle");
  r.Field("AccountName", &ChatMember::AccountName).Json("accountName");
  r.Field("AddedAt", &ChatMember::AddedAt).Json("addedAt");
  r.Field("RemovedAt", &ChatMember::RemovedAt).Json("removedAt").OmitEmpty();
  r.Field("TimeoutUntil", &ChatMember::TimeoutUntil).Json("timeoutUntil").OmitEmpty();
  r.Field("SlowModeSeconds", &ChatMember::SlowModeSeconds).Json("slowModeSeconds").NotNull().Default("0");
  r.Field("LastSendAt", &ChatMember::LastSendAt).Json("lastSendAt").OmitEmpty();
  r.Field("Source", &ChatMember::Source).Json("source");
  r.Field("WebhookURL", &ChatMember::WebhookURL).Json("webhookUrl").OmitEmpty().Column("webhook_url");
  r.Field("WebhookSecret", &ChatMember::WebhookSecret).NoJson();
  r.Field("DMDefault", &ChatMember::DMDefault).Json("dmDefault").Column("dm_default").NotNull().Default("false");
  r.Field("DMOverride", &ChatMember::DMOverride).Json("dmOverride").OmitEmpty().Column("dm_override");
  r.Field("FriendReqDefault", &ChatMember::FriendReqDefault).Json("friendReqDefault").NotNull().Default("false");
  r.Field("FriendReqOverride", &ChatMember::FriendReqOverride).Json("friendReqOverride").OmitEmpty();
}

void ChatChannel::Describe(rec::Record<ChatChannel>& r) {
  r.Name("chat.ChatChannel").Table("chat_channels");
  r.Field("ID", &ChatChannel::ID).Json("id").PrimaryKey();
  r.Field("ServerID", &ChatChannel::ServerID).Json("serverId").Column("server_id").NotNull().Index();
  r.Field("CategoryID", &ChatChannel::CategoryID).Json("categoryId").Column("category_id").Index();
  r.Field("Type", &ChatChannel::Type).Json("type").Default("'chat'");
  r.Field("Name", &ChatChannel::Name).Json("name").NotNull();
  r.Field("Position", &ChatChannel::Position).Json("position").Default("0");
  r.Field("KbFoldersMigrated", &ChatChannel::KbFoldersMigrated).NoJson().Default("false");
  r.Field("ChannelKeyEnc", &ChatChannel::ChannelKeyEnc).NoJson();
  r.Field("KeyVersion", &ChatChannel::KeyVersion).Json("keyVersion").NotNull().Default("1");
  r.Field("PrevChannelKeyEnc", &ChatChannel::PrevChannelKeyEnc).NoJson();
  r.Field("PrevKeyVersion", &ChatChannel::PrevKeyVersion).NoJson().Default("0");
  r.Field("CreatedAt", &ChatChannel::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ChatChannel::UpdatedAt).Json("updatedAt");
}

void ChatUserChannelKey::Describe(rec::Record<ChatUserChannelKey>& r) {
  r.Name("chat.ChatUserChannelKey").Table("chat_user_channel_keys");
  r.Field("ID", &ChatUserChannelKey::ID).NoJson().PrimaryKey().AutoIncrement();
  r.Field("ServerID", &ChatUserChannelKey::ServerID).NoJson().Column("server_id").NotNull().Index();
  r.Field("ChannelID", &ChatUserChannelKey::ChannelID).NoJson().Column("channel_id").NotNull()
      .UniqueIndex("idx_chat_user_channel_key");
  r.Field("UserID", &ChatUserChannelKey::UserID).NoJson().NotNull().UniqueIndex("idx_chat_user_channel_key");
  r.Field("ChannelKeyEnc", &ChatUserChannelKey::ChannelKeyEnc).NoJson().NotNull();
  r.Field("KeyVersion", &ChatUserChannelKey::KeyVersion).NoJson().NotNull().Default("1");
  r.Field("PrevChannelKeyEnc", &ChatUserChannelKey::PrevChannelKeyEnc).NoJson();
  r.Field("PrevKeyVersion", &ChatUserChannelKey::PrevKeyVersion).NoJson().Default("0");
  r.Field("CreatedAt", &ChatUserChannelKey::CreatedAt).NoJson();
  r.Field("UpdatedAt", &ChatUserChannelKey::UpdatedAt).NoJson();
}

void ChatCategory::Describe(rec::Record<ChatCategory>& r) {
  r.Name("chat.ChatCategory").Table("chat_categories");
  r.Field("ID", &ChatCategory::ID).Json("id").PrimaryKey();
  r.Field("ServerID", &ChatCategory::ServerID).Json("serverId").Column("server_id").NotNull().Index();
  r.Field("Name", &ChatCategory::Name).Json("name").NotNull();
  r.Field("Position", &ChatCategory::Position).Json("position").Default("0");
  r.Field("CreatedAt", &ChatCategory::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ChatCategory::UpdatedAt).Json("updatedAt");
}

void ChatPermissionOverride::Describe(rec::Record<ChatPermissionOverride>& r) {
  r.Name("chat.ChatPermissionOverride").Table("chat_permission_overrides");
  r.Field("ID", &ChatPermissionOverride::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("ServerID", &ChatPermissionOverride::ServerID).Json("serverId").Column("server_id").NotNull().Index();
  r.Field("CategoryID", &ChatPermissionOverride::CategoryID).Json("categoryId").Column("category_id").Index();
  r.Field("ChannelID", &ChatPermissionOverride::ChannelID).Json("channelId").Column("channel_id").Index();
  r.Field("RoleID", &ChatPermissionOverride::RoleID).Json("roleId").Column("role_id").NotNull();
  r.Field("AllowBits", &ChatPermissionOverride::AllowBits).Json("allowBits").Default("0");
  r.Field("DenyBits", &ChatPermissionOverride::DenyBits).Json("denyBits").Default("0");
  r.Field("CreatedAt", &ChatPermissionOverride::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ChatPermissionOverride::UpdatedAt).Json("updatedAt");
}

void ChatRole::Describe(rec::Record<ChatRole>& r) {
  r.Name("chat.ChatRole").Table("chat_roles");
  r.Field("ID", &ChatRole::ID).Json("id").PrimaryKey();
  r.Field("ServerID", &ChatRole::ServerID).Json("serverId").Column("server_id").NotNull().Index();
  r.Field("Name", &ChatRole::Name).Json("name").NotNull();
  r.Field("Position", &ChatRole::Position).Json("position").Default("0");
  r.Field("Permissions", &ChatRole::Permissions).Json("permissions").Default("0");
  r.Field("Color", &ChatRole::Color).Json("color").Default("''");
  r.Field("IsEveryone", &ChatRole::IsEveryone).Json("isEveryone").Default("false");
  r.Field("IsOwner", &ChatRole::IsOwner).Json("isOwner").Default("false");
  r.Field("IsGuest", &ChatRole::IsGuest).Json("isGuest").Default("false");
  r.Field("IsSystem", &ChatRole::IsSystem).Json("isSystem").Default("false");
  r.Field("MediaQuotaMB", &ChatRole::MediaQuotaMB).Json("mediaQuotaMb").Column("media_quota_mb").Default("0");
  r.Field("CreatedAt", &ChatRole::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ChatRole::UpdatedAt).Json("updatedAt");
}

void ChatMemberRole::Describe(rec::Record<ChatMemberRole>& r) {
  r.Name("chat.ChatMemberRole").Table("chat_member_roles");
  r.Field("ID", &ChatMemberRole::ID).NoJson().PrimaryKey().AutoIncrement();
  r.Field("MemberID", &ChatMemberRole::MemberID).Json("memberId").Column("member_id").NotNull()
      .UniqueIndex("idx_member_role");
  r.Field("RoleID", &ChatMemberRole::RoleID).Json("roleId").Column("role_id").NotNull()
      .UniqueIndex("idx_member_role");
  r.Field("ServerID", &ChatMemberRole::ServerID).Json("serverId").Column("server_id").NotNull().Index();
  r.Field("CreatedAt", &ChatMemberRole::CreatedAt).Json("createdAt");
}

void ChatInvite::Describe(rec::Record<ChatInvite>& r) {
  r.Name("chat.ChatInvite").Table("chat_invites");
  r.Field("ID", &ChatInvite::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("Code", &ChatInvite::Code).Json("code").NotNull().UniqueIndex();
  r.Field("ServerID", &ChatInvite::ServerID).Json("serverId").Column("server_id").NotNull().Index();
  r.Field("MaxUses", &ChatInvite::MaxUses).Json("maxUses").Default("0");
  r.Field("Uses", &ChatInvite::Uses).Json("uses").Default("0");
  r.Field("ExpiresAt", &ChatInvite::ExpiresAt).Json("expiresAt");
  r.Field("RevokedAt", &ChatInvite::RevokedAt).Json("revokedAt");
  r.Field("Note", &ChatInvite::Note).Json("note").Type("text");
  r.Field("CreatedBy", &ChatInvite::CreatedBy).Json("createdBy").Type("text");
  r.Field("CreatedAt", &ChatInvite::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ChatInvite::UpdatedAt).Json("updatedAt");
}

void ChatMessage::Describe(rec::Record<ChatMessage>& r) {
  r.Name("chat.ChatMessage").Table("chat_messages");
  r.Field("ID", &ChatMessage::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("ServerID", &ChatMessage::ServerID).Json("serverId").Column("server_id").NotNull().Index();
  r.Field("ChannelID", &ChatMessage::ChannelID).Json("channelId").Column("channel_id").NotNull().Index();
  r.Field("SenderPubkey", &ChatMessage::SenderPubkey).Json("senderPubkey").NotNull();
  r.Field("Seq", &ChatMessage::Seq).Json("seq").Index();
  r.Field("Kind", &ChatMessage::Kind).Json("kind").NotNull();
  r.Field("Body", &ChatMessage::Body).Json("body").Type("text");
  r.Field("Sig", &ChatMessage::Sig).NoJson().Type("text");
  r.Field("SentAt", &ChatMessage::SentAt).Json("sentAt").Index();
  r.Field("ReceivedAt", &ChatMessage::ReceivedAt).Json("receivedAt").OmitEmpty();
  r.Field("Status", &ChatMessage::Status).Json("status").Default("'delivered'");
  r.Field("EditedAt", &ChatMessage::EditedAt).Json("editedAt").OmitEmpty();
  r.Field("DeletedAt", &ChatMessage::DeletedAt).Json("deletedAt").OmitEmpty();
  r.Field("HostSeq", &ChatMessage::HostSeq).Json("hostSeq").OmitEmpty().Index();
  r.Field("MentionPubkeys", &ChatMessage::MentionPubkeys).Json("mentionPubkeys").OmitEmpty().Type("text").Index();
  r.Field("AudiencePubkey", &ChatMessage::AudiencePubkey).Json("audiencePubkey").OmitEmpty().Default("''")
      .Index();
  r.Field("CreatedAt", &ChatMessage::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ChatMessage::UpdatedAt).Json("updatedAt");
}

void ChatSeqCounter::Describe(rec::Record<ChatSeqCounter>& r) {
  r.Name("chat.chatSeqCounter").Table("chat_seq_counters");
  r.Field("ChannelID", &ChatSeqCounter::ChannelID).Json("channelId").Column("channel_id").PrimaryKey();
  r.Field("NextSeq", &ChatSeqCounter::NextSeq).Json("nextSeq").NotNull();
}

void ChatOutboxEntry::Describe(rec::Record<ChatOutboxEntry>& r) {
  r.Name("chat.ChatOutboxEntry").Table("chat_outbox");
  r.Field("ID", &ChatOutboxEntry::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &ChatOutboxEntry::UserID).NoJson().NotNull().Index();
  r.Field("ServerID", &ChatOutboxEntry::ServerID).Json("serverId").Column("server_id").NotNull().Index();
  r.Field("ChannelID", &ChatOutboxEntry::ChannelID).Json("channelId").Column("channel_id");
  r.Field("MsgID", &ChatOutboxEntry::MsgID).NoJson().Index();
  r.Field("IsDM", &ChatOutboxEntry::IsDM).Json("isDM").Default("false");
  r.Field("EnvelopeID", &ChatOutboxEntry::EnvelopeID).Json("envelopeId").Column("envelope_id");
  r.Field("Kind", &ChatOutboxEntry::Kind).Json("kind");
  r.Field("Payload", &ChatOutboxEntry::Payload).NoJson().NotNull().Type("text");
  r.Field("ClientSeq", &ChatOutboxEntry::ClientSeq).Json("clientSeq");
  r.Field("SentAt", &ChatOutboxEntry::SentAt).Json("sentAt");
  r.Field("RecipientPubkey", &ChatOutboxEntry::RecipientPubkey).Json("recipientPubkey");
  r.Field("WrappedKey", &ChatOutboxEntry::WrappedKey).NoJson().Type("text");
  r.Field("SenderHandle", &ChatOutboxEntry::SenderHandle).Json("senderHandle");
  r.Field("SenderX25519", &ChatOutboxEntry::SenderX25519).Json("senderX25519").Column("sender_x25519");
  r.Field("SenderPubkey", &ChatOutboxEntry::SenderPubkey).Json("senderPubkey");
  r.Field("CreatedAt", &ChatOutboxEntry::CreatedAt).Json("createdAt");
  r.Field("ExpiresAt", &ChatOutboxEntry::ExpiresAt).Json("expiresAt").Index();
}

void ChatProcessedEnvelope::Describe(rec::Record<ChatProcessedEnvelope>& r) {
  r.Name("chat.chatProcessedEnvelope").Table("chat_processed_envelopes");
  r.Field("EnvelopeID", &ChatProcessedEnvelope::EnvelopeID).NoJson().Column("envelope_id").PrimaryKey();
  r.Field("ServerID", &ChatProcessedEnvelope::ServerID).NoJson().Column("server_id").NotNull();
  r.Field("ChannelID", &ChatProcessedEnvelope::ChannelID).NoJson().Column("channel_id").NotNull();
  r.Field("SenderPubkey", &ChatProcessedEnvelope::SenderPubkey).NoJson().NotNull();
  r.Field("HostSeq", &ChatProcessedEnvelope::HostSeq).NoJson().NotNull();
  r.Field("CreatedAt", &ChatProcessedEnvelope::CreatedAt).NoJson();
  r.Field("ExpiresAt", &ChatProcessedEnvelope::ExpiresAt).NoJson().Index();
}

void ChatMemberProfile::Describe(rec::Record<ChatMemberProfile>& r) {
  r.Name("chat.ChatMemberProfile").Table("chat_member_profiles");
  r.Field("ID", &ChatMemberProfile::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("ServerID", &ChatMemberProfile::ServerID).Json("serverId").Column("server_id").NotNull()
      .UniqueIndex("idx_chat_member_profile");
  r.Field("Pubkey", &ChatMemberProfile::Pubkey).Json("pubkey").NotNull().UniqueIndex("idx_chat_member_profile");
  r.Field("DisplayName", &ChatMemberProfile::DisplayName).Json("displayName").Type("text");
  r.Field("AvatarBlobID", &ChatMemberProfile::AvatarBlobID).Json("avatarBlobId").Type("text");
  r.Field("IdentityAvatar", &ChatMemberProfile::IdentityAvatar).Json("identityAvatar").Type("text");
  r.Field("IdentityAvatarHash", &ChatMemberProfile::IdentityAvatarHash).Json("identityAvatarHash").Type("text");
  r.Field("EmojiManifest", &ChatMemberProfile::EmojiManifest).Json("emojiManifest").Type("text");
  r.Field("EmojiPackHash", &ChatMemberProfile::EmojiPackHash).Json("emojiPackHash").Type("text");
  r.Field("CreatedAt", &ChatMemberProfile::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ChatMemberProfile::UpdatedAt).Json("updatedAt");
}

void ChatBan::Describe(rec::Record<ChatBan>& r) {
  r.Name("chat.ChatBan").Table("chat_bans");
  r.Field("ID", &ChatBan::ID).Json("id").PrimaryKey();
  r.Field("ServerID", &ChatBan::ServerID).Json("serverId").Column("server_id").NotNull().UniqueIndex("idx_chat_ban");
  r.Field("Pubkey", &ChatBan::Pubkey).Json("pubkey").NotNull().UniqueIndex("idx_chat_ban");
  r.Field("UserID", &ChatBan::UserID).NoJson().Default("0");
  r.Field("Handle", &ChatBan::Handle).Json("handle");
  r.Field("Reason", &ChatBan::Reason).Json("reason");
  r.Field("ActorUserID", &ChatBan::ActorUserID).NoJson();
  r.Field("ActorPubkey", &ChatBan::ActorPubkey).Json("actorPubkey");
  r.Field("CreatedAt", &ChatBan::CreatedAt).Json("createdAt");
}

void ChatBroadcastDestination::Describe(rec::Record<ChatBroadcastDestination>& r) {
  r.Name("chat.ChatBroadcastDestination").Table("chat_broadcast_destinations");
  r.Field("ID", &ChatBroadcastDestination::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &ChatBroadcastDestination::UserID).NoJson().Column("user_id").NotNull().Index();
  r.Field("Name", &ChatBroadcastDestination::Name).Json("name").NotNull();
  r.Field("Platform", &ChatBroadcastDestination::Platform).Json("platform").NotNull();
  r.Field("RtmpURL", &ChatBroadcastDestination::RtmpURL).Json("rtmpUrl").Column("rtmp_url");
  r.Field("StreamKeyEnc", &ChatBroadcastDestination::StreamKeyEnc).NoJson().Column("stream_key_enc").Type("text");
  r.Field("YoutubeBroadcastID", &ChatBroadcastDestination::YoutubeBroadcastID)
      .Json("youtubeBroadcastId")
      .OmitEmpty()
      .Column("youtube_broadcast_id");
  r.Field("YoutubeStreamID", &ChatBroadcastDestination::YoutubeStreamID)
      .Json("youtubeStreamId")
      .OmitEmpty()
      .Column("youtube_stream_id");
  r.Field("YoutubeError", &ChatBroadcastDestination::YoutubeError).NoJson().Column("youtube_error");
  r.Field("CreatedAt", &ChatBroadcastDestination::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ChatBroadcastDestination::UpdatedAt).Json("updatedAt");
}

void ChatAuditLog::Describe(rec::Record<ChatAuditLog>& r) {
  r.Name("chat.ChatAuditLog").Table("chat_audit_log");
  r.Field("ID", &ChatAuditLog::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("ServerID", &ChatAuditLog::ServerID).Json("serverId").Column("server_id").NotNull()
      .Index("idx_chat_audit_server");
  r.Field("Action", &ChatAuditLog::Action).Json("action").NotNull();
  r.Field("ActorUserID", &ChatAuditLog::ActorUserID).NoJson().Column("actor_user_id");
  r.Field("ActorPubkey", &ChatAuditLog::ActorPubkey).Json("actorPubkey");
  r.Field("ActorHandle", &ChatAuditLog::ActorHandle).Json("actorHandle");
  r.Field("TargetPubkey", &ChatAuditLog::TargetPubkey).Json("targetPubkey");
  r.Field("TargetHandle", &ChatAuditLog::TargetHandle).Json("targetHandle");
  r.Field("Details", &ChatAuditLog::Details).Json("details");
  r.Field("CreatedAt", &ChatAuditLog::CreatedAt).Json("createdAt").Index("idx_chat_audit_server");
}

}  // namespace chat
