// The Telegram channel: a Bot API client per connection, polling for
// updates on a thread of its own to answer "/chatid".
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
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
#include "httpclient/client.hpp"
#include "notifications/channels.hpp"
#include "notifications/internal/common.hpp"
#include "notifications/internal/log.hpp"
#include "notifications/telegram_bot.hpp"

namespace notifications::telegram {

namespace {

using internal::Fail;

constexpr int kPollSeconds = 10;
// A long poll answers within its 10 seconds; the limit leaves room for a
// slow network.
constexpr auto kPollLimit = std::chrono::seconds(kPollSeconds + 20);
constexpr auto kCallLimit = std::chrono::seconds(30);
constexpr auto kErrorPause = std::chrono::seconds(3);

std::string ReplaceAll(std::string s, std::string_view what, std::string_view with) {
  if (what.empty()) return s;
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
  return s;
}

}  // namespace

Bot::Bot(std::string token, std::string base_url) : token_(std::move(token)), base_url_(std::move(base_url)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  client_.SetBaseClient(httpclient::StdHTTPClient(
      {.timeout = kPollLimit, .redirect_policy = internal::WebOnlyRedirects(), .max_response_bytes = 4 << 20}));
}

global::Error Bot::Scrub(const global::Error& err) const {
  // The token is part of every request's path; it never leaves this class.
  return global::Error::New(ReplaceAll(err.Text(), token_, "********"));
}

global::Result<json::Value> Bot::Call(std::string_view method, const json::Value& params,
                                      std::function<bool()> should_abort, std::chrono::seconds limit) const {
  httpclient::HTTPRequest req{.method = "POST",
                              .url = base_url_ + "/bot" + token_ + "/" + std::string(method),
                              .body = json::Dump(params),
                              .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit),
                              .should_abort = std::move(should_abort)};
  req.headers.Set("Content-Type", "application/json");
  auto res = client_.Do(std::move(req));
  if (!res.ok()) return Scrub(res.error());
  auto body = json::Parse(res->body);
  if (!body.ok() || !body->is_object()) {
    return global::Errorf("telegram: %s: status %d with a reply that is not a JSON object", method, res->status_code);
  }
  // Members of the wrong type count as missing: value() would throw on them.
  const auto ok = body->find("ok");
  if (ok == body->end() || !ok->is_boolean() || !ok->get<bool>()) {
    const auto d = body->find("description");
    const std::string description = d != body->end() && d->is_string() ? d->get<std::string>() : "no description";
    return Scrub(global::Errorf("telegram: %s: %s (status %d)", method, description, res->status_code));
  }
  return (*body)["result"];
}

global::Result<std::shared_ptr<Bot>> Bot::New(std::string token, std::string base_url) {
  auto bot = std::shared_ptr<Bot>(new Bot(std::move(token), std::move(base_url)));
  auto me = bot->Call("getMe", json::Value::object(), {}, kCallLimit);
  if (!me.ok()) return me.error();
  if (me->is_object() && me->contains("username") && (*me)["username"].is_string()) {
    bot->username_ = (*me)["username"].get<std::string>();
  }
  return bot;
}

global::Error Bot::SendMessage(std::int64_t chat_id, std::string_view text) const {
  auto r = Call("sendMessage", json::Value{{"chat_id", chat_id}, {"text", std::string(text)}}, {}, kCallLimit);
  return r.ok() ? global::Error{} : r.error();
}

void Bot::Poll(std::stop_token stop, std::chrono::milliseconds idle_pause, const std::string& label) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto pause = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
  };
  std::int64_t offset = 0;
  while (!stop.stop_requested()) {
    json::Value params{{"timeout", kPollSeconds},
                       {"allowed_updates", json::Value::array({"message", "callback_query", "my_chat_member"})}};
    if (offset != 0) params["offset"] = offset;
    auto updates = Call("getUpdates", params, [&stop] { return stop.stop_requested(); }, kPollLimit);
    if (stop.stop_requested()) break;
    if (!updates.ok()) {
      Log().Warnf("telegram bot %s: polling failed: %v", label, updates.error());
      pause(std::chrono::duration_cast<std::chrono::milliseconds>(kErrorPause));
      continue;
    }
    if (!updates->is_array() || updates->empty()) {
      pause(idle_pause);
      continue;
    }
    for (const auto& u : *updates) {
      if (!u.is_object()) continue;
      if (u.contains("update_id") && u["update_id"].is_number_integer()) {
        offset = std::max(offset, u["update_id"].get<std::int64_t>() + 1);
      }
      HandleUpdate(u);
    }
  }
}

void Bot::HandleUpdate(const json::Value& u) const {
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
    if (!username_.empty() && command.substr(at + 1) != username_) return;
    command.resize(at);
  }
  if (command != "/chatid") return;
  const auto chat_id = m["chat"]["id"].get<std::int64_t>();
  if (auto err = SendMessage(chat_id, global::Sprintf("Your Chat ID is: `%d`", chat_id)); err) {
    Log().Warnf("telegram bot: failed to answer /chatid: %v", err);
  }
}

namespace {

class TelegramService final : public internal::ConnectedService {
 public:
  TelegramService(const ServiceConnection& c, std::shared_ptr<Bot> bot, std::chrono::milliseconds idle_pause)
      : ConnectedService(c, kTypeTelegram), bot_(std::move(bot)) {
    logging::Infof("Starting telegram bot for service: %s", label_);
    poller_ = std::jthread([bot = bot_, idle_pause, label = label_](std::stop_token st) {
      bot->Poll(st, idle_pause, label);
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
    if (auto err = bot_->SendMessage(chat_id, text); err) {
      return Fail(global::kCodeNotificationFailed, "Failed to send notification",
                  global::Errorf("failed to send telegram message: %v", err));
    }
    return {};
  }

  global::Error Shutdown() override {
    std::lock_guard lock(mu_);
    if (!poller_.joinable()) return {};
    logging::Infof("Shutting down telegram bot for service: %s", label_);
    poller_.request_stop();
    // The poll in flight sees the stop within a second.
    if (poller_.get_id() != std::this_thread::get_id()) {
      poller_.join();
    } else {
      poller_.detach();
    }
    return {};
  }

  std::shared_ptr<Bot> GetBot() const { return bot_; }

 private:
  std::shared_ptr<Bot> bot_;
  std::mutex mu_;
  std::jthread poller_;
};

}  // namespace

std::shared_ptr<Bot> BotOf(const ServicePtr& svc) {
  auto* t = dynamic_cast<TelegramService*>(svc.get());
  return t ? t->GetBot() : nullptr;
}

global::Result<ServicePtr> NewFromConnection(const ServiceConnection& c) {
  const std::string token = internal::ConfigText(c.Config, "token");
  if (token.empty()) {
    return Fail(global::kCodeInvalidInput, "Telegram bot token is required",
                global::Error::New("telegram bot token is required"), false);
  }
  // A bot token is digits, a colon and URL-safe letters; anything else
  // would change the request's path.
  for (unsigned char ch : token) {
    if (!std::isalnum(ch) && ch != ':' && ch != '_' && ch != '-') {
      return Fail(global::kCodeNotificationFailed, "Failed to create Telegram bot",
                  global::Error::New("failed to create telegram bot: the token holds characters no bot token has"));
    }
  }
  const Endpoints endpoints = CurrentEndpoints();
  auto bot = Bot::New(token, endpoints.telegram_base_url);
  if (!bot.ok()) {
    return Fail(global::kCodeNotificationFailed, "Failed to create Telegram bot",
                global::Errorf("failed to create telegram bot: %v", bot.error()));
  }
  return ServicePtr(std::make_shared<TelegramService>(c, std::move(*bot), endpoints.telegram_idle_pause));
}

}  // namespace notifications::telegram
