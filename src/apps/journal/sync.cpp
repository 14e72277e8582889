// The trade-history sync and the position rebuild.

#include "apps/journal/sync.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "apps/journal/aggregate.hpp"
#include "apps/journal/internal/common.hpp"
#include "apps/journal/journal.hpp"
#include "apps/journal/settings.hpp"
#include "apps/journal/store.hpp"
#include "bgjobs/bgjobs.hpp"
#include "codec/uuid.hpp"
#include "datasrc/helpers/exchange/exchange.hpp"
#include "datasrc/manager.hpp"
#include "datasrc/query.hpp"
#include "global/format.hpp"
#include "global/mask.hpp"
#include "scheduler/scheduler.hpp"
#include "ws/ws.hpp"

namespace journal {
namespace {

using types::Decimal;
using types::Execution;
using types::Position;
using types::SyncAccount;

constexpr std::array<std::string_view, 6> kAssetTypes = {"spot",   "perpetual",         "futures",
                                                         "option", "inverse_perpetual", "inverse_futures"};

// A listing longer than this is refused rather than held in memory: no
// account of a person has that many fills, and a plugin that keeps
// answering hasMore must not keep a run going for ever.
constexpr int kMaxPages = 10'000;
constexpr std::size_t kMaxRecords = 2'000'000;
// IN lists are cut into pieces of this many values.
constexpr std::size_t kChunk = 500;
// Candles the base-currency conversion asks for in one run at most.
constexpr int kMaxConversions = 200;

void Push(std::uint64_t uid, std::string_view event, json::Value data = nullptr) {
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = std::string(event), .Data = std::move(data)}.Send();
}

std::string Text(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return {};
}

Decimal mustDec(const std::string& text) {
  if (text.empty()) return Decimal();
  auto d = Decimal::Parse(text);
  return d.ok() ? *d : Decimal();
}

template <class F>
global::Error ForChunks(const std::vector<std::uint64_t>& ids, F&& f) {
  for (std::size_t i = 0; i < ids.size(); i += kChunk) {
    std::vector<std::uint64_t> part(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                    ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kChunk)));
    if (auto err = f(part)) return err;
  }
  return {};
}

// The fields that identify a fill that came without a trade ID.
std::string NoTxKey(const Execution& e) {
  return e.OrderID + "|" + std::to_string(e.ExecutedAt.UnixNano()) + "|" + e.Side;
}

bool SameCurrency(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::toupper(static_cast<unsigned char>(x)) ==
                                                std::toupper(static_cast<unsigned char>(y)); });
}

// The secret settings of the user's connection (those its data source
// seals or masks), longest first so that one inside another is covered by
// the longer; values too short to be told from ordinary words are left.
std::vector<std::string> ConnectionSecrets(std::uint64_t connection_id) {
  std::vector<std::string> out;
  auto m = datasrc::Manager();
  if (!m) return out;
  auto conn = m->GetDecryptedConnection(connection_id);
  if (!conn.ok() || !conn->Configuration.is_object()) return out;
  for (const auto& f : conn->GetConfigFields()) {
    if (!f.Encrypt && !f.Mask) continue;
    auto it = conn->Configuration.find(f.Name);
    if (it == conn->Configuration.end() || !it->is_string()) continue;
    std::string v = it->get<std::string>();
    if (v.size() >= 4) out.push_back(std::move(v));
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

struct AccountFailure {
  std::uint64_t account_id = 0;
  std::string account;
  std::string error;
};

// "Imported 4, skipped 0, removed 0", then, when accounts failed, "; 1
// account failed: Kraken (datasrc: ...)".
std::string RunSummary(const SyncCounts& total, const std::vector<AccountFailure>& failed) {
  std::string out =
      global::Sprintf("Imported %d, skipped %d, removed %d", total.imported, total.skipped, total.removed);
  if (failed.empty()) return out;
  out += global::Sprintf("; %d %s failed: ", static_cast<std::int64_t>(failed.size()),
                         failed.size() == 1 ? "account" : "accounts");
  for (std::size_t i = 0; i < failed.size(); ++i) {
    if (i > 0) out += ", ";
    out += failed[i].account + " (" + failed[i].error + ")";
  }
  return out;
}

}  // namespace

std::string SyncFailureText(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    for (std::size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + global::kSecretMask.size())) {
      out.replace(at, s.size(), global::kSecretMask);
    }
  }
  for (char& ch : out) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) ch = ' ';
  }
  if (out.size() > kMaxSyncFailureText) {
    std::size_t cut = kMaxSyncFailureText;
    // Not inside a character of several bytes.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

std::string HistoryStartTime(std::int64_t unix_ms) {
  const global::Time t = global::Time::FromUnixMilli(unix_ms).In(global::Location::Local());
  return t.Format(global::kRFC3339);
}

global::Result<TradePage> ParseTradePage(const json::Value& data) {
  TradePage page;
  if (data.is_null()) return page;
  if (!data.is_object()) return global::Errorf("parse response: expected an object, got %s", data.type_name());
  if (auto it = data.find("records"); it != data.end() && !it->is_null()) {
    if (!it->is_array()) return global::Errorf("parse response: records is %s, not a list", it->type_name());
    page.Records.reserve(it->size());
    for (const json::Value& r : *it) {
      if (!r.is_object()) return global::Errorf("parse response: a record is %s, not an object", r.type_name());
      TradeRecord t;
      t.TxID = Text(r, "txId");
      t.OrderID = Text(r, "orderId");
      if (auto ts = r.find("timestamp"); ts != r.end() && ts->is_number()) {
        t.Timestamp = ts->is_number_float() ? static_cast<std::int64_t>(ts->get<double>()) : ts->get<std::int64_t>();
      }
      t.Symbol = Text(r, "symbol");
      t.SymbolKey = Text(r, "symbolKey");
      t.Base = Text(r, "base");
      t.Quote = Text(r, "quote");
      t.Side = Text(r, "side");
      t.Price = Text(r, "price");
      t.Amount = Text(r, "amount");
      t.Fee = Text(r, "fee");
      t.FeeCurrency = Text(r, "feeCurrency");
      t.OrderType = Text(r, "orderType");
      t.AssetType = Text(r, "assetType");
      t.Account = Text(r, "account");
      if (auto d = r.find("isDerivative"); d != r.end() && d->is_boolean()) t.IsDerivative = d->get<bool>();
      t.ContractSize = Text(r, "contractSize");
      page.Records.push_back(std::move(t));
    }
  }
  page.NextCursor = Text(data, "nextCursor");
  if (auto h = data.find("hasMore"); h != data.end() && h->is_boolean()) page.HasMore = h->get<bool>();
  return page;
}

Execution mapTradeRecord(std::uint64_t user_id, const SyncAccount& account, std::uint64_t connection_id,
                         const TradeRecord& r, const global::Time& run_start) {
  Execution e;
  e.UserID = user_id;
  e.TxID = r.TxID;
  e.OrderID = r.OrderID;
  e.AccountLabel = r.Account.empty() ? account.Account : account.Account + ":" + r.Account;
  e.Symbol = r.Symbol;
  e.SymbolKey = r.SymbolKey;
  e.Base = r.Base;
  e.Quote = r.Quote;
  e.AssetType = r.AssetType.empty() ? "spot" : r.AssetType;
  e.Side = r.Side;
  e.Price = mustDec(r.Price);
  // The side gives the direction: an exchange that signs its amounts
  // (negative for sells) still yields a quantity.
  e.Amount = mustDec(r.Amount).Abs();
  e.Fee = mustDec(r.Fee);
  e.FeeCurrency = r.FeeCurrency;
  e.OrderType = r.OrderType;
  e.IsDerivative = r.IsDerivative;
  e.ContractSize = mustDec(r.ContractSize);
  e.ExecutedAt = global::Time::FromUnixMilli(r.Timestamp).UTC();
  e.ImportedAt = run_start;
  e.SourceConnectionID = connection_id;
  if (!r.AssetType.empty() && std::find(kAssetTypes.begin(), kAssetTypes.end(), r.AssetType) == kAssetTypes.end()) {
    Log().Warnf("journal sync: trade %s (%s) has assetType %q outside the contract vocabulary — stored as-is", r.TxID,
                r.Symbol, r.AssetType);
  }
  return e;
}

SyncPlan planSourceExecutionSync(const std::vector<Execution>& stored, const std::vector<Execution>& fetched) {
  SyncPlan plan;
  std::unordered_map<std::string, const Execution*> by_tx;
  std::unordered_map<std::string, std::vector<const Execution*>> no_tx;
  for (const Execution& s : stored) {
    if (!s.TxID.empty()) by_tx.emplace(s.TxID, &s);
    else no_tx[NoTxKey(s)].push_back(&s);
  }
  std::unordered_set<std::string> seen;
  std::optional<global::Time> first, last;
  for (const Execution& f : fetched) {
    if (!first || f.ExecutedAt.Before(*first)) first = f.ExecutedAt;
    if (!last || f.ExecutedAt.After(*last)) last = f.ExecutedAt;
    if (!f.TxID.empty()) {
      seen.insert(f.TxID);
      if (by_tx.contains(f.TxID)) {
        ++plan.skipped;
        continue;
      }
      plan.insert.push_back(f);
      continue;
    }
    // Without a trade ID the fill is known by what it did; each stored
    // fill stands for one fetched fill, so two equal fills stay two.
    auto it = no_tx.find(NoTxKey(f));
    bool matched = false;
    if (it != no_tx.end()) {
      auto& bucket = it->second;
      for (auto b = bucket.begin(); b != bucket.end(); ++b) {
        if ((*b)->Price == f.Price && (*b)->Amount == f.Amount) {
          bucket.erase(b);
          matched = true;
          break;
        }
      }
    }
    if (matched) ++plan.skipped;
    else plan.insert.push_back(f);
  }
  if (!first) return plan;
  for (const auto& [tx, s] : by_tx) {
    if (seen.contains(tx)) continue;
    if (s->ExecutedAt.Before(*first) || s->ExecutedAt.After(*last)) continue;
    plan.remove.push_back(s->ID);
  }
  std::sort(plan.remove.begin(), plan.remove.end());
  return plan;
}

Syncer::Syncer(SyncerOptions o)
    : store_(std::move(o.store)),
      screenshot_dir_(std::move(o.screenshot_dir)),
      cfg_(o.cfg != nullptr ? o.cfg : &conf::Instance(kAppID)),
      clock_(o.clock != nullptr ? o.clock : &clk::Default()),
      pool_(std::make_unique<concurrency::WorkerPool>(o.workers, o.queue)) {}

Syncer::~Syncer() { pool_->Stop(); }

global::Time Syncer::Now() const { return global::Time::FromSys(clock_->Now()).UTC(); }

bool Syncer::TryBegin(std::uint64_t uid) {
  std::lock_guard lk(mu_);
  return in_progress_.insert(uid).second;
}

void Syncer::End(std::uint64_t uid) {
  std::lock_guard lk(mu_);
  in_progress_.erase(uid);
}

bool Syncer::InProgress(std::uint64_t uid) const {
  std::lock_guard lk(mu_);
  return in_progress_.contains(uid);
}

bool Syncer::StartRun(std::uint64_t uid, std::optional<std::vector<SyncAccount>> accounts,
                      std::function<void(const global::Error&)> on_error) {
  // One waiting run per user: a client that starts runs faster than they
  // end cannot fill the queue and keep other users' runs out.
  {
    std::lock_guard lk(mu_);
    if (!queued_.insert(uid).second) return false;
  }
  ++active_;
  const bool queued = pool_->Submit([this, uid, accounts = std::move(accounts), on_error = std::move(on_error)] {
    {
      std::lock_guard lk(mu_);
      queued_.erase(uid);
    }
    const context::Context bg = context::Background();
    global::Error err = accounts ? runSyncAccounts(bg, uid, *accounts) : runSync(bg, uid);
    if (err && on_error) on_error(err);
    --active_;
  });
  if (!queued) {
    std::lock_guard lk(mu_);
    queued_.erase(uid);
    --active_;
  }
  return queued;
}

global::Result<std::vector<SyncAccount>> Syncer::loadSyncAccounts(std::uint64_t uid, bool enabled_only) const {
  const std::string where = enabled_only ? "user_id = ? AND enabled = ?" : "user_id = ?";
  db::Args args{uid};
  if (enabled_only) args.emplace_back(true);
  auto rows = store_.Find<SyncAccount>(where, args, {.order = "created ASC, id ASC"});
  if (!rows.ok()) return global::Errorf("load sync accounts: %w", rows.error());
  return *rows;
}

global::Result<std::vector<std::uint64_t>> Syncer::runScheduledSyncForAllUsers(const context::Context& c) {
  auto rows = store_.Query("SELECT DISTINCT user_id FROM journal_sync_account WHERE enabled = ?", {true});
  if (!rows.ok()) return global::Errorf("list users from sync accounts: %w", rows.error());
  const global::Time now = Now();
  std::vector<std::uint64_t> started;
  for (const auto& r : rows->rows) {
    if (c.IsDone()) return c.Err();
    const auto uid = static_cast<std::uint64_t>(r[0].Int());
    const std::int64_t minutes = cfg_->Get(uid, kSyncIntervalMinutes);
    if (minutes <= 0) continue;
    {
      std::lock_guard lk(last_sync_mu_);
      auto it = last_sync_at_.find(uid);
      if (it != last_sync_at_.end() && now.Sub(it->second) < std::chrono::minutes(minutes)) continue;
      last_sync_at_[uid] = now;
    }
    const bool queued = StartRun(uid, std::nullopt, [uid](const global::Error& err) {
      Log().Errorf("scheduled sync failed for user %d: %v", uid, err);
    });
    if (queued) started.push_back(uid);
    else Log().Warnf("scheduled sync for user %d not started: one is already waiting or the sync queue is full", uid);
  }
  return started;
}

global::Error Syncer::runSync(const context::Context& c, std::uint64_t uid) {
  auto accounts = loadSyncAccounts(uid, true);
  if (!accounts.ok()) return accounts.error();
  return runSyncAccounts(c, uid, *accounts);
}

global::Error Syncer::runSyncAccounts(const context::Context& c, std::uint64_t uid,
                                      const std::vector<SyncAccount>& accounts) {
  if (accounts.empty()) return {};
  if (!TryBegin(uid)) {
    // The run in progress covers this one.
    Log().Infof("sync already in progress for user %d, skipping", uid);
    return {};
  }
  struct Release {
    Syncer* s;
    std::uint64_t uid;
    ~Release() { s->End(uid); }
  } release{this, uid};
  Push(uid, "journal-sync-started");

  auto conns = datasrc::ConnectionsQuery{.UserID = uid}.Execute();
  if (!conns.ok()) return global::Error::New("list connections: " + conns.error().Text());

  std::string job_id;
  if (auto uuid = codec::NewUUIDv4(); uuid.ok()) job_id = *uuid;
  bool job = false;
  if (!job_id.empty() && bgjobs::GetManager()) {
    auto made = bgjobs::New(job_id, "Journal Sync").Icon("sync").Description("Starting...").Progress(-1).Start();
    job = made.ok();
    if (!made.ok()) Log().Warnf("journal sync job for user %d not shown: %v", uid, made.error());
  }
  auto describe = [&](std::string text) {
    if (job) (void)bgjobs::Update(job_id).Description(std::move(text)).Apply();
  };
  const global::Time run_start = Now();

  SyncCounts total;
  // The accounts that imported nothing because of a failure: the run goes
  // on with the others, and the trader is told which and why.
  std::vector<AccountFailure> failed;
  for (const SyncAccount& a : accounts) {
    if (c.IsDone()) break;
    auto conn = std::find_if(conns->begin(), conns->end(),
                             [&](const datasrc::core::Connection& x) { return x.ID == a.ConnectionID; });
    if (conn == conns->end()) {
      Log().Warnf("user %d: connection %d not found for sync account %d, skipping", uid, a.ConnectionID, a.ID);
      failed.push_back({a.ID, a.Account, global::Sprintf("connection %d not found", a.ConnectionID)});
      continue;
    }
    describe(global::Sprintf("Pulling from %s...", a.Account));
    std::int64_t newest = a.LastFetchedTs;
    auto counts = syncConnection(c, uid, run_start, a, *conn, &newest);
    if (!counts.ok()) {
      // A venue's refusal may quote what it was sent: the connection's
      // secrets never reach the log, the job or the browser.
      std::string why = SyncFailureText(counts.error().Text(), ConnectionSecrets(conn->ID));
      Log().Errorf("user %d: sync of account %d failed: %s", uid, a.ID, why);
      failed.push_back({a.ID, a.Account, std::move(why)});
      continue;
    }
    if (newest > a.LastFetchedTs) {
      if (auto r = store_.Exec("UPDATE journal_sync_account SET last_fetched_ts = ?, updated = ? WHERE id = ? AND "
                               "user_id = ?",
                               {newest, Now(), a.ID, uid});
          !r.ok()) {
        Log().Errorf("user %d: failed to store the sync mark of account %d: %v", uid, a.ID, r.error());
      }
    }
    total.imported += counts->imported;
    total.skipped += counts->skipped;
    total.removed += counts->removed;
  }

  describe("Aggregating positions...");
  if (auto err = rebuildPositions(uid)) {
    if (job) {
      (void)bgjobs::Update(job_id)
          .Fail("Aggregation failed: %s", err.Text())
          .NeedsAttention(true)
          .CleanupDelay(std::chrono::minutes(3))
          .Apply();
    }
    return err;
  }
  if (job) {
    // A run with failed accounts stays in view, asking to be looked at.
    (void)bgjobs::Update(job_id)
        .Complete(RunSummary(total, failed))
        .NeedsAttention(!failed.empty())
        .CleanupDelay(failed.empty() ? std::chrono::minutes(1) : std::chrono::minutes(3))
        .Apply();
  }
  json::Value done{{"imported", total.imported}, {"skipped", total.skipped}, {"removed", total.removed}};
  if (!failed.empty()) {
    json::Value list = json::Value::array();
    for (const AccountFailure& f : failed) {
      list.push_back({{"accountId", f.account_id}, {"account", f.account}, {"error", f.error}});
    }
    done["failed"] = std::move(list);
  }
  Push(uid, "journal-sync-completed", std::move(done));
  Push(uid, "journal-sync-accounts-updated");
  Push(uid, "journal-positions-updated");
  if (total.removed > 0) Push(uid, "journal-reviews-updated");
  return {};
}

global::Result<SyncCounts> Syncer::syncConnection(const context::Context& c, std::uint64_t uid,
                                                  const global::Time& run_start, const SyncAccount& a,
                                                  const datasrc::core::Connection& conn, std::int64_t* newest) {
  std::string where = "user_id = ? AND manual = ? AND source_connection_id = ?";
  db::Args args{uid, false, a.ConnectionID};
  if (a.SyncStartTs > 0) {
    where += " AND executed_at >= ?";
    args.emplace_back(global::Time::FromUnixMilli(a.SyncStartTs).UTC());
  }
  auto stored = store_.Find<Execution>(where, args);
  if (!stored.ok()) return global::Errorf("load existing executions: %w", stored.error());

  std::vector<Execution> fetched;
  std::string cursor;
  std::set<std::string> cursors;
  for (int page = 0;; ++page) {
    if (c.IsDone()) return c.Err();
    if (page >= kMaxPages) return global::Errorf("trade history longer than %d pages", kMaxPages);
    json::Value params = {{"sort", "asc"}};
    if (a.SyncStartTs > 0) params["startTime"] = HistoryStartTime(a.SyncStartTs);
    if (!cursor.empty()) params["cursor"] = cursor;
    auto m = datasrc::Manager();
    datasrc::Response r = m ? m->RequestFor(c, uid, conn.ID, {.Name = "getTradeHistory", .Params = std::move(params)})
                            : pluginmgr::types::FailureResponse("datasrc not initialized");
    if (!r.Result || !r.Error.empty()) return global::Error::New("datasrc: " + r.Error);
    auto parsed = ParseTradePage(r.Data);
    if (!parsed.ok()) return parsed.error();
    if (fetched.size() + parsed->Records.size() > kMaxRecords) {
      return global::Errorf("trade history longer than %d records", static_cast<std::int64_t>(kMaxRecords));
    }
    for (const TradeRecord& t : parsed->Records) {
      fetched.push_back(mapTradeRecord(uid, a, conn.ID, t, run_start));
      *newest = std::max(*newest, t.Timestamp);
    }
    if (!parsed->HasMore || parsed->NextCursor.empty()) break;
    // A cursor handed out twice would page for ever.
    if (!cursors.insert(parsed->NextCursor).second) {
      return global::Errorf("trade history cursor %q repeated", parsed->NextCursor);
    }
    cursor = parsed->NextCursor;
  }

  SyncPlan plan = planSourceExecutionSync(*stored, fetched);
  SyncCounts counts{.skipped = plan.skipped};
  for (Execution& e : plan.insert) {
    if (auto err = store_.Insert(e)) {
      Log().Errorf("save execution (txId=%s): %v", e.TxID, err);
      continue;
    }
    ++counts.imported;
  }
  if (!plan.remove.empty()) {
    auto err = ForChunks(plan.remove, [&](const std::vector<std::uint64_t>& part) -> global::Error {
      auto r = store_.Exec("DELETE FROM journal_execution WHERE user_id = ? AND id IN (?)", {uid, part});
      return r.ok() ? global::Error{} : r.error();
    });
    if (err) return global::Errorf("delete stale executions: %w", err);
    counts.removed = static_cast<int>(plan.remove.size());
  }
  return counts;
}

global::Error Syncer::rebuildPositions(std::uint64_t uid) {
  std::vector<std::string> files;
  bool body_failed = false;
  auto err = store_.Transaction([&](const db::DB& tx) -> global::Error {
    auto e = rebuildPositionsTx(tx, uid, &files);
    body_failed = static_cast<bool>(e);
    return e;
  });
  if (err) return body_failed ? err : global::Errorf("commit aggregation: %w", err);
  // The rows are gone for good: their image files follow.
  internal::RemoveScreenshotFiles(screenshot_dir_, files);
  applyAutoExclusion(uid);
  convertRealizedBase(context::Background(), uid);
  return {};
}

void Syncer::convertRealizedBase(const context::Context& c, std::uint64_t uid) {
  const std::string base = cfg_->Get(uid, kBaseCurrency);
  const std::string conn_text = cfg_->Get(uid, kPriceConversionConnectionID);
  std::uint64_t conn_id = 0;
  if (base.empty() || conn_text.empty()) return;
  if (auto [p, ec] = std::from_chars(conn_text.data(), conn_text.data() + conn_text.size(), conn_id);
      ec != std::errc() || p != conn_text.data() + conn_text.size() || conn_id == 0) {
    return;
  }
  // Only a connection of this user's own.
  auto conns = datasrc::ConnectionsQuery{.UserID = uid}.Execute();
  if (!conns.ok() || std::none_of(conns->begin(), conns->end(), [&](const auto& k) { return k.ID == conn_id; })) {
    return;
  }
  auto rows = store_.Find<Position>("user_id = ? AND manual = ? AND status = ?",
                                    {uid, false, std::string(types::kStatusClosed)}, {.order = "closed_at ASC, id ASC"});
  if (!rows.ok()) return;
  const datasrc::helpers::exchange::ExchangeDataSrc ex({.UserID = uid, .ConnectionID = conn_id});
  std::map<std::pair<std::string, std::int64_t>, std::optional<Decimal>> rates;  // (quote, minute)
  int asked = 0;
  for (const Position& p : *rows) {
    if (c.IsDone()) return;
    if (!p.ClosedAt || p.Quote.empty() || SameCurrency(p.Quote, base)) continue;
    if (p.RealizedPnLQuote.IsZero() || !p.RealizedPnLBase.IsZero()) continue;
    const std::int64_t minute = p.ClosedAt->Unix() / 60 * 60;
    auto key = std::make_pair(p.Quote, minute);
    auto it = rates.find(key);
    if (it == rates.end()) {
      // Each run asks for a bounded number of candles; the rest follow in
      // later runs.
      if (asked >= kMaxConversions) break;
      ++asked;
      plugin_common::trading::Market m;
      m.Symbol = p.Quote + "/" + base;
      m.AssetType = "spot";
      const global::Time at = global::Time::FromUnix(minute).UTC();
      std::optional<Decimal> rate;
      auto candles = ex.GetOHLCV(c, {.Market = m, .Timeframe = "1m", .StartTime = at, .EndTime = at.Add(std::chrono::minutes(1)),
                                     .Limit = 1, .Sort = "asc"});
      if (candles.ok()) {
        for (const auto& k : *candles) {
          if (k.OpenTime != minute) continue;
          if (auto d = Decimal::Parse(k.Close); d.ok() && d->IsPositive()) rate = *d;
          break;
        }
      }
      it = rates.emplace(key, rate).first;
    }
    if (!it->second) continue;
    auto converted = p.RealizedPnLQuote.Mul(*it->second);
    if (!converted.ok()) continue;
    (void)store_.Exec("UPDATE journal_position SET realized_pnl_base = ? WHERE id = ? AND user_id = ?",
                      {converted->Round(16), p.ID, uid});
  }
}

global::Error Syncer::rebuildPositionsTx(const db::DB& tx, std::uint64_t uid, std::vector<std::string>* files) {
  auto fills = tx.Find<Execution>("user_id = ? AND manual = ?", {uid, false}, {.order = "executed_at ASC, id ASC"});
  if (!fills.ok()) return global::Errorf("load executions: %w", fills.error());
  std::chrono::nanoseconds window{0};
  if (cfg_->Get(uid, kConsolidateSameDay)) {
    std::int64_t minutes = cfg_->Get(uid, kConsolidationWindowMinutes);
    if (minutes <= 0) minutes = 1440;
    window = std::chrono::minutes(minutes);
  }
  auto agg = AggregateExecutions(*fills, window);
  if (!agg.ok()) return agg.error();

  // A failed read must end the rebuild: going on would drop every position
  // and recreate it without the user's notes, reviews and links.
  auto rows = tx.Find<Position>("user_id = ? AND manual = ?", {uid, false});
  if (!rows.ok()) return global::Errorf("load positions: %w", rows.error());
  std::unordered_map<std::string, Position> stored;
  for (Position& p : *rows) stored.emplace(p.AggregationKey, std::move(p));
  std::unordered_set<std::string> keys;
  for (const Position& p : agg->positions) keys.insert(p.AggregationKey);
  std::vector<std::uint64_t> vanished;
  for (const auto& [key, p] : stored) {
    if (!keys.contains(key)) vanished.push_back(p.ID);
  }
  std::sort(vanished.begin(), vanished.end());

  if (auto r = tx.Exec("DELETE FROM journal_position WHERE user_id = ? AND manual = ?", {uid, false}); !r.ok()) {
    return global::Errorf("clear positions: %w", r.error());
  }
  // In pieces, so that a rebuild that loses many positions stays within
  // the databases' limits on bound values.
  if (auto err = ForChunks(vanished, [&](const std::vector<std::uint64_t>& part) {
        return DeletePositionArtifactsTx(tx, uid, part, files);
      })) {
    return err;
  }

  const std::string base = cfg_->Get(uid, kBaseCurrency);
  const global::Time now = Now();
  std::vector<Position> carried, fresh;
  std::vector<std::pair<bool, std::size_t>> where;  // per result position: list and index in it
  where.reserve(agg->positions.size());
  for (Position& p : agg->positions) {
    p.UserID = uid;
    if (auto it = stored.find(p.AggregationKey); it != stored.end()) {
      const Position& old = it->second;
      p.ID = old.ID;
      p.Notes = old.Notes;
      p.Reviewed = old.Reviewed;
      p.ExcludedFromStats = old.ExcludedFromStats;
      p.ExclusionReason = old.ExclusionReason;
      p.StrategyID = old.StrategyID;
      p.SetupID = old.SetupID;
      p.TradeIdeaID = old.TradeIdeaID;
      p.PlannedSL = old.PlannedSL;
      p.PlannedTP = old.PlannedTP;
      // A converted result stays while the quote result it came from does.
      if (old.RealizedPnLQuote == p.RealizedPnLQuote && old.ClosedAt == p.ClosedAt && old.Quote == p.Quote) {
        p.RealizedPnLBase = old.RealizedPnLBase;
      }
    }
    if (p.Status == types::kStatusClosed && !base.empty() && SameCurrency(p.Quote, base)) {
      p.RealizedPnLBase = p.RealizedPnLQuote;
    }
    p.Created = p.Updated = now;
    auto& list = p.ID != 0 ? carried : fresh;
    where.emplace_back(p.ID != 0, list.size());
    list.push_back(std::move(p));
  }
  // Multi-row inserts: the kept IDs in one go, then the new ones, which get
  // their IDs in result order.
  if (auto err = tx.InsertMany(carried)) return global::Errorf("create position: %w", err);
  if (auto err = tx.InsertMany(fresh)) return global::Errorf("create position: %w", err);
  std::vector<std::uint64_t> ids(where.size());
  for (std::size_t i = 0; i < where.size(); ++i) ids[i] = (where[i].first ? carried : fresh)[where[i].second].ID;

  // Each fill to its position, 0 for a fill no position took: only the
  // fills whose link changes are written (a kept position kept its ID), in
  // one statement per piece. The IDs are those of the user's fills read above.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> links;  // fill, position
  for (std::size_t i = 0; i < agg->assignments.size(); ++i) {
    const int a = agg->assignments[i];
    const std::uint64_t target = a >= 0 ? ids[static_cast<std::size_t>(a)] : 0;
    if ((*fills)[i].PositionID != target) links.emplace_back((*fills)[i].ID, target);
  }
  for (std::size_t from = 0; from < links.size(); from += kChunk) {
    const std::size_t to = std::min(links.size(), from + kChunk);
    std::string sql = "UPDATE journal_execution SET position_id = CASE id";
    db::Args args;
    args.reserve((to - from) * 2 + 1);
    std::vector<std::uint64_t> part;
    part.reserve(to - from);
    for (std::size_t k = from; k < to; ++k) {
      sql += " WHEN ? THEN ?";
      args.emplace_back(links[k].first);
      args.emplace_back(links[k].second);
      part.push_back(links[k].first);
    }
    sql += " ELSE position_id END WHERE id IN (?)";
    args.emplace_back(part);
    if (auto r = tx.Exec(sql, args); !r.ok()) return global::Errorf("link executions: %w", r.error());
  }
  return {};
}

void Syncer::applyAutoExclusion(std::uint64_t uid) {
  const std::int64_t days = cfg_->Get(uid, kAutoExcludeHoldingsAfterDays);
  if (days <= 0) return;
  const global::Time cutoff = Now().AddDate(0, 0, -static_cast<int>(std::min<std::int64_t>(days, 1'000'000)));
  (void)store_.Exec(
      "UPDATE journal_position SET excluded_from_stats = ?, exclusion_reason = ? WHERE user_id = ? AND status = ? AND "
      "opened_at < ? AND excluded_from_stats = ?",
      {true, global::Sprintf("auto: held > %d days", days), uid, std::string(types::kStatusOpen), cutoff, false});
}

global::Error Syncer::RegisterSchedulerJobs(scheduler::Scheduler* s) {
  if (s == nullptr) return global::Error::New("failed to register sync tasks: no scheduler");
  std::weak_ptr<Syncer> weak = weak_from_this();
  // Order events first: the history sync's task is the one that runs long.
  if (auto err = s->RegisterCallback(std::string(kOrderEventSyncTaskID),
                                     [weak](const context::Context& c, const std::string&, const scheduler::TaskData&) {
                                       auto self = weak.lock();
                                       return self ? self->runOrderSyncForAllUsers(c) : global::Error{};
                                     })) {
    return global::Errorf("failed to register order sync callback: %w", err);
  }
  if (auto err = scheduler::CreateTaskRetrying([s] {
        return s->CreateRepeatingTaskWithInterval(std::string(kOrderEventSyncTaskID), "Journal: Order Event Sync",
                                                  std::chrono::seconds(60), {scheduler::WithLocking(true)});
      }, {.clock = clock_})) {
    return global::Errorf("failed to register order sync task: %w", err);
  }
  if (auto err = s->RegisterCallback(std::string(kTradeHistorySyncTaskID),
                                     [weak](const context::Context& c, const std::string&, const scheduler::TaskData&) {
                                       auto self = weak.lock();
                                       if (!self) return global::Error{};
                                       auto started = self->runScheduledSyncForAllUsers(c);
                                       return started.ok() ? global::Error{} : started.error();
                                     })) {
    return global::Errorf("failed to register sync callback: %w", err);
  }
  if (auto err = scheduler::CreateTaskRetrying([s] {
        return s->CreateRepeatingTaskWithInterval(std::string(kTradeHistorySyncTaskID), "Journal: Trade History Sync",
                                                  std::chrono::minutes(15), {scheduler::WithLocking(true)});
      }, {.clock = clock_})) {
    return global::Errorf("failed to register sync task: %w", err);
  }
  return {};
}

}  // namespace journal
