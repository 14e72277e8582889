#pragma once
// A fake Telegram Bot API on 127.0.0.1: getMe names the bot "FakeBot",
// getUpdates hands out the scripted updates (holding an empty poll up to a
// short wait, as a long poll does), every other call is answered and
// recorded. A Markdown text with an unpaired "*", "_" or "`" is refused
// with Telegram's 400 "can't parse entities", as the real API does.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http_server.hpp"

namespace testsupport {

class FakeBotAPI {
 public:
  struct Call {
    std::string method;
    nlohmann::json params;
  };

  /// `token`: the one token getMe accepts (others get 401).
  explicit FakeBotAPI(std::string token);
  ~FakeBotAPI();

  std::string URL() const { return server_.URL(); }
  void Script(nlohmann::json update);
  /// Every call but getUpdates (getMe included), in order.
  std::vector<Call> Calls() const;
  std::vector<Call> Calls(const std::string& method) const;
  /// Waits until more than `seen` calls of `method` were made (woken by the
  /// call itself, so a waiter learns of it at once); false when there are
  /// still not more after `limit`.
  bool WaitForCalls(const std::string& method, std::size_t seen,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  int Polls() const;
  /// Polls answered with at least one update.
  int PollsWithUpdates() const;
  /// The last offset a poll asked for (0: none).
  std::int64_t LastOffset() const;

  // Updates as Telegram sends them; the update ID counts up from 1.
  nlohmann::json Text(std::int64_t chat_id, std::int64_t user_id, const std::string& text,
                      std::int64_t date = 0, const std::string& chat_type = "group",
                      const std::string& username = "") const;
  nlohmann::json Press(std::int64_t chat_id, std::int64_t user_id, const std::string& data,
                       std::int64_t message_id = 7, const std::string& username = "") const;
  nlohmann::json MyChatMember(std::int64_t chat_id, const std::string& status) const;
  nlohmann::json Migration(std::int64_t chat_id, std::int64_t to_chat_id) const;

  /// How long an empty poll is held (200 ms unless set).
  void SetPollHold(std::chrono::milliseconds hold);

  /// True when Telegram's legacy Markdown would refuse `text`.
  static bool BrokenMarkdown(const std::string& text);

 private:
  Reply Handle(const Request& r);

  std::string token_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  mutable std::condition_variable calls_cv_;  // a call was recorded
  bool closing_ = false;
  std::chrono::milliseconds hold_{200};
  std::vector<nlohmann::json> queued_;
  std::vector<Call> calls_;
  int polls_ = 0;
  int polls_with_updates_ = 0;
  std::int64_t last_offset_ = 0;
  std::int64_t next_message_id_ = 100;
  mutable std::int64_t next_update_id_ = 1;
  LoopbackHTTPServer server_;
};

}  // namespace testsupport
