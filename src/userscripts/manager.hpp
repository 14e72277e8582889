#pragma once
// An app's user scripts: the runtimes of the script categories it offers,
// the execution of stored scripts and of bodies, and the five JSON routes
// over the table `user_scripts`.
//
//   auto scripts = userscripts::NewAppScriptManager(app,
//       userscripts::WithRuntime({.AppID = "journal", .Category = "journal-stats",
//                                 .Language = userscripts::PreferredJSLanguage(),
//                                 .Setup = InstallJournalGlobals}));
//   scripts->RegisterRoutes(s.api);                       // POST /scripts/...
//   auto v = scripts->ExecuteWithDeadline(id, user_id, {}, std::chrono::seconds(10));
//
// Every execution makes its own context and disposes of it before it
// returns; executions may run concurrently (V8 runs them one at a time).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "appcore/app.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "userscripts/engine.hpp"
#include "userscripts/script.hpp"
#include "userscripts/value.hpp"
#include "web/app.hpp"

namespace userscripts {

/// The caller's per-run values (for example a tool call's arguments).
using Variables = std::map<std::string, Value>;

/// Installs what a script of one category may use into a fresh context.
using SetupFunc = std::function<global::Error(ExecutionContext& ctx, std::uint64_t user_id, const Variables& vars)>;

struct RuntimeConfig {
  std::string AppID;
  std::string Category;
  /// A registered engine's language name.
  std::string Language;
  SetupFunc Setup;  // may be empty
  /// AppID + ":" + Category.
  std::string Key() const { return AppID + ":" + Category; }
};

/// Scripts one user may keep in one app; Create refuses more with an error
/// wrapping `kErrScriptLimit`.
inline constexpr std::int64_t kMaxScriptsPerUser = 1000;
extern const global::Error kErrScriptLimit;

/// A run under a limit that did not end in time fails with an error wrapping
/// this ("script exceeded its %s execution deadline").
extern const global::Error kErrPastDeadline;

class AppScriptManager;
using ManagerOption = std::function<void(AppScriptManager&)>;

/// Stores `config` under its category; a later option for the same category
/// replaces it.
ManagerOption WithRuntime(RuntimeConfig config);

class AppScriptManager {
 public:
  /// `app` must outlive the manager; only its ID is read.
  AppScriptManager(const apps::BasicApp& app, const std::vector<ManagerOption>& options);

  std::optional<RuntimeConfig> GetRuntime(const std::string& category) const;
  /// In no fixed order.
  std::vector<std::string> SupportedCategories() const;

  /// Runs the user's stored script `script_id` of this app without a limit
  /// of its own (the engines' ceiling still applies). Failures: "script not
  /// found: %w", "no runtime registered for category %q", "no engine
  /// registered for language %q", "failed to create execution context: %w",
  /// "setup failed: %w", and the engine's own.
  global::Result<Value> Execute(std::uint64_t script_id, std::uint64_t user_id, const Variables& vars) const;
  /// As Execute, interrupted after `limit` on `clk::Default()` ("script
  /// exceeded its %s execution deadline"); a limit of 0 or less is none.
  global::Result<Value> ExecuteWithDeadline(std::uint64_t script_id, std::uint64_t user_id, const Variables& vars,
                                            std::chrono::nanoseconds limit) const;
  /// Runs `body` in the runtime of `category`.
  global::Result<Value> ExecuteBody(const std::string& category, std::string_view body, std::uint64_t user_id,
                                    const Variables& vars) const;
  /// As ExecuteBody; a non-empty `language` chooses the engine in place of
  /// the runtime's (the runtime's setup still runs).
  global::Result<Value> ExecuteBodyWithLanguage(const std::string& category, std::string_view body,
                                                const std::string& language, std::uint64_t user_id,
                                                const Variables& vars) const;
  global::Result<Value> ExecuteBodyWithDeadline(const std::string& category, std::string_view body,
                                                std::uint64_t user_id, const Variables& vars,
                                                std::chrono::nanoseconds limit) const;
  /// As ExecuteWithDeadline, also interrupted once `c` is done.
  global::Result<Value> ExecuteWithContext(const context::Context& c, std::uint64_t script_id, std::uint64_t user_id,
                                           const Variables& vars, std::chrono::nanoseconds limit) const;
  /// As ExecuteBodyWithLanguage under `limit`, also interrupted once `c` is
  /// done.
  global::Result<Value> ExecuteBodyWithLanguageAndContext(const context::Context& c, const std::string& category,
                                                          std::string_view body, const std::string& language,
                                                          std::uint64_t user_id, const Variables& vars,
                                                          std::chrono::nanoseconds limit) const;
  /// As ExecuteBodyWithDeadline, also interrupted once `c` is done (a
  /// request that went away): such a run fails with the context's error.
  global::Result<Value> ExecuteBodyWithContext(const context::Context& c, const std::string& category,
                                               std::string_view body, std::uint64_t user_id, const Variables& vars,
                                               std::chrono::nanoseconds limit) const;

  /// Ensures the table `user_scripts` on the main database (a failure ends
  /// the process) and mounts POST /scripts/list, /scripts/get,
  /// /scripts/create, /scripts/update and /scripts/delete on `api`, for the
  /// session's user and this app only. A route that does not mount ends
  /// the process too.
  void RegisterRoutes(web::RouteGroup& api);

  /// The store behind the routes, on handle `h`: each call is scoped by this
  /// app and `user_id`. Not found is `errs::kNotFound`.
  global::Result<std::vector<Script>> List(const db::DB& h, std::uint64_t user_id, const std::string& category) const;
  global::Result<Script> Get(const db::DB& h, std::uint64_t user_id, std::uint64_t id) const;
  /// Inserts `s` as a new row of this app and user (ID, app, user and times
  /// set here); refused once the user has kMaxScriptsPerUser of this app.
  global::Result<Script> Create(const db::DB& h, std::uint64_t user_id, Script s) const;
  /// Writes name, description, category, language and body of `s` to the
  /// user's row `s.ID`; every other column keeps its value.
  global::Result<Script> Update(const db::DB& h, std::uint64_t user_id, const Script& s) const;
  /// Deletes the user's row; `errs::kNotFound` when none was deleted.
  global::Error Delete(const db::DB& h, std::uint64_t user_id, std::uint64_t id) const;

 private:
  friend ManagerOption WithRuntime(RuntimeConfig config);
  global::Result<Value> Run(const std::string& category, std::string_view body, const std::string& language,
                            std::uint64_t user_id, const Variables& vars, std::chrono::nanoseconds limit,
                            const context::Context* cancel = nullptr) const;
  // The routes' handlers.
  void ListRoute(web::Ctx& c);
  void GetRoute(web::Ctx& c);
  void CreateRoute(web::Ctx& c);
  void UpdateRoute(web::Ctx& c);
  void DeleteRoute(web::Ctx& c);

  const apps::BasicApp& app_;
  mutable std::shared_mutex mu_;
  std::map<std::string, RuntimeConfig> runtimes_;
};

/// A manager for `app` with `options` applied in order.
std::shared_ptr<AppScriptManager> NewAppScriptManager(const apps::BasicApp& app,
                                                      const std::vector<ManagerOption>& options = {});

}  // namespace userscripts
