#pragma once
// Update routing over a `Client`: routes per command, for plain text, for
// callback queries, chat migrations and the bot's own membership changes,
// with one middleware before every route.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "global/json.hpp"
#include "telegram/client.hpp"

namespace telegram {

struct User {
  std::int64_t ID = 0;
  std::string Username;
  std::string FirstName;
  std::string LastName;
};

struct Chat {
  std::int64_t ID = 0;
  std::string Type;
  std::string Title;
  std::string Username;
};

/// A message entity; offsets count UTF-16 code units as Telegram does.
struct Entity {
  std::string Type;
  std::int64_t Offset = 0;
  std::int64_t Length = 0;
  std::optional<User> Who;
};

struct Message {
  std::int64_t ID = 0;
  /// Seconds since 1970.
  std::int64_t Date = 0;
  std::optional<User> From;
  Chat In;
  std::optional<std::string> Text;
  std::vector<Entity> Entities;
  /// The supergroup a group became; 0: none.
  std::int64_t MigrateToChatID = 0;
};

struct CallbackQuery {
  std::string ID;
  User From;
  std::string Data;
  std::optional<Message> Carrier;
};

/// A change of the bot's own membership in a chat.
struct MemberChange {
  Chat In;
  User From;
  /// The new member record's status ("member", "kicked", "left", ...);
  /// none when the update has no new member record.
  std::optional<std::string> NewStatus;
};

struct Update {
  std::int64_t ID = 0;
  std::optional<Message> Msg;
  std::optional<CallbackQuery> Callback;
  std::optional<MemberChange> MyChatMember;
};

/// Reads an update; members of the wrong type count as missing.
Update ParseUpdate(const json::Value& u);
/// The chat of the update's message, of the message that carries a pressed
/// button, or of a membership change; none for other updates.
const Chat* ChatOf(const Update& u);

/// The text an entity covers in `text` (UTF-8), counting its offset and
/// length in UTF-16 code units; cut at the text's end.
std::string EntityText(std::string_view text, const Entity& e);

/// One update with the operations that answer it.
class Context {
 public:
  Context(std::shared_ptr<const Client> client, Update update);

  const Update& Get() const { return update_; }
  /// The update's message, or the message that carries a pressed button.
  const Message* Msg() const;
  const Chat* ChatOf() const;
  /// Who sent the message, pressed the button or changed the membership.
  const User* Sender() const;
  const CallbackQuery* Callback() const { return update_.Callback ? &*update_.Callback : nullptr; }
  const Client& Api() const { return *client_; }

  /// Sends into the update's chat as a reply to the incoming message.
  global::Error Reply(std::string_view text, SendOptions options = {}) const;
  /// Sends into the update's chat.
  global::Error Send(std::string_view text, SendOptions options = {}) const;
  /// Changes the text (and buttons) of the message carrying the pressed
  /// button.
  global::Error Edit(std::string_view text, SendOptions options = {}) const;
  /// Answers the callback query with a short notice.
  global::Error Respond(std::string_view text) const;

 private:
  std::shared_ptr<const Client> client_;
  Update update_;
};

using Handler = std::function<global::Error(Context&)>;
/// Runs before every route; false drops the update.
using Middleware = std::function<bool(const Update&)>;
/// Runs one route call; the bot hands every call to it, in the order the
/// updates came, with the ID of the chat the update belongs to (0: none).
using TaskRunner = std::function<void(std::int64_t chat_id, std::function<void()>)>;

/// The route names beside "/<command>".
inline constexpr std::string_view kOnText = "\atext";
inline constexpr std::string_view kOnCallback = "\acallback";
inline constexpr std::string_view kOnMigration = "\amigration";
inline constexpr std::string_view kOnMyChatMember = "\amy_chat_member";

/// A bot: a client, its routes and its poll loop. Routes may be added while
/// the loop runs.
class Bot {
 public:
  struct Options {
    /// The update kinds asked for.
    std::vector<std::string> allowed_updates = {"message", "callback_query", "my_chat_member"};
    /// Runs each route call; none: on the polling thread.
    TaskRunner runner;
    /// Names the bot in log lines.
    std::string label;
  };

  Bot(std::shared_ptr<Client> client, Options options);

  /// Adds or replaces a route: "/<command>" or one of the kOn... names.
  void Handle(const std::string& endpoint, Handler handler);
  void Use(Middleware middleware);
  bool HasRoute(const std::string& endpoint) const;

  /// Polls and routes until `stop`; the poll in flight is aborted by it.
  void Run(std::stop_token stop);

  /// Routes one update as the poll loop would (benchmarks and tests feed
  /// updates through it).
  void Route(const json::Value& update);

  const Client& Api() const { return *client_; }
  std::shared_ptr<Client> ApiPtr() const { return client_; }

 private:
  std::optional<Handler> Pick(const Update& u) const;

  std::shared_ptr<Client> client_;
  Options options_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Handler> routes_;
  Middleware middleware_;
};

}  // namespace telegram
