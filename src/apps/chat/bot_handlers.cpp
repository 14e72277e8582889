// The routes of outside bots: registration, listing and removal on the
// hosting instance, the member API's listing and removal, and the two
// routes that hand out a channel key: in the clear to a local user who may
// view the channel, and sealed to the X25519 key of the bot or member
// instance that asks over the external API.
#include <openssl/crypto.h>

#include <array>
#include <optional>

#include "apps/chat/bots.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/invites.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/moderation.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "codec/base64.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "enc/enc.hpp"
#include "global/readjson.hpp"

namespace chat {
namespace {

using internal::Log;

struct RegisterBotRequest {
  std::string Handle, IdentityPubkey, X25519Pubkey, WebhookURL;
  static void Describe(rec::Record<RegisterBotRequest>& r) {
    r.Field("Handle", &RegisterBotRequest::Handle).Json("handle").Rules("required,max=32");
    r.Field("IdentityPubkey", &RegisterBotRequest::IdentityPubkey).Json("identityPubkey").Rules("required");
    r.Field("X25519Pubkey", &RegisterBotRequest::X25519Pubkey).Json("x25519Pubkey").Rules("required");
    r.Field("WebhookURL", &RegisterBotRequest::WebhookURL).Json("webhookUrl").Rules("max=512");
  }
};

struct RegisterBotResult {
  std::string Pubkey, Handle, APIKey, APISecret, WebhookSecret;
  static void Describe(rec::Record<RegisterBotResult>& r) {
    r.Name("chat.registerBotResult");
    r.Field("Pubkey", &RegisterBotResult::Pubkey).Json("pubkey");
    r.Field("Handle", &RegisterBotResult::Handle).Json("handle");
    r.Field("APIKey", &RegisterBotResult::APIKey).Json("apiKey");
    r.Field("APISecret", &RegisterBotResult::APISecret).Json("apiSecret");
    r.Field("WebhookSecret", &RegisterBotResult::WebhookSecret).Json("webhookSecret").OmitEmpty();
  }
};

struct RemoveBotRequest {
  std::string Pubkey;
  static void Describe(rec::Record<RemoveBotRequest>& r) {
    r.Field("Pubkey", &RemoveBotRequest::Pubkey).Json("pubkey").Rules("required");
  }
};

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

// A refusal that carries a sentence and code 0 (the caller asked the wrong
// instance).
void ReplyElsewhere(web::Ctx& c, std::string_view sentence) {
  c.SendJSON(global::FailBody(0, std::string(sentence)));
}

// The server that `c` names when this instance hosts it and the caller may
// manage its bots; otherwise the refusal is answered and none is returned.
std::optional<ChatServer> ServerForBotChange(web::Ctx& c, const db::DB& h, const std::string& server,
                                             std::uint64_t uid, std::string_view elsewhere) {
  auto s = h.First<ChatServer>("id = ?", {server});
  if (!s.ok()) {
    if (s.error().Is(global::errs::kNotFound)) {
      internal::NotFound(c);
    } else {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load server", s.error());
    }
    return std::nullopt;
  }
  if (!s->HostURL.empty()) {
    ReplyElsewhere(c, elsewhere);
    return std::nullopt;
  }
  if ((UserPermissionBits(h, uid, server, "") & perm::kManageBots) == 0) {
    internal::Refuse(c);
    return std::nullopt;
  }
  return std::move(s).value();
}

// The 32-byte channel key, opened with the server owner's encryptor.
global::Result<std::string> OpenChannelKey(const ChatChannel& ch, std::uint64_t owner) {
  auto hex = enc::ForUser(owner)->Decrypt(ch.ChannelKeyEnc);
  if (!hex.ok()) return hex.error();
  auto key = HexDecodeChannelKey(*hex);
  OPENSSL_cleanse(hex->data(), hex->size());
  return key;
}

}  // namespace

void ChatApp::ListBots(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if ((UserPermissionBits(h, externalapi::CallerUserID(c), server, "") & perm::kManageBots) == 0) return internal::Refuse(c);
  auto bots = BotSummariesFor(h, server);
  if (!bots.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list bots", bots.error());
  global::ReplyOK(c, *bots);
}

void ChatApp::RegisterBot(web::Ctx& c) {
  RegisterBotRequest req;
  if (!global::ReadJSON(c, req)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto s = ServerForBotChange(c, h, server, uid, "Bots can only be registered on the hosting instance of this server.");
  if (!s) return;
  if (!ParseEd25519Pubkey(req.IdentityPubkey).ok() || !IsCanonicalEd25519Pubkey(req.IdentityPubkey)) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid Ed25519 public key format");
  }
  if (!ParseX25519Pubkey(req.X25519Pubkey).ok() || !IsCanonicalX25519Pubkey(req.X25519Pubkey)) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid X25519 public key format");
  }
  if (!req.WebhookURL.empty()) {
    if (std::string denied = WebhookTargetDenied(req.WebhookURL, webhooks_->AdmitLoopback()); !denied.empty()) {
      return global::ReplyFail(c, Log(), global::kCodeInvalidInput, denied);
    }
  }
  auto live = h.Count<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, req.IdentityPubkey});
  if (!live.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load members", live.error());
  if (*live > 0) return internal::FailNull(c, global::kCodeAlreadyExists);
  auto owner = OwnerUserIDOn(h, server);
  if (!owner.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to resolve owner", owner.error());
  std::string secret, sealed;
  if (!req.WebhookURL.empty()) {
    std::array<std::uint8_t, 32> raw{};
    if (!crypto::RandomBytes(raw)) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to generate webhook secret",
                               global::Error::New("no random bytes"));
    }
    secret = crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    OPENSSL_cleanse(raw.data(), raw.size());
    // At rest the secret is sealed for the owner like the server's other
    // secrets; the reply below is the only place it is shown.
    auto enc_secret = enc::ForUser(*owner)->Encrypt(secret);
    if (!enc_secret.ok()) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to generate webhook secret",
                               enc_secret.error());
    }
    sealed = std::move(*enc_secret);
  }
  ChatMember bot{.ServerID = server,
                 .Pubkey = req.IdentityPubkey,
                 .X25519Pubkey = req.X25519Pubkey,
                 .IsBot = true,
                 .Handle = req.Handle,
                 .AddedAt = global::Time::Now(),
                 .WebhookURL = req.WebhookURL,
                 .WebhookSecret = sealed};
  if (auto err = h.Insert(bot)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create bot member", err);
  }
  auto drop_member = [&] {
    if (auto d = h.Exec("DELETE FROM chat_members WHERE id = ?", {bot.ID}); !d.ok()) {
      Log().Errorf("Failed to undo bot member %s: %v", bot.Pubkey, d.error());
    }
  };
  auto key = key_issuer_.create_bot ? key_issuer_.create_bot(*owner, std::string(kBotKeyPrefix) + req.Handle)
                                    : global::Result<IssuedKey>(global::Error::New("no key store"));
  if (!key.ok()) {
    drop_member();
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create bot API key", key.error());
  }
  if (auto err = key_issuer_.bind(key->ID, bot.Pubkey)) {
    if (auto d = key_issuer_.remove(key->ID)) Log().Errorf("Failed to undo bot API key %d: %v", key->ID, d);
    drop_member();
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to bind bot API key", err);
  }
  Log().Infof("Bot %s registered for server %s by user %d", bot.Pubkey, server, uid);
  internal::Push(internal::HostMemberUserIDs(h, server), "chat-member-joined");
  RegisterBotResult out{.Pubkey = bot.Pubkey,
                        .Handle = bot.Handle,
                        .APIKey = key->Key,
                        .APISecret = key->Secret,
                        .WebhookSecret = secret};
  global::ReplyOK(c, out);
  OPENSSL_cleanse(secret.data(), secret.size());
}

global::Error ChatApp::RemoveBotCore(const std::string& server, const ChatMember& bot) {
  std::vector<KeyRotationNotice> notices;
  auto err = store_.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto d = tx.Exec("DELETE FROM chat_members WHERE id = ?", {bot.ID}); !d.ok()) {
      return global::Errorf("delete bot member: %w", d.error());
    }
    if (auto d = tx.Exec("DELETE FROM chat_member_roles WHERE member_id = ?", {bot.ID}); !d.ok()) {
      return global::Errorf("remove bot role assignments: %w", d.error());
    }
    if (auto e = RotateChannelKeys(tx, server, {}, {bot.Pubkey}, notices)) {
      return global::Errorf("rotate channel keys: %w", e);
    }
    return {};
  });
  if (err) return err;
  SendKeyRotations(server, notices);
  TeardownMemberAccess(server, bot.Pubkey, "kicked");
  BroadcastMemberLeft(server);
  return {};
}

// Loads the live bot `pubkey` of the server and removes it; false after a
// reply was written.
void ChatApp::RemoveBotAndReply(web::Ctx& c, const db::DB& h, const std::string& server, const std::string& pubkey,
                                std::uint64_t actor) {
  auto bot = h.First<ChatMember>("server_id = ? AND pubkey = ? AND is_bot = ? AND removed_at IS NULL",
                                 {server, pubkey, true});
  if (!bot.ok()) {
    if (bot.error().Is(global::errs::kNotFound)) return internal::NotFound(c);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load bot", bot.error());
  }
  if (auto s = h.First<ChatServer>("id = ?", {server}); s.ok() && s->SystemBotPubkey == bot->Pubkey) {
    return ReplyElsewhere(c, "The built-in system bot cannot be removed.");
  }
  if (auto err = RemoveBotCore(server, *bot)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to remove bot", err);
  }
  if (actor != 0) internal::Push({actor}, "chat-member-left");
  global::ReplyOK(c);
}

void ChatApp::RemoveBot(web::Ctx& c) {
  RemoveBotRequest req;
  if (!global::ReadJSON(c, req)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto s = ServerForBotChange(c, h, server, uid, "Bots can only be removed on the hosting instance of this server.");
  if (!s) return;
  RemoveBotAndReply(c, h, server, req.Pubkey, uid);
}

void ChatApp::ExtMemberBots(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::string caller = MemberPubkeyFromExtAPI(c, h);
  if (caller.empty() || !PubkeyHasPerm(h, caller, server, "", perm::kManageBots)) return internal::Refuse(c);
  auto bots = BotSummariesFor(h, server);
  if (!bots.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list bots", bots.error());
  global::ReplyOK(c, *bots);
}

void ChatApp::ExtMemberRemoveBot(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::string caller = MemberPubkeyFromExtAPI(c, h);
  if (caller.empty() || !PubkeyHasPerm(h, caller, server, "", perm::kManageBots)) return internal::Refuse(c);
  RemoveBotRequest req;
  if (!global::ReadJSON(c, req)) return;
  RemoveBotAndReply(c, h, server, req.Pubkey, 0);
}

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

void ChatApp::FireBotWebhooks(const std::string& server, const std::string& channel, const std::string& sender,
                              const ChatMessage& m) {
  if (webhooks_) webhooks_->Fire(store_, server, channel, sender, m);
}

}  // namespace chat
