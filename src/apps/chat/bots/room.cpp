// The outside bots' routes: registration, listing and removal on the
// hosting instance and the member API's listing and removal.
#include "apps/chat/bots/room.hpp"

#include <openssl/crypto.h>

#include <array>
#include <optional>
#include <utility>

#include "apps/chat/internal/reply.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "enc/enc.hpp"
#include "externalapi/caller.hpp"
#include "global/readjson.hpp"

namespace chat::bots {
namespace {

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

// A refusal that carries a sentence and code 0 (the caller asked the wrong
// instance).
void ReplyElsewhere(web::Ctx& c, std::string_view sentence) {
  c.SendJSON(global::FailBody(0, std::string(sentence)));
}

}  // namespace

Room::Room(db::DB store, Env env)
    : store_(std::move(store)), env_(std::move(env)), webhooks_(env_.webhooks) {}

// The server that `c` names when this instance hosts it and the caller may
// manage its bots; otherwise the refusal is answered and none is returned.
std::optional<ChatServer> Room::ServerForBotChange(web::Ctx& c, const db::DB& h, const std::string& server,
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
  if (!env_.user_manages_bots(h, uid, server)) {
    internal::Refuse(c);
    return std::nullopt;
  }
  return std::move(s).value();
}

void Room::ListBots(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!env_.user_manages_bots(h, externalapi::CallerUserID(c), server)) return internal::Refuse(c);
  auto bots = BotSummariesFor(h, server);
  if (!bots.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list bots", bots.error());
  global::ReplyOK(c, *bots);
}

void Room::RegisterBot(web::Ctx& c) {
  RegisterBotRequest req;
  if (!global::ReadJSON(c, req)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto s = ServerForBotChange(c, h, server, uid, "Bots can only be registered on the hosting instance of this server.");
  if (!s) return;
  if (!env_.identity_key_ok(req.IdentityPubkey)) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid Ed25519 public key format");
  }
  if (!env_.x25519_key_ok(req.X25519Pubkey)) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid X25519 public key format");
  }
  if (!req.WebhookURL.empty()) {
    if (std::string denied = WebhookTargetDenied(req.WebhookURL, webhooks_.AdmitLoopback()); !denied.empty()) {
      return global::ReplyFail(c, Log(), global::kCodeInvalidInput, denied);
    }
  }
  auto live = h.Count<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, req.IdentityPubkey});
  if (!live.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load members", live.error());
  if (*live > 0) return internal::FailNull(c, global::kCodeAlreadyExists);
  auto owner = env_.webhooks.owner_of(h, server);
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
  auto key = env_.create_key(*owner, std::string(kBotKeyPrefix) + req.Handle);
  if (!key.ok()) {
    drop_member();
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create bot API key", key.error());
  }
  if (auto err = env_.bind_key(key->id, bot.Pubkey)) {
    if (auto d = env_.remove_key(key->id)) Log().Errorf("Failed to undo bot API key %d: %v", key->id, d);
    drop_member();
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to bind bot API key", err);
  }
  Log().Infof("Bot %s registered for server %s by user %d", bot.Pubkey, server, uid);
  env_.announce_joined(h, server);
  RegisterBotResult out{.Pubkey = bot.Pubkey,
                        .Handle = bot.Handle,
                        .APIKey = key->key,
                        .APISecret = key->secret,
                        .WebhookSecret = secret};
  global::ReplyOK(c, out);
  OPENSSL_cleanse(secret.data(), secret.size());
}

void Room::RemoveBotAndReply(web::Ctx& c, const db::DB& h, const std::string& server, const std::string& pubkey,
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
  if (auto err = env_.remove_bot(server, *bot)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to remove bot", err);
  }
  if (actor != 0) env_.announce_left(actor);
  global::ReplyOK(c);
}

void Room::RemoveBot(web::Ctx& c) {
  RemoveBotRequest req;
  if (!global::ReadJSON(c, req)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto s = ServerForBotChange(c, h, server, uid, "Bots can only be removed on the hosting instance of this server.");
  if (!s) return;
  RemoveBotAndReply(c, h, server, req.Pubkey, uid);
}

void Room::ExtMemberBots(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::string caller = env_.caller_pubkey(c, h);
  if (caller.empty() || !env_.member_manages_bots(h, caller, server)) return internal::Refuse(c);
  auto bots = BotSummariesFor(h, server);
  if (!bots.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list bots", bots.error());
  global::ReplyOK(c, *bots);
}

void Room::ExtMemberRemoveBot(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::string caller = env_.caller_pubkey(c, h);
  if (caller.empty() || !env_.member_manages_bots(h, caller, server)) return internal::Refuse(c);
  RemoveBotRequest req;
  if (!global::ReadJSON(c, req)) return;
  RemoveBotAndReply(c, h, server, req.Pubkey, 0);
}

void Room::Fire(const std::string& server_id, const std::string& channel_id, const std::string& sender,
                const ChatMessage& m) {
  webhooks_.Fire(store_, server_id, channel_id, sender, m);
}

std::span<const web::Route<Room>> Room::Routes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"GET", "/servers/{serverId:string}/bots", &Room::ListBots},
      {"POST", "/servers/{serverId:string}/bots/register", &Room::RegisterBot},
      {"POST", "/servers/{serverId:string}/bots/remove", &Room::RemoveBot},
  };
  return kRoutes;
}

std::span<const externalapi::Endpoint<Room>> Room::MemberEndpoints() {
  static constexpr externalapi::Endpoint<Room> kMember[] = {
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/bots",
       .scope = "chat.member.read",
       .description = "List the server's bots (MANAGE_BOTS)",
       .handler = &Room::ExtMemberBots},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/bots/remove",
       .scope = "chat.member.write",
       .description = "Remove a bot with full key-rotation teardown (MANAGE_BOTS)",
       .handler = &Room::ExtMemberRemoveBot},
  };
  return kMember;
}

}  // namespace chat::bots
