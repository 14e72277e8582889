#pragma once
// The outside bots' room of the chat app: registering, listing and removing
// the bots of a server hosted here (the session routes and the member API's
// rows) and posting their webhooks. The chat app makes the room once its
// store is open, gives it what it needs of the rest of the app in an Env
// and mounts the room's two tables where the rows stand in its own; the
// send path hands each stored channel message to Fire.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/chat/bots/webhooks.hpp"
#include "apps/chat/records.hpp"
#include "db/db.hpp"
#include "externalapi/endpoints.hpp"
#include "global/error.hpp"
#include "global/logging.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace chat::bots {

/// A bot's external API key as the key store issued it.
struct IssuedBotKey {
  std::uint64_t id = 0;
  std::string key, secret;
};

/// What the room needs of the rest of the chat app. Each function that
/// takes a handle reads through it (the request's).
struct Env {
  /// The app's logger.
  const logging::Logger* log = nullptr;
  /// The view check and the owner lookup of the webhook fan-out.
  WebhookEnv webhooks;
  /// Whether a local user may manage the server's bots.
  std::function<bool(const db::DB& h, std::uint64_t user_id, std::string_view server_id)> user_manages_bots;
  /// Whether the member `pubkey` may manage the server's bots.
  std::function<bool(const db::DB& h, std::string_view pubkey, std::string_view server_id)> member_manages_bots;
  /// The member pubkey the request's external API key is bound to; empty
  /// without one.
  std::function<std::string(web::Ctx& c, const db::DB& h)> caller_pubkey;
  /// Whether the text is a well-formed Ed25519 (identity) or X25519 public
  /// key in its canonical spelling.
  std::function<bool(std::string_view text)> identity_key_ok;
  std::function<bool(std::string_view text)> x25519_key_ok;
  /// The key store: makes the bot's hidden key for the owner under `name`,
  /// binds a key to the bot's pubkey, deletes one.
  std::function<global::Result<IssuedBotKey>(std::uint64_t owner_user, std::string_view name)> create_key;
  std::function<global::Error(std::uint64_t key_id, std::string_view subject)> bind_key;
  std::function<global::Error(std::uint64_t key_id)> remove_key;
  /// Tells the server's local members that a member joined.
  std::function<void(const db::DB& h, const std::string& server_id)> announce_joined;
  /// Tells the user who removed a member that it left.
  std::function<void(std::uint64_t user_id)> announce_left;
  /// Removes the bot member with its role links, rotates the channel keys
  /// away from it, ends its access and tells the members.
  std::function<global::Error(const std::string& server_id, const ChatMember& bot)> remove_bot;
};

class Room {
 public:
  Room(db::DB store, Env env);

  /// The session routes, below the app's group, in their order.
  static std::span<const web::Route<Room>> Routes();
  /// The member API rows, in their order.
  static std::span<const externalapi::Endpoint<Room>> MemberEndpoints();

  void ListBots(web::Ctx& c);
  void RegisterBot(web::Ctx& c);
  void RemoveBot(web::Ctx& c);
  void ExtMemberBots(web::Ctx& c);
  void ExtMemberRemoveBot(web::Ctx& c);

  /// Queues the webhook posts of a stored channel message of a server
  /// hosted here to the bots that may see it.
  void Fire(const std::string& server_id, const std::string& channel_id, const std::string& sender,
            const ChatMessage& m);
  BotWebhooks& Webhooks() { return webhooks_; }
  /// Refuses new webhook posts and waits for the queued ones.
  void Stop() { webhooks_.Stop(); }

 private:
  const logging::Logger& Log() const { return *env_.log; }
  // The server that `c` names when this instance hosts it and the caller
  // may manage its bots; otherwise the refusal is answered and none is
  // returned.
  std::optional<ChatServer> ServerForBotChange(web::Ctx& c, const db::DB& h, const std::string& server,
                                               std::uint64_t uid, std::string_view elsewhere);
  // Loads the live bot `pubkey` of the server and removes it; `actor` (0
  // for none) hears that it left.
  void RemoveBotAndReply(web::Ctx& c, const db::DB& h, const std::string& server, const std::string& pubkey,
                         std::uint64_t actor);

  db::DB store_;
  Env env_;
  BotWebhooks webhooks_;
};

}  // namespace chat::bots
