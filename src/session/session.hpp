#pragma once
// Server-side sessions identified by one encrypted cookie.
//
//   auto store = sqlitesession::New(conn);                     // or OpenLogStoreDB
//   session::EnableSessions(app, *store, {.cookie_name = "brimel-local-x", ...});
//   ...
//   std::uint64_t uid = session::GetUserID(c);                 // 0 when signed out
//   session::Start(c)->SetImmutable(session::kUserID, 42);
//   session::Destroy(c);                                       // sign-out
//
// The manager keeps no values in memory: every read goes to the store, so a
// session survives a restart and is shared by all of the server's threads.
// The server puts a CachedStore in front of the store (EnableOptions::cache),
// so that a signed-in request reads its session from memory.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/slot.hpp"
#include "session/cached_store.hpp"
#include "session/keys.hpp"
#include "session/secure_cookie.hpp"
#include "session/store.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"

namespace session {

/// The session values of a sign-in.
inline constexpr std::string_view kUserID = "userId";          // unsigned 64-bit
inline constexpr std::string_view kRoleID = "roleId";          // unsigned 64-bit
inline constexpr std::string_view kDeviceID = "deviceId";      // text, UUID v4
inline constexpr std::string_view kToken = "token";            // text, access token
inline constexpr std::string_view kTwoFAPending = "2faPending";  // bool

/// The default of `auth.session.lifetime`, in hours.
inline constexpr std::int64_t kDefaultLifetimeHours = session::kSessionLifetime.fallback;

class Manager;

/// One request's view of its session. Made by `Manager::Start`; shared by
/// every caller within the request. Each call goes to the store, so a
/// Session may be used from any thread, but it belongs to one request.
///
/// A session the store does not hold yet (a new visitor, or a cookie whose
/// session the store lost) is only written, info entry and cookie, when a
/// value is first stored or `Save` is called. Reading it creates nothing, so
/// anonymous traffic leaves no trace in the store. Store values only while
/// the request that started the session runs: its cookie goes on that
/// request's response.
class Session {
 public:
  /// A session the store already holds, expiring at `expires`.
  Session(Manager& manager, std::string sid, clk::TimePoint expires, bool is_new)
      : manager_(manager), sid_(std::move(sid)), is_new_(is_new), expires_(expires), stored_(true) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& ID() const { return sid_; }
  /// True when this request created the session.
  bool IsNew() const { return is_new_; }
  clk::TimePoint Expires() const;
  /// True once the store holds the session: it did when the request started,
  /// or a value has been stored since.
  bool IsStored() const;

  /// The stored value, or none.
  std::optional<json::Value> Get(std::string_view key) const;
  /// A stored number, or text holding a decimal integer; 0 otherwise.
  std::int64_t GetInt64(std::string_view key) const;
  /// A stored text; "" otherwise.
  std::string GetString(std::string_view key) const;
  /// A stored bool; `def` otherwise.
  bool GetBool(std::string_view key, bool def) const;

  /// Writes a value that lives as long as the session.
  global::Error Set(std::string_view key, json::Value value);
  /// As Set, flagged as written once per sign-in. The flag goes to the
  /// store; a new sign-in in the same session replaces the value.
  global::Error SetImmutable(std::string_view key, json::Value value);
  /// True when a value was removed.
  bool Delete(std::string_view key);
  /// Removes every value; the session stays.
  global::Error Clear();
  std::int64_t Len() const;
  /// Writes the session to the store and issues its cookie when the store
  /// does not hold it yet; does nothing otherwise. Storing a value saves.
  global::Error Save();

 private:
  friend class Manager;
  struct NotStored {};
  /// A session the store does not hold; `fresh` when this request drew its
  /// identifier, so nobody can have stored anything under it.
  Session(NotStored, Manager& manager, std::string sid, clk::TimePoint expires, web::Ctx* ctx, bool fresh)
      : manager_(manager), sid_(std::move(sid)), is_new_(true), expires_(expires), stored_(false),
        fresh_(fresh), ctx_(ctx) {}

  global::Error Write(std::string_view key, json::Value value, bool immutable);
  /// True while reads need not ask the store: a fresh identifier not saved.
  bool Unborn() const;
  /// Forgets the request (its chain has returned); a later save issues no
  /// cookie.
  void Detach();

  Manager& manager_;
  const std::string sid_;
  const bool is_new_;
  mutable std::mutex mu_;
  clk::TimePoint expires_;   // guarded by mu_
  bool stored_;              // guarded by mu_
  bool fresh_ = false;       // guarded by mu_
  web::Ctx* ctx_ = nullptr;  // guarded by mu_; the request that gets the cookie
  bool cookie_issued_ = false;  // guarded by mu_; that request has it already
};

using SessionPtr = std::shared_ptr<Session>;

/// How often the server removes sessions whose expiry has passed.
inline constexpr clk::Duration kPurgeInterval = std::chrono::minutes(10);

struct ManagerOptions {
  /// Name of the session cookie (`auth.cookieName`).
  std::string cookie_name;
  /// Lifetime of a session and of its cookie (twice `auth.session.lifetime`).
  clk::Duration expires = std::chrono::hours(2 * kDefaultLifetimeHours);
  /// 64-byte hash key and 32-byte block key of the cookie codec.
  std::string hash_key;
  std::string block_key;
  /// How often sessions past their expiry are removed from the store.
  clk::Duration purge_interval = kPurgeInterval;
};

/// Issues and reads the session cookie and hands out sessions. Thread-safe;
/// shared by all request tasks. The store, the clock and the executor must
/// outlive the manager.
class Manager {
 public:
  /// With an executor, expired sessions are removed every `purge_interval`
  /// until the manager goes or the store reports that it is closed.
  Manager(ManagerOptions options, StorePtr store, const clk::Clock& clock = clk::Default(),
          concurrency::Executor* executor = nullptr);
  /// As above, on an executor of the manager's own (made on `clock`).
  Manager(ManagerOptions options, StorePtr store, const clk::Clock& clock,
          std::unique_ptr<concurrency::Executor> own_executor);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// The request's session: the one this request already started, else the
  /// one its cookie names, else a new one. A cookie that fails to decode or
  /// is older than 30 days, or a session whose expiry has passed, yields a
  /// new session. A cookie naming a session the store does not hold yields
  /// an empty session under that identifier. New and empty sessions reach
  /// the store, and get their cookie, only when a value is stored.
  SessionPtr Start(web::Ctx& c);
  /// Removes the request's session from the store and deletes its cookie;
  /// a later Start in the same request makes a new session. Sign-in should
  /// call Destroy and then Start before writing the sign-in values, so that
  /// an identifier known before the sign-in (one planted in the browser by
  /// someone else) never becomes a signed-in session.
  void Destroy(web::Ctx& c);
  /// Middleware that starts the session before the rest of the chain. The
  /// manager must outlive the returned handler.
  web::Handler Middleware();

  /// Removes sessions whose expiry has passed (the periodic task). Once the
  /// store says it is closed, the periodic task is stopped.
  void ReleaseExpired();
  /// Blocks until the purge has nothing due at the clock's current time
  /// (tests on a fake clock); returns at once without an executor.
  void WaitPurgeIdle();
  /// True while the periodic purge is scheduled.
  bool PurgeScheduled() const;

  Store& GetStore() { return *store_; }
  const ManagerOptions& Options() const { return options_; }
  const clk::Clock& Clock() const { return clock_; }

 private:
  friend class Session;
  SessionPtr NewSession(web::Ctx& c);
  SessionPtr NotStored(web::Ctx& c, std::string sid, bool fresh);
  void IssueCookie(web::Ctx& c, const std::string& sid);
  /// Records `s` in the store and issues its cookie; s.mu_ held.
  global::Error SaveLocked(Session& s);
  void StopPurge();

  ManagerOptions options_;
  StorePtr store_;
  const clk::Clock& clock_;
  SecureCookie codec_;
  concurrency::Executor* executor_;
  mutable std::mutex purge_mu_;
  concurrency::TaskId purge_task_ = 0;  // guarded by purge_mu_
  // Declared last so that it stops, and waits for a purge in progress,
  // before anything that purge uses goes away.
  std::unique_ptr<concurrency::Executor> own_executor_;
};

/// Where EnableSessions reads and writes its settings (the global settings
/// `auth.*` in production, a map in tests).
struct SettingsAccess {
  /// The global setting `auth.<name>`, "" when absent.
  std::function<std::string(std::string_view name)> get;
  /// Stores the global setting `auth.<name>`.
  std::function<global::Error(std::string_view name, std::string value)> set;
};

/// The cookie key `name` ("cookieHashKey", "cookieBlockKey"): the stored
/// standard Base64 decoded; when none is stored, `size` new random bytes,
/// stored. A stored text that is not Base64 is logged ("Failed to decode %s
/// key: %v") and gives an empty key; the setting is left as it is.
std::string ReadKeyOrCreate(const SettingsAccess& settings, std::string_view name, std::size_t size);

/// Checks the stored cookie keys before start-up uses them: a stored
/// "cookieHashKey" must be standard Base64 of at least 32 bytes, a stored
/// "cookieBlockKey" standard Base64 of exactly 32 bytes. A key that is not
/// stored passes (ReadKeyOrCreate generates it). The error names the
/// setting and the reason, never the value; start-up stops on it instead of
/// running with an empty key.
global::Error CheckStoredCookieKeys(const SettingsAccess& settings);

struct EnableOptions {
  std::string cookie_name;
  /// `auth.session.lifetime` in hours; the session lives twice as long.
  std::int64_t lifetime_hours = kDefaultLifetimeHours;
  /// Silences the store's error lines (`--session-db-no-logging`).
  bool quiet = false;
  const clk::Clock* clock = nullptr;        // clk::Default() when null
  /// Runs the expiry purge every kPurgeInterval; when null the manager makes
  /// an executor of its own for it.
  concurrency::Executor* executor = nullptr;
  /// When set, the manager reads through a CachedStore with these bounds in
  /// front of the store; nothing may then change the store except through
  /// the returned store.
  std::optional<CacheLimits> cache;
};

/// Builds the process-wide manager over `store` with the cookie keys from
/// `settings`, starts the periodic purge of expired sessions, appends the
/// session middleware to the application's root chain and returns the
/// store the manager uses: `store` itself, or the cache in front of it when
/// `options.cache` is set (closing that closes `store`). Call once at start,
/// before the `/api` group is made.
StorePtr EnableSessions(web::App& app, StorePtr store, const SettingsAccess& settings, EnableOptions options);

/// The process-wide manager, or nullptr before EnableSessions.
std::shared_ptr<Manager> DefaultManager();
/// Replaces the process-wide manager (start-up and tests).
void SetDefaultManager(std::shared_ptr<Manager> manager);

/// Holds the process-wide manager.
struct Defaults;
/// A fresh holder (no manager), installed until the returned owner ends
/// (start-up's services; tests).
global::Installed<Defaults> InstallDefaults();

/// The request's session from the process-wide manager; nullptr before
/// EnableSessions.
SessionPtr Start(web::Ctx& c);
/// The session this request has started so far, or nullptr; starts none.
SessionPtr Current(const web::Ctx& c);
/// Destroys the request's session through the process-wide manager.
void Destroy(web::Ctx& c);

/// The session value `key` read as a 64-bit integer; 0 when missing,
/// unreadable or without a session manager. Starts the session.
std::int64_t GetID(web::Ctx& c, std::string_view key);
/// The signed-in user, 0 when none. Starts the session (so it also works
/// on routes without the session middleware, issuing a cookie if needed).
std::uint64_t GetUserID(web::Ctx& c);
/// The signed-in device, "" when none.
std::string GetDeviceID(web::Ctx& c);
/// The session value `key` when it is a string, else "". Starts the session.
std::string GetString(web::Ctx& c, std::string_view key);

}  // namespace session
