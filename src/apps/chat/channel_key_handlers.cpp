// The two routes that hand out a channel key: in the clear to a local user
// who may view the channel, and sealed to the X25519 key of the bot or
// member instance that asks over the external API.
#include <openssl/crypto.h>

#include <optional>

#include "apps/chat/chat.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/servers/invites.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "codec/base64.hpp"
#include "crypto/hex.hpp"
#include "enc/enc.hpp"
#include "global/readjson.hpp"

namespace chat {
namespace {

using internal::Log;

struct ChannelKeyRequest {
  std::string IdentityPubkey, X25519Pubkey;
  static void Describe(rec::Record<ChannelKeyRequest>& r) {
    r.Field("IdentityPubkey", &ChannelKeyRequest::IdentityPubkey).Json("identityPubkey").Rules("required");
    r.Field("X25519Pubkey", &ChannelKeyRequest::X25519Pubkey).Json("x25519Pubkey").Rules("required");
  }
};

struct ChannelKeyReply {
  std::string ChannelKey;
  static void Describe(rec::Record<ChannelKeyReply>& r) {
    r.Name("chat.channelKeyReply");
    r.Field("ChannelKey", &ChannelKeyReply::ChannelKey).Json("channelKey");
  }
};

struct WrappedKeyReply {
  std::string ChannelKeyWrapped;
  std::int64_t KeyVersion = 0;
  static void Describe(rec::Record<WrappedKeyReply>& r) {
    r.Name("chat.wrappedChannelKey");
    r.Field("ChannelKeyWrapped", &WrappedKeyReply::ChannelKeyWrapped).Json("channelKeyWrapped");
    r.Field("KeyVersion", &WrappedKeyReply::KeyVersion).Json("keyVersion");
  }
};

// The 32-byte channel key, opened with the server owner's encryptor.
global::Result<std::string> OpenChannelKey(const ChatChannel& ch, std::uint64_t owner) {
  auto hex = enc::ForUser(owner)->Decrypt(ch.ChannelKeyEnc);
  if (!hex.ok()) return hex.error();
  auto key = HexDecodeChannelKey(*hex);
  OPENSSL_cleanse(hex->data(), hex->size());
  return key;
}

}  // namespace

void ChatApp::GetChannelKey(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId")), channel(c.Param("channelId"));
  if ((UserPermissionBits(h, externalapi::CallerUserID(c), server, channel) & perm::kViewChannel) == 0) {
    return internal::Refuse(c);
  }
  auto owner = OwnerUserIDOn(h, server);
  if (!owner.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to resolve owner", owner.error());
  auto ch = h.First<ChatChannel>("id = ? AND server_id = ?", {channel, server});
  if (!ch.ok()) {
    if (ch.error().Is(global::errs::kNotFound)) return internal::NotFound(c);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load channel", ch.error());
  }
  auto key = OpenChannelKey(*ch, *owner);
  if (!key.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to decrypt channel key", key.error());
  }
  ChannelKeyReply out{.ChannelKey = crypto::HexEncode(*key)};
  OPENSSL_cleanse(key->data(), key->size());
  global::ReplyOK(c, out);
  OPENSSL_cleanse(out.ChannelKey.data(), out.ChannelKey.size());
}

void ChatApp::ExtChannelKey(web::Ctx& c) {
  ChannelKeyRequest req;
  if (!global::ReadJSON(c, req)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string channel(c.Param("channelId"));
  auto ch = h.First<ChatChannel>("id = ?", {channel});
  if (!ch.ok()) {
    if (ch.error().Is(global::errs::kNotFound)) return internal::NotFound(c);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load channel", ch.error());
  }
  const std::string caller = MemberPubkeyFromExtAPI(c, h);
  if (caller.empty()) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Caller identity could not be bound to this API key.");
  }
  if (req.IdentityPubkey != caller) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "identityPubkey does not match the API key subject.");
  }
  auto member = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {ch->ServerID, caller});
  if (!member.ok() || !PubkeyHasPerm(h, caller, ch->ServerID, channel, perm::kViewChannel)) {
    return internal::Refuse(c);
  }
  if (!member->X25519Pubkey.empty()) {
    if (member->X25519Pubkey != req.X25519Pubkey) {
      return global::ReplyFail(c, Log(), global::kCodeInvalidInput,
                               "x25519Pubkey does not match the member's registered key.");
    }
  } else if (IsCanonicalX25519Pubkey(req.X25519Pubkey)) {
    // The first request of a member without a key records it; only a key
    // in its canonical text is recorded, so a later compare is exact.
    (void)h.Exec("UPDATE chat_members SET x25519_pubkey = ? WHERE id = ?", {req.X25519Pubkey, member->ID});
  }
  auto owner = OwnerUserIDOn(h, ch->ServerID);
  if (!owner.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to resolve owner", owner.error());
  auto key = OpenChannelKey(*ch, *owner);
  if (!key.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to decrypt channel key", key.error());
  }
  auto recipient = ParseX25519Pubkey(req.X25519Pubkey);
  if (!recipient.ok()) {
    OPENSSL_cleanse(key->data(), key->size());
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid X25519 public key format");
  }
  auto box = SealedBox(*key, *recipient);
  OPENSSL_cleanse(key->data(), key->size());
  if (!box.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to wrap channel key", box.error());
  global::ReplyOK(c, WrappedKeyReply{.ChannelKeyWrapped = codec::Base64Encode(*box), .KeyVersion = ch->KeyVersion});
}

}  // namespace chat
