// The system prompt, context files, a task's model, the skill-change check
// and seed files.

#include "apps/agents/prompt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <set>

#include "aiproviders/aiproviders.hpp"
#include "apps/agents/browse_scope.hpp"
#include "apps/agents/context_files.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/internal/text.hpp"
#include "datasrc/manager.hpp"
#include "edition/edition.hpp"
#include "files/confined.hpp"
#include "files/files.hpp"
#include "files/server_paths.hpp"
#include "global/format.hpp"

namespace agents {

using internal::Blank;
using internal::Log;
using internal::Trim;

namespace {

bool ActiveStatus(std::string_view s) {
  return s == kStatusRunning || s == kStatusWaiting || s == kStatusNeedsAnswer || s == kStatusInterrupted;
}

// Up to `limit` + 1 bytes from an open descriptor, then cut to at most
// `limit` on a character boundary.
std::pair<std::string, bool> ReadCapped(int fd, std::size_t limit) {
  std::string data(limit + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t k = ::read(fd, data.data() + got, data.size() - got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return {"", false};
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  data.resize(got);
  return {std::string(json::CutUTF8(data, limit)), true};
}

}  // namespace

PromptSources DefaultPromptSources(const Store& store) {
  PromptSources s;
  s.store = &store;
  s.product_name = edition::Current().Branding.ProductName;
  const Store* st = &store;
  s.open_scope = [st](const context::Context& c, const Session& task) { return OpenSessionScope(c, *st, task); };
  s.resolve_context = [st](const context::Context& c, const Session& task) {
    return ResolveContext(c, *st, task.UserID, task.WorkspaceID, "");
  };
  // scope_filter stays empty: ContextFilesFor then applies the browse
  // scope of the task's workspace (ContextScopeFilter).
  s.transport = [st](const context::Context& c, const Session& task) { return SessionTransport(c, *st, task); };
  s.path_denied = [](const std::string& p) { return PathScopeDenied(p); };
  return s;
}

std::string RunContext::Get(const std::function<std::string()>& read) {
  std::lock_guard lock(mu_);
  if (!resolved_) {
    section_ = read();
    resolved_ = true;
  }
  return section_;
}

std::string SystemPrompt(const context::Context& c, const PromptSources& src, const Session& task,
                         const Skill* skill, RunContext* run) {
  std::string out = "You are the " + src.product_name +
                    " agent, a coding and trading-operations assistant working inside the Terminal. ";
  out += "Work in steps: use the provided tools to inspect and change files, then summarize. ";
  out += "Confirm before destructive or external actions.\n\n";
  if (src.open_scope) {
    auto scope = src.open_scope(c, task);
    if (scope.ok()) {
      ScopeCloser close(*scope);
      if (!scope->empty() && (!task.WorkspaceID.empty() || scope->size() > 1)) {
        out += "## Filesystem scope\n";
        out += global::Sprintf("Working directory (the default for relative paths): %s\n", (*scope)[0].Path);
        if (scope->size() > 1) {
          out += "Mounted project roots (address with absolute paths):\n";
          for (std::size_t i = 1; i < scope->size(); ++i) out += global::Sprintf("- %s\n", (*scope)[i].Path);
        }
        out +=
            "File tools accept relative paths (inside the working directory) and absolute paths under any mounted "
            "root; everything else is out of scope. Shell commands may write only inside these roots. ";
        out +=
            "Call project_info for workspace details, project_tasks to find/read other tasks of this project (with "
            "live status), and request_scope (needs user approval) when a directory outside the mounted roots is "
            "genuinely required.\n\n";
      }
    }
  }
  if (std::string siblings = SiblingTaskSummary(c, src.store, task); !siblings.empty()) out += siblings + "\n";
  if (skill != nullptr && !Blank(skill->Prompt)) out += "## Skill: " + skill->Name + "\n" + skill->Prompt + "\n\n";
  out += PinnedContext(c, src, task, run);
  return out;
}

std::string SiblingTaskSummary(const context::Context& c, const Store* store, const Session& task) {
  if (store == nullptr || task.ProjectID.empty()) return {};
  auto sessions = store->ProjectSessions(c, task.UserID, task.ProjectID, 200);
  if (!sessions.ok()) return {};
  std::map<std::string, std::string> names;
  if (auto ws = store->ListWorkspaces(c, task.UserID, task.ProjectID); ws.ok())
    for (const AgentWorkspace& w : *ws) names[w.ID] = w.Name;
  std::vector<const Session*> active;
  for (const Session& s : *sessions)
    if (s.ID != task.ID && ActiveStatus(s.Status)) active.push_back(&s);
  if (active.empty()) return {};
  std::string out = "## Sibling tasks\nOther tasks of this project are active right now:\n";
  for (std::size_t i = 0; i < active.size() && i < kSiblingsListed; ++i) {
    const Session& s = *active[i];
    auto it = names.find(s.WorkspaceID);
    out += global::Sprintf("- %s — %s, workspace %s\n", s.Title.empty() ? std::string("(untitled)") : s.Title,
                           s.Status, it == names.end() ? std::string("(none)") : it->second);
  }
  if (active.size() > kSiblingsListed)
    out += global::Sprintf("(+%d more — project_tasks action=list has the full picture)\n",
                           static_cast<std::int64_t>(active.size() - kSiblingsListed));
  out +=
      "Before reworking or committing shared files, check project_tasks (action=read) — a sibling may have "
      "uncommitted changes in the same tree.\n";
  return out;
}

std::string PinnedContext(const context::Context& c, const PromptSources& src, const Session& task,
                          RunContext* run) {
  if (run == nullptr) return ReadContextFiles(c, src, task);
  return run->Get([&] { return ReadContextFiles(c, src, task); });
}

std::vector<std::string> ContextFilesFor(const context::Context& c, const PromptSources& src, const Session& task) {
  if (task.WorkspaceID.empty() || !src.resolve_context) return {};
  auto list = src.resolve_context(c, task);
  if (!list.ok()) {
    Log().Warnf("context resolution failed for %s: %v", task.ID, list.error());
    return {};
  }
  if (src.scope_filter) return src.scope_filter(task.UserID, *list);
  if (src.store != nullptr) return ContextScopeFilter(c, *src.store, task.UserID, task.WorkspaceID)(*list);
  return std::move(list).value();
}

std::pair<std::string, bool> ReadLocalContextFile(const std::string& path, std::size_t limit) {
  // Non-blocking, so a pipe swapped in cannot hold the step; its type is
  // checked on what was opened.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st{};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return {"", false};
  // The file reached must itself lie outside the denied areas, whatever
  // link led to it.
  char real[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.Get());
  const ssize_t n = ::readlink(proc.c_str(), real, sizeof real - 1);
  if (n <= 0 || PathScopeDenied(std::string_view(real, static_cast<std::size_t>(n)))) return {"", false};
  if (files::IsServerFile(fd.Get())) return {"", false};
  return ReadCapped(fd.Get(), limit);
}

std::pair<std::string, bool> ReadRemoteContextFile(remote::Transport& t, const std::string& path, std::size_t limit) {
  auto st = t.Stat(path);
  if (!st.ok() || st->IsDir) return {"", false};
  auto data = t.ReadFile(path);
  if (!data.ok()) return {"", false};
  return {std::string(json::CutUTF8(*data, limit)), true};
}

std::string ReadContextFiles(const context::Context& c, const PromptSources& src, const Session& task) {
  const std::vector<std::string> paths = ContextFilesFor(c, src, task);
  if (paths.empty()) return {};
  std::shared_ptr<remote::Transport> t = src.transport ? src.transport(c, task) : nullptr;
  std::string out;
  for (const std::string& p : paths) {
    if (src.path_denied && src.path_denied(p)) continue;
    auto [content, ok] = t ? ReadRemoteContextFile(*t, p, kContextPromptMax) : ReadLocalContextFile(p, kContextPromptMax);
    if (!ok) continue;
    out += "## Context file: " + p + "\n" + content + "\n\n";
  }
  return out;
}

ModelSources DefaultModelSources() {
  ModelSources s;
  s.connection = [](std::uint64_t id) -> global::Result<ModelConnection> {
    auto mgr = datasrc::Manager();
    if (!mgr) return global::Error::New("data source manager is not initialized");
    auto conn = mgr->GetDecryptedConnection(id);
    if (!conn.ok()) return conn.error();
    return ModelConnection{.UserID = conn->UserID, .Service = conn->Service, .Configuration = conn->Configuration};
  };
  s.build = [](const std::string& service, const std::string& model, const json::Value& config) {
    return aiproviders::NewLanguageModel(service, model, config);
  };
  return s;
}

global::Result<TaskModel> ModelFor(const ModelSources& src, const Session& task) {
  if (task.Model.empty() || task.ConnectionID == 0)
    return global::Error::New("session has no model/connection bound; pick one in the context bar");
  auto conn = src.connection(task.ConnectionID);
  if (!conn.ok()) return conn.error();
  if (conn->UserID != task.UserID)
    return global::Errorf("connection %d is not owned by the session owner", task.ConnectionID);
  auto model = src.build(conn->Service, task.Model, conn->Configuration);
  if (!model.ok()) return global::Errorf("build model: %w", model.error());
  return TaskModel{.model = std::move(model).value(), .provider = conn->Service};
}

bool SkillChangedSinceHeader(const context::Context& c, const Store& store, const std::string& session_id,
                             const Session& task) {
  auto ev = store.LastEventOfType(c, session_id, agentcore::kRequestHeader);
  if (!ev.ok() || !ev->has_value()) return false;
  auto data = json::Parse((*ev)->Data);
  if (!data.ok() || !data->is_object()) return false;
  const auto it = data->find("skill");
  std::string recorded;
  if (it != data->end()) {
    if (it->is_string()) {
      recorded = it->get<std::string>();
    } else if (!it->is_null()) {
      return false;
    }
  }
  return recorded != task.SkillID;
}

namespace {

// The directory `rel` beneath `root`, each missing step made with 0755;
// no step may be a link.
global::Result<files::UniqueFd> SeedDir(int root, const std::string& rel) {
  files::UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur.Valid()) return files::MakePathError("open", ".", errno);
  if (rel == ".") return cur;
  std::size_t from = 0;
  while (from <= rel.size()) {
    const std::size_t slash = rel.find('/', from);
    const std::string part = rel.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (::mkdirat(cur.Get(), part.c_str(), 0755) != 0 && errno != EEXIST)
      return files::MakePathError("mkdir", rel, errno);
    files::UniqueFd next(::openat(cur.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid()) return files::MakePathError("open", rel, errno);
    cur = std::move(next);
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return cur;
}

global::Error WriteAll(int fd, const std::string& data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t k = ::write(fd, data.data() + done, data.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return files::MakePathError("write", path, errno);
    done += static_cast<std::size_t>(k);
  }
  return {};
}

}  // namespace

void MaterializeSeedFiles(const context::Context& c, const Store& store, const Session& task,
                          const std::map<std::string, std::string>& seeds, const SeedRecorder& record,
                          const WorkspaceOpener& open) {
  if (seeds.empty()) return;
  auto ws = open ? open(c, task) : OpenSessionWorkspace(c, store, task);
  if (!ws.ok()) {
    Log().Warnf("seed files for %s: workspace: %v", task.ID, ws.error());
    return;
  }
  const DirHandle root = ws->first;
  if (!root || !root->Valid()) {
    Log().Warnf("seed files for %s: workspace: %v", task.ID, global::Error::New("no local workspace directory"));
    return;
  }
  for (const auto& [key, content] : seeds) {
    const std::string trimmed = Trim(key);
    const std::string path = trimmed.empty() ? std::string() : files::CleanPath(trimmed);
    if (path.empty() || path[0] == '/' || path.find("..") != std::string::npos || path == ".") {
      Log().Warnf("seed file %q: invalid path — skipped", key);
      continue;
    }
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Something already there (a file, a directory, a link) stays as it is.
    {
      files::UniqueFd probe;
      if (parent == ".") {
        probe = files::UniqueFd(::fcntl(root->Get(), F_DUPFD_CLOEXEC, 0));
      } else if (auto d = files::OpenBeneath(root->Get(), parent, O_RDONLY | O_DIRECTORY); d.ok()) {
        probe = std::move(d).value();
      }
      struct stat st{};
      if (probe.Valid() && ::fstatat(probe.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    }
    auto dir = SeedDir(root->Get(), parent);
    if (!dir.ok()) {
      Log().Warnf("seed dir %s: %v", parent, dir.error());
      continue;
    }
    // O_EXCL: a file that appeared since the look above is not replaced,
    // and a link in its place is not followed.
    files::UniqueFd fd(::openat(dir->Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.Valid()) {
      if (errno == EEXIST) continue;
      Log().Warnf("seed file %s: %v", path, files::MakePathError("open", path, errno));
      continue;
    }
    if (auto err = WriteAll(fd.Get(), content, path)) {
      Log().Warnf("seed file %s: %v", path, err);
      continue;
    }
    fd.Reset();
    if (record) record(c, task, "seed", path, content);
  }
}

}  // namespace agents
