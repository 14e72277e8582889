#pragma once
// Channel message rows as this instance keeps them: the record replies
// carry to the browser, the channel key a local user opens envelopes with,
// and the storing of a received message (one row per instance, shared by
// every local member, found again by its host number or, without one, by
// the author's number).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/message_crypto.hpp"
#include "apps/chat/records.hpp"
#include "db/db.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace chat {

/// A message row as replies show it. "seq" is the position as a decimal
/// text; "body" the stored JSON, null for a tombstone.
struct MessageSummary {
  std::uint64_t ID = 0;
  std::string ChannelID, ServerID, SenderPubkey, Seq;
  std::optional<std::int64_t> HostSeq;
  std::string Kind;
  json::Raw Body;
  std::string SentAt;
  std::optional<std::string> ReceivedAt;
  std::string Status;
  std::optional<std::string> EditedAt, DeletedAt;
  std::string AudiencePubkey, MentionPubkeys;
  static void Describe(rec::Record<MessageSummary>& r);
};

struct ListMessagesResponse {
  std::vector<MessageSummary> Messages;
  bool HasMore = false;
  static void Describe(rec::Record<ListMessagesResponse>& r);
};

std::vector<MessageSummary> MessageSummariesFrom(const std::vector<ChatMessage>& rows);

/// The 32-byte key of a channel for a local user: the user's own copy
/// (`ChatUserChannelKey`, a joined server's) opened with the user's
/// encryptor; without one, or when it does not open, the channel row's
/// sealed key opened with the user's encryptor, else the server owner's (a
/// server hosted here, or a key stored before members kept their own). A
/// text that is no hex key is a key sealed to the user's X25519 key.
global::Result<std::string> ChannelKeyForUser(const db::DB& h, std::uint64_t user_id, std::string_view server_id,
                                              std::string_view channel_id);
/// The generation of the key `ChannelKeyForUser` starts from: the user's
/// own copy's, else the channel row's; 0 when neither is stored.
std::int64_t ChannelKeyVersionForUser(const db::DB& h, std::uint64_t user_id, std::string_view server_id,
                                      std::string_view channel_id);

/// Stores a verified message once per instance; an existing row of the same
/// host number (or author number without one) is returned as it is.
global::Result<ChatMessage> StoreReceivedMessage(const db::DB& h, std::string_view server_id,
                                                 std::string_view channel_id, std::string_view sender,
                                                 const SignedPayload& p, std::int64_t host_seq,
                                                 std::string_view audience, std::string_view mentions = {});

}  // namespace chat
