#pragma once
// The bot's data side: bindings, pairing codes and their redemption,
// policies and their resolution, the per-binding command rate limit with
// its statistics, and the audit writer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "apps/telegram_bot/core/agents_bridge.hpp"
#include "apps/telegram_bot/core/mode.hpp"
#include "apps/telegram_bot/types/records.hpp"
#include "clk/clock.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/slot.hpp"
#include "ratelimit/types.hpp"
#include "telegram/client.hpp"

namespace telegram_bot::core {

/// Failures of redemption, in the order they are checked.
extern const global::Error kErrCodeNotFound;     // "pair code not found"
extern const global::Error kErrCodeUsed;         // "pair code already used"
extern const global::Error kErrCodeExpired;      // "pair code expired"

/// `s` without surrounding white space.
std::string Trim(std::string_view s);

inline constexpr auto kPairCodeLifetime = std::chrono::minutes(15);
inline constexpr std::string_view kDefaultRole = "owner";

/// Reactions the app shell fills in; each may be unset, and the step that
/// uses it is then skipped. Set during start-up, read afterwards.
struct Hooks {
  /// The IDs of all app commands, ascending.
  std::function<std::vector<std::string>()> AppCommandIDs;
  /// After a pairing created or changed a binding, and after a mode switch.
  std::function<void(const Binding&)> OnBindingChanged;
  /// Starts the typing indicator in a chat; returns its stop function.
  std::function<std::function<void()>(std::uint64_t user_id, std::int64_t chat_id)> TypingStarter;
  /// Answers a waiting AI tool confirmation of the user; an error when
  /// none of that ID waits for that user.
  std::function<global::Error(const std::string& id, bool approved, std::uint64_t user_id)> ResolveToolConfirmation;
  /// The agents app's own confirmations (when it is set up): whether one
  /// waited and was answered.
  std::function<bool(std::uint64_t user_id, const std::string& id, bool approved)> ResolveChatConfirm;
  /// "/newchat" and "/endchat", answered by the agent mode once it is set
  /// up; unset, the chat hears that AI chat is not available here.
  std::function<ModeResponse(const Binding&, std::uint64_t user_id)> NewChatResponse;
  std::function<ModeResponse(const Binding&)> EndChatResponse;
  /// Posts an AI tool confirmation into a chat with Allow and Deny buttons;
  /// `starter` is the Telegram user whose message started the turn, the
  /// only one whose press counts.
  std::function<void(std::uint64_t user_id, std::int64_t chat_id, std::int64_t starter, const std::string& id,
                     const std::string& text)>
      SendToolConfirm;
};

/// A sliding window of accepted commands per binding, in memory.
/// Thread-safe.
class RateLimiter {
 public:
  struct Options {
    /// 0 or less: off.
    int limit = 30;
    std::chrono::seconds window{60};
  };
  explicit RateLimiter(Options o, const clk::Clock& clock = clk::Default()) : o_(o), clock_(&clock) {}
  RateLimiter() : RateLimiter(Options{}) {}

  /// Whether one more command of the binding may run now; records it when
  /// it may. A refusal is not recorded, so refusals do not prolong the wait.
  bool AllowCommand(std::uint64_t binding_id);
  /// The statistics record the rate-limit view shows (source "telegram").
  std::vector<ratelimit::InboundStat> Snapshot() const;

 private:
  Options o_;
  const clk::Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::vector<clk::TimePoint>> buckets_;
  std::atomic<std::int64_t> allowed_{0};
  std::atomic<std::int64_t> rejected_{0};
};

/// "1m" for whole minutes, "90s" for whole seconds, else the duration text.
std::string WindowText(std::chrono::nanoseconds window);

/// Who may answer each AI tool confirmation posted into a chat: the member
/// whose message started the turn. Thread-safe.
class ToolStarters {
 public:
  static constexpr std::size_t kMaxToolStarters = 4096;
  void Record(const std::string& confirm_id, std::int64_t telegram_user_id);
  /// The starter of `confirm_id`, removed when `take`; 0 when unknown.
  std::int64_t Starter(const std::string& confirm_id, bool take);

 private:
  std::mutex mu_;
  std::map<std::string, std::int64_t> starters_;
};

/// The bot's process-wide state: hooks, the rate limiter, the modes, the
/// apply functions of pending buttons and where the Bot API lives.
struct State {
  Hooks hooks;
  RateLimiter limiter;
  ModeRegistry modes;
  PendingApplies applies;
  ToolStarters tool_starters;
  telegram::Endpoints endpoints;
  /// The agents app's chat bridge; set at start-up, read afterwards.
  std::shared_ptr<AgentsChatBridge> agents_bridge;
};
/// Installs a fresh state for the owner's lifetime (services, tests).
global::Installed<State> InstallState();
/// The installed state.
State& Current();

/// The records of the bot on one database (the main one in the server).
/// Thread-safe; holds no lock of its own.
class Store {
 public:
  Store(db::DB h, const Hooks& hooks, const clk::Clock& clock = clk::Default())
      : h_(std::move(h)), hooks_(&hooks), clock_(&clock) {}

  /// Creates the eight tables (fatal on failure, as at start-up).
  void EnsureTables() const;
  const db::DB& Handle() const { return h_; }
  global::Time Now() const;

  // Bindings.
  global::Result<Binding> FindBinding(std::uint64_t user_id, std::int64_t chat_id) const;
  global::Result<Binding> FindBindingByID(std::uint64_t id) const;
  global::Result<std::vector<Binding>> ListBindings(std::uint64_t user_id) const;
  void UpdateLastSeen(std::uint64_t binding_id) const;
  global::Error MigrateChatID(std::uint64_t user_id, std::int64_t old_chat, std::int64_t new_chat) const;
  global::Error DeleteBindingsForChat(std::uint64_t user_id, std::int64_t chat_id) const;
  /// Deletes the binding's policies, ACL rows and mode row (not its pending
  /// confirmations or audit entries); errors are ignored.
  void DeleteBindingDependents(std::uint64_t binding_id) const;

  // Pairing.
  global::Result<PairCode> GeneratePairCode(std::uint64_t user_id, std::string label, std::string role) const;
  /// The code whose text is `code` trimmed and upper-cased.
  global::Result<PairCode> FindPairCode(std::string_view code) const;
  struct Redemption {
    std::uint64_t user_id = 0;
    std::string code;
    std::int64_t chat_id = 0;
    std::string chat_type;
    std::string chat_title;
    std::int64_t telegram_user_id = 0;
    std::string telegram_username;
    std::string telegram_name;
  };
  /// Pairs the chat with the bot's owner. A code pairs once: its use is
  /// claimed by one conditional update before anything is written.
  global::Result<Binding> RedeemPairCode(const Redemption& r) const;

  // Policies.
  struct Policy {
    std::vector<std::string> commands;
    std::vector<std::string> agent_tools;
  };
  Policy ResolvePolicy(std::uint64_t binding_id, std::int64_t telegram_user_id) const;
  void EnsureDefaultUserPolicy(std::uint64_t binding_id) const;
  struct Verdict {
    bool allowed = false;
    std::string reason;
  };
  Verdict EvaluateCommand(const Binding* binding, std::int64_t telegram_user_id, std::string_view command) const;

  // Audit.
  /// Stores the entry (stamped now when its time is unset); a failure is
  /// logged and swallowed.
  void AuditWrite(AuditEntry e) const;

 private:
  db::DB h_;
  const Hooks* hooks_;
  const clk::Clock* clock_;
};

}  // namespace telegram_bot::core
