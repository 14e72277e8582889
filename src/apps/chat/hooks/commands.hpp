#pragma once
// Slash commands of hook scripts: the declarations a script makes in its
// top-level `commands` array (read by a probe run that gives no host
// function any effect), their checks and stored form, the rate windows of
// invocations, the verdict a handler returns, and a command named right
// after a mention of the system bot.
//
//   auto decls = ReadHookCommandDecls(probe_value, is_permission);   // "[{\"name\":\"roll\"}]"
//   row.Commands = EncodeHookCommands(*decls);
//   auto cmd = ParseCommandAfterMention("@bot roll 2d6", "bot");   // {"roll", {"2d6"}}

#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clk/clock.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "userscripts/script.hpp"
#include "userscripts/value.hpp"

namespace chat::hooks {

inline constexpr std::size_t kMaxHookCommandsPerScript = 16;
inline constexpr std::size_t kHookCommandDescriptionMax = 200;
inline constexpr std::size_t kHookCommandUsageMax = 100;
inline constexpr std::size_t kHookCommandRoleMax = 64;
/// Accepted invocations of one member of a server within the window,
/// whichever commands they invoke.
inline constexpr int kHookCommandRateLimit = 6;
inline constexpr auto kHookCommandRateWindow = std::chrono::seconds(10);
/// Keys the rate windows hold at most; lapsed ones make room.
inline constexpr std::size_t kMaxHookCommandRateKeys = 20000;
/// A probe run's limit.
inline constexpr auto kHookProbeLimit = std::chrono::seconds(1);

/// One declared command, normalised.
struct HookCommandDecl {
  std::string Name;
  std::string Description;
  std::string Usage;
  std::string Perm;
  std::string MinRole;
  static void Describe(rec::Record<HookCommandDecl>& r);
};

/// Whether `name` is 1-32 of a-z, 0-9, "-" and "_".
bool IsHookCommandName(std::string_view name);

/// The declarations of a probe run's value: none unless it is a text,
/// which must be a JSON array of declarations; names trimmed and
/// lower-cased, descriptions and usages trimmed, then every rule checked in
/// order, the first failure returned. A declaration's "perm" must be a
/// name `is_permission` knows.
global::Result<std::vector<HookCommandDecl>> ReadHookCommandDecls(
    const userscripts::Value& probe, const std::function<bool(std::string_view name)>& is_permission);
/// The stored form: empty for none, else the JSON array.
std::string EncodeHookCommands(const std::vector<HookCommandDecl>& decls);
/// A row's declarations; an empty or unreadable column has none.
std::vector<HookCommandDecl> HookCommandsOf(const userscripts::Script& s);

/// A handler's verdict: an object, or a text holding a JSON object.
std::optional<userscripts::Map> HookVerdictMap(const userscripts::Value& v);

struct MentionedCommand {
  std::string name;
  std::vector<std::string> args;
};
/// The command word right after the first "@handle" of `text` (leading
/// ",", ":", ";", blanks and one "/" skipped), lower-cased, with the words
/// after it; none when no valid command name follows.
std::optional<MentionedCommand> ParseCommandAfterMention(std::string_view text, std::string_view handle);

/// Whether the live member `pubkey` of the server holds a role named
/// `role` (trimmed, any letter case). A higher role does not count.
bool MemberHasRoleName(const db::DB& h, const std::string& server, const std::string& pubkey,
                       std::string_view role);

/// Sliding windows of accepted invocations per key. Thread-safe.
class HookCommandRate {
 public:
  explicit HookCommandRate(const clk::Clock& clock = clk::Default()) : clock_(clock) {}
  /// Records now and answers true while fewer than `limit` accepted times
  /// of the key lie within `window`; a refusal is not recorded. With the
  /// table full of live keys a new key is refused.
  bool Allow(const std::string& key, int limit, clk::Duration window);
  std::size_t Keys() const;

 private:
  const clk::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<clk::TimePoint>> hits_;
};

/// How long a member's instance waits for the host's answer to a command
/// call, and how many calls wait at once at most.
inline constexpr auto kHookCallWait = std::chrono::seconds(15);
inline constexpr std::size_t kMaxHookCallsWaiting = 256;

/// "hc_" and 24 lower-case hex digits from the secure random source (the
/// time in Unix nanoseconds when it fails).
std::string NewHookCallID();

/// The calls of this instance waiting for a host's "hook_call_result", by
/// request ID. Thread-safe; the lock is never held while waiting. A wait
/// inside a task (a quick route's request) parks the task, not its thread.
class HookCallWaits {
 public:
  explicit HookCallWaits(const clk::Clock& clock = clk::Default()) : clock_(clock) {}
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<userscripts::Map> result;
    /// The parked task's wake, while one waits.
    std::function<void()> wake;
  };
  /// A fresh slot for `id`; null when kMaxHookCallsWaiting calls already
  /// wait or the ID is taken.
  std::shared_ptr<Slot> Register(const std::string& id);
  /// Hands `result` to the waiter of `id` and removes it; false when no
  /// call waits for that ID (a late or unasked answer).
  bool Resolve(const std::string& id, userscripts::Map result);
  /// Waits up to `limit` for the slot's answer, then removes `id` in every
  /// case.
  std::optional<userscripts::Map> Wait(const std::string& id, Slot& slot, std::chrono::nanoseconds limit);
  void Remove(const std::string& id);
  std::size_t Waiting() const;

 private:
  const clk::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> waits_;
};

}  // namespace chat::hooks
