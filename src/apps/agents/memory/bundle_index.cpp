// Two read-only overviews of the memory: the bundle index (the corpus's
// table of contents with the projects' coverage gaps) and the articles
// about one resource.

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "apps/agents/memory/store.hpp"

namespace agents {

namespace {

using Ordered = nlohmann::ordered_json;

constexpr std::string_view kConventionsSlug = "terminal-conventions";
constexpr std::size_t kTopGaps = 20;

std::string Trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string TypeOf(const MemoryArticle& a) {
  std::string t = Trimmed(a.Type);
  return t.empty() ? "reference" : t;
}

Ordered Ref(const MemoryArticle& a) {
  Ordered r;
  r["slug"] = a.Slug;
  r["title"] = a.Title;
  if (!a.Description.empty()) r["description"] = a.Description;
  if (a.Stale) r["stale"] = true;
  if (!a.StaleNote.empty()) r["staleNote"] = a.StaleNote;
  return r;
}

// An empty list is written as null.
Ordered ListOrNull(Ordered list) { return list.empty() ? Ordered() : std::move(list); }

std::vector<MemoryArticle> ByTitle(const context::Context& c, const db::DB& h, std::string_view where,
                                   const db::Args& args) {
  auto rows = h.WithContext(c).Find<MemoryArticle>(where, args, {.order = "title ASC, slug ASC"});
  if (!rows.ok()) return {};
  // Byte order whatever the database's collation.
  std::stable_sort(rows->begin(), rows->end(),
                   [](const MemoryArticle& a, const MemoryArticle& b) { return a.Title < b.Title; });
  return std::move(rows).value();
}

}  // namespace

json::Raw MemoryStore::BuildBundleIndex(const context::Context& c) const {
  const std::vector<MemoryArticle> all = ByTitle(c, db_, "", {});
  Ordered out = Ordered::object();
  for (const auto& a : all)
    if (a.Slug == "terminal-agents-root") out["root"] = Ref(a);
  for (const auto& a : all)
    if (a.Slug == kConventionsSlug) out["conventions"] = Ref(a);

  std::map<std::string, std::vector<const MemoryArticle*>> groups;
  std::map<std::string, std::int64_t> tags;
  Ordered resources = Ordered::array(), stale = Ordered::array();
  for (const auto& a : all) {
    groups[TypeOf(a)].push_back(&a);
    if (a.Tags)
      for (const auto& t : *a.Tags)
        if (auto tt = Trimmed(t); !tt.empty()) tags[tt]++;
    if (auto r = Trimmed(a.Resource); !r.empty()) {
      Ordered e;
      e["resource"] = r;
      e["slug"] = a.Slug;
      e["title"] = a.Title;
      resources.push_back(std::move(e));
    }
    if (a.Stale) stale.push_back(Ref(a));
  }
  Ordered by_type = Ordered::array();
  for (const auto& [type, list] : groups) {
    Ordered g;
    g["type"] = type;
    g["count"] = list.size();
    Ordered refs = Ordered::array();
    for (const MemoryArticle* a : list) refs.push_back(Ref(*a));
    g["articles"] = std::move(refs);
    by_type.push_back(std::move(g));
  }
  std::vector<std::pair<std::string, std::int64_t>> counted(tags.begin(), tags.end());
  std::stable_sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Ordered by_tag = Ordered::array();
  for (const auto& [tag, n] : counted) by_tag.push_back(Ordered{{"tag", tag}, {"count", n}});

  out["byType"] = ListOrNull(std::move(by_type));
  out["byTag"] = ListOrNull(std::move(by_tag));
  out["resources"] = ListOrNull(std::move(resources));
  out["recentStale"] = ListOrNull(std::move(stale));

  // The cached lists only: the index never clones.
  const CoverageReportResult report = RunCoverageReport(c, "", {}, true);
  std::size_t total = 0;
  Ordered top = Ordered::array();
  for (const auto& p : report.Projects) {
    if (!p.Uncovered) continue;
    total += p.Uncovered->size();
    for (const auto& u : *p.Uncovered)
      if (top.size() < kTopGaps) top.push_back(u);
  }
  if (total > 0 || !report.Projects.empty()) {
    Ordered gaps;
    gaps["totalGaps"] = total;
    gaps["topGaps"] = ListOrNull(std::move(top));
    out["coverageGaps"] = std::move(gaps);
  }
  return json::Raw{out.dump()};
}

json::Raw MemoryStore::RunGetResourceKnowledge(const context::Context& c, const std::string& resource) const {
  const std::string want = Trimmed(resource);
  std::vector<MemoryArticle> found;
  if (!want.empty()) found = ByTitle(c, db_, "resource = ?", {want});
  Ordered out;
  out["status"] = found.empty() ? "gap" : "found";
  out["resource"] = want;
  if (!found.empty()) {
    Ordered list = Ordered::array();
    for (const auto& a : found) {
      Ordered e;
      e["slug"] = a.Slug;
      e["title"] = a.Title;
      if (!a.Description.empty()) e["description"] = a.Description;
      e["type"] = TypeOf(a);
      if (a.Stale) e["stale"] = true;
      if (!a.StaleNote.empty()) e["staleNote"] = a.StaleNote;
      list.push_back(std::move(e));
    }
    out["articles"] = std::move(list);
  }
  return json::Raw{out.dump()};
}

}  // namespace agents
