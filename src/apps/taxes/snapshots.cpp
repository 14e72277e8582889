// Snapshots: a ZIP archive of all of one user's trades and transfers, kept
// in a folder of that user's below the app's "snapshots" directory, from
// which the records can be put back exactly as they were. Creating and
// restoring run on the app's snapshot workers behind a job card.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/internal/jobs.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "archive/zip.hpp"
#include "bgjobs/bgjobs.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "ttl/ttl.hpp"
#include "ws/ws.hpp"

namespace taxes {
namespace {

namespace fs = std::filesystem;
using internal::Log;

constexpr std::size_t kRestoreBatch = 100;
constexpr std::int64_t kProgressEvery = 100;
constexpr auto kDownloadLifetime = std::chrono::minutes(30);
// The go-style layout of a snapshot's name: its creation second in UTC.
constexpr std::string_view kNameLayout = "2006-01-02T15_04_05";
// One record line of a snapshot may hold this much.
constexpr std::size_t kMaxLineBytes = 16 << 20;

struct TsBody {
  global::Time Ts;
  static void Describe(rec::Record<TsBody>& r) { r.Field("Ts", &TsBody::Ts).Json("ts"); }
};

struct CommentBody {
  std::string Comment;
  static void Describe(rec::Record<CommentBody>& r) { r.Field("Comment", &CommentBody::Comment).Json("comment"); }
};

struct DownloadReply {
  std::string URL;
  static void Describe(rec::Record<DownloadReply>& r) { r.Field("URL", &DownloadReply::URL).Json("url"); }
};

fs::path UserDir(std::uint64_t uid) {
  return fs::path(files::AppDataDir(kAppID)) / "snapshots" / std::to_string(uid);
}

// The snapshot of `uid` named by `ts` (its second in UTC), when it exists.
std::optional<fs::path> Find(std::uint64_t uid, const global::Time& ts) {
  fs::path p = UserDir(uid) / (ts.UTC().Format(kNameLayout) + ".zip");
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

void NotFound(web::Ctx& c) {
  global::ReplyWith(global::NewExtError(global::kCodeNotFound, global::errs::kNotFound, "Snapshot not found"), c);
}

// A private work folder below the system's temporary directory, removed
// when this ends.
struct WorkDir {
  fs::path path;
  WorkDir() {
    std::string tmpl = (fs::temp_directory_path() / "snapshot-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;  // mkdtemp makes it 0700
  }
  ~WorkDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Counts records handled and shows them on the card.
struct Progress {
  std::string job;
  const char* label;  // "Exporting records %d / %d"
  std::int64_t total = 0;
  std::int64_t done = 0;
  void Add(std::int64_t n) {
    done += n;
    if (total < 1) return;
    (void)bgjobs::Update(job)
        .Description(global::Sprintf(label, done, total))
        .Progress(static_cast<double>(done) / static_cast<double>(total) * 100.0)
        .Apply();
  }
};

// Writes the user's rows of T as JSON lines into `path`, streaming from
// the row cursor; the number written.
template <class T>
global::Result<std::int64_t> ExportKind(const context::Context& ctx, const db::DB& h, std::uint64_t uid,
                                        const fs::path& path, const SnapshotProgress& progress) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return global::Errorf("create file: %s", std::strerror(errno));
  struct State {
    T row;
    bool have = false;
    std::FILE* f;
    std::int64_t count = 0;
    const context::Context* ctx;
    const SnapshotProgress* progress;
    bool write_failed = false;
    bool cancelled = false;
    void Flush() {
      if (!have) return;
      std::string line = rec::ToJSON(row);
      line += '\n';
      if (std::fwrite(line.data(), 1, line.size(), f) != line.size()) write_failed = true;
      ++count;
      if (count % kProgressEvery == 0) (*progress)(kProgressEvery);
      have = false;
    }
  } st{.f = f, .ctx = &ctx, .progress = &progress};
  auto err = h.ScanRecords(rec::Info<T>(), "user_id = ?", {uid}, {.order = "id"}, &st, [](void* p) -> void* {
    auto* s = static_cast<State*>(p);
    s->Flush();
    if (s->write_failed || s->ctx->Err()) {
      s->cancelled = !s->write_failed;
      return nullptr;  // the rest is skipped
    }
    s->row = T{};
    s->have = true;
    return &s->row;
  });
  if (!err && !st.cancelled) st.Flush();
  const bool closed = std::fclose(f) == 0;
  if (err) return global::Errorf("query rows: %w", err);
  if (st.write_failed || !closed) return global::Error::New("encode record: write failed");
  if (st.cancelled) return ctx.Err();
  if (st.count % kProgressEvery > 0) progress(st.count % kProgressEvery);
  return st.count;
}

// Inserts the records of one archive entry of T for `uid` on `tx`, in
// statements of kRestoreBatch rows.
template <class T>
global::Error RestoreKind(const db::DB& tx, const fs::path& zip, const std::string& entry, std::uint64_t uid,
                          const SnapshotProgress& progress) {
  auto reader = archive::ReadFileFromZip(zip.string(), entry);
  if (!reader.ok()) return global::Errorf("read from zip: %w", reader.error());
  std::vector<T> batch;
  batch.reserve(kRestoreBatch);
  auto insert = [&](const char* what) -> global::Error {
    if (batch.empty()) return {};
    if (auto err = tx.InsertMany(batch)) return global::Errorf("%s: %w", what, err);
    progress(static_cast<std::int64_t>(batch.size()));
    batch.clear();
    return {};
  };
  std::string pending;
  std::vector<char> buf(1 << 16);
  bool done = false;
  auto take_line = [&](std::string_view line) -> global::Error {
    const auto first = line.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    if (line[first] == ']' || line[first] == '}') {
      done = true;
      return {};
    }
    T r;
    if (auto err = rec::FromJSON(line, r)) return global::Errorf("decode record: %w", err);
    r.UserID = uid;
    batch.push_back(std::move(r));
    if (batch.size() == kRestoreBatch) return insert("insert batch");
    return {};
  };
  while (!done) {
    auto n = (*reader)->Read(buf);
    if (!n.ok()) return global::Errorf("read from zip: %w", n.error());
    if (*n == 0) break;
    pending.append(buf.data(), *n);
    std::size_t start = 0;
    for (std::size_t nl; !done && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (auto err = take_line(std::string_view(pending).substr(start, nl - start))) return err;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLineBytes) return global::Errorf("decode record: a line holds more than %d bytes", kMaxLineBytes);
  }
  if (!done) {
    if (auto err = take_line(pending)) return err;
  }
  return insert("insert final batch");
}

// Moves PostgreSQL's id sequence of `table` past its restored ids.
global::Error SyncSequence(const db::DB& tx, const char* table) {
  if (tx.GetDialect() != db::Dialect::kPostgres) return {};
  auto r = tx.Query(global::Sprintf("SELECT setval(pg_get_serial_sequence('%s', 'id'), GREATEST(COALESCE(MAX(id), 0), "
                                    "1), COALESCE(MAX(id), 0) > 0) FROM %s",
                                    table, table));
  return r.ok() ? global::Error{} : r.error();
}

void Push(std::uint64_t uid, std::string_view event) {
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = std::string(event)}.Send();
}

void FailCard(const std::string& job, const std::string& description) {
  (void)bgjobs::Update(job).Fail(description).Actions({}).Apply();
}

}  // namespace

global::Result<std::int64_t> ExportTrades(const context::Context& ctx, const db::DB& h, std::uint64_t uid,
                                          const std::filesystem::path& path, const SnapshotProgress& progress) {
  return ExportKind<types::Trade>(ctx, h, uid, path, progress);
}
global::Result<std::int64_t> ExportTransfers(const context::Context& ctx, const db::DB& h, std::uint64_t uid,
                                             const std::filesystem::path& path, const SnapshotProgress& progress) {
  return ExportKind<types::Transfer>(ctx, h, uid, path, progress);
}
global::Error RestoreTrades(const db::DB& tx, const std::filesystem::path& zip, std::uint64_t uid,
                            const SnapshotProgress& progress) {
  return RestoreKind<types::Trade>(tx, zip, "trades.json", uid, progress);
}
global::Error RestoreTransfers(const db::DB& tx, const std::filesystem::path& zip, std::uint64_t uid,
                               const SnapshotProgress& progress) {
  return RestoreKind<types::Transfer>(tx, zip, "transfers.json", uid, progress);
}

void SnapshotMeta::Describe(rec::Record<SnapshotMeta>& r) {
  r.Name("taxes.SnapshotMeta");
  r.Field("Trades", &SnapshotMeta::Trades).Json("trades");
  r.Field("Transfers", &SnapshotMeta::Transfers).Json("transfers");
  r.Field("Created", &SnapshotMeta::Created).Json("created");
  r.Field("Comment", &SnapshotMeta::Comment).Json("comment");
  r.Field("Size", &SnapshotMeta::Size).Json("size");
}

void TaxesApp::RunSnapshotExport(const context::Context& ctx, const std::string& job, std::uint64_t uid,
                                 const std::string& name, const std::string& comment, const global::Time& created) {
  // A job stopped by its cancel writes the cancelled card once more: an
  // update of its own that read the card before the click may have put
  // "running" back.
  auto cancelled = [&] { (void)internal::MarkCancelled(job); };
  auto fail = [&](const std::string& description) {
    if (ctx.Err()) return cancelled();
    FailCard(job, description);
  };
  const fs::path dir = UserDir(uid);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Failed to create snapshot directory");
  WorkDir work;
  if (work.path.empty()) return fail("Failed to create temp directory");
  db::DB h = store_.WithContext(ctx);
  auto trades = h.Count<types::Trade>("user_id = ?", {uid});
  auto transfers = h.Count<types::Transfer>("user_id = ?", {uid});
  Progress progress{.job = job, .label = "Exporting records %d / %d",
                    .total = (trades.ok() ? *trades : 0) + (transfers.ok() ? *transfers : 0)};
  if (ctx.Err()) return cancelled();
  (void)bgjobs::Update(job).Description("Exporting trades...").Apply();
  const SnapshotProgress add = [&progress](std::int64_t n) { progress.Add(n); };
  auto t = ExportTrades(ctx, h, uid, work.path / "trades.json", add);
  if (ctx.Err()) return cancelled();
  if (!t.ok()) return fail(global::Sprintf("Failed to export trades: %s", t.error().Text()));
  (void)bgjobs::Update(job).Description("Exporting transfers...").Apply();
  auto tr = ExportTransfers(ctx, h, uid, work.path / "transfers.json", add);
  if (ctx.Err()) return cancelled();
  if (!tr.ok()) return fail(global::Sprintf("Failed to export transfers: %s", tr.error().Text()));
  SnapshotMeta meta{.Trades = *t, .Transfers = *tr, .Created = created, .Comment = comment};
  {
    auto pretty = json::Parse(rec::ToJSON(meta));
    std::ofstream out(work.path / "meta.json", std::ios::binary | std::ios::trunc);
    if (pretty.ok()) out << pretty->dump(2);
    out.close();
    if (!pretty.ok() || !out) return fail("Failed to write snapshot metadata");
    fs::permissions(work.path / "meta.json", fs::perms(0644), ec);
  }
  if (ctx.Err()) return cancelled();
  (void)bgjobs::Update(job).Description("Compressing snapshot...").Progress(-1).Apply();
  const fs::path zip = dir / (name + ".zip");
  if (auto err = archive::ZipDirectory(work.path.string(), zip.string())) {
    fs::remove(zip, ec);
    return fail("Failed to create snapshot archive");
  }
  if (ctx.Err()) {
    // Cancelled while compressing: the card says so, and no file stays.
    fs::remove(zip, ec);
    return cancelled();
  }
  Push(uid, "taxes-snapshot-created");
  (void)bgjobs::Update(job)
      .Complete(global::Sprintf("Snapshot created — %d trades, %d transfers", *t, *tr))
      .Actions({})
      .Apply();
}

void TaxesApp::RunSnapshotRestore(const std::string& job, std::uint64_t uid, const std::filesystem::path& zip) {
  auto meta_text = [&]() -> global::Result<std::string> {
    auto r = archive::ReadFileFromZip(zip.string(), "meta.json");
    if (!r.ok()) return r.error();
    return (*r)->ReadAll(1 << 20);
  }();
  if (!meta_text.ok()) return FailCard(job, "Failed to read snapshot metadata");
  SnapshotMeta meta;
  if (rec::FromJSON(*meta_text, meta)) return FailCard(job, "Failed to decode snapshot metadata");
  Progress progress{.job = job, .label = "Restoring records %d / %d", .total = meta.Trades + meta.Transfers};
  const SnapshotProgress add = [&progress](std::int64_t n) { progress.Add(n); };
  std::string failure;
  // One transaction: a restore that fails leaves the records as they were.
  auto err = store_.Transaction([&](const db::DB& tx) -> global::Error {
    (void)bgjobs::Update(job).Description("Clearing existing records...").Apply();
    if (auto r = tx.DeleteWhere<types::Trade>("user_id = ?", {uid}); !r.ok()) {
      failure = "Failed to clear trades before restore";
      return r.error();
    }
    if (auto r = tx.DeleteWhere<types::Transfer>("user_id = ?", {uid}); !r.ok()) {
      failure = "Failed to clear transfers before restore";
      return r.error();
    }
    (void)bgjobs::Update(job).Description("Restoring trades...").Apply();
    if (auto e = RestoreTrades(tx, zip, uid, add)) {
      failure = global::Sprintf("Failed to restore trades: %s", e.Text());
      return e;
    }
    (void)bgjobs::Update(job).Description("Restoring transfers...").Apply();
    if (auto e = RestoreTransfers(tx, zip, uid, add)) {
      failure = global::Sprintf("Failed to restore transfers: %s", e.Text());
      return e;
    }
    for (const char* table : {"taxes_trade", "taxes_transfer"}) {
      if (auto e = SyncSequence(tx, table)) {
        failure = global::Sprintf("Failed to restore %s: %s", table, e.Text());
        return e;
      }
    }
    return {};
  });
  if (err) {
    Log().Errorf("snapshot restore for user %d failed: %v", uid, err);
    return FailCard(job, failure.empty() ? "Failed to restore snapshot" : failure);
  }
  Push(uid, "taxes-snapshot-restored");
  (void)bgjobs::Update(job)
      .Complete(global::Sprintf("Snapshot restored — %d trades, %d transfers", meta.Trades, meta.Transfers))
      .Actions({})
      .Apply();
}

void TaxesApp::ListSnapshots(web::Ctx& c) {
  const fs::path dir = UserDir(session::GetUserID(c));
  std::error_code ec;
  std::vector<SnapshotMeta> out;
  if (!fs::exists(dir, ec)) return global::ReplyOK(c, out);
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to read snapshot directory",
                             global::Error::New(ec.message()));
  }
  for (const auto& e : it) {
    if (!e.is_regular_file(ec) || e.path().extension() != ".zip") continue;
    auto r = archive::ReadFileFromZip(e.path().string(), "meta.json");
    if (!r.ok()) continue;
    auto text = (*r)->ReadAll(1 << 20);
    SnapshotMeta m;
    if (!text.ok() || rec::FromJSON(*text, m)) continue;
    const auto size = fs::file_size(e.path(), ec);
    if (!ec) m.Size = static_cast<std::int64_t>(size);
    out.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end(),
            [](const SnapshotMeta& a, const SnapshotMeta& b) { return a.Created.UnixNano() > b.Created.UnixNano(); });
  global::ReplyOK(c, out);
}

void TaxesApp::CreateSnapshot(web::Ctx& c) {
  CommentBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  const global::Time now = global::Time::Now().UTC();
  const std::string name = now.Format(kNameLayout);
  const std::string job = "taxes:snapshot:" + name;
  auto started = internal::StartCancellableJob(
      bgjobs::New(job, "Creating Snapshot").Icon("snapshot").Description("Preparing...").Progress(-1));
  if (!started.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to start snapshot job", started.error());
  }
  // Named, not bound: the job's task takes the cancel function.
  const context::Context ctx = started->ctx;
  const context::CancelFn cancel = started->cancel;
  const bool queued = snapshot_pool_->Submit([this, ctx = ctx, cancel = cancel, job, uid, name,
                                              comment = body.Comment, now] {
    RunSnapshotExport(ctx, job, uid, name, comment, now);
    cancel();
  });
  if (!queued) {
    cancel();
    FailCard(job, "Failed to start snapshot job");
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to start snapshot job",
                             global::Error::New("snapshot workers are busy"));
  }
  global::ReplyOK(c);
}

void TaxesApp::RestoreSnapshot(web::Ctx& c) {
  TsBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto zip = Find(uid, body.Ts);
  if (!zip) return NotFound(c);
  const std::string job = "taxes:restore:" + body.Ts.UTC().Format(kNameLayout);
  auto started = bgjobs::New(job, "Restoring Snapshot").Icon("restore").Description("Preparing...").Progress(-1).Start();
  if (!started.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to start restore job", started.error());
  }
  if (!snapshot_pool_->Submit([this, job, uid, path = *zip] { RunSnapshotRestore(job, uid, path); })) {
    FailCard(job, "Failed to start restore job");
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to start restore job",
                             global::Error::New("snapshot workers are busy"));
  }
  global::ReplyOK(c);
}

void TaxesApp::DownloadSnapshot(web::Ctx& c) {
  TsBody body;
  if (!global::ReadJSON(c, body)) return;
  auto zip = Find(session::GetUserID(c), body.Ts);
  if (!zip) return NotFound(c);
  auto id = ttl::AddExpiringFile("snapshot_" + body.Ts.UTC().Format(kNameLayout) + ".zip", zip->string(),
                                 kDownloadLifetime, true);
  if (!id.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create download link", id.error());
  global::ReplyOK(c, DownloadReply{.URL = "/pubrest/dl/" + *id});
}

void TaxesApp::RemoveSnapshot(web::Ctx& c) {
  TsBody body;
  if (!global::ReadJSON(c, body)) return;
  auto zip = Find(session::GetUserID(c), body.Ts);
  if (!zip) return NotFound(c);
  std::error_code ec;
  if (!fs::remove(*zip, ec) || ec) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to remove snapshot",
                             global::Error::New(ec ? ec.message() : "not removed"));
  }
  global::ReplyOK(c);
}

}  // namespace taxes
