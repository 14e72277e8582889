// The memory's admin MCP tools: thin adapters over the memory store that
// write and maintain the one memory of the instance. The memory and the
// projects' git tokens belong to the whole instance, so the writing tools
// and the project tools also need a caller whose role allows everything.

#include <nlohmann/json.hpp>

#include "accessctl/access.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/memory_service.hpp"
#include "mcp/builder.hpp"

namespace agents {

namespace {

namespace m = ::mcp;
using Res = global::Result<m::CallToolResult>;

constexpr const char* kRead = "agentmem.read";
constexpr const char* kWrite = "agentmem.write";
constexpr const char* kAdminOnly = "Admin role required.";

struct NoInput {
  static void Describe(rec::Record<NoInput>& r) { r.Name("agents.mcp.MemNoInput"); }
};

struct CreateArticleInput {
  std::string Title, Slug, Content;
  std::vector<std::string> Coverage;
  std::string Resource, Type;
  std::vector<std::string> Tags;
  std::string Description;
  std::vector<std::string> SeeAlso;
  std::string Path;
  std::optional<std::uint64_t> ProjectID;
  static void Describe(rec::Record<CreateArticleInput>& r) {
    using I = CreateArticleInput;
    r.Name("agents.mcp.MemCreateArticle");
    r.Field("Title", &I::Title).Json("title").Doc("article title");
    r.Field("Slug", &I::Slug)
        .Json("slug")
        .Doc("stable repo-rooted dashed slug (e.g. terminal-datasrc-dispatch). Set once at create; never "
             "auto-changed.");
    r.Field("Content", &I::Content).Json("content").OmitEmpty().Doc("article content in Markdown");
    r.Field("Coverage", &I::Coverage)
        .Json("coverage")
        .OmitEmpty()
        .Doc("repo-relative glob patterns this article owns (e.g. terminal/datasrc/actor/**). resolve matches these. "
             "May be empty for resource-anchored articles.");
    r.Field("Resource", &I::Resource)
        .Json("resource")
        .OmitEmpty()
        .Doc("canonical URI of the thing this article describes (e.g. db://account, /srv/web/ukv-elements/ukv-dialog); "
             "get_resource_knowledge matches it exactly");
    r.Field("Type", &I::Type)
        .Json("type")
        .OmitEmpty()
        .Doc("free-form type: 'package', 'sysapp', 'app', 'db-schema', 'ui-component', 'convention', 'playbook', "
             "'external-api', 'reference'. Open set — add new types freely.");
    r.Field("Tags", &I::Tags).Json("tags").OmitEmpty().Doc("cross-cutting labels for browse/filter");
    r.Field("Description", &I::Description)
        .Json("description")
        .OmitEmpty()
        .Doc("single-sentence summary for index and search previews");
    r.Field("SeeAlso", &I::SeeAlso)
        .Json("seeAlso")
        .OmitEmpty()
        .Doc("breadcrumbs: slugs or resource URIs that resolve returns alongside owners. Does NOT claim ownership — "
             "just relevant context.");
    r.Field("Path", &I::Path)
        .Json("path")
        .OmitEmpty()
        .Doc("optional explicit tree placement (overrides the path derived from coverage/resource; warns on "
             "disagreement)");
    r.Field("ProjectID", &I::ProjectID)
        .Json("projectId")
        .OmitEmpty()
        .Doc("optional project ID. When nil, derived from slug prefix. Pass 0 to suppress.");
  }
};

struct UpdateArticleInput {
  std::string Slug;
  std::optional<std::string> Title, Content;
  std::optional<std::vector<std::string>> Coverage;
  std::optional<std::string> Resource, Type;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::string> Description;
  std::optional<std::vector<std::string>> SeeAlso;
  std::optional<bool> Stale;
  std::optional<std::string> StaleNote, LastVerifiedCommit;
  std::optional<std::uint64_t> ProjectID;
  static void Describe(rec::Record<UpdateArticleInput>& r) {
    using I = UpdateArticleInput;
    r.Name("agents.mcp.MemUpdateArticle");
    r.Field("Slug", &I::Slug).Json("slug").Doc("current slug of the article to update");
    r.Field("Title", &I::Title).Json("title").OmitEmpty().Doc("new title (optional)");
    r.Field("Content", &I::Content).Json("content").OmitEmpty().Doc("new content in Markdown (optional)");
    r.Field("Coverage", &I::Coverage)
        .Json("coverage")
        .OmitEmpty()
        .Doc("new coverage globs (optional). Re-places the tree node.");
    r.Field("Resource", &I::Resource).Json("resource").OmitEmpty().Doc("new resource URI (optional)");
    r.Field("Type", &I::Type).Json("type").OmitEmpty().Doc("new type (optional)");
    r.Field("Tags", &I::Tags).Json("tags").OmitEmpty().Doc("new tags (optional)");
    r.Field("Description", &I::Description).Json("description").OmitEmpty().Doc("new description (optional)");
    r.Field("SeeAlso", &I::SeeAlso).Json("seeAlso").OmitEmpty().Doc("new seeAlso breadcrumbs (optional)");
    r.Field("Stale", &I::Stale).Json("stale").OmitEmpty().Doc("new stale state (optional)");
    r.Field("StaleNote", &I::StaleNote).Json("staleNote").OmitEmpty().Doc("stale note (optional)");
    r.Field("LastVerifiedCommit", &I::LastVerifiedCommit)
        .Json("lastVerifiedCommit")
        .OmitEmpty()
        .Doc("the commit SHA the article was verified against (optional; stamps lastVerifiedAt=now())");
    r.Field("ProjectID", &I::ProjectID)
        .Json("projectId")
        .OmitEmpty()
        .Doc("optional project ID to assign the article to. Pass 0 to unassign.");
  }
};

struct SlugInput {
  std::string Slug;
  static void Describe(rec::Record<SlugInput>& r) {
    r.Name("agents.mcp.MemSlug");
    r.Field("Slug", &SlugInput::Slug).Json("slug").Doc("article slug");
  }
};

struct FlagStaleInput {
  std::string Slug;
  bool Stale = false;
  std::string Note;
  static void Describe(rec::Record<FlagStaleInput>& r) {
    r.Name("agents.mcp.MemFlagStale");
    r.Field("Slug", &FlagStaleInput::Slug).Json("slug").Doc("article slug");
    r.Field("Stale", &FlagStaleInput::Stale).Json("stale").Doc("true to flag stale, false to clear");
    r.Field("Note", &FlagStaleInput::Note).Json("note").OmitEmpty().Doc("optional stale note");
  }
};

struct ResourceInput {
  std::string Resource;
  static void Describe(rec::Record<ResourceInput>& r) {
    r.Name("agents.mcp.MemResource");
    r.Field("Resource", &ResourceInput::Resource)
        .Json("resource")
        .Doc("canonical URI of the external thing about to be used (e.g. db://account, "
             "/srv/web/ukv-elements/ukv-dialog, pattern://list-view-action-header)");
  }
};

struct CreateProjectArgs {
  std::string Key, Label, CloneURL, Token;
  std::vector<std::string> Refs;
  std::string UnitMode;
  std::vector<std::string> Ignore;
  std::int64_t Order = 0;
  std::optional<bool> Enabled;
  static void Describe(rec::Record<CreateProjectArgs>& r) {
    using I = CreateProjectArgs;
    r.Name("agents.mcp.MemCreateProject");
    r.Field("Key", &I::Key)
        .Json("key")
        .Doc("project key — a single clean path segment (lowercase, [a-z0-9_-]). Becomes the workspace-root prefix "
             "for coverage globs, slugs, and tree root.");
    r.Field("Label", &I::Label).Json("label").Doc("human-readable project label");
    r.Field("CloneURL", &I::CloneURL).Json("cloneUrl").Doc("git clone URL (required)");
    r.Field("Token", &I::Token).Json("token").OmitEmpty().Doc("optional git auth token (encrypted at rest)");
    r.Field("Refs", &I::Refs)
        .Json("refs")
        .Doc("git refs to track, e.g. [\"refs/heads/main\"]. At least one required.");
    r.Field("UnitMode", &I::UnitMode)
        .Json("unitMode")
        .OmitEmpty()
        .Doc("unit walk mode: 'directories' (default) or 'doc-only'");
    r.Field("Ignore", &I::Ignore)
        .Json("ignore")
        .OmitEmpty()
        .Doc("glob patterns for dirs to exclude from coverage gap scanning");
    r.Field("Order", &I::Order).Json("order").OmitEmpty().Doc("display order");
    r.Field("Enabled", &I::Enabled).Json("enabled").OmitEmpty().Doc("whether the project is active (default true)");
  }
};

struct UpdateProjectArgs {
  std::uint64_t ID = 0;
  std::optional<std::string> Label, CloneURL, Token;
  std::optional<std::vector<std::string>> Refs;
  std::optional<std::string> UnitMode;
  std::optional<std::vector<std::string>> Ignore;
  std::optional<std::int64_t> Order;
  std::optional<bool> Enabled;
  static void Describe(rec::Record<UpdateProjectArgs>& r) {
    using I = UpdateProjectArgs;
    r.Name("agents.mcp.MemUpdateProject");
    r.Field("ID", &I::ID).Json("id").Doc("project ID");
    r.Field("Label", &I::Label).Json("label").OmitEmpty().Doc("new label (optional)");
    r.Field("CloneURL", &I::CloneURL).Json("cloneUrl").OmitEmpty().Doc("new clone URL (optional)");
    r.Field("Token", &I::Token).Json("token").OmitEmpty().Doc("new git auth token (optional)");
    r.Field("Refs", &I::Refs).Json("refs").OmitEmpty().Doc("new refs (optional)");
    r.Field("UnitMode", &I::UnitMode).Json("unitMode").OmitEmpty().Doc("new unit mode (optional)");
    r.Field("Ignore", &I::Ignore).Json("ignore").OmitEmpty().Doc("new ignore globs (optional)");
    r.Field("Order", &I::Order).Json("order").OmitEmpty().Doc("new display order (optional)");
    r.Field("Enabled", &I::Enabled).Json("enabled").OmitEmpty().Doc("new enabled state (optional)");
  }
};

struct DeleteProjectInput {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<DeleteProjectInput>& r) {
    r.Name("agents.mcp.MemDeleteProject");
    r.Field("ID", &DeleteProjectInput::ID).Json("id").Doc("project ID to delete (cascades to all articles)");
  }
};

struct CoverageReportInput {
  std::string Project;
  std::vector<std::string> Refs;
  bool SkipRefresh = false;
  static void Describe(rec::Record<CoverageReportInput>& r) {
    r.Name("agents.mcp.MemCoverageReport");
    r.Field("Project", &CoverageReportInput::Project).Json("project").OmitEmpty();
    r.Field("Refs", &CoverageReportInput::Refs).Json("refs").OmitEmpty();
    r.Field("SkipRefresh", &CoverageReportInput::SkipRefresh).Json("skipRefresh").OmitEmpty();
  }
};

struct ExportInput {
  std::string OutDir;
  static void Describe(rec::Record<ExportInput>& r) {
    r.Name("agents.mcp.MemExport");
    r.Field("OutDir", &ExportInput::OutDir)
        .Json("outDir")
        .OmitEmpty()
        .Doc("optional: output folder beneath <AppDataDir>/export/ (a relative name). Defaults to "
             "<AppDataDir>/export/.");
  }
};

struct ImportInput {
  std::string InDir;
  bool Force = false;
  static void Describe(rec::Record<ImportInput>& r) {
    r.Name("agents.mcp.MemImport");
    r.Field("InDir", &ImportInput::InDir)
        .Json("inDir")
        .Doc("input folder beneath <AppDataDir>/import/ (a relative name) containing OKF-shaped .md files "
             "(required)");
    r.Field("Force", &ImportInput::Force)
        .Json("force")
        .OmitEmpty()
        .Doc("overwrite existing DB articles with file content (default: skip existing)");
  }
};

// The failure's text: a validation failure's message alone, any other the
// whole wrapped text.
m::CallToolResult Failed(const global::Error& err) {
  if (const auto* v = err.As<ValidationError>()) return m::ErrorResult(v->Message);
  return m::ErrorResult(err.Text());
}

m::CallToolResult Raw(const json::Raw& raw) {
  return m::TextResult(nlohmann::ordered_json::parse(raw.text).dump(2));
}

template <class T>
Res JSONOf(const T& v) {
  return m::JSONResult(rec::ToValue(v));
}

// What a handler does with the service, once the service and (for the
// guarded tools) the caller's role have been checked.
template <class In>
using Body = std::function<Res(const context::Context&, MemoryStore&, const In&)>;

struct Tool {
  const char* name;
  const char* scope;
  double rps;
  int burst;
  bool destructive;
  const char* summary;
  const char* description;
  // The caller's role must allow everything.
  bool admin;
};

template <class In>
global::Error Declare(const std::weak_ptr<MemoryService>& weak, const Tool& t, Body<In> body) {
  return m::RegisterTool<In>()
      .AppWithIDs(std::string(kAppID), "agents")
      .Tool(t.name)
      .Summary(t.summary)
      .Description(t.description)
      .Scope(t.scope)
      .RateLimit(t.rps, t.burst, "api_key")
      .Destructive(t.destructive)
      .RequireAuth(true)
      .Handler([weak, admin = t.admin, body](const context::Context& c, const m::CallToolRequest&, const In& in,
                                             const externalapi::APIKey& key) -> Res {
        auto s = weak.lock();
        if (!s) return m::ErrorResult("memory is not available");
        if (admin && !accessctl::UserIsAllowAll(key.UserID)) return m::ErrorResult(kAdminOnly);
        return body(c, s->Store(), in);
      })
      .Build();
}

std::string TrimmedOf(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1));
}

}  // namespace

global::Error RegisterMemoryAdminMCPTools(const std::shared_ptr<MemoryService>& svc) {
  std::weak_ptr<MemoryService> w = svc;
  if (auto err = Declare<CreateArticleInput>(
          w,
          {"agentmem_create_article", kWrite, 2, 5, false, "Write a new memory article",
           "Create a new agent-memory article. Sets coverage (authoritative ownership globs) and auto-places in the "
           "mirrored tree. Slug is a stable handle — set once, never auto-changed. Optional path overrides tree "
           "placement derived from coverage[0] (path wins, with a warning on disagreement). Ownership overlap is "
           "NEVER blocked — the response carries a conflicts array if another article's coverage intersects.",
           true},
          [](const context::Context& c, MemoryStore& st, const CreateArticleInput& in) -> Res {
            auto r = st.CreateArticleCore(c, {.Title = in.Title,
                                              .Slug = in.Slug,
                                              .Content = in.Content,
                                              .Coverage = in.Coverage,
                                              .Resource = in.Resource,
                                              .Type = in.Type,
                                              .Tags = in.Tags,
                                              .Description = in.Description,
                                              .SeeAlso = in.SeeAlso,
                                              .ProjectID = in.ProjectID,
                                              .Path = in.Path});
            if (!r.ok()) return Failed(r.error());
            return m::JSONResult(r->ToJSON());
          }))
    return err;
  if (auto err = Declare<UpdateArticleInput>(
          w,
          {"agentmem_update_article", kWrite, 2, 5, false, "Edit an existing memory article",
           "Partial update of an agent-memory article by slug. Pointer fields distinguish not-provided from "
           "explicitly-empty. When coverage changes the tree node is auto re-placed. Optional lastVerifiedCommit "
           "stamps lastVerifiedAt=now() (informational; staleness gating is the explicit stale flag, not commit "
           "diffing).",
           true},
          [](const context::Context& c, MemoryStore& st, const UpdateArticleInput& in) -> Res {
            auto r = st.UpdateArticleCore(c, {.Slug = in.Slug,
                                              .Title = in.Title,
                                              .Content = in.Content,
                                              .Coverage = in.Coverage,
                                              .Resource = in.Resource,
                                              .Type = in.Type,
                                              .Tags = in.Tags,
                                              .Description = in.Description,
                                              .SeeAlso = in.SeeAlso,
                                              .Stale = in.Stale,
                                              .StaleNote = in.StaleNote,
                                              .LastVerifiedCommit = in.LastVerifiedCommit,
                                              .ProjectID = in.ProjectID});
            if (!r.ok()) return Failed(r.error());
            return m::JSONResult(r->ToJSON());
          }))
    return err;
  if (auto err = Declare<SlugInput>(
          w,
          {"agentmem_delete_article", kWrite, 2, 5, true, "Delete a memory article",
           "Delete an agent-memory article by slug. Also removes its tree placement and rebuilds the FTS index.", true},
          [](const context::Context& c, MemoryStore& st, const SlugInput& in) -> Res {
            if (auto e = st.DeleteArticleCore(c, in.Slug)) {
              if (e.Is(global::errs::kNotFound)) return m::ErrorResult("Article not found: " + in.Slug);
              return e;
            }
            return m::JSONResult(json::Value{{"deleted", true}});
          }))
    return err;
  if (auto err = Declare<FlagStaleInput>(
          w,
          {"agentmem_flag_stale", kWrite, 2, 5, false, "Mark an article outdated or clear the flag",
           "Set or clear the drift banner on an article. Surfaced in resolve output. Use for closeout: after "
           "verifying content against the current code, pass stale=false to clear.",
           true},
          [](const context::Context& c, MemoryStore& st, const FlagStaleInput& in) -> Res {
            auto r = st.FlagStaleCore(c, in.Slug, in.Stale, in.Note);
            if (!r.ok()) return Failed(r.error());
            return JSONOf(*r);
          }))
    return err;
  if (auto err = Declare<NoInput>(
          w,
          {"agentmem_get_tree", kRead, 5, 10, false, "Show the memory's category tree",
           "Get the full path-mirror category tree (the navigation view of coverage). The tree aspires to mirror the "
           "repo filesystem but is not validated against it — coverage (not the tree) is the authoritative code↔doc "
           "link.",
           false},
          [](const context::Context& c, MemoryStore& st, const NoInput&) -> Res {
            auto tree = st.GetTree(c);
            if (!tree.ok()) return tree.error();
            json::Value list = json::Value::array();
            for (const auto& n : *tree) list.push_back(n.ToJSON());
            return m::JSONResult(list);
          }))
    return err;
  if (auto err = Declare<NoInput>(
          w,
          {"agentmem_index", kRead, 5, 10, false, "Summarize what's in the memory collection",
           "KEYSTONE for session start. Returns a lean computed bundle index: articles grouped by type, tag taxonomy, "
           "documented resources, recent stale flags, and coverage gap count. Never stored as a row — computed fresh "
           "each call. Use this BEFORE searching to see what exists in the corpus. Call it once at session start.",
           false},
          [](const context::Context& c, MemoryStore& st, const NoInput&) -> Res {
            return Raw(st.BuildBundleIndex(c));
          }))
    return err;
  if (auto err = Declare<CoverageReportInput>(
          w,
          {"agentmem_coverage_report", kRead, 5, 10, false, "Find code areas lacking memory coverage",
           "List repo packages/dirs that have NO covering article — the self-learning gap signal. Each enabled "
           "project's configured refs are cloned with the git client, cached by commit hash so a clone happens only "
           "when the ref moves, walked per unit mode, united and de-duplicated across refs, and matched against the "
           "coverage globs. Returns per-project partial results + per-(project,ref) errors — a failure on one "
           "project never aborts the whole report. doc-only projects are skipped entirely.",
           false},
          [](const context::Context& c, MemoryStore& st, const CoverageReportInput& in) -> Res {
            return JSONOf(st.RunCoverageReport(c, in.Project, in.Refs, in.SkipRefresh));
          }))
    return err;
  if (auto err = Declare<ResourceInput>(
          w,
          {"agentmem_get_resource_knowledge", kRead, 5, 10, false, "Look up memory notes about a tool or library",
           "Before using an external thing (a library, a DB schema, a UI component, an API, a layout pattern): pass "
           "its canonical URI. Returns articles anchored to that resource (exact match), or a gap signal. "
           "Counterpart to resolve for resource-anchored knowledge. Do not assume an external thing has no gotchas "
           "— check first.",
           false},
          [](const context::Context& c, MemoryStore& st, const ResourceInput& in) -> Res {
            if (TrimmedOf(in.Resource).empty()) return m::ErrorResult("resource is required");
            return Raw(st.RunGetResourceKnowledge(c, in.Resource));
          }))
    return err;
  if (auto err = Declare<CreateProjectArgs>(
          w,
          {"agentmem_create_project", kWrite, 2, 5, false, "Track a git project for documentation gaps",
           "Create a new git project tracked by agentmem for coverage gap-checking. The project key becomes the "
           "workspace-root prefix for coverage globs, slugs, and the tree root. At least one ref is required.",
           true},
          [](const context::Context& c, MemoryStore& st, const CreateProjectArgs& in) -> Res {
            auto p = st.CreateProjectCore(c, {.Key = in.Key,
                                              .Label = in.Label,
                                              .CloneURL = in.CloneURL,
                                              .Token = in.Token,
                                              .Refs = in.Refs,
                                              .UnitMode = in.UnitMode,
                                              .Ignore = in.Ignore,
                                              .Order = in.Order,
                                              .Enabled = in.Enabled.value_or(true)});
            if (!p.ok()) return Failed(p.error());
            return Raw(p->ToJSON());
          }))
    return err;
  if (auto err = Declare<NoInput>(
          w,
          {"agentmem_list_projects", kRead, 5, 10, false, "List tracked git projects",
           "List all configured projects, ordered by display order. Returns key, label, clone URL, refs, unit mode, "
           "and enabled state.",
           true},
          [](const context::Context& c, MemoryStore& st, const NoInput&) -> Res {
            auto list = st.ListProjects(c);
            if (!list.ok()) return list.error();
            nlohmann::ordered_json out = nlohmann::ordered_json::array();
            for (const auto& p : *list) out.push_back(nlohmann::ordered_json::parse(p.ToJSON().text));
            return m::TextResult(out.dump(2));
          }))
    return err;
  if (auto err = Declare<UpdateProjectArgs>(
          w,
          {"agentmem_update_project", kWrite, 2, 5, false, "Change a tracked project's settings",
           "Update an existing project. Only provided fields are updated. Changes to clone URL, token, refs, unit "
           "mode, or ignore patterns clear the cached unit list so the next coverage report picks them up.",
           true},
          [](const context::Context& c, MemoryStore& st, const UpdateProjectArgs& in) -> Res {
            auto p = st.UpdateProjectCore(c, {.ID = in.ID,
                                              .Label = in.Label,
                                              .CloneURL = in.CloneURL,
                                              .Token = in.Token,
                                              .Refs = in.Refs,
                                              .UnitMode = in.UnitMode,
                                              .Ignore = in.Ignore,
                                              .Order = in.Order,
                                              .Enabled = in.Enabled});
            if (!p.ok()) return Failed(p.error());
            return Raw(p->ToJSON());
          }))
    return err;
  if (auto err = Declare<DeleteProjectInput>(
      w,
      {"agentmem_delete_project", kWrite, 2, 5, true, "Delete a project and all its articles",
       "Delete a project and all its articles (cascade). Irreversible.", true},
      [](const context::Context& c, MemoryStore& st, const DeleteProjectInput& in) -> Res {
        if (auto e = st.DeleteProjectCore(c, in.ID)) return Failed(e);
        return m::JSONResult(json::Value{{"deleted", true}});
      }))
    return err;
  // Both write files on the server: administrators only.
  if (auto err = Declare<ExportInput>(
          w,
          {"agentmem_export", kRead, 2, 5, false, "Save all memory articles as markdown files",
           "Export the entire agentmem corpus as OKF-shaped markdown files (one per article + auto-generated "
           "index.md + log.md) into outDir. Defaults to <AppDataDir>/export/. DB stays the authority; the file tree "
           "is the human-readable, committable mirror.",
           true},
          [](const context::Context& c, MemoryStore& st, const ExportInput& in) -> Res {
            auto r = st.ExportCorpusOKF(c, in.OutDir);
            if (!r.ok()) return Failed(r.error());
            return JSONOf(*r);
          }))
    return err;
  return Declare<ImportInput>(
      w,
      {"agentmem_import", kWrite, 1, 3, true, "Load memory articles from markdown files",
       "Import OKF-shaped markdown files from inDir into the agentmem corpus. Upserts by slug. DB wins by default "
       "(skip existing); pass force=true to overwrite. Skips index.md and log.md (OKF reserved filenames). Rebuilds "
       "tree + FTS after import.",
       true},
      [](const context::Context& c, MemoryStore& st, const ImportInput& in) -> Res {
        if (TrimmedOf(in.InDir).empty()) return m::ErrorResult("inDir is required");
        auto r = st.ImportCorpusOKF(c, in.InDir, in.Force);
        if (!r.ok()) return Failed(r.error());
        return JSONOf(*r);
      });
}

}  // namespace agents
