// Undoing recorded changes: one change put back, or every file changed
// after a point rolled back. Writes and removals go only through the
// scope's confined roots (or the machine's transport), so a link planted in
// the workspace cannot carry them elsewhere.

#include <map>
#include <memory>
#include <utility>

#include "apps/agents/changes.hpp"
#include "global/error.hpp"

namespace agents {

namespace {

// What a file is put back to: absence, or stored content.
struct UndoTarget {
  bool absent = false;
  std::string content;
};

global::Error Apply(FsAccess& fs, const std::string& rel, const UndoTarget& t) {
  return t.absent ? fs.Remove(rel) : fs.WriteFile(rel, t.content);
}

}  // namespace

global::Result<RevertResult> ChangeRecorder::RevertChange(const context::Context& c, const Session& task,
                                                          std::int64_t change_id, bool force) {
  auto row = store_.GetChange(c, task.ID, change_id);
  if (!row.ok()) return row.error();
  auto scope = OpenSessionScope(c, store_, task);
  if (!scope.ok()) return scope.error();
  ScopeCloser close(*scope);
  auto fs = FsForRow(c, store_, task, *scope, row->RootPath);
  if (!fs.ok()) return fs.error();
  auto cur = CaptureState(c, **fs, row->Path);
  if (!cur.ok()) return cur.error();

  UndoTarget target;
  bool missing = false;
  if (row->Op == "created") {
    target.absent = true;
  } else if (row->BeforeHash.empty()) {
    missing = true;
  } else {
    auto blob = store_.GetBlob(c, row->BeforeHash);
    if (!blob.ok()) return blob.error();
    if (*blob)
      target.content = std::move(**blob);
    else
      missing = true;
  }

  const bool present = cur->Exists;
  const std::string& now = cur->Hash;
  std::string status;
  if (row->Op == "created") {
    status = !present || now == row->AfterHash ? "reverted" : "conflict";
  } else if (present && now == row->BeforeHash) {
    status = "noop";
  } else if (missing) {
    status = "missingBefore";
  } else if (row->Op == "modified") {
    status = present && now == row->AfterHash ? "reverted" : "conflict";
  } else {
    status = !present ? "reverted" : "conflict";
  }
  RevertResult out{.Status = status, .CurrentHash = present ? now : "", .ExpectedHash = row->AfterHash};
  if (status == "noop" || status == "missingBefore" || (status == "conflict" && !force)) return out;

  if (auto err = Apply(**fs, row->Path, target)) return err;
  if (auto err = store_.MarkReverted(c, task.ID, {row->ID})) return err;
  if (auto st = CaptureState(c, **fs, row->Path); st.ok()) SetKnown(task.ID, tools::ScopeKey(row->RootPath, row->Path), *st);
  out.Status = "reverted";
  return out;
}

global::Result<RestoreResult> ChangeRecorder::RestoreToSeq(const context::Context& c, const Session& task,
                                                           std::int64_t seq, bool force) {
  RestoreResult out;
  auto rows = store_.ChangesAfter(c, task.ID, seq);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return out;

  // One plan per file, in the order the files first appear.
  struct Plan {
    std::string root_path, rel;
    const AgentFileChange* first = nullptr;
    const AgentFileChange* last = nullptr;
    std::vector<std::int64_t> ids;
    bool refresh = false;
  };
  std::vector<Plan> plans;
  std::map<std::string, std::size_t> by_key;
  for (const AgentFileChange& r : *rows) {
    const std::string key = tools::ScopeKey(r.RootPath, r.Path);
    auto [it, fresh] = by_key.emplace(key, plans.size());
    if (fresh) plans.push_back(Plan{.root_path = r.RootPath, .rel = r.Path, .first = &r});
    Plan& p = plans[it->second];
    p.last = &r;
    p.ids.push_back(r.ID);
  }

  auto scope = OpenSessionScope(c, store_, task);
  if (!scope.ok()) return scope.error();
  ScopeCloser close(*scope);
  const std::string workspace = scope->empty() ? "" : scope->front().Path;
  std::map<std::string, global::Result<std::unique_ptr<FsAccess>>> access;
  auto accessor = [&](const std::string& root) -> global::Result<FsAccess*> {
    auto it = access.find(root);
    if (it == access.end()) it = access.emplace(root, FsForRow(c, store_, task, *scope, root)).first;
    if (!it->second.ok()) return it->second.error();
    return it->second->get();
  };
  auto display = [&](const Plan& p) {
    return p.root_path.empty() || p.root_path == workspace ? p.rel : tools::ScopeKey(p.root_path, p.rel);
  };

  std::vector<std::int64_t> flag;
  // A run that stops midway still flags what it already wrote, so those
  // files do not show up later as conflicts of this very roll-back.
  auto stop = [&](global::Error err) -> global::Error {
    if (auto mark = store_.MarkReverted(c, task.ID, flag)) return mark;
    return err;
  };
  for (Plan& p : plans) {
    UndoTarget target;
    if (p.first->Op == "created") {
      target.absent = true;
    } else {
      std::optional<std::string> blob;
      if (!p.first->BeforeHash.empty()) {
        auto got = store_.GetBlob(c, p.first->BeforeHash);
        if (!got.ok()) return stop(got.error());
        blob = std::move(*got);
      }
      if (!blob) {
        out.Skipped.push_back({.Path = display(p), .Reason = "original content not captured"});
        continue;
      }
      target.content = std::move(*blob);
    }
    auto fs = accessor(p.root_path);
    if (!fs.ok()) {
      out.Skipped.push_back({.Path = display(p), .Reason = fs.error().Text()});
      continue;
    }
    auto cur = CaptureState(c, **fs, p.rel);
    if (!cur.ok()) return stop(cur.error());
    const bool at_target =
        target.absent ? !cur->Exists : (cur->Exists && cur->Hash == p.first->BeforeHash);
    if (at_target) {
      out.Noop.push_back(display(p));
      flag.insert(flag.end(), p.ids.begin(), p.ids.end());
      p.refresh = true;
      continue;
    }
    const bool as_left =
        p.last->Op == "deleted" ? !cur->Exists : (cur->Exists && cur->Hash == p.last->AfterHash);
    if (!as_left && !force) {
      out.Conflicts.push_back(
          {.Path = display(p), .CurrentHash = cur->Exists ? cur->Hash : "", .ExpectedHash = p.last->AfterHash});
      continue;
    }
    if (auto err = Apply(**fs, p.rel, target)) return stop(err);
    out.Restored.push_back(display(p));
    flag.insert(flag.end(), p.ids.begin(), p.ids.end());
    p.refresh = true;
  }
  if (auto err = store_.MarkReverted(c, task.ID, flag)) return err;
  for (const Plan& p : plans) {
    if (!p.refresh) continue;
    auto fs = accessor(p.root_path);
    if (!fs.ok()) continue;
    if (auto st = CaptureState(c, **fs, p.rel); st.ok()) SetKnown(task.ID, tools::ScopeKey(p.root_path, p.rel), *st);
  }
  return out;
}

}  // namespace agents
