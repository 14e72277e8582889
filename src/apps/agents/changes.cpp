// The change recorder: captures around file-tool calls, the shell turns'
// baseline and scans, creations from outside a tool call, and the undo of
// one change or of everything after a point.

#include "apps/agents/changes.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "apps/agents/internal/log.hpp"
#include "apps/agents/internal/store_util.hpp"
#include "crypto/digest.hpp"
#include "global/format.hpp"

namespace agents {

using internal::Log;

namespace {

std::string OpOf(const ChangeFileState& before, const ChangeFileState& after) {
  if (!before.Exists) return "created";
  if (after.Exists && before.Hash == after.Hash) return {};
  return after.Exists ? "modified" : "deleted";
}

// A file's state read and hashed, its content not stored yet.
struct ReadState {
  global::Error err;
  ChangeFileState st;
  std::string data;  // the content to store; empty with a size tag or when absent
};

ReadState ReadForCapture(FsAccess& fs, const std::string& rel) {
  ReadState out;
  auto st = fs.Stat(rel);
  if (!st.ok()) {
    out.err = st.error();
    return out;
  }
  if (!st->Exists) return out;
  if (st->Size > kChangeCaptureMax) {
    out.st = ChangeFileState{
        .Exists = true, .Hash = ChangeSizeTag(st->Size, st->Mtime), .Size = st->Size, .Mtime = st->Mtime};
    return out;
  }
  auto data = fs.ReadFile(rel, kChangeCaptureMax + 1);
  if (!data.ok()) {
    out.err = data.error();
    return out;
  }
  out.st = ChangeFileState{
      .Exists = true, .Hash = ChangeHash(*data), .Size = static_cast<std::int64_t>(data->size()), .Mtime = st->Mtime};
  out.data = std::move(*data);
  return out;
}

// A baseline reads and hashes a batch of files on a few threads, then
// stores the batch's contents in one transaction; a batch holds at most
// this many files and bytes.
constexpr std::size_t kBaselineBatchFiles = 256;
constexpr std::int64_t kBaselineBatchBytes = 32 * 1024 * 1024;
constexpr unsigned kBaselineReaders = 4;

}  // namespace

std::string ChangeHash(std::string_view data) { return crypto::Sha256Hex(data); }

std::string ChangeSizeTag(std::int64_t size, std::int64_t mtime_ns) {
  return "s:" + std::to_string(size) + ":" + std::to_string(mtime_ns);
}

bool IsSizeTag(std::string_view hash) { return hash.starts_with("s:"); }

json::Value ToJSON(const RevertResult& r) {
  json::Value out = json::Value::object();
  out["status"] = r.Status;
  if (!r.CurrentHash.empty()) out["currentHash"] = r.CurrentHash;
  if (!r.ExpectedHash.empty()) out["expectedHash"] = r.ExpectedHash;
  return out;
}

json::Value ToJSON(const RestoreResult& r) {
  json::Value out = json::Value::object();
  json::Value restored = json::Value::array(), noop = json::Value::array(), conflicts = json::Value::array(),
              skipped = json::Value::array();
  for (const auto& p : r.Restored) restored.push_back(p);
  for (const auto& p : r.Noop) noop.push_back(p);
  for (const auto& k : r.Conflicts) {
    json::Value v = json::Value::object();
    v["path"] = k.Path;
    v["currentHash"] = k.CurrentHash;
    v["expectedHash"] = k.ExpectedHash;
    conflicts.push_back(std::move(v));
  }
  for (const auto& s : r.Skipped) {
    json::Value v = json::Value::object();
    v["path"] = s.Path;
    v["reason"] = s.Reason;
    skipped.push_back(std::move(v));
  }
  out["restored"] = std::move(restored);
  out["noop"] = std::move(noop);
  out["conflicts"] = std::move(conflicts);
  out["skipped"] = std::move(skipped);
  return out;
}

// ---- state of one file ----

global::Result<ChangeFileState> ChangeRecorder::CaptureState(const context::Context& c, FsAccess& fs,
                                                             const std::string& rel) {
  ReadState r = ReadForCapture(fs, rel);
  if (r.err) return r.err;
  if (r.st.Exists && !IsSizeTag(r.st.Hash))
    if (auto err = store_.PutBlob(c, r.st.Hash, r.data)) return err;
  return std::move(r.st);
}

void ChangeRecorder::SetKnown(const std::string& task, const std::string& key, const ChangeFileState& st) {
  std::lock_guard lock(mu_);
  known_[task][key] = st;
}

std::optional<ChangeFileState> ChangeRecorder::Known(const std::string& task, const std::string& key) const {
  std::lock_guard lock(mu_);
  auto t = known_.find(task);
  if (t == known_.end()) return std::nullopt;
  auto f = t->second.find(key);
  if (f == t->second.end()) return std::nullopt;
  return f->second;
}

bool ChangeRecorder::Tracks(const std::string& task) const {
  std::lock_guard lock(mu_);
  return known_.contains(task) || dirty_.contains(task) || last_.contains(task) || based_.contains(task) ||
         turn_synced_.contains(task);
}

// ---- rows ----

namespace {

AgentFileChange Row(const Session& task, std::int64_t seq, const std::string& call_id, const std::string& root_path,
                    const std::string& tool, const std::string& rel, const std::string& op,
                    const ChangeFileState& before, const ChangeFileState& after) {
  return AgentFileChange{.SessionID = task.ID,
                         .Seq = seq,
                         .CallID = call_id,
                         .WorkspaceID = task.WorkspaceID,
                         .RootPath = root_path,
                         .Tool = tool,
                         .Path = rel,
                         .Op = op,
                         .BeforeHash = before.Exists ? before.Hash : "",
                         .AfterHash = after.Exists ? after.Hash : "",
                         .BeforeSize = before.Exists ? before.Size : 0,
                         .AfterSize = after.Exists ? after.Size : 0,
                         .Reverted = false,
                         .CreatedAt = internal::NowMillis()};
}

}  // namespace

void ChangeRecorder::Record(const context::Context& c, const Session& task, std::int64_t seq,
                            const std::string& call_id, const std::string& root_path, const std::string& tool,
                            const std::string& rel, const ChangeFileState& before, const ChangeFileState& after) {
  const std::string op = OpOf(before, after);
  if (!op.empty()) {
    AgentFileChange row = Row(task, seq, call_id, root_path, tool, rel, op, before, after);
    if (auto err = store_.RecordChange(c, row)) Log().Warnf("change record %s %s: %v", op, rel, err);
  }
  SetKnown(task.ID, tools::ScopeKey(root_path, rel), after);
}

void ChangeRecorder::RecordShell(const context::Context& c, const Session& task, const Anchor& a,
                                 const std::string& root_path, const std::string& rel, const ChangeFileState& before,
                                 const ChangeFileState& after) {
  const std::string op = OpOf(before, after);
  if (op.empty()) return;
  AgentFileChange row = Row(task, a.seq, a.call_id, root_path, "shell", rel, op, before, after);
  if (auto err = store_.RecordChange(c, row)) Log().Warnf("change record (shell) %s %s: %v", op, rel, err);
}

// ---- file tools ----

std::optional<ChangeRecorder::Resolved> ChangeRecorder::Target(const tools::Scope& scope,
                                                               const std::string& input) const {
  auto v = json::Parse(input);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  auto r = tools::Resolve(scope, json::StringOr(*v, "path"));
  if (!r.ok()) return std::nullopt;
  return Resolved{.root = r->root, .root_path = r->root_path, .rel = r->rel};
}

std::optional<ChangeTarget> ChangeRecorder::PreCapture(const context::Context& c, const Session& task,
                                                       const tools::Scope& scope, const std::string& input) {
  auto t = Target(scope, input);
  if (!t) return std::nullopt;
  auto fs = FsForRoot(c, store_, task, scope, t->root, t->root_path);
  if (!fs.ok()) {
    Log().Warnf("change capture %s: %v", t->rel, fs.error());
    return std::nullopt;
  }
  auto st = CaptureState(c, **fs, t->rel);
  if (!st.ok()) {
    Log().Warnf("change capture (pre) %s: %v", t->rel, st.error());
    return std::nullopt;
  }
  return ChangeTarget{.RootPath = t->root_path, .Rel = t->rel, .State = std::move(*st)};
}

void ChangeRecorder::PostCapture(const context::Context& c, const Session& task, const tools::Scope& scope,
                                 const std::string& input, const std::string& tool, const std::string& call_id,
                                 std::int64_t seq, const ChangeTarget& pre, const std::string& content) {
  auto t = Target(scope, input);
  if (!t) return;
  auto fs = FsForRoot(c, store_, task, scope, t->root, t->root_path);
  if (!fs.ok()) {
    Log().Warnf("change capture %s: %v", t->rel, fs.error());
    return;
  }
  ChangeFileState after;
  if (!content.empty()) {
    auto st = (*fs)->Stat(t->rel);
    after = {.Exists = true,
             .Hash = ChangeHash(content),
             .Size = static_cast<std::int64_t>(content.size()),
             .Mtime = st.ok() ? st->Mtime : 0};
    if (auto err = store_.PutBlob(c, after.Hash, content)) {
      Log().Warnf("change capture (post) %s: %v", t->rel, err);
      return;
    }
  } else {
    auto st = CaptureState(c, **fs, t->rel);
    if (!st.ok()) {
      Log().Warnf("change capture (post) %s: %v", t->rel, st.error());
      return;
    }
    after = std::move(*st);
  }
  Record(c, task, seq, call_id, pre.RootPath, tool, t->rel, pre.State, after);
}

// ---- shell turns ----

void ChangeRecorder::ResetTurn(const std::string& task) {
  std::lock_guard lock(mu_);
  turn_synced_.erase(task);
}

void ChangeRecorder::NoteShell(const std::string& task, std::int64_t seq, const std::string& call_id) {
  std::lock_guard lock(mu_);
  dirty_[task] = true;
  last_[task] = Anchor{.seq = seq, .call_id = call_id};
}

void ChangeRecorder::SyncTurnStart(const context::Context& c, const Session& task, const tools::Scope& scope) {
  bool synced = false, dirty = false;
  Anchor a;
  {
    std::lock_guard lock(mu_);
    synced = turn_synced_[task.ID];
    dirty = dirty_[task.ID];
    if (auto it = last_.find(task.ID); it != last_.end()) a = it->second;
  }
  if (synced) return;
  SyncWorkspace(c, task, scope, a, dirty);
  std::lock_guard lock(mu_);
  turn_synced_[task.ID] = true;
}

void ChangeRecorder::ScanTurnEnd(const context::Context& c, const Session& task, const tools::Scope& scope) {
  Anchor a;
  {
    std::lock_guard lock(mu_);
    auto d = dirty_.find(task.ID);
    if (d == dirty_.end() || !d->second) return;
    if (auto it = last_.find(task.ID); it != last_.end()) a = it->second;
  }
  SyncWorkspace(c, task, scope, a, true);
  std::lock_guard lock(mu_);
  dirty_[task.ID] = false;
}

std::optional<std::pair<std::unique_ptr<FsAccess>, std::vector<WalkEntry>>> ChangeRecorder::WalkEntryOf(
    const context::Context& c, const Session& task, const RootRef& e, const char* walk_failed) {
  auto fs = FsForRef(c, store_, task, e.Path, e.Root);
  if (!fs.ok()) {
    Log().Warnf("change access %s: %v", e.Path, fs.error());
    return std::nullopt;
  }
  auto walk = (*fs)->Walk();
  if (!walk.ok()) {
    Log().Warnf(walk_failed, task.ID, walk.error());
    return std::nullopt;
  }
  return std::make_pair(std::move(*fs), std::move(*walk));
}

void ChangeRecorder::SyncWorkspace(const context::Context& c, const Session& task, const tools::Scope& scope,
                                   const Anchor& a, bool record) {
  {
    std::unique_lock lock(mu_);
    if (!based_[task.ID]) {
      lock.unlock();
      Baseline(c, task, scope);
      return;
    }
  }
  for (const RootRef& e : scope.Roots) {
    auto walked = WalkEntryOf(c, task, e, "change scan %s: %v");
    if (!walked) continue;
    auto& [fs, walk] = *walked;
    std::map<std::string, bool> seen;
    for (const WalkEntry& w : walk) {
      const std::string key = tools::ScopeKey(e.Path, w.Path);
      seen[key] = true;
      auto known = Known(task.ID, key);
      // A machine's times have whole seconds: an edit of the same size within
      // the second shows only in the hash its walk brings along.
      const bool same_hash = w.Hash.empty() || IsSizeTag(w.Hash) || (known && w.Hash == known->Hash);
      if (known && known->Exists && known->Size == w.Size && known->Mtime == w.Mtime && same_hash) continue;
      auto st = CaptureState(c, *fs, w.Path);
      if (!st.ok()) {
        Log().Warnf("change scan %s: %v", w.Path, st.error());
        continue;
      }
      if (record) RecordShell(c, task, a, e.Path, w.Path, known && known->Exists ? *known : ChangeFileState{}, *st);
      SetKnown(task.ID, key, *st);
    }
    ScanDeletions(c, task, a, e.Path, seen, record);
  }
}

void ChangeRecorder::ScanDeletions(const context::Context& c, const Session& task, const Anchor& a,
                                   const std::string& root_path, const std::map<std::string, bool>& seen,
                                   bool record) {
  const std::string prefix = root_path + "/";
  // The one pass that holds the lock across its inserts.
  std::lock_guard lock(mu_);
  auto& known = known_[task.ID];
  for (auto it = known.begin(); it != known.end();) {
    if (!it->second.Exists || seen.contains(it->first) || !it->first.starts_with(prefix)) {
      ++it;
      continue;
    }
    if (record) RecordShell(c, task, a, root_path, it->first.substr(prefix.size()), it->second, ChangeFileState{});
    it = known.erase(it);
  }
}

void ChangeRecorder::Baseline(const context::Context& c, const Session& task, const tools::Scope& scope) {
  std::map<std::string, ChangeFileState> fresh;
  for (const RootRef& e : scope.Roots) {
    auto walked = WalkEntryOf(c, task, e, "change baseline %s: %v");
    if (!walked) continue;
    auto& [fs, walk] = *walked;
    // Local reads run side by side; a machine's transport gets one at a time.
    const unsigned readers = e.Root ? std::clamp(std::thread::hardware_concurrency(), 1u, kBaselineReaders) : 1u;
    // One batch is stored while the next is read.
    struct Batch {
      std::size_t begin = 0, end = 0;
      std::vector<ReadState> read;
      global::Error stored;
    };
    auto finish = [&](Batch& b) {
      if (b.stored) Log().Warnf("change baseline %s: %v", task.ID, b.stored);
      for (std::size_t i = b.begin; i < b.end; ++i) {
        ReadState& r = b.read[i - b.begin];
        // A content that could not be stored leaves the file unknown, as a
        // failed capture does.
        if (!r.err && !(b.stored && r.st.Exists && !IsSizeTag(r.st.Hash)))
          fresh[tools::ScopeKey(e.Path, walk[i].Path)] = std::move(r.st);
      }
    };
    auto store = [&](Batch& b) {
      std::vector<std::pair<std::string, std::string>> blobs;
      for (ReadState& r : b.read)
        if (!r.err && r.st.Exists && !IsSizeTag(r.st.Hash)) blobs.emplace_back(r.st.Hash, std::move(r.data));
      b.stored = store_.PutBlobs(c, blobs);
    };
    std::unique_ptr<Batch> pending;
    std::jthread storing;
    for (std::size_t begin = 0; begin < walk.size();) {
      auto b = std::make_unique<Batch>();
      b->begin = begin;
      b->end = begin;
      std::int64_t bytes = 0;
      while (b->end < walk.size() && b->end - begin < kBaselineBatchFiles &&
             (b->end == begin || bytes + std::min(walk[b->end].Size, kChangeCaptureMax) <= kBaselineBatchBytes))
        bytes += std::min(walk[b->end++].Size, kChangeCaptureMax);
      b->read.resize(b->end - begin);
      std::atomic<std::size_t> next{begin};
      auto work = [&, end = b->end, out = b.get()] {
        for (std::size_t i; (i = next.fetch_add(1)) < end;) out->read[i - begin] = ReadForCapture(*fs, walk[i].Path);
      };
      {
        std::vector<std::jthread> pool;
        for (unsigned t = 1; t < readers && t < b->end - begin; ++t) pool.emplace_back(work);
        work();
      }
      if (storing.joinable()) storing.join();
      if (pending) finish(*pending);
      begin = b->end;
      pending = std::move(b);
      storing = std::jthread([&store, batch = pending.get()] { store(*batch); });
    }
    if (storing.joinable()) storing.join();
    if (pending) finish(*pending);
  }
  std::lock_guard lock(mu_);
  known_[task.ID] = std::move(fresh);
  based_[task.ID] = true;
}

// ---- outside a tool call ----

void ChangeRecorder::RecordCreate(const context::Context& c, const Session& task, const std::string& tool,
                                  const std::string& path, const std::string& data) {
  const std::string hash = ChangeHash(data);
  if (auto err = store_.PutBlob(c, hash, data)) {
    Log().Warnf("change blob (create) %s: %v", path, err);
    return;
  }
  std::string root_path;
  std::int64_t mtime = 0;
  auto scope = OpenSessionScope(c, store_, task);
  if (scope.ok()) {
    ScopeCloser close(*scope);
    auto fs = FsForRow(c, store_, task, *scope, "");
    if (fs.ok()) {
      root_path = scope->front().Path;
      auto st = (*fs)->Stat(path);
      if (st.ok()) mtime = st->Mtime;
    }
  }
  Record(c, task, 0, "", root_path, tool, path, ChangeFileState{},
         ChangeFileState{.Exists = true, .Hash = hash, .Size = static_cast<std::int64_t>(data.size()), .Mtime = mtime});
}

void ChangeRecorder::ForgetSession(const std::string& task) {
  std::lock_guard lock(mu_);
  known_.erase(task);
  dirty_.erase(task);
  last_.erase(task);
  based_.erase(task);
  turn_synced_.erase(task);
}

}  // namespace agents
