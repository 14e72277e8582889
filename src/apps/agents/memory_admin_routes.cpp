// The memory's administration routes under /api/agents/memory: authoring,
// the tree and bundle index, resource knowledge, projects and coverage
// reports and the Markdown corpus, for administrators only.

#include <nlohmann/json.hpp>

#include "accessctl/access.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/memory_service.hpp"
#include "global/readjson.hpp"
#include "web/routes.hpp"

namespace agents {

using internal::Log;

namespace {

struct SlugBody {
  std::string Slug;
  static void Describe(rec::Record<SlugBody>& r) {
    r.Name("agents.memory.SlugBody");
    r.Field("Slug", &SlugBody::Slug).Json("slug").Rules("required");
  }
};

struct FlagStaleBody {
  std::string Slug;
  bool Stale = false;
  std::string Note;
  static void Describe(rec::Record<FlagStaleBody>& r) {
    r.Name("agents.memory.FlagStaleBody");
    r.Field("Slug", &FlagStaleBody::Slug).Json("slug").Rules("required");
    r.Field("Stale", &FlagStaleBody::Stale).Json("stale");
    r.Field("Note", &FlagStaleBody::Note).Json("note");
  }
};

struct IDBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<IDBody>& r) {
    r.Name("agents.memory.IDBody");
    r.Field("ID", &IDBody::ID).Json("id").Rules("required");
  }
};

struct ImportBody {
  std::string InDir;
  bool Force = false;
  static void Describe(rec::Record<ImportBody>& r) {
    r.Name("agents.memory.ImportBody");
    r.Field("InDir", &ImportBody::InDir).Json("inDir");
    r.Field("Force", &ImportBody::Force).Json("force");
  }
};

void MemAdminGuard(web::Ctx& c) {
  if (!accessctl::IsAllowAll(accessctl::CurrentRoleID(c))) {
    c.SendJSON(global::FailBody(global::kCodeInvalidInput, std::string("Admin role required.")));
    return;
  }
  c.Next();
}

// A failed operation: not found, then a validation message, then any other.
void ReplyMemErr(web::Ctx& c, const global::Error& err) {
  if (err.Is(global::errs::kNotFound))
    return global::ReplyFail(c, Log(), global::kCodeNotFound, "Not found", err);
  if (const auto* v = err.As<ValidationError>())
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, v->Message, err);
  global::ReplyFail(c, Log(), global::kCodeInternal, "Internal error.", err);
}

std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

class MemoryAdminRoutes {
 public:
  explicit MemoryAdminRoutes(MemoryStore* store) : store_(store) {}

  void CreateArticle(web::Ctx& c) {
    if (!Ready(c)) return;
    CreateArticleRequest in;
    if (!global::ReadJSON(c, in)) return;
    auto r = store_->CreateArticleCore(c.Context(), in);
    if (!r.ok()) return ReplyMemErr(c, r.error());
    global::ReplyOK(c, r->ToJSON());
  }
  void UpdateArticle(web::Ctx& c) {
    if (!Ready(c)) return;
    UpdateArticleRequest in;
    if (!global::ReadJSON(c, in)) return;
    auto r = store_->UpdateArticleCore(c.Context(), in);
    if (!r.ok()) return ReplyMemErr(c, r.error());
    global::ReplyOK(c, r->ToJSON());
  }
  void DeleteArticle(web::Ctx& c) {
    if (!Ready(c)) return;
    SlugBody in;
    if (!global::ReadJSON(c, in)) return;
    if (auto err = store_->DeleteArticleCore(c.Context(), in.Slug)) return ReplyMemErr(c, err);
    global::ReplyOK(c);
  }
  void FlagStale(web::Ctx& c) {
    if (!Ready(c)) return;
    FlagStaleBody in;
    if (!global::ReadJSON(c, in)) return;
    auto r = store_->FlagStaleCore(c.Context(), in.Slug, in.Stale, in.Note);
    if (!r.ok()) return ReplyMemErr(c, r.error());
    global::ReplyOK(c, *r);
  }
  void Tree(web::Ctx& c) {
    if (!Ready(c)) return;
    auto tree = store_->GetTree(c.Context());
    if (!tree.ok()) return ReplyMemErr(c, tree.error());
    json::Value list = json::Value::array();
    for (const auto& n : *tree) list.push_back(n.ToJSON());
    global::ReplyOK(c, list);
  }
  void Index(web::Ctx& c) {
    if (!Ready(c)) return;
    global::ReplyOK(c, store_->BuildBundleIndex(c.Context()));
  }
  void ResourceKnowledge(web::Ctx& c) {
    if (!Ready(c)) return;
    const std::string resource(c.Query("resource"));
    if (Blank(resource))
      return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "resource parameter is required");
    global::ReplyOK(c, store_->RunGetResourceKnowledge(c.Context(), resource));
  }
  void Projects(web::Ctx& c) {
    if (!Ready(c)) return;
    auto list = store_->ListProjects(c.Context());
    if (!list.ok()) return ReplyMemErr(c, list.error());
    std::vector<json::Raw> out;
    for (const auto& p : *list) out.push_back(p.ToJSON());
    global::ReplyOK(c, out);
  }
  void CreateProject(web::Ctx& c) {
    if (!Ready(c)) return;
    CreateProjectInput in;
    if (!global::ReadJSON(c, in)) return;
    auto p = store_->CreateProjectCore(c.Context(), in);
    if (!p.ok()) return ReplyMemErr(c, p.error());
    global::ReplyOK(c, p->ToJSON());
  }
  void UpdateProject(web::Ctx& c) {
    if (!Ready(c)) return;
    UpdateProjectInput in;
    if (!global::ReadJSON(c, in)) return;
    auto p = store_->UpdateProjectCore(c.Context(), in);
    if (!p.ok()) return ReplyMemErr(c, p.error());
    global::ReplyOK(c, p->ToJSON());
  }
  void DeleteProject(web::Ctx& c) {
    if (!Ready(c)) return;
    IDBody in;
    if (!global::ReadJSON(c, in)) return;
    if (auto err = store_->DeleteProjectCore(c.Context(), in.ID)) return ReplyMemErr(c, err);
    global::ReplyOK(c);
  }
  void CoverageReport(web::Ctx& c) {
    if (!Ready(c)) return;
    const auto report = store_->RunCoverageReport(c.Context(), std::string(c.Query("project")),
                                                  SplitCommas(c.Query("refs")), false);
    store_->StoreCoverageResults(c.Context(), report);
    global::ReplyOK(c, report);
  }
  void Export(web::Ctx& c) {
    if (!Ready(c)) return;
    auto r = store_->ExportCorpusOKF(c.Context(), std::string(c.Query("outDir")));
    if (!r.ok()) return ReplyMemErr(c, r.error());
    global::ReplyOK(c, *r);
  }
  void Import(web::Ctx& c) {
    if (!Ready(c)) return;
    ImportBody in;
    if (!global::ReadJSON(c, in)) return;
    auto r = store_->ImportCorpusOKF(c.Context(), in.InDir, in.Force);
    if (!r.ok()) return ReplyMemErr(c, r.error());
    global::ReplyOK(c, *r);
  }
  void CoverageResults(web::Ctx& c) {
    if (!Ready(c)) return;
    auto rows = store_->CoverageResults(c.Context());
    if (!rows.ok()) return ReplyMemErr(c, rows.error());
    global::ReplyOK(c, *rows);
  }

 private:
  bool Ready(web::Ctx& c) {
    if (store_ != nullptr) return true;
    c.SendJSON(global::FailBody(global::kCodeInternal, std::string("memory surface unavailable")));
    return false;
  }
  MemoryStore* store_;
};

namespace {

constexpr web::Guard kAdminOnly[] = {MemAdminGuard};
using R = MemoryAdminRoutes;
constexpr web::Route<R> kAdminRoutes[] = {
    {"POST", "/memory/articles/create", &R::CreateArticle, {}, kAdminOnly},
    {"POST", "/memory/articles/update", &R::UpdateArticle, {}, kAdminOnly},
    {"POST", "/memory/articles/delete", &R::DeleteArticle, {}, kAdminOnly},
    {"POST", "/memory/articles/flag-stale", &R::FlagStale, {}, kAdminOnly},
    {"GET", "/memory/tree", &R::Tree, {}, kAdminOnly},
    {"GET", "/memory/index", &R::Index, {}, kAdminOnly},
    {"GET", "/memory/resource-knowledge", &R::ResourceKnowledge, {}, kAdminOnly},
    {"GET", "/memory/projects", &R::Projects, {}, kAdminOnly},
    {"POST", "/memory/projects/create", &R::CreateProject, {}, kAdminOnly},
    {"POST", "/memory/projects/update", &R::UpdateProject, {}, kAdminOnly},
    {"POST", "/memory/projects/delete", &R::DeleteProject, {}, kAdminOnly},
    {"GET", "/memory/coverage/report", &R::CoverageReport, {}, kAdminOnly},
    {"GET", "/memory/coverage/report/results", &R::CoverageResults, {}, kAdminOnly},
    {"GET", "/memory/export/okf", &R::Export, {}, kAdminOnly},
    {"POST", "/memory/import/okf", &R::Import, {}, kAdminOnly},
};

}  // namespace

global::Error MemoryService::MountAdminRoutes(web::RouteGroup& api) {
  admin_routes_ = std::make_shared<MemoryAdminRoutes>(&store_);
  return web::Mount(api, std::weak_ptr<MemoryAdminRoutes>(admin_routes_), kAdminRoutes);
}

}  // namespace agents
