#pragma once
// The Telegram Bot API client: calls are JSON POSTs to
// "<base>/bot<token>/<method>". The token is kept out of every error and
// log line this client writes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "global/json.hpp"
#include "httpclient/client.hpp"

namespace telegram {

/// Telegram's limit on a button's callback data, in bytes.
inline constexpr std::size_t kMaxCallbackData = 64;
/// Seconds a long poll waits on Telegram's side for an update.
inline constexpr int kPollSeconds = 10;
/// The parse mode of Telegram's legacy Markdown.
inline constexpr std::string_view kMarkdown = "Markdown";
/// What a refused call wraps when the Bot API could not parse the text's
/// entities (Markdown that does not balance); test with `Is`.
extern const global::Error kErrCantParseEntities;

/// Where the Bot API lives. By default the administrator's base
/// (kAPIBaseURL, the public service unless changed), reached through the
/// outbound address policy; tests point it at a loopback peer.
struct Endpoints {
  /// The bot token follows as "/bot<token>/". Empty: the setting's base,
  /// read when the client is made.
  std::string base_url;
  /// Pause after a poll that brought no update (a long-poll server that
  /// answers at once when it has nothing would otherwise be asked in a loop).
  std::chrono::milliseconds idle_pause{500};
};

/// One inline button. A button with a unique name carries the callback data
/// "\f<unique>|<data>", one without it the data alone.
struct Button {
  std::string Text;
  std::string Unique;
  std::string Data;
};
using Keyboard = std::vector<std::vector<Button>>;

/// The callback data `b` sends.
std::string CallbackData(const Button& b);

/// How a text goes out.
struct SendOptions {
  /// Empty: plain text.
  std::string parse_mode;
  /// Inline keyboard; none: no reply_markup at all (an edit then drops the
  /// message's buttons).
  std::optional<Keyboard> keyboard;
  /// Message answered; 0: none.
  std::int64_t reply_to = 0;
};

/// One entry of a bot's command menu.
struct BotCommand {
  std::string Command;
  std::string Description;
};

/// The menu scopes the bot uses: "chat" (chat_id) and "chat_member"
/// (chat_id and user_id).
struct CommandScope {
  std::string type;
  std::int64_t chat_id = 0;
  std::int64_t user_id = 0;
  static CommandScope Chat(std::int64_t chat) { return {"chat", chat, 0}; }
  static CommandScope ChatMember(std::int64_t chat, std::int64_t user) { return {"chat_member", chat, user}; }
};

/// One bot's connection to the Bot API. Thread-safe: calls may run on
/// several threads while one of them polls.
class Client {
 public:
  /// Asks the Bot API for the bot's identity ("getMe"); fails when the API
  /// refuses the token or cannot be reached.
  static global::Result<std::shared_ptr<Client>> New(std::string token, Endpoints endpoints);

  /// Calls a Bot API method and returns its "result". A refusal fails with
  /// "telegram: <method>: <description> (status <n>)".
  global::Result<json::Value> Call(std::string_view method, const json::Value& params,
                                   std::function<bool()> should_abort, std::chrono::seconds limit) const;

  /// "sendMessage"; returns the sent message.
  global::Result<json::Value> SendMessage(std::int64_t chat_id, std::string_view text,
                                          const SendOptions& options = {}) const;
  /// "editMessageText" of the message `message_id` in the chat.
  global::Error EditMessageText(std::int64_t chat_id, std::int64_t message_id, std::string_view text,
                                const SendOptions& options = {}) const;
  /// "answerCallbackQuery" with a notice (empty: none).
  global::Error AnswerCallbackQuery(std::string_view query_id, std::string_view text) const;
  /// "sendChatAction", e.g. "typing".
  global::Error SendChatAction(std::int64_t chat_id, std::string_view action) const;
  /// "setMyCommands" for one scope.
  global::Error SetMyCommands(const std::vector<BotCommand>& commands, const CommandScope& scope) const;

  /// Long-polls "getUpdates" until `stop` (timeout 10 s, the kinds asked
  /// for in `allowed_updates`, offset the last update ID + 1), calling
  /// `on_update` for each update in order. A stop aborts the poll in
  /// flight. Failures are logged under `label` and retried after a pause.
  void Poll(std::stop_token stop, const std::vector<std::string>& allowed_updates,
            const std::function<void(const json::Value&)>& on_update, const std::string& label) const;

  /// The bot's user name as getMe reported it.
  const std::string& Username() const { return username_; }
  const Endpoints& Where() const { return endpoints_; }

 private:
  Client(std::string token, Endpoints endpoints);
  global::Error Scrub(const global::Error& err) const;

  std::string token_;
  Endpoints endpoints_;
  std::string username_;
  httpclient::HTTPClient client_;
};

/// True when a bot token has only the characters a token has (digits, a
/// colon, URL-safe letters); anything else would change the request path.
bool PlausibleToken(std::string_view token);

}  // namespace telegram
