#pragma once
// Running hook scripts: the script manager with the hook and interceptor
// runtimes, what a script sees (the globals `event`, `serverId` and `bot`,
// the objects `chat`, `http` and `storage`), one run under its limit, and
// the dispatch of an event to the server's enabled scripts, each run a task
// of its own on the runtime's pool.
//
//   HookRuntime rt(app, HookStore(db::MainDB(), store, lang), actions, {});   // actions.checks set
//   rt.Dispatch("srv", "member.joined", {{"memberPubkey", pk}});   // returns at once
//
// Runs never hold a lock of this file while a script runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "appcore/app.hpp"
#include "apps/chat/hooks/commands.hpp"
#include "apps/chat/hooks/store.hpp"
#include "clk/clock.hpp"
#include "concurrency/worker_pool.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/logging.hpp"
#include "userscripts/manager.hpp"
#include "userscripts/value.hpp"

namespace chat::hooks {

inline constexpr auto kHookRunLimit = std::chrono::seconds(10);
inline constexpr auto kInterceptRunLimit = std::chrono::seconds(2);
/// Runs one event starts at most (the lowest script IDs).
inline constexpr int kMaxHookRunsPerEvent = 25;

/// http.fetch: the whole exchange, the body kept, the redirects followed.
inline constexpr auto kHookFetchTimeout = std::chrono::seconds(10);
inline constexpr std::size_t kHookFetchBodyMax = 1 << 20;
inline constexpr int kHookFetchMaxRedirects = 5;
inline constexpr std::string_view kHookFetchUserAgent = "Terminal-Chat-Hooks";

/// The chat app's rules that runs consult: the permission names and a
/// member's rights, and the outbound target rule of http.fetch. An empty
/// function refuses (no name is known, no right held, no target allowed).
struct HookChecks {
  /// Whether `name` names a permission ("VIEW_CHANNEL", any letter case).
  std::function<bool(std::string_view name)> is_permission;
  /// Whether the live member `pubkey` holds the named permission in the
  /// channel (at server level for an empty channel).
  std::function<bool(const db::DB& h, std::string_view pubkey, std::string_view server, std::string_view channel,
                     std::string_view perm)>
      member_may;
  /// Why `url` may not be fetched (empty when it may): http or https with
  /// a host whose every address the outbound policy admits
  /// (`admit_loopback` for tests).
  std::function<std::string(std::string_view url, bool admit_loopback)> target_denied;
};

/// What a script does on the live server, given by the chat app. An empty
/// function leaves the matching host function out of the script's `chat`.
struct HookActions {
  /// The server's system bot as {"pubkey", "handle", "displayName"}, none
  /// when it has none.
  std::function<userscripts::Value(const std::string& server)> bot_info;
  /// Posts `text` as the system bot; {"seq", "hostSeq"}.
  std::function<global::Result<userscripts::Value>(const std::string& server, const std::string& channel,
                                                   const std::string& text, std::int64_t reply_to,
                                                   const std::string& whisper_to)>
      send_system_message;
  /// "kick", "ban", "timeout" or "slowmode" by the system bot.
  std::function<global::Result<userscripts::Value>(const std::string& server, const std::string& action,
                                                   const std::string& pubkey, const std::string& reason,
                                                   std::int64_t seconds)>
      moderate;
  /// A direct message of the system bot to a member; {"seq"}.
  std::function<global::Result<userscripts::Value>(const std::string& server, const std::string& peer,
                                                   const std::string& text, std::int64_t reply_to)>
      send_dm;
  /// The system bot reacts (`add`) or withdraws its reaction.
  std::function<global::Result<userscripts::Value>(const std::string& server, const std::string& channel,
                                                   std::int64_t target_seq, const std::string& emoji, bool add)>
      react;
  /// The system bot gives (`assign`) or takes a role.
  std::function<global::Result<userscripts::Value>(const std::string& server, const std::string& pubkey,
                                                   const std::string& role_id, bool assign)>
      role;
  /// The clock of sender marks.
  const clk::Clock* clock = nullptr;
  /// The chat store, for the member and channel reads.
  db::DB store;
  /// The permission and target rules.
  HookChecks checks;
};

struct HookRuntimeOptions {
  /// Tests only: http.fetch may reach loopback peers (every other internal
  /// address stays refused on every hop).
  bool fetch_admit_loopback = false;
  /// Workers and queued runs of the dispatch pool.
  std::size_t workers = 4;
  std::size_t queue = 256;
};

/// Interceptor rows one message passes at most.
inline constexpr int kMaxInterceptorRuns = 30;
/// Marks one server keeps at most; past it a new sender is not marked.
inline constexpr std::size_t kMaxSenderMarksPerServer = 10000;

/// The in-memory marks of senders that interceptors set (a captcha gate):
/// "approved" senders skip every interceptor, "allowonce" ones for one
/// message; "pending" is for the scripts to read. One mark per sender and
/// server, expired marks removed when read. Thread-safe.
class SenderMarks {
 public:
  static constexpr std::string_view kPending = "pending";
  static constexpr std::string_view kApproved = "approved";
  static constexpr std::string_view kAllowOnce = "allowonce";

  explicit SenderMarks(const clk::Clock& clock = clk::Default()) : clock_(clock) {}
  /// The unexpired mark's kind, empty for none.
  std::string Get(const std::string& server, const std::string& key);
  /// Replaces the sender's mark; false when the server holds its maximum.
  bool Set(const std::string& server, const std::string& key, std::string_view kind, clk::Duration lifetime);
  /// Removes an unexpired "allowonce" mark and answers true.
  bool ConsumeAllowOnce(const std::string& server, const std::string& key);

 private:
  struct Mark {
    std::string kind;
    clk::TimePoint expires;
  };
  const clk::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, Mark>> entries_;
};

/// What interception decided for one message.
struct InterceptVerdict {
  bool blocked = false;
  std::string reason;
};

/// The number in `args[i]`: integers as they are, floating values cut
/// toward zero, text trimmed and read up to its first non-digit; errors
/// "missing numeric argument", "expected a number, got %q" and "expected a
/// number, got %T".
global::Result<std::int64_t> HookArgInt(const std::vector<userscripts::Value>& args, std::size_t i);

/// The runtime category of declaration probes.
inline constexpr std::string_view kHookProbeCategory = "chat-hooks-probe";
/// The invoker of a command test run.
inline constexpr std::string_view kHookTestSender = "ed25519_hooktest";

class HookRuntime {
 public:
  /// `app` must outlive the runtime (only its ID is read).
  HookRuntime(const apps::BasicApp& app, HookStore store, HookActions actions, HookRuntimeOptions options = {});
  ~HookRuntime();
  HookRuntime(const HookRuntime&) = delete;
  HookRuntime& operator=(const HookRuntime&) = delete;

  const HookStore& Store() const { return store_; }
  const userscripts::AppScriptManager& Manager() const { return *manager_; }

  /// One run of `s` for `event` in its category's runtime, with the
  /// script's own language, under `limit` and `c` (the limit starts once
  /// the context is set up). `call_handler`: for a unified script, the
  /// event's handler is called after the body when the body defines it.
  global::Result<userscripts::Value> Run(const context::Context& c, const userscripts::Script& s,
                                         const std::string& event, userscripts::Map payload,
                                         std::chrono::nanoseconds limit, bool call_handler,
                                         userscripts::Variables extra = {}) const;

  /// Starts the enabled hook scripts of `server` for `event` (its own and
  /// the unified ones, at most kMaxHookRunsPerEvent, lowest IDs first),
  /// each a task of the pool, and returns without waiting. "serverId" and
  /// "event" are written into the payload. Failures are logged.
  void Dispatch(const std::string& server, const std::string& event, userscripts::Map payload);

  /// A test run of the server's script `id` (either category) on the
  /// caller's task: {"ok", "error"?, "result"?}; the lookup's and the
  /// event check's refusals as {"ok": false, "error"}. `route` applies the
  /// route's event rule (a script bound to one event is not tested with
  /// "all").
  userscripts::Map Test(const context::Context& c, const std::string& server, std::uint64_t id, std::string event,
                        bool route) const;

  /// Runs the server's interceptors for a message of `sender` on the
  /// caller's task (each under kInterceptRunLimit); the first verdict
  /// {"block": true} blocks, and its "whisper" (else "reason") is whispered
  /// to the sender. A failing interceptor lets the message pass it.
  InterceptVerdict Intercept(const std::string& server, const std::string& channel, const std::string& sender,
                             const std::string& text) const;
  SenderMarks& Marks() const { return marks_; }

  /// The validated declarations of `body`, read by a probe run (1 s, no
  /// host function has any effect, no `intercept`).
  global::Result<std::vector<HookCommandDecl>> ProbeCommands(const std::string& server,
                                                             const std::string& body) const;
  /// A save as the routes and the AI tools make it: a hook script's body
  /// is probed for its commands first ("script validation failed: %w").
  global::Result<userscripts::Script> Save(const std::string& server, std::uint64_t id, HookSaveArgs args) const;
  /// The commands of the enabled scripts, by script name, each as
  /// {scriptId, scriptName, name, description, usage, perm, minRole}; none
  /// on a read failure.
  userscripts::List CommandSummaries(const std::string& server) const;
  /// One invocation by the member `invoker`: resolution, the rate window,
  /// the rights, the handler run on the caller's task (10 s), and the
  /// bot's reply; the result object {ok, code?, error?, perm?, name?,
  /// replied?, whispered?, replyError?}. An empty channel tests rights at
  /// server level.
  userscripts::Map Invoke(const std::string& server, const std::string& channel, const std::string& name,
                          const std::vector<std::string>& args, const std::string& invoker) const;
  /// A test run of command `name` of script `s`: {ok, error?, result?}; no
  /// rights, window or reply.
  userscripts::Map TestCommand(const context::Context& c, const userscripts::Script& s, const std::string& name,
                               const std::vector<std::string>& args) const;
  HookCommandRate& CommandRate() const { return rate_; }
  /// The server's system bot as scripts see it (the global `bot`).
  userscripts::Value BotInfo(const std::string& server) const {
    return actions_.bot_info ? actions_.bot_info(server) : userscripts::Value();
  }
  /// Runs `task` on the dispatch pool; false when the queue is full or the
  /// runtime stopped.
  bool Spawn(std::function<void()> task);

  /// Waits for queued and running dispatched runs, then refuses new ones.
  void Stop();

 private:
  struct RunState;
  global::Error Setup(userscripts::ExecutionContext& ctx, const userscripts::Variables& vars, bool intercept) const;
  global::Error ProbeSetup(userscripts::ExecutionContext& ctx, const userscripts::Variables& vars) const;
  global::Result<std::vector<HookCommandDecl>> ProbeCommandsIn(const std::string& server, const std::string& body,
                                                               const std::string& language) const;
  global::Result<userscripts::Value> RunCommand(const context::Context& c, const userscripts::Script& s,
                                                userscripts::Map event, const std::string& sender) const;
  std::shared_ptr<RunState> FindRun(std::uint64_t token) const;

  logging::Logger log_;
  HookStore store_;
  HookActions actions_;
  HookRuntimeOptions options_;
  std::shared_ptr<userscripts::AppScriptManager> manager_;
  std::unique_ptr<concurrency::WorkerPool> pool_;
  mutable SenderMarks marks_;
  mutable HookCommandRate rate_;
  mutable std::mutex runs_mu_;
  mutable std::uint64_t next_run_ = 0;
  mutable std::map<std::uint64_t, std::shared_ptr<RunState>> runs_;
};

}  // namespace chat::hooks
