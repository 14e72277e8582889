// Resolving, filtering and reading a workspace's context files, and the
// evaluation of a project's context rule.

#include "apps/agents/context_files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The evaluator's C header declares no C linkage of its own.
extern "C" {
#include <libjsonnet.h>
}

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <set>

#include "apps/agents/browse_scope.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/workspace_fs.hpp"
#include "files/confined.hpp"
#include "files/files.hpp"
#include "files/server_paths.hpp"
#include "global/format.hpp"

namespace agents {

using internal::Log;

namespace {

constexpr unsigned kRuleMaxStack = 200;
constexpr auto kRuleTimeLimit = std::chrono::seconds(2);
constexpr rlim_t kRuleMemory = 512ULL * 1024 * 1024;
constexpr std::size_t kRuleOutputMax = 4 * 1024 * 1024;

std::string JSONText(const std::string& s) { return json::Value(s).dump(); }

std::string TypeName(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// The status byte the evaluating child writes before its text.
constexpr char kRuleOK = 'o', kRuleFailed = 'e';

// Imports would read the server's files; rules get none.
char* RefuseImport(void* ctx, const char*, const char*, char** found_here, int* success) {
  static constexpr char kMsg[] = "imports are not available in context rules";
  auto* vm = static_cast<JsonnetVm*>(ctx);
  *found_here = nullptr;
  *success = 0;
  char* msg = jsonnet_realloc(vm, nullptr, sizeof kMsg);
  std::memcpy(msg, kMsg, sizeof kMsg);
  return msg;
}

// Runs the evaluator in a child process so that a rule that never ends or
// grows without bound can be stopped: the child gets a memory cap and is
// killed at the time limit. The child writes one status byte and the
// evaluator's text.
global::Result<std::string> Evaluate(const std::string& snippet) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return files::MakePathError("pipe", "", errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int code = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return files::MakePathError("fork", "", code);
  }
  if (pid == 0) {
    ::close(fds[0]);
    rlimit mem{kRuleMemory, kRuleMemory};
    ::setrlimit(RLIMIT_AS, &mem);
    JsonnetVm* vm = jsonnet_make();
    jsonnet_max_stack(vm, kRuleMaxStack);
    jsonnet_import_callback(vm, &RefuseImport, vm);
    int error = 0;
    char* out = jsonnet_evaluate_snippet(vm, "context rule", snippet.c_str(), &error);
    const char status = error != 0 ? kRuleFailed : kRuleOK;
    ssize_t ignored = ::write(fds[1], &status, 1);
    const std::size_t len = out != nullptr ? std::strlen(out) : 0;
    for (std::size_t done = 0; done < len;) {
      ignored = ::write(fds[1], out + done, len - done);
      if (ignored <= 0) break;
      done += static_cast<std::size_t>(ignored);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + kRuleTimeLimit;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      timed_out = true;
      break;
    }
    char buf[65536];
    const ssize_t k = ::read(fds[0], buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got.append(buf, static_cast<std::size_t>(k));
    if (got.size() > kRuleOutputMax) break;
  }
  ::close(fds[0]);
  if (timed_out || got.size() > kRuleOutputMax) ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return global::Errorf("%w: context rule: evaluation exceeded %d seconds", ErrInvalidInput, 2);
  if (got.size() > kRuleOutputMax) return global::Errorf("%w: context rule: result too large", ErrInvalidInput);
  if (got.empty()) return global::Errorf("%w: context rule: evaluation failed", ErrInvalidInput);
  if (got[0] == kRuleFailed) {
    std::string msg = got.substr(1);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return global::Errorf("%w: context rule: %v", ErrInvalidInput, global::Error::New(msg));
  }
  return got.substr(1);
}

}  // namespace

json::Value ToJSON(const ContextFile& f) {
  json::Value v{{"path", f.Path}, {"content", f.Content}};
  if (f.Truncated) v["truncated"] = true;
  if (f.Unreadable) v["unreadable"] = true;
  if (f.Binary) v["binary"] = true;
  return v;
}

global::Result<std::vector<std::string>> ResolveContext(const context::Context& c, const Store& store,
                                                        std::uint64_t user, const std::string& workspace,
                                                        const std::string& cwd) {
  auto w = store.GetWorkspace(c, user, workspace);
  if (!w.ok()) return w.error();
  auto p = store.GetProject(c, user, w->ProjectID);
  if (!p.ok()) return p.error();
  std::function<bool(const std::string&)> exists;
  std::shared_ptr<remote::Transport> t;
  if (!w->MachineID.empty()) {
    t = MachineTransport(store, user, w->MachineID);
    if (!t)
      return global::Errorf("workspace %s is remote (machine %s) but no transport is wired", w->ID, w->MachineID);
    if (auto err = RemoteProbeWait(*t, w->Path, std::chrono::seconds(10))) return err;
    exists = [&t](const std::string& path) {
      auto st = t->Stat(path);
      return st.ok() && !st->IsDir;
    };
  } else {
    exists = [](const std::string& path) {
      struct stat st{};
      return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& path) {
    if (exists(path) && seen.insert(path).second) out.push_back(path);
  };
  for (const std::string& pinned : DecodePathList(p->PinnedContext)) add(pinned);
  std::string root = w->Path;
  for (const std::string& r : DecodePathList(p->Roots))
    if (PathInsideBase(r, w->Path)) {
      root = files::CleanPath(r);
      break;
    }
  const std::string start = cwd.empty()        ? w->Path
                            : cwd[0] == '/'    ? files::CleanPath(cwd)
                                               : files::CleanPath(w->Path + "/" + cwd);
  std::vector<std::string> dirs = {root};
  if (PathInsideBase(root, start) && start != root) {
    const std::string rest = start.substr(root == "/" ? 1 : root.size() + 1);
    std::string dir = root;
    std::size_t from = 0;
    while (from <= rest.size()) {
      const std::size_t slash = rest.find('/', from);
      const std::string elem = rest.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
      dir = dir == "/" ? "/" + elem : dir + "/" + elem;
      dirs.push_back(dir);
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
  }
  for (const std::string& d : dirs) add(d == "/" ? "/AGENTS.md" : d + "/AGENTS.md");
  return out;
}

std::function<std::vector<std::string>(const std::vector<std::string>&)> ContextScopeFilter(
    const context::Context& c, const Store& store, std::uint64_t user, const std::string& workspace) {
  auto w = store.GetWorkspace(c, user, workspace);
  if (w.ok() && !w->MachineID.empty())
    return [](const std::vector<std::string>& paths) {
      std::vector<std::string> out;
      for (const std::string& p : paths)
        if (!PathScopeDenied(p)) out.push_back(p);
      return out;
    };
  return [user](const std::vector<std::string>& paths) { return FilterPathsInScope(user, paths); };
}

ContextFile ReadWorkspaceContextFile(const context::Context& c, const Store& store, std::uint64_t user,
                                     const std::string& workspace, const std::string& path) {
  ContextFile f{.Path = path};
  std::string data;
  auto w = store.GetWorkspace(c, user, workspace);
  std::shared_ptr<remote::Transport> t;
  if (w.ok() && !w->MachineID.empty()) t = MachineTransport(store, user, w->MachineID);
  if (t) {
    auto st = t->Stat(path);
    if (!st.ok() || st->IsDir) {
      f.Unreadable = true;
      return f;
    }
    auto got = t->ReadFile(path);
    if (!got.ok()) {
      f.Unreadable = true;
      return f;
    }
    data = std::move(got).value();
  } else {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st{};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      f.Unreadable = true;
      return f;
    }
    // What was opened must still pass the browse scope: a link swapped in
    // after the list was filtered does not lead elsewhere.
    char real[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd.Get());
    const ssize_t n = ::readlink(proc.c_str(), real, sizeof real - 1);
    if (n <= 0 || FilterPathsInScope(user, {std::string(real, static_cast<std::size_t>(n))}).empty() ||
        files::IsServerFile(fd.Get())) {
      f.Unreadable = true;
      return f;
    }
    data.resize(kContextFileMax + 1);
    std::size_t got = 0;
    while (got < data.size()) {
      const ssize_t k = ::read(fd.Get(), data.data() + got, data.size() - got);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) {
        f.Unreadable = true;
        return f;
      }
      if (k == 0) break;
      got += static_cast<std::size_t>(k);
    }
    data.resize(got);
  }
  f.Truncated = data.size() > kContextFileMax;
  f.Content = std::string(json::CutUTF8(data, kContextFileMax));
  f.Binary = json::ValidUTF8(f.Content) != f.Content;
  return f;
}

global::Result<std::vector<std::string>> EvalContextExpr(const context::Context& c, const Store& store,
                                                         std::uint64_t user, const std::string& project,
                                                         const std::string& workspace, const std::string& expr) {
  auto p = store.GetProject(c, user, project);
  if (!p.ok()) return p.error();
  auto w = store.GetWorkspace(c, user, workspace);
  if (!w.ok()) return w.error();
  if (w->ProjectID != p->ID) return global::Errorf("workspace %s does not belong to project %s", workspace, project);
  std::vector<std::string> roots = DecodePathList(p->Roots);
  bool contained = false;
  for (const std::string& r : roots) contained = contained || PathInsideBase(r, w->Path);
  if (!contained) roots.push_back(w->Path);
  // The four names are locals of the rule, so that any other name is an
  // error when the rule is compiled, before anything runs.
  const std::string snippet = "local projectID = " + JSONText(p->ID) + ";\nlocal workspaceID = " + JSONText(w->ID) +
                              ";\nlocal roots = " + json::Value(roots).dump() + ";\nlocal cwd = " + JSONText(w->Path) +
                              ";\n" + expr + "\n";
  auto text = Evaluate(snippet);
  if (!text.ok()) return text.error();
  auto v = json::Parse(*text);
  if (!v.ok()) return global::Errorf("%w: context rule: %v", ErrInvalidInput, v.error());
  std::vector<std::string> out;
  if (v->is_null()) return out;
  if (v->is_string()) {
    if (!v->get<std::string>().empty()) out.push_back(v->get<std::string>());
    return out;
  }
  if (!v->is_array()) return global::Errorf("%w: context rule must return file paths, got %s", ErrInvalidInput, TypeName(*v));
  for (std::size_t i = 0; i < v->size(); ++i) {
    const json::Value& e = (*v)[i];
    if (!e.is_string())
      return global::Errorf("%w: context rule list item %d is %s, want string", ErrInvalidInput, i, TypeName(e));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace agents
