#pragma once
// A small Telegram Bot API client: calls are JSON POSTs to
// "<base>/bot<token>/<method>". The token is kept out of every error and
// log line this client writes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "global/error.hpp"
#include "global/json.hpp"
#include "httpclient/client.hpp"
#include "notifications/types.hpp"

namespace notifications::telegram {

/// One bot. Thread-safe: sends may run while the poller runs.
class Bot {
 public:
  /// Asks the Bot API for the bot's identity ("getMe"); fails when the API
  /// refuses the token or cannot be reached.
  static global::Result<std::shared_ptr<Bot>> New(std::string token, std::string base_url);

  /// Sends `text` as plain text to the chat.
  global::Error SendMessage(std::int64_t chat_id, std::string_view text) const;

  /// Calls a Bot API method and returns its "result".
  global::Result<json::Value> Call(std::string_view method, const json::Value& params,
                                   std::function<bool()> should_abort, std::chrono::seconds limit) const;

  /// Long-polls for updates until `stop`, answering "/chatid"; pauses for
  /// `idle_pause` after a poll that brought nothing.
  void Poll(std::stop_token stop, std::chrono::milliseconds idle_pause, const std::string& label);

  /// The bot's user name as getMe reported it.
  const std::string& Username() const { return username_; }

 private:
  Bot(std::string token, std::string base_url);
  void HandleUpdate(const json::Value& update) const;
  global::Error Scrub(const global::Error& err) const;

  std::string token_;
  std::string base_url_;
  std::string username_;
  httpclient::HTTPClient client_;
};

/// The bot of a Telegram channel, for parts that send their own messages
/// through it; null for other channels.
std::shared_ptr<Bot> BotOf(const ServicePtr& svc);

}  // namespace notifications::telegram
