// Sync accounts: which of the user's connections feed the journal and under
// what account name, the start of their runs and the labels in use.

#include <algorithm>
#include <map>

#include "apps/journal/aggregate.hpp"
#include "apps/journal/internal/common.hpp"
#include "apps/journal/internal/handlers.hpp"
#include "apps/journal/journal.hpp"
#include "apps/journal/sync.hpp"
#include "apps/journal/types/records.hpp"
#include "datasrc/query.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"

namespace journal {
namespace {

using types::Execution;
using types::Position;
using types::SyncAccount;

constexpr std::string_view kAccountsUpdated = "journal-sync-accounts-updated";
// Sync accounts a user may keep: one per connection, and nobody has this
// many exchange accounts.
constexpr std::int64_t kMaxSyncAccounts = 100;
constexpr std::size_t kMaxAccountName = 128;

struct CreateBody {
  std::uint64_t ConnectionID = 0;
  std::string Account;
  std::optional<global::Time> SyncStartTs;
  static void Describe(rec::Record<CreateBody>& r) {
    r.Name("journal.syncAccountCreateBody");
    r.Field("ConnectionID", &CreateBody::ConnectionID).Json("connectionId").Rules("required");
    r.Field("Account", &CreateBody::Account).Json("account");
    r.Field("SyncStartTs", &CreateBody::SyncStartTs).Json("syncStartTs");
  }
};

struct UpdateBody {
  std::uint64_t ID = 0;
  std::string Account;
  bool Enabled = false;
  bool RenameInRecords = false;
  std::optional<global::Time> SyncStartTs;
  static void Describe(rec::Record<UpdateBody>& r) {
    r.Name("journal.syncAccountUpdateBody");
    r.Field("ID", &UpdateBody::ID).Json("id").Rules("required");
    r.Field("Account", &UpdateBody::Account).Json("account").Rules("required");
    r.Field("Enabled", &UpdateBody::Enabled).Json("enabled");
    r.Field("RenameInRecords", &UpdateBody::RenameInRecords).Json("renameInRecords");
    r.Field("SyncStartTs", &UpdateBody::SyncStartTs).Json("syncStartTs");
  }
};

struct ResetBody {
  std::uint64_t ConfigID = 0;
  global::Time Date;
  static void Describe(rec::Record<ResetBody>& r) {
    r.Name("journal.syncAccountResetBody");
    r.Field("ConfigID", &ResetBody::ConfigID).Json("configId").Rules("required");
    r.Field("Date", &ResetBody::Date).Json("date").Rules("required");
  }
};

struct RunBody {
  std::uint64_t ConfigID = 0;
  static void Describe(rec::Record<RunBody>& r) {
    r.Name("journal.syncAccountRunBody");
    r.Field("ConfigID", &RunBody::ConfigID).Json("configId").Rules("required");
  }
};

struct UpdateResult {
  SyncAccount Config;
  bool Renamed = false;
  static void Describe(rec::Record<UpdateResult>& r) {
    r.Name("journal.syncAccountUpdateResult");
    r.Field("Config", &UpdateResult::Config).Json("config");
    r.Field("Renamed", &UpdateResult::Renamed).Json("renamed");
  }
};

struct StatusResult {
  bool Syncing = false;
  static void Describe(rec::Record<StatusResult>& r) {
    r.Name("journal.syncStatus");
    r.Field("Syncing", &StatusResult::Syncing).Json("syncing");
  }
};

std::string Trim(std::string_view s) {
  const auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

void Refuse(web::Ctx& c, int code, std::string sentence) {
  global::ReplyWith(global::NewExtError(code, global::Error::New(sentence), sentence), c);
}

std::int64_t StartMillis(const std::optional<global::Time>& t) {
  return t && !t->IsZero() ? t->UnixMilli() : 0;
}

// The trade-history connections of the user, or the reply already sent.
std::optional<std::vector<datasrc::core::Connection>> HistoryConnections(web::Ctx& c, std::uint64_t uid) {
  auto conns = datasrc::ConnectionsQuery{.UserID = uid, .Features = datasrc::FeaturesFilter{.AnyOf = {"getTradeHistory"}}}
                   .Execute();
  if (!conns.ok()) {
    global::ReplyError(c, Log(), conns.error(), "Failed to fetch connections");
    return std::nullopt;
  }
  return std::move(*conns);
}

// The user's account, or the reply already sent.
std::optional<SyncAccount> LoadAccount(web::Ctx& c, const db::DB& h, std::uint64_t id, std::uint64_t uid,
                                       std::string_view failure) {
  return internal::LoadOwn<SyncAccount>(c, h, id, uid, "Sync account not found", failure);
}

// The label `label` takes when the account `from` becomes `to`; nullopt when
// it stays (a LIKE wildcard in `from` can match labels of other accounts).
std::optional<std::string> Relabel(const std::string& label, const std::string& from, const std::string& to) {
  if (label == from) return to;
  if (label.size() > from.size() && label.starts_with(from) && label[from.size()] == ':') {
    return to + label.substr(from.size());
  }
  return std::nullopt;
}

// The account's imported executions and positions move from `from` to `to`;
// manual records keep their labels. True when a label changed.
global::Result<bool> renameImportedAccountRecords(const db::DB& tx, std::uint64_t uid, const std::string& from,
                                                  const std::string& to) {
  if (from.empty() || from == to) return false;
  const std::string where = "user_id = ? AND manual = ? AND (account_label = ? OR account_label LIKE ?)";
  const db::Args args{uid, false, from, from + ":%"};
  bool changed = false;
  auto fills = tx.Find<Execution>(where, args);
  if (!fills.ok()) return fills.error();
  for (const Execution& e : *fills) {
    auto label = Relabel(e.AccountLabel, from, to);
    if (!label) continue;
    if (auto r = tx.Exec("UPDATE journal_execution SET account_label = ? WHERE id = ?", {*label, e.ID}); !r.ok()) {
      return r.error();
    }
    changed = true;
  }
  auto positions = tx.Find<Position>(where, args);
  if (!positions.ok()) return positions.error();
  for (const Position& p : *positions) {
    auto label = Relabel(p.AccountLabel, from, to);
    if (!label) continue;
    const std::string key = makeAggregationKey({*label, p.Symbol, p.AssetType, p.AssetAddress}, p.OpenedAt);
    if (auto r = tx.Exec("UPDATE journal_position SET account_label = ?, aggregation_key = ? WHERE id = ?",
                         {*label, key, p.ID});
        !r.ok()) {
      return r.error();
    }
    changed = true;
  }
  return changed;
}

}  // namespace

void JournalApp::ListSyncConnections(web::Ctx& c) {
  auto conns = HistoryConnections(c, session::GetUserID(c));
  if (!conns) return;
  global::ReplyOK(c, *conns);
}

void JournalApp::ListSyncAccounts(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  const db::DB h = store_.WithContext(c.Context());
  auto accounts = h.Find<SyncAccount>("user_id = ?", {uid}, {.order = "created ASC, id ASC"});
  if (!accounts.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list sync accounts", accounts.error());
    return;
  }
  auto conns = HistoryConnections(c, uid);
  if (!conns) return;
  std::map<std::uint64_t, types::ConnectionRef> refs;
  for (const auto& k : *conns) refs[k.ID] = {.ID = k.ID, .Label = k.Label, .Service = k.Service};
  std::map<std::uint64_t, std::int64_t> counts;
  if (!accounts->empty()) {
    std::vector<std::uint64_t> ids;
    for (const SyncAccount& a : *accounts) ids.push_back(a.ConnectionID);
    auto rows = h.Query(
        "SELECT source_connection_id AS connection_id, COUNT(*) AS imported_executions FROM journal_execution WHERE "
        "user_id = ? AND source_connection_id IN (?) GROUP BY source_connection_id",
        {uid, ids});
    if (!rows.ok()) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list sync accounts", rows.error());
      return;
    }
    for (const auto& r : rows->rows) counts[static_cast<std::uint64_t>(r[0].Int())] = r[1].Int();
  }
  for (SyncAccount& a : *accounts) {
    if (auto it = refs.find(a.ConnectionID); it != refs.end()) a.Connection = it->second;
    if (auto it = counts.find(a.ConnectionID); it != counts.end()) a.ImportedExecutions = it->second;
  }
  global::ReplyOK(c, *accounts);
}

void JournalApp::CreateSyncAccount(web::Ctx& c) {
  CreateBody req;
  if (!global::ReadJSON(c, req)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto conns = HistoryConnections(c, uid);
  if (!conns) return;
  auto conn = std::find_if(conns->begin(), conns->end(), [&](const auto& k) { return k.ID == req.ConnectionID; });
  if (conn == conns->end()) return Refuse(c, global::kCodeNotFound, "Connection not found");
  std::string name = Trim(req.Account);
  if (name.empty()) name = conn->Label;
  if (name.size() > kMaxAccountName) return Refuse(c, global::kCodeInvalidInput, "Account name is too long");
  const db::DB h = store_.WithContext(c.Context());
  auto fail = [&](const global::Error& err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create sync account", err);
  };
  auto total = h.Count<SyncAccount>("user_id = ?", {uid});
  if (!total.ok()) return fail(total.error());
  if (*total >= kMaxSyncAccounts) return Refuse(c, global::kCodeInvalidInput, "Too many sync accounts");
  auto same_conn = h.Count<SyncAccount>("user_id = ? AND connection_id = ?", {uid, req.ConnectionID});
  if (!same_conn.ok()) return fail(same_conn.error());
  if (*same_conn > 0) return Refuse(c, global::kCodeInvalidInput, "Connection already added");
  auto same_name = h.Count<SyncAccount>("user_id = ? AND account = ?", {uid, name});
  if (!same_name.ok()) return fail(same_name.error());
  if (*same_name > 0) return Refuse(c, global::kCodeInvalidInput, "Account name already exists");
  SyncAccount a{.UserID = uid,
                .ConnectionID = req.ConnectionID,
                .Account = name,
                .LastFetchedTs = 0,
                .SyncStartTs = StartMillis(req.SyncStartTs),
                .Enabled = true};
  if (auto err = h.Insert(a)) return fail(err);
  internal::Notify(c, uid, kAccountsUpdated);
  global::ReplyOK(c, a);
}

void JournalApp::UpdateSyncAccount(web::Ctx& c) {
  UpdateBody req;
  if (!global::ReadJSON(c, req)) return;
  const std::uint64_t uid = session::GetUserID(c);
  const db::DB h = store_.WithContext(c.Context());
  auto a = LoadAccount(c, h, req.ID, uid, "Failed to update sync account");
  if (!a) return;
  const std::string name = Trim(req.Account);
  if (name.empty()) return Refuse(c, global::kCodeInvalidInput, "Account name is required");
  if (name.size() > kMaxAccountName) return Refuse(c, global::kCodeInvalidInput, "Account name is too long");
  if (name != a->Account) {
    auto taken = h.Count<SyncAccount>("user_id = ? AND account = ? AND id != ?", {uid, name, a->ID});
    if (!taken.ok()) {
      return (void)global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update sync account", taken.error());
    }
    if (*taken > 0) return Refuse(c, global::kCodeInvalidInput, "Account name already exists");
  }
  const std::string old_name = a->Account;
  a->Account = name;
  a->Enabled = req.Enabled;
  a->SyncStartTs = StartMillis(req.SyncStartTs);
  bool renamed = false;
  bool relabelled = false;
  std::string_view failure = "Failed to update sync account";
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto e = tx.Save(*a)) return e;
    if (req.RenameInRecords && name != old_name) {
      auto changed = renameImportedAccountRecords(tx, uid, old_name, name);
      if (!changed.ok()) {
        failure = "Failed to rename imported records";
        return changed.error();
      }
      renamed = true;
      relabelled = *changed;
    }
    return {};
  });
  if (err) return (void)global::ReplyFail(c, Log(), global::kCodeInternal, failure, err);
  if (relabelled) internal::Notify(c, uid, "journal-positions-updated");
  internal::Notify(c, uid, kAccountsUpdated);
  global::ReplyOK(c, UpdateResult{.Config = *a, .Renamed = renamed});
}

void JournalApp::DeleteSyncAccount(web::Ctx& c) {
  internal::IDBody req;
  if (!global::ReadJSON(c, req)) return;
  auto a = internal::Own<SyncAccount>(c, store_.WithContext(c.Context()), session::GetUserID(c),
                                      "Sync account not found", kAccountsUpdated)
               .Delete(req.ID);
  if (!a.ok()) return internal::ReplyOwnedError(c, a.error(), "Failed to delete sync account");
  global::ReplyOK(c);
}

void JournalApp::ResetSyncAccount(web::Ctx& c) {
  ResetBody req;
  if (!global::ReadJSON(c, req)) return;
  const std::uint64_t uid = session::GetUserID(c);
  const db::DB h = store_.WithContext(c.Context());
  auto a = LoadAccount(c, h, req.ConfigID, uid, "Failed to reset sync date");
  if (!a) return;
  a->LastFetchedTs = req.Date.UnixMilli();
  if (auto err = h.Save(*a)) {
    return (void)global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to reset sync date", err);
  }
  internal::Notify(c, uid, kAccountsUpdated);
  global::ReplyOK(c, *a);
}

void JournalApp::RunSyncAccount(web::Ctx& c) {
  RunBody req;
  if (!global::ReadJSON(c, req)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto a = LoadAccount(c, store_.WithContext(c.Context()), req.ConfigID, uid, "Failed to start sync");
  if (!a) return;
  if (!a->Enabled) return Refuse(c, global::kCodeInvalidInput, "Sync account is disabled");
  if (!syncer_ || syncer_->InProgress(uid)) return Refuse(c, global::kCodeInvalidInput, "Sync already in progress");
  const std::uint64_t id = a->ID;
  if (!syncer_->StartRun(uid, std::vector<SyncAccount>{*a}, [uid, id](const global::Error& err) {
        Log().Errorf("manual sync for user %d / account %d failed: %v", uid, id, err);
      })) {
    return Refuse(c, global::kCodeInvalidInput, "Sync already in progress");
  }
  global::ReplyOK(c);
}

void JournalApp::RunSyncAll(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  if (!syncer_ || syncer_->InProgress(uid)) return Refuse(c, global::kCodeInvalidInput, "Sync already in progress");
  if (!syncer_->StartRun(uid, std::nullopt, [uid](const global::Error& err) {
        Log().Errorf("manual sync for user %d failed: %v", uid, err);
      })) {
    return Refuse(c, global::kCodeInvalidInput, "Sync already in progress");
  }
  global::ReplyOK(c);
}

void JournalApp::SyncStatus(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  global::ReplyOK(c, StatusResult{.Syncing = syncer_ && syncer_->InProgress(uid)});
}

void JournalApp::ListAccountLabels(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  std::vector<std::string> labels;
  if (auto rows = store_.WithContext(c.Context())
                      .Query("SELECT DISTINCT account_label FROM journal_execution WHERE user_id = ?", {uid});
      rows.ok()) {
    for (const auto& r : rows->rows) labels.push_back(r[0].Text());
  }
  global::ReplyOK(c, labels);
}

}  // namespace journal
