#pragma once
// The bot's engine: the manager that runs one long-polling bot per user and
// the dispatcher that turns each update into an answer (not paired, refused,
// built-in, rate-limited, app command, AI turn), with its replies,
// confirmations and button callbacks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "apps/telegram_bot/core/core.hpp"
#include "apps/telegram_bot/core/mode.hpp"
#include "apps/telegram_bot/core/lanes.hpp"
#include "concurrency/worker_pool.hpp"
#include "telegram/bot.hpp"

namespace telegram_bot::core {

/// "mode is not available for this binding"
extern const global::Error kErrModeUnavailable;
/// "confirmation expired", "confirmation is not for this user"
extern const global::Error kErrConfirmationExpired;
extern const global::Error kErrConfirmationNotYours;

inline constexpr auto kPendingLifetime = std::chrono::seconds(120);

/// The built-in commands' handler.
class BuiltInHandler {
 public:
  virtual ~BuiltInHandler() = default;
  /// Built-in IDs in table order.
  virtual std::vector<std::string> Commands() const = 0;
  virtual ModeResponse Handle(const ModeRequest& r) = 0;
  virtual bool IsBuiltIn(const std::string& id) const = 0;
};

/// Sends `text` (Markdown when `markdown`, with the keyboard when given);
/// when Telegram cannot parse the Markdown, sends it again as plain text
/// with the keyboard. Returns the last attempt's error.
global::Error SendWithParseFallback(const std::function<global::Error(std::string_view, telegram::SendOptions)>& send,
                                    std::string_view text, bool markdown,
                                    const std::optional<telegram::Keyboard>& keyboard);

/// Splits a trimmed text into command and arguments ("/cmd@Bot  a b" ->
/// "cmd", "a b"); plain text has an empty command and itself as arguments.
void ParseCommand(std::string_view text, std::string& command, std::string& args);

class Dispatch {
 public:
  /// `store` gives the store on the database of the moment (a restore may
  /// swap it).
  Dispatch(std::shared_ptr<BuiltInHandler> builtins, std::function<Store()> store, State& state);

  std::vector<std::string> Commands() const { return builtins_->Commands(); }
  global::Error OnMessage(std::uint64_t user_id, telegram::Context& c);
  global::Error OnCallback(std::uint64_t user_id, telegram::Context& c);
  global::Error OnMigration(std::uint64_t user_id, telegram::Context& c);
  global::Error OnMyChatMember(std::uint64_t user_id, telegram::Context& c);

  /// Switches the binding's stored mode; fails with kErrModeUnavailable.
  global::Error SetMode(const Binding& b, const std::string& mode_id);

  /// Deletes expired pending confirmations and drops their apply functions.
  /// Returns the number of rows removed.
  std::int64_t SweepPending();

  Store Data() const { return store_(); }
  State& Shared() const { return *state_; }

 private:
  enum class Answer { kReply, kEdit };
  global::Error WriteResponse(const telegram::Context& c, const Binding* b, const std::string& mode,
                              const std::string& command, const std::string& args, Answer kind,
                              const ModeResponse& r);
  global::Result<PendingConfirmation> CreatePending(const Binding& b, std::int64_t chat_id, std::int64_t tg_user,
                                                    const std::string& command, const std::string& args,
                                                    const std::string& mode);
  global::Result<PendingConfirmation> ConsumePending(const std::string& token, std::int64_t chat_id,
                                                     std::int64_t tg_user);
  global::Error RunBuiltIn(std::uint64_t user_id, const telegram::Context& c, const Binding* b,
                           const std::string& command, const std::string& args, const std::string& chat_title);
  bool CommandExists(const std::string& command) const;

  std::shared_ptr<BuiltInHandler> builtins_;
  std::function<Store()> store_;
  State* state_;
};

/// One long-polling bot per terminal user. `Start` and `Stop` hold the lock
/// while a client is created or stopped; updates run on a worker pool, one
/// task each, a chat's in the order they came (ChatLanes).
class Manager {
 public:
  struct Options {
    std::size_t workers = 16;
    std::size_t queue = 4096;
  };
  Manager(std::shared_ptr<Dispatch> dispatch, Options o);
  explicit Manager(std::shared_ptr<Dispatch> dispatch) : Manager(std::move(dispatch), Options{}) {}
  ~Manager();

  /// Starts the user's bot; keeps it when it runs with the same (trimmed)
  /// token; replaces it for another; only stops it for an empty one.
  global::Error Start(std::uint64_t user_id, std::string token);
  void Stop(std::uint64_t user_id);
  void StopAll();
  std::shared_ptr<telegram::Bot> Bot(std::uint64_t user_id) const;
  bool IsRunning(std::uint64_t user_id) const { return Bot(user_id) != nullptr; }
  /// Adds the route of an app command to every running bot.
  void RegisterCommand(const std::string& id);
  Dispatch& Dispatcher() const { return *dispatch_; }

 private:
  struct Running {
    std::shared_ptr<telegram::Bot> bot;
    std::string token;
    std::jthread poller;
  };
  void Attach(telegram::Bot& bot, std::uint64_t user_id);
  void StopLocked(std::uint64_t user_id);

  std::shared_ptr<Dispatch> dispatch_;
  mutable std::mutex l_;
  std::map<std::uint64_t, Running> bots_;
  concurrency::WorkerPool pool_;
  ChatLanes lanes_;
};

}  // namespace telegram_bot::core
