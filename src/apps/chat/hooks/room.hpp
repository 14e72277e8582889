#pragma once
// The hook scripts' room of the chat app: the scripts and interceptors of
// the servers hosted here, their runtime (made on first use), the routes
// that list, save, delete and test them, and the slash commands a member
// lists and invokes, here or through the host of a joined server, with the
// relay's command calls on both sides. The scripts act through the system
// bot (direct messages, reactions, roles) and hear the app's events: a
// message created, a mention of the bot with its command, a direct message
// to the bot, a reaction added or removed, a role given or taken. The chat
// app makes the room once its store is open, gives it what it needs of the
// rest of the app in an Env and mounts the room's table where its rows
// stand in its own; the app's events reach the scripts through Dispatch and
// the Raise functions.
//
//   Room room(store, app, std::move(env));
//   room.Dispatch("srv", "member.joined", {{"memberPubkey", pk}});   // returns at once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "appcore/app.hpp"
#include "apps/chat/dm/envelope.hpp"
#include "apps/chat/hooks/commands.hpp"
#include "apps/chat/hooks/runtime.hpp"
#include "apps/chat/hooks/store.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/presence.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "userscripts/value.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace chat::hooks {

/// A direct message's payload opened with its conversation key.
struct OpenedPayload {
  std::string kind;
  /// The payload's JSON body text.
  std::string body;
};

/// What the room needs of the rest of the chat app. Each function that
/// takes a handle reads through it (the request's).
struct Env {
  /// The app's logger.
  const logging::Logger* log = nullptr;
  /// What scripts do on the live server and the rules their runs consult;
  /// the room sets the store and the system bot's direct messages,
  /// reactions and roles.
  HookActions actions;
  /// http.fetch of scripts may reach loopback pages (tests only).
  bool fetch_admit_loopback = false;
  /// Whether a local user may see the server (its server-level view
  /// right), and whether the user may manage its scripts.
  std::function<bool(const db::DB& h, std::uint64_t user_id, std::string_view server)> user_may_view;
  std::function<bool(const db::DB& h, std::uint64_t user_id, std::string_view server)> user_manages_hooks;
  /// The public key of the user's chat identity; empty without one.
  std::function<std::string(const db::DB& h, std::uint64_t user_id)> identity_pubkey;
  /// Sends `frame` to the host of the joined server on the user's relay
  /// client; false when none is connected.
  std::function<bool(const std::string& server, std::uint64_t user_id, const json::Value& frame)> send_to_host;

  /// The system bot's live member row of a server hosted here, made when
  /// missing.
  std::function<global::Result<ChatMember>(const db::DB& h, ChatServer& server)> system_bot;
  /// The local user who owns the server.
  std::function<global::Result<std::uint64_t>(const db::DB& h, std::string_view server)> owner_of;
  /// The system bot's keys, sealed for the server's owner `owner`.
  std::function<global::Result<KeySet>(const ChatServer& server, std::uint64_t owner)> bot_keys;
  /// Signs `body` of `kind` as `sender` with the Ed25519 private key and
  /// encrypts it with the conversation key, as a DM payload at `seq`.
  std::function<global::Result<std::string>(std::string_view kind, std::string_view body, std::string_view sender,
                                            std::int64_t seq, std::string_view ed25519_private,
                                            std::string_view key)>
      seal_payload;
  /// Decrypts a DM payload with the conversation key and verifies that
  /// `sender` signed it.
  std::function<global::Result<OpenedPayload>(std::string_view payload, std::string_view key,
                                              std::string_view sender)>
      open_payload;
  /// The next message number of the DM conversation; 0 or less when none
  /// could be drawn.
  std::function<std::int64_t(const std::string& conversation)> next_dm_seq;
  /// Hands a DM envelope to the DM gate and delivery as the local user
  /// (0: none, as for the system bot); false when it reached no recipient.
  std::function<bool(std::uint64_t user_id, const DMEnvelope& env)> route_dm;
  /// Signs, stores and routes one envelope of the server's system bot in
  /// the channel; without `keep_row` nothing is stored.
  std::function<global::Result<ChatMessage>(const std::string& server, const std::string& channel,
                                            const std::string& kind, const std::string& body, bool keep_row)>
      send_envelope;
  /// Gives (`assign`) or takes the role of the member row `member_id`.
  std::function<global::Error(const std::string& server, std::uint64_t member_id, const ChatRole& role, bool assign)>
      set_role;
  /// After a member's roles changed: the members' mirrors hear the roster
  /// and the channel keys follow who may read, on the background pool.
  std::function<void(const std::string& server)> roles_changed;
  /// Whether `text` mentions "@handle".
  std::function<bool(std::string_view text, const std::string& handle)> mentions;
  /// Runs `task` on the app's background pool.
  std::function<void(std::function<void()> task)> in_background;
};

class Room {
 public:
  /// `app` must outlive the room (the runtime reads its ID).
  Room(db::DB store, const apps::BasicApp& app, Env env);
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  /// The session routes, below the app's group, in their order.
  static std::span<const web::Route<Room>> Routes();

  void ListHooks(web::Ctx& c);
  void SaveHook(web::Ctx& c);
  void DeleteHook(web::Ctx& c);
  void TestHook(web::Ctx& c);
  void ListCommands(web::Ctx& c);
  void InvokeCommand(web::Ctx& c);

  /// The runtime of the servers hosted here, made on first use; null
  /// without a main database.
  HookRuntime* Runtime();
  /// Starts the hook scripts of a server hosted here for `event` and
  /// returns at once; nothing happens for a server hosted elsewhere.
  void Dispatch(const std::string& server, const std::string& event, userscripts::Map payload);
  /// The scripts, their storage and the shared storage of a deleted server.
  global::Error DeleteServer(const std::string& server);

  /// Sends a "hook_call" with `fields` to the host of the joined server on
  /// the user's relay client and waits up to kHookCallWait for the answer;
  /// the waiter is removed however the call ends.
  userscripts::Map RelayCall(const std::string& server, std::uint64_t user, userscripts::Map fields);
  /// The calls waiting for a host's "hook_call_result".
  HookCallWaits& Calls() { return calls_; }

  /// Waits for the runtime's queued and running runs, then refuses new
  /// ones (nothing when none was made).
  void Stop();

  // What scripts do through the system bot, on servers hosted here only
  // (actions.cpp).
  /// A direct message of the server's system bot to a live member of the
  /// server, through the DM gate; {"seq"}.
  global::Result<userscripts::Value> SendDM(const std::string& server, const std::string& peer,
                                            const std::string& text, std::int64_t reply_to);
  /// The system bot's reaction with `emoji` to the message at `target_seq`
  /// of the channel ({"seq", "hostSeq"}), or its withdrawal
  /// ({"removed": true}).
  global::Result<userscripts::Value> React(const std::string& server, const std::string& channel,
                                           std::int64_t target_seq, const std::string& emoji, bool add);
  /// Gives or takes a role through the system bot, which must hold
  /// MANAGE_ROLES and rank above the role; never an owner, the bot itself
  /// or the @system role. Raises "role.assigned" or "role.revoked".
  global::Result<userscripts::Value> SetRole(const std::string& server, const std::string& pubkey,
                                             const std::string& role_id, bool assign);

  // The app's events (actions.cpp, events.cpp).
  /// The hook events of a role given or taken, a reaction stored and a
  /// reaction removed (`reaction` is the row as it was).
  void RaiseRoleChange(const std::string& server, const std::string& member, const ChatRole& role, bool assigned);
  void RaiseReactionAdded(const std::string& server, const std::string& channel, const std::string& sender,
                          std::string_view body);
  void RaiseReactionRemoved(const std::string& server, const ChatMessage& reaction);
  /// "message.created" for a delivered plain message in a channel the
  /// server's system bot may view; `body` is the message's JSON body. A
  /// mention of the bot is routed first.
  void RaiseMessageCreated(const std::string& server, const std::string& channel, const std::string& sender,
                           const std::string& kind, std::string_view body, std::optional<std::int64_t> host_seq);
  /// Opens a DM addressed to a server's system bot with the bot's keys and
  /// raises "dm.received"; a DM that does not open is logged and dropped.
  void DeliverDMToSystemBot(const DMEnvelope& env);

  // The command calls of joined servers' members (events.cpp).
  /// Host side: answers a "hook_call" of a registered connection on a task
  /// of the background pool, the caller being the connection's member key.
  void HandleHookCallFrame(const RelayConn& conn, const json::Value& f);
  /// Member side: hands a "hook_call_result" to its waiting call.
  void ApplyHookCallResult(const json::Value& f);

 private:
  const logging::Logger& Log() const { return *env_.log; }
  // The runtime when the caller may manage the hosted server's scripts;
  // otherwise the refusal is answered and null returned.
  HookRuntime* Target(web::Ctx& c, const std::string& server);
  /// A message of a server hosted here that mentions its system bot runs
  /// the command after the mention or raises "bot.mentioned"; started as a
  /// task of the runtime, never awaited.
  void MaybeRouteBotMention(const std::string& server, const std::string& channel, const std::string& sender,
                            const std::string& text);

  db::DB store_;
  const apps::BasicApp& app_;
  Env env_;
  HookCallWaits calls_;
  // The runtime; made once under the lock, read without it after.
  std::mutex runtime_mu_;
  std::atomic<HookRuntime*> runtime_ptr_{nullptr};
  std::unique_ptr<HookRuntime> runtime_;
};

}  // namespace chat::hooks
