#include "userscripts/manager.hpp"

#include <functional>
#include <mutex>
#include <tuple>

#include "clk/clock.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "userscripts/internal/log.hpp"
#include "userscripts/run_gate.hpp"
#include "web/routes.hpp"

namespace userscripts {
namespace {

struct ListRequest {
  std::string Category;
  static void Describe(rec::Record<ListRequest>& r) {
    r.Name("userscripts.ListRequest");
    r.Field("Category", &ListRequest::Category).Json("category");
  }
};

struct IDRequest {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<IDRequest>& r) {
    r.Name("userscripts.IDRequest");
    r.Field("ID", &IDRequest::ID).Json("id").Rules("required");
  }
};

}  // namespace

ManagerOption WithRuntime(RuntimeConfig config) {
  return [config = std::move(config)](AppScriptManager& m) mutable {
    // Options run in the constructor, before the manager is shared.
    auto copy = config;
    m.runtimes_[copy.Category] = std::move(copy);
  };
}

AppScriptManager::AppScriptManager(const apps::BasicApp& app, const std::vector<ManagerOption>& options)
    : app_(app) {
  for (const auto& o : options) o(*this);
}

std::shared_ptr<AppScriptManager> NewAppScriptManager(const apps::BasicApp& app,
                                                      const std::vector<ManagerOption>& options) {
  return std::make_shared<AppScriptManager>(app, options);
}

std::optional<RuntimeConfig> AppScriptManager::GetRuntime(const std::string& category) const {
  std::shared_lock lock(mu_);
  auto it = runtimes_.find(category);
  if (it == runtimes_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> AppScriptManager::SupportedCategories() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [category, _] : runtimes_) out.push_back(category);
  return out;
}

global::Result<Value> AppScriptManager::Execute(std::uint64_t script_id, std::uint64_t user_id,
                                                const Variables& vars) const {
  return ExecuteWithDeadline(script_id, user_id, vars, std::chrono::nanoseconds::zero());
}

global::Result<Value> AppScriptManager::ExecuteWithDeadline(std::uint64_t script_id, std::uint64_t user_id,
                                                            const Variables& vars,
                                                            std::chrono::nanoseconds limit) const {
  auto row = Get(db::MainDB(), user_id, script_id);
  if (!row.ok()) return global::Errorf("script not found: %w", row.error());
  return Run(row->Category, row->Body, "", user_id, vars, limit);
}

global::Result<Value> AppScriptManager::ExecuteBody(const std::string& category, std::string_view body,
                                                    std::uint64_t user_id, const Variables& vars) const {
  return Run(category, body, "", user_id, vars, std::chrono::nanoseconds::zero());
}

global::Result<Value> AppScriptManager::ExecuteBodyWithLanguage(const std::string& category, std::string_view body,
                                                                const std::string& language, std::uint64_t user_id,
                                                                const Variables& vars) const {
  return Run(category, body, language, user_id, vars, std::chrono::nanoseconds::zero());
}

global::Result<Value> AppScriptManager::ExecuteBodyWithDeadline(const std::string& category, std::string_view body,
                                                                std::uint64_t user_id, const Variables& vars,
                                                                std::chrono::nanoseconds limit) const {
  return Run(category, body, "", user_id, vars, limit);
}

global::Result<Value> AppScriptManager::Run(const std::string& category, std::string_view body,
                                            const std::string& language, std::uint64_t user_id,
                                            const Variables& vars, std::chrono::nanoseconds limit,
                                            const context::Context* cancel) const {
  if (cancel != nullptr) {
    if (auto err = cancel->Err()) return err;
  }
  auto runtime = GetRuntime(category);
  if (!runtime) return global::Errorf("no runtime registered for category %q", category);
  const std::string& chosen = language.empty() ? runtime->Language : language;
  auto engine = GetEngine(chosen);
  if (!engine) return global::Errorf("no engine registered for language %q", chosen);
  // The deadline counts from here: the wait for the engine's turn, the
  // setup and the body all spend the run's time.
  const bool timed = limit > std::chrono::nanoseconds::zero();
  const clk::TimePoint started = clk::Default().Now();
  ContextOptions turn{.user_id = user_id};
  if (cancel != nullptr) turn.cancel = *cancel;
  if (timed) turn.deadline = started + limit;
  auto past_deadline = [&] {
    return global::Error::WithCause(
        global::Sprintf("script exceeded its %s execution deadline", global::FormatDuration(limit)), kErrPastDeadline);
  };
  // The engine marks what the deadline's interrupt caused (and a script's
  // own error that names it), whatever a setup or host function wrapped
  // around it.
  auto met_the_deadline = [&](const global::Error& err) { return timed && err.Is(kErrDeadlineInterrupt); };
  auto made = engine->NewContext(turn);
  if (!made.ok()) {
    if (cancel != nullptr) {
      if (auto err = cancel->Err()) return err;
    }
    if (made.error().Is(kErrTooManyWaiting)) return made.error();
    if (timed && made.error().Is(global::errs::kDeadline)) return past_deadline();
    return global::Errorf("failed to create execution context: %w", made.error());
  }
  std::shared_ptr<ExecutionContext> ctx = std::move(*made);
  struct DisposeOnExit {
    ExecutionContext& ctx;
    ~DisposeOnExit() { ctx.Dispose(); }
  } dispose{*ctx};

  auto* interrupter = dynamic_cast<Interrupter*>(ctx.get());
  if (timed && interrupter != nullptr && clk::Default().Now() >= *turn.deadline) return past_deadline();
  // The script runs on this thread; the timer and the context only
  // interrupt it, so the context is disposed after the script has really
  // stopped. Both keep the context alive in case they fire while this run
  // ends. They are armed before the setup, whose script code spends the
  // run's time too.
  clk::Timer timer;
  context::Registration on_cancel;
  if (interrupter != nullptr) {
    if (timed) {
      timer = clk::Default().Schedule(*turn.deadline, [ctx] {
        if (auto* i = dynamic_cast<Interrupter*>(ctx.get())) i->InterruptAtDeadline();
      });
    }
    if (cancel != nullptr) {
      on_cancel = cancel->OnCancel([ctx, cancel] {
        if (auto* i = dynamic_cast<Interrupter*>(ctx.get())) i->Interrupt(cancel->Err().Text());
      });
    }
  }

  // What host functions wait under: the caller's end and the deadline.
  context::Context signal = cancel != nullptr ? *cancel : context::Background();
  std::function<void()> end_signal = [] {};
  if (timed) std::tie(signal, end_signal) = context::WithDeadline(signal, *turn.deadline);
  struct EndOnExit {
    std::function<void()>& end;
    ~EndOnExit() { end(); }
  } end_on_exit{end_signal};
  ctx->SetSignal(signal);

  if (runtime->Setup) {
    if (auto err = runtime->Setup(*ctx, user_id, vars)) {
      timer.Stop();
      on_cancel = {};
      if (cancel != nullptr) {
        if (auto cerr = cancel->Err()) return cerr;
      }
      if (met_the_deadline(err)) return past_deadline();
      return global::Errorf("setup failed: %w", err);
    }
  }
  if ((!timed && cancel == nullptr) || interrupter == nullptr) return engine->Execute(*ctx, body);

  auto out = engine->Execute(*ctx, body);
  timer.Stop();
  on_cancel = {};
  if (cancel != nullptr && !out.ok()) {
    if (auto err = cancel->Err()) return err;
  }
  if (!out.ok() && met_the_deadline(out.error())) return past_deadline();
  return out;
}

global::Result<Value> AppScriptManager::ExecuteBodyWithContext(const context::Context& c, const std::string& category,
                                                              std::string_view body, std::uint64_t user_id,
                                                              const Variables& vars,
                                                              std::chrono::nanoseconds limit) const {
  return Run(category, body, "", user_id, vars, limit, &c);
}

global::Result<Value> AppScriptManager::ExecuteWithContext(const context::Context& c, std::uint64_t script_id,
                                                          std::uint64_t user_id, const Variables& vars,
                                                          std::chrono::nanoseconds limit) const {
  auto row = Get(db::MainDB().WithContext(c), user_id, script_id);
  if (!row.ok()) return global::Errorf("script not found: %w", row.error());
  return Run(row->Category, row->Body, "", user_id, vars, limit, &c);
}

global::Result<Value> AppScriptManager::ExecuteBodyWithLanguageAndContext(
    const context::Context& c, const std::string& category, std::string_view body, const std::string& language,
    std::uint64_t user_id, const Variables& vars, std::chrono::nanoseconds limit) const {
  return Run(category, body, language, user_id, vars, limit, &c);
}

global::Result<std::vector<Script>> AppScriptManager::List(const db::DB& h, std::uint64_t user_id,
                                                           const std::string& category) const {
  if (category.empty()) {
    return h.Find<Script>("app_id = ? AND user_id = ?", {app_.ID(), user_id}, {.order = "name ASC, id ASC"});
  }
  return h.Find<Script>("app_id = ? AND user_id = ? AND category = ?", {app_.ID(), user_id, category},
                        {.order = "name ASC, id ASC"});
}

global::Result<Script> AppScriptManager::Get(const db::DB& h, std::uint64_t user_id, std::uint64_t id) const {
  return h.First<Script>("id = ? AND app_id = ? AND user_id = ?", {id, app_.ID(), user_id});
}

const global::Error kErrPastDeadline = global::Error::New("script exceeded its execution deadline");

const global::Error kErrScriptLimit =
    global::Error::New(global::Sprintf("at most %d scripts per app and user", kMaxScriptsPerUser));

global::Result<Script> AppScriptManager::Create(const db::DB& h, std::uint64_t user_id, Script s) const {
  auto n = h.Count<Script>("app_id = ? AND user_id = ?", {app_.ID(), user_id});
  if (!n.ok()) return n.error();
  if (*n >= kMaxScriptsPerUser) return global::Errorf("script limit reached: %w", kErrScriptLimit);
  s.ID = 0;
  s.AppID = app_.ID();
  s.UserID = user_id;
  s.CreatedAt = global::Time::Now();
  s.UpdatedAt = s.CreatedAt;
  if (auto err = h.Insert(s)) return err;
  return s;
}

global::Result<Script> AppScriptManager::Update(const db::DB& h, std::uint64_t user_id, const Script& s) const {
  global::Result<Script> out = global::errs::kNotFound;
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    auto row = Get(tx, user_id, s.ID);
    if (!row.ok()) return row.error();
    row->Name = s.Name;
    row->Description = s.Description;
    row->Category = s.Category;
    row->Language = s.Language;
    row->Body = s.Body;
    row->UpdatedAt = global::Time::Now();
    auto n = tx.Exec(
        "UPDATE user_scripts SET name = ?, description = ?, category = ?, language = ?, body = ?, updated_at = ? "
        "WHERE id = ? AND app_id = ? AND user_id = ?",
        {row->Name, row->Description, row->Category, row->Language, row->Body, db::TimeText(row->UpdatedAt), row->ID,
         app_.ID(), user_id});
    if (!n.ok()) return n.error();
    out = std::move(*row);
    return {};
  });
  if (err) return err;
  return out;
}

global::Error AppScriptManager::Delete(const db::DB& h, std::uint64_t user_id, std::uint64_t id) const {
  auto n = h.DeleteWhere<Script>("id = ? AND app_id = ? AND user_id = ?", {id, app_.ID(), user_id});
  if (!n.ok()) return n.error();
  if (*n == 0) return global::errs::kNotFound;
  return {};
}

void AppScriptManager::RegisterRoutes(web::RouteGroup& api) {
  db::EnsureTable<Script>();
  static constexpr web::Route<AppScriptManager> kRoutes[] = {
      {"POST", "/scripts/list", &AppScriptManager::ListRoute},
      {"POST", "/scripts/get", &AppScriptManager::GetRoute},
      {"POST", "/scripts/create", &AppScriptManager::CreateRoute},
      {"POST", "/scripts/update", &AppScriptManager::UpdateRoute},
      {"POST", "/scripts/delete", &AppScriptManager::DeleteRoute},
  };
  if (auto err = web::Mount(api, *this, kRoutes)) Log().Fatalf("failed to mount the script routes: %v", err);
}

void AppScriptManager::ListRoute(web::Ctx& c) {
  ListRequest body;
  if (!global::ReadJSON(c, body)) return;
  auto list = List(db::MainDB().WithContext(c.Context()), session::GetUserID(c), body.Category);
  if (!list.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "", list.error());
  global::ReplyOK(c, *list);
}

void AppScriptManager::GetRoute(web::Ctx& c) {
  IDRequest body;
  if (!global::ReadJSON(c, body)) return;
  auto row = Get(db::MainDB().WithContext(c.Context()), session::GetUserID(c), body.ID);
  if (!row.ok()) return global::ReplyFail(c, Log(), global::kCodeNotFound, "", row.error());
  global::ReplyOK(c, *row);
}

void AppScriptManager::CreateRoute(web::Ctx& c) {
  Script body;
  if (!global::ReadJSON(c, body)) return;
  auto row = Create(db::MainDB().WithContext(c.Context()), session::GetUserID(c), std::move(body));
  if (!row.ok() && row.error().Is(kErrScriptLimit)) {
    global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, row.error(), "Script limit reached"), c);
    return;
  }
  if (!row.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "", row.error());
  global::ReplyOK(c, *row);
}

void AppScriptManager::UpdateRoute(web::Ctx& c) {
  Script body;
  if (!global::ReadJSON(c, body)) return;
  auto row = Update(db::MainDB().WithContext(c.Context()), session::GetUserID(c), body);
  if (!row.ok()) {
    if (row.error().Is(global::errs::kNotFound)) {
      return global::ReplyFail(c, Log(), global::kCodeNotFound, "", row.error());
    }
    return global::ReplyFail(c, Log(), global::kCodeInternal, "", row.error());
  }
  global::ReplyOK(c, *row);
}

void AppScriptManager::DeleteRoute(web::Ctx& c) {
  IDRequest body;
  if (!global::ReadJSON(c, body)) return;
  auto err = Delete(db::MainDB().WithContext(c.Context()), session::GetUserID(c), body.ID);
  if (err) {
    if (err.Is(global::errs::kNotFound)) {
      return global::ReplyFail(c, Log(), global::kCodeNotFound, "Script not found", err);
    }
    return global::ReplyFail(c, Log(), global::kCodeInternal, "", err);
  }
  global::ReplyOK(c);
}

}  // namespace userscripts
