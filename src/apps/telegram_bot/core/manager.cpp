#include <set>
#include <utility>

#include "apps/telegram_bot/core/dispatch.hpp"
#include "apps/telegram_bot/internal/log.hpp"
#include "global/format.hpp"

namespace telegram_bot::core {

namespace {

bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// The client names the failing call; its text never holds the token, but a
// token with characters no token has is refused before it reaches a URL.
global::Error CreateError(std::uint64_t user_id, const global::Error& cause, const std::string& token) {
  std::string text = global::Errorf("create bot for user %d: %w", user_id, cause).Text();
  for (auto pos = text.find(token); !token.empty() && pos != std::string::npos; pos = text.find(token, pos)) {
    text.replace(pos, token.size(), "********");
  }
  return global::Error::New(text);
}

}  // namespace

Manager::Manager(std::shared_ptr<Dispatch> dispatch, Options o)
    : dispatch_(std::move(dispatch)),
      pool_(o.workers, o.queue),
      lanes_([this](std::function<void()> task) { return pool_.Submit(std::move(task)); }, o.queue) {}

Manager::~Manager() {
  StopAll();
  pool_.Stop();
}

global::Error Manager::Start(std::uint64_t user_id, std::string token) {
  token = Trim(token);
  std::lock_guard lock(l_);
  if (auto it = bots_.find(user_id); it != bots_.end()) {
    if (it->second.token == token) return {};
    StopLocked(user_id);
  }
  if (token.empty()) return {};
  if (!telegram::PlausibleToken(token)) {
    return global::Errorf("create bot for user %d: %w", user_id,
                          global::Error::New("the token holds characters no bot token has"));
  }
  auto client = telegram::Client::New(token, dispatch_->Shared().endpoints);
  if (!client.ok()) return CreateError(user_id, client.error(), token);
  auto bot = std::make_shared<telegram::Bot>(
      *client, telegram::Bot::Options{.runner =
                                          [this, user_id](std::int64_t chat_id, std::function<void()> task) {
                                            if (lanes_.Run({user_id, chat_id}, std::move(task))) return;
                                            // Full lanes slow the poller down instead of losing
                                            // the update: it runs the task itself, out of turn.
                                            Log().Warnf("bot for user %d: %d updates wait; chat %d's runs out of turn",
                                                        user_id, lanes_.Waiting(), chat_id);
                                            task();
                                          },
                                      .label = global::Sprintf("for user %d", user_id)});
  Attach(*bot, user_id);
  Running& r = bots_[user_id];
  r.bot = bot;
  r.token = token;
  r.poller = std::jthread([bot, user_id](std::stop_token st) {
    Log().Infof("starting bot for user %d", user_id);
    bot->Run(st);
    Log().Infof("bot for user %d stopped", user_id);
  });
  return {};
}

void Manager::Attach(telegram::Bot& bot, std::uint64_t user_id) {
  // Messages queued while no bot ran (or from before this start) are old
  // news; button presses are served whenever they come. A message's date
  // holds whole seconds, so the start is cut to its second too: a message
  // sent in the second the bot started in is answered.
  const auto started = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  bot.Use([started](const telegram::Update& u) {
    if (u.Callback || !u.Msg) return true;
    return !(std::chrono::system_clock::time_point(std::chrono::seconds(u.Msg->Date)) < started);
  });
  std::set<std::string> seen;
  auto add = [&](const std::string& id) {
    if (Blank(id) || !seen.insert(id).second) return;
    bot.Handle("/" + id, [d = dispatch_, user_id](telegram::Context& c) { return d->OnMessage(user_id, c); });
  };
  for (const auto& id : dispatch_->Commands()) add(id);
  if (dispatch_->Shared().hooks.AppCommandIDs) {
    for (const auto& id : dispatch_->Shared().hooks.AppCommandIDs()) add(id);
  }
  bot.Handle(std::string(telegram::kOnText),
             [d = dispatch_, user_id](telegram::Context& c) { return d->OnMessage(user_id, c); });
  bot.Handle(std::string(telegram::kOnCallback),
             [d = dispatch_, user_id](telegram::Context& c) { return d->OnCallback(user_id, c); });
  bot.Handle(std::string(telegram::kOnMigration),
             [d = dispatch_, user_id](telegram::Context& c) { return d->OnMigration(user_id, c); });
  bot.Handle(std::string(telegram::kOnMyChatMember),
             [d = dispatch_, user_id](telegram::Context& c) { return d->OnMyChatMember(user_id, c); });
}

void Manager::StopLocked(std::uint64_t user_id) {
  auto it = bots_.find(user_id);
  if (it == bots_.end()) return;
  Log().Infof("stopping bot for user %d", user_id);
  it->second.poller.request_stop();
  if (it->second.poller.joinable()) it->second.poller.join();
  bots_.erase(it);
}

void Manager::Stop(std::uint64_t user_id) {
  std::lock_guard lock(l_);
  StopLocked(user_id);
}

void Manager::StopAll() {
  std::lock_guard lock(l_);
  while (!bots_.empty()) StopLocked(bots_.begin()->first);
}

std::shared_ptr<telegram::Bot> Manager::Bot(std::uint64_t user_id) const {
  std::lock_guard lock(l_);
  auto it = bots_.find(user_id);
  return it == bots_.end() ? nullptr : it->second.bot;
}

void Manager::RegisterCommand(const std::string& id) {
  if (Blank(id)) return;
  std::lock_guard lock(l_);
  for (auto& [user_id, r] : bots_) {
    r.bot->Handle("/" + id, [d = dispatch_, uid = user_id](telegram::Context& c) { return d->OnMessage(uid, c); });
  }
}

}  // namespace telegram_bot::core
