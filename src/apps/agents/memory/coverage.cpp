// Coverage reports: the directories of memory projects' git refs that no
// article covers, with the unit lists cached per commit so a repository is
// fetched only when its ref moves, and the stored outcome per project.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "apps/agents/internal/log.hpp"
#include "apps/agents/memory/git.hpp"
#include "apps/agents/memory/internal/util.hpp"
#include "apps/agents/memory/store.hpp"
#include "global/format.hpp"

namespace agents {

using internal::MemLog;
using internal::Trimmed;

void ProjectGaps::Describe(rec::Record<ProjectGaps>& r) {
  r.Field("Key", &ProjectGaps::Key).Json("key");
  r.Field("Label", &ProjectGaps::Label).Json("label");
  r.Field("Uncovered", &ProjectGaps::Uncovered).Json("uncovered");
  r.Field("RefsChecked", &ProjectGaps::RefsChecked).Json("refsChecked");
}

void ProjectErr::Describe(rec::Record<ProjectErr>& r) {
  r.Field("Key", &ProjectErr::Key).Json("key");
  r.Field("Ref", &ProjectErr::Ref).Json("ref");
  r.Field("Error", &ProjectErr::Error).Json("error");
}

void CoverageReportResult::Describe(rec::Record<CoverageReportResult>& r) {
  r.Field("Projects", &CoverageReportResult::Projects).Json("projects");
  r.Field("Errors", &CoverageReportResult::Errors).Json("errors");
}

namespace {

struct Resolved {
  std::string hash;
  std::string full_ref;
};

global::Result<Resolved> LsRemoteRef(const MemoryProject& p, const std::string& ref) {
  auto listed = internal::GitListRemote(p.CloneURL, p.GetDecryptedToken());
  if (!listed.ok()) return listed.error();
  std::vector<std::string> candidates;
  if (ref.starts_with("refs/"))
    candidates = {ref};
  else
    candidates = {"refs/heads/" + ref, "refs/tags/" + ref};  // a branch wins over a tag
  for (const std::string& want : candidates)
    for (const internal::RemoteRef& r : *listed)
      if (r.Name == want) return Resolved{r.Hash, want};
  return global::Errorf("ref %q not found on %s", ref, p.CloneURL);
}

// refs/heads/main gives main, refs/tags/v1 gives v1.
std::string ShortRef(std::string_view full) {
  if (full.starts_with("refs/")) full.remove_prefix(5);
  if (full.starts_with("heads/"))
    full.remove_prefix(6);
  else if (full.starts_with("tags/"))
    full.remove_prefix(5);
  return std::string(full);
}

// One path segment from free text: separators and anything unusual become "_".
std::string ScratchPart(std::string_view s) {
  std::string out;
  for (char ch : s.substr(0, 64))
    out += std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' ? ch : '_';
  if (out.empty() || out.front() == '.') out.insert(out.begin(), '_');
  return out;
}

}  // namespace

std::mutex& MemoryStore::CloneMutex(std::uint64_t project, const std::string& ref) const {
  std::lock_guard lk(locks_mu_);
  auto& m = clone_locks_[global::Sprintf("%d:%s", project, ref)];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

global::Result<std::vector<std::string>> MemoryStore::CloneAndWalk(const MemoryProject& p, const std::string& full_ref,
                                                                   const std::string& hash) const {
  if (opts_.clones_dir.empty()) return global::Errorf("failed to create clones dir: %s", "no clone directory");
  std::error_code ec;
  std::filesystem::create_directories(opts_.clones_dir, ec);
  if (ec) return global::Errorf("failed to create clones dir: %s", ec.message());
  std::filesystem::permissions(opts_.clones_dir, std::filesystem::perms(0755), ec);
  // mkdtemp creates the directory exclusively with a fresh random suffix.
  std::string pattern = (std::filesystem::path(opts_.clones_dir) /
                         (ScratchPart(p.Key) + "-" + ScratchPart(ShortRef(full_ref)) + "-XXXXXX"))
                            .string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return global::Errorf("failed to create temp clone dir: %s", std::string(std::strerror(errno)));
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{pattern};
  return internal::GitFetchUnits(p.CloneURL, p.GetDecryptedToken(), full_ref, hash, pattern, p.Ignore);
}

global::Result<std::vector<std::string>> MemoryStore::ResolveRefUnits(const context::Context& c, const MemoryProject& p,
                                                                      const std::string& ref,
                                                                      bool skip_refresh) const {
  const db::DB h = db_.WithContext(c);
  if (skip_refresh) {
    auto row = h.First<MemoryUnitCache>("project_id = ? AND ref = ?", {p.ID, ref});
    if (row.ok()) return row->Units;
    if (row.error().Is(global::errs::kNotFound)) return std::vector<std::string>{};
    return row.error();
  }
  auto resolved = LsRemoteRef(p, ref);
  if (!resolved.ok()) return global::Errorf("ls-remote: %w", resolved.error());
  auto cached = [&]() { return h.First<MemoryUnitCache>("project_id = ? AND ref = ? AND sha = ?", {p.ID, ref, resolved->hash}); };
  if (auto row = cached(); row.ok()) return row->Units;
  std::lock_guard lk(CloneMutex(p.ID, ref));
  if (auto row = cached(); row.ok()) return row->Units;  // another report walked it meanwhile
  auto units = CloneAndWalk(p, resolved->full_ref, resolved->hash);
  if (!units.ok()) return global::Errorf("clone: %w", units.error());
  (void)h.Exec("DELETE FROM memory_unit_caches WHERE project_id = ? AND ref = ?", {p.ID, ref});
  MemoryUnitCache row{.ProjectID = p.ID, .Ref = ref, .Sha = resolved->hash, .Units = *units,
                      .CachedAt = global::Time::Now()};
  if (auto err = h.Insert(row)) MemLog().Warnf("unit cache insert conflict for (%s, %s): %v", p.Key, ref, err);
  return units;
}

ProjectGaps MemoryStore::ReportProject(const context::Context& c, const MemoryProject& p,
                                       const std::vector<std::string>& refs, bool skip_refresh,
                                       const std::vector<agentcore::memory::Article>& corpus,
                                       std::vector<ProjectErr>& errors) const {
  ProjectGaps out{.Key = p.Key, .Label = p.Label};
  std::set<std::string> units;
  for (const std::string& raw : refs.empty() ? p.Refs : refs) {
    const std::string ref = Trimmed(raw);
    if (ref.empty()) continue;
    auto got = ResolveRefUnits(c, p, ref, skip_refresh);
    if (!got.ok()) {
      errors.push_back({.Key = p.Key, .Ref = ref, .Error = got.error().Text()});
      continue;
    }
    if (!out.RefsChecked) out.RefsChecked.emplace();
    out.RefsChecked->push_back(ref);
    for (const std::string& u : *got) units.insert(p.Key + "/" + u);
  }
  if (units.empty()) return out;
  // Every glob of an article that claims anything under the key counts.
  std::vector<const std::vector<std::string>*> relevant;
  const std::string prefix = p.Key + "/";
  for (const auto& a : corpus)
    if (std::any_of(a.Coverage.begin(), a.Coverage.end(),
                    [&](const std::string& g) { return g.starts_with(prefix) || g == p.Key; }))
      relevant.push_back(&a.Coverage);
  std::vector<std::string> uncovered;
  for (const std::string& u : units) {  // std::set: ascending by bytes
    const bool covered = std::any_of(relevant.begin(), relevant.end(), [&](const std::vector<std::string>* globs) {
      return std::any_of(globs->begin(), globs->end(),
                         [&](const std::string& g) { return agentcore::memory::GlobMatch(g, u); });
    });
    if (!covered) uncovered.push_back(u);
  }
  out.Uncovered = uncovered.empty() ? std::nullopt : std::optional(std::move(uncovered));
  return out;
}

CoverageReportResult MemoryStore::RunCoverageReport(const context::Context& c, const std::string& project_key,
                                                    const std::vector<std::string>& refs, bool skip_refresh) const {
  CoverageReportResult out;
  auto projects = project_key.empty()
                      ? db_.WithContext(c).Find<MemoryProject>("enabled = ?", {true}, {.order = "sort_order ASC"})
                      : db_.WithContext(c).Find<MemoryProject>("enabled = ? AND \"key\" = ?", {true, project_key},
                                                               {.order = "sort_order ASC"});
  if (!projects.ok()) return out;
  auto corpus = Articles(c);
  const std::vector<agentcore::memory::Article> articles = corpus.ok() ? *corpus : std::vector<agentcore::memory::Article>{};
  for (MemoryProject& p : *projects) {
    if (p.UnitMode == "doc-only") continue;
    OpenToken(p);
    out.Projects.push_back(ReportProject(c, p, refs, skip_refresh, articles, out.Errors));
  }
  return out;
}

void MemoryStore::StoreCoverageResults(const context::Context& c, const CoverageReportResult& r) const {
  const db::DB h = db_.WithContext(c);
  const global::Time now = global::Time::Now();
  auto replace = [&](MemoryCoverageResult row) {
    (void)h.Exec("DELETE FROM memory_coverage_results WHERE project_id = ?", {row.ProjectID});
    (void)h.Insert(row);
  };
  for (const ProjectGaps& g : r.Projects) {
    auto p = h.First<MemoryProject>("\"key\" = ?", {g.Key});
    if (!p.ok()) continue;
    replace({.ProjectID = p->ID, .ProjectKey = g.Key, .ProjectLabel = g.Label, .Uncovered = g.Uncovered,
             .RefsChecked = g.RefsChecked, .UpdatedAt = now});
  }
  for (const ProjectErr& e : r.Errors) {
    auto p = h.First<MemoryProject>("\"key\" = ?", {e.Key});
    if (!p.ok()) continue;
    replace({.ProjectID = p->ID, .ProjectKey = e.Key, .ProjectLabel = p->Label,
             .Error = global::Sprintf("%s/%s: %s", e.Key, e.Ref, e.Error), .UpdatedAt = now});
  }
}

global::Result<std::vector<MemoryCoverageResult>> MemoryStore::CoverageResults(const context::Context& c) const {
  return db_.WithContext(c).Find<MemoryCoverageResult>("", {}, {.order = "project_key ASC"});
}

}  // namespace agents
