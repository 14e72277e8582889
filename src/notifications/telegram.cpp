// The Telegram channel: a Bot API client per connection, polling for
// updates on a thread of its own to answer "/chatid".
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "notifications/channels.hpp"
#include "notifications/internal/common.hpp"
#include "notifications/internal/log.hpp"
#include "telegram/client.hpp"

namespace notifications::telegram {

namespace {

using internal::Fail;
using Client = ::telegram::Client;

// Answers "/chatid" (also "/chatid@ThisBot") with the chat's ID.
void AnswerChatID(const Client& bot, const json::Value& u) {
  if (!u.contains("message") || !u["message"].is_object()) return;
  const auto& m = u["message"];
  if (!m.contains("text") || !m["text"].is_string()) return;
  if (!m.contains("chat") || !m["chat"].is_object() || !m["chat"].contains("id") ||
      !m["chat"]["id"].is_number_integer()) {
    return;
  }
  std::string text = m["text"].get<std::string>();
  // A command may name the bot: "/chatid@SomeBot" and arguments after a blank.
  std::string command = text.substr(0, text.find(' '));
  if (auto at = command.find('@'); at != std::string::npos) {
    if (!bot.Username().empty() && command.substr(at + 1) != bot.Username()) return;
    command.resize(at);
  }
  if (command != "/chatid") return;
  const auto chat_id = m["chat"]["id"].get<std::int64_t>();
  if (auto r = bot.SendMessage(chat_id, global::Sprintf("Your Chat ID is: `%d`", chat_id)); !r.ok()) {
    Log().Warnf("telegram bot: failed to answer /chatid: %v", r.error());
  }
}

}  // namespace

namespace {

class TelegramService final : public internal::ConnectedService, public BotHolder {
 public:
  TelegramService(const ServiceConnection& c, std::shared_ptr<Client> bot)
      : ConnectedService(c, kTypeTelegram), bot_(std::move(bot)) {
    Log().Infof("Starting telegram bot for service: %s", label_);
    poller_ = std::jthread([bot = bot_, label = label_](std::stop_token st) {
      bot->Poll(st, {"message", "callback_query", "my_chat_member"},
                [&bot](const json::Value& u) { AnswerChatID(*bot, u); }, label);
    });
  }

  ~TelegramService() override { (void)Shutdown(); }

  global::Error Send(const std::string& title, const std::string& message, const std::string& rcpt) override {
    if (!enabled_) {
      return Fail(global::kCodeNotificationFailed, "Telegram service is disabled",
                  global::Error::New("telegram service is disabled"));
    }
    if (rcpt.empty()) {
      return Fail(global::kCodeInvalidInput, "Telegram Chat ID is required",
                  global::Error::New("telegram chat id is required"));
    }
    std::int64_t chat_id = 0;
    auto [p, ec] = std::from_chars(rcpt.data(), rcpt.data() + rcpt.size(), chat_id);
    if (ec != std::errc() || p != rcpt.data() + rcpt.size()) {
      return Fail(global::kCodeNotificationFailed, "Invalid Telegram Chat ID",
                  global::Errorf("invalid telegram chat id: %v",
                                 global::Errorf("strconv.ParseInt: parsing %q: invalid syntax", rcpt)));
    }
    std::string text = title;
    if (!message.empty()) text += (text.empty() ? "" : "\n\n") + message;
    if (auto err = bot_->SendMessage(chat_id, text).error(); err) {
      return Fail(global::kCodeNotificationFailed, "Failed to send notification",
                  global::Errorf("failed to send telegram message: %v", err));
    }
    return {};
  }

  std::shared_ptr<Client> Bot() const override { return bot_; }

  global::Error Shutdown() override {
    std::lock_guard lock(mu_);
    if (!poller_.joinable()) return {};
    if (!poller_.get_stop_token().stop_requested()) {
      Log().Infof("Shutting down telegram bot for service: %s", label_);
      poller_.request_stop();
    }
    // The poll in flight sees the stop within a second. The poller holds
    // the bot and the label, never the service, so the service's end never
    // runs on it; a Shutdown called on it only asks it to stop and leaves
    // the join to a later Shutdown or the service's end.
    if (poller_.get_id() == std::this_thread::get_id()) return {};
    poller_.join();
    return {};
  }

 private:
  std::shared_ptr<Client> bot_;
  std::mutex mu_;
  std::jthread poller_;
};

}  // namespace

global::Result<ServicePtr> NewFromConnection(const ServiceConnection& c) {
  const std::string token = internal::ConfigText(c.Config, "token");
  if (token.empty()) {
    return Fail(global::kCodeInvalidInput, "Telegram bot token is required",
                global::Error::New("telegram bot token is required"), false);
  }
  // A bot token is digits, a colon and URL-safe letters; anything else
  // would change the request's path.
  if (!::telegram::PlausibleToken(token)) {
    return Fail(global::kCodeNotificationFailed, "Failed to create Telegram bot",
                global::Error::New("failed to create telegram bot: the token holds characters no bot token has"));
  }
  const Endpoints endpoints = CurrentEndpoints();
  auto bot = Client::New(token, {.base_url = endpoints.telegram_base_url, .idle_pause = endpoints.telegram_idle_pause});
  if (!bot.ok()) {
    return Fail(global::kCodeNotificationFailed, "Failed to create Telegram bot",
                global::Errorf("failed to create telegram bot: %v", bot.error()));
  }
  return ServicePtr(std::make_shared<TelegramService>(c, std::move(*bot)));
}

}  // namespace notifications::telegram
