// Permissions and file access of an outside agent's turn.

#include "apps/agents/harness_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>


#include "apps/agents/internal/text.hpp"
#include "apps/agents/tools/internal/fsops.hpp"
#include "apps/agents/tools/scope.hpp"
#include "apps/agents/workspace_fs.hpp"
#include "global/format.hpp"

namespace agents {

namespace {

namespace fsops = tools::fsops;

std::string First(const agentcore::PermissionRequest& req, std::string_view kind) {
  for (const auto& o : req.Options)
    if (o.Kind == kind) return o.ID;
  return "";
}

agentcore::PermissionDecision Pick(const agentcore::PermissionRequest& req, std::string_view once,
                                   std::string_view always) {
  std::string id = First(req, once);
  if (id.empty()) id = First(req, always);
  if (id.empty()) return {.Cancelled = true};
  return {.OptionID = id};
}

global::Error ReadCap(const std::string& path, std::int64_t size) {
  return global::Errorf(
      "read %s: the file is %d bytes, over the %d byte limit for harness file reads — inspect it in pieces with the "
      "shell instead",
      path, size, kHarnessReadCap);
}

// The task's scope and the path resolved in it; the scope's handles close
// with the returned list.
struct Opened {
  ScopeList scope;
  tools::Resolved at;
};

}  // namespace

std::vector<std::string> PermissionKindTools(std::string_view kind) {
  if (kind == "execute") return {"shell"};
  if (kind == "edit" || kind == "delete" || kind == "move") return {"edit", "write"};
  if (kind == "read") return {"read"};
  if (kind == "search") return {"grep", "glob"};
  if (kind == "fetch") return {"http_fetch"};
  return {};
}

std::vector<agentcore::ConfirmField> PermissionFields(const agentcore::PermissionRequest& req) {
  std::vector<agentcore::ConfirmField> out = {{.Label = "Tool", .Value = req.Name}};
  if (const std::string title = internal::Trim(req.Title); !title.empty() && title != req.Name)
    out.push_back({.Label = "Action", .Value = title});
  if (!req.RawInput.empty()) out.push_back({.Label = "Input", .Value = req.RawInput, .Code = true});
  return out;
}

agentcore::PermissionDecision AnswerFor(const agentcore::PermissionRequest& req, const agentcore::Decision& decision,
                                        const global::Error& err) {
  if (err) return {.Cancelled = true};
  if (decision == agentcore::kRejected) return Pick(req, "reject_once", "reject_always");
  if (decision == agentcore::kAllowedOnce) return Pick(req, "allow_once", "allow_always");
  return {.Cancelled = true};
}

std::string WindowLines(const std::string& content, std::int64_t line, std::int64_t limit) {
  if (line <= 1 && limit <= 0) return content;
  std::vector<std::string_view> pieces;
  std::string_view rest = content;
  for (;;) {
    const auto nl = rest.find('\n');
    pieces.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::size_t start = line > 1 ? static_cast<std::size_t>(line - 1) : 0;
  if (start >= pieces.size()) return "";
  std::size_t end = pieces.size();
  if (limit > 0 && start + static_cast<std::size_t>(limit) < end) end = start + static_cast<std::size_t>(limit);
  std::string out;
  for (std::size_t i = start; i < end; ++i) {
    if (i > start) out += '\n';
    out += pieces[i];
  }
  return out;
}

HarnessHost::HarnessHost(Runner& runner, Session task, RunHandlePtr handle)
    : runner_(runner), task_(std::move(task)), handle_(std::move(handle)) {}

agentcore::PermissionDecision HarnessHost::RequestPermission(const context::Context& c,
                                                             const agentcore::PermissionRequest& req) {
  for (const auto& tool : PermissionKindTools(req.Kind))
    if (auto it = handle_->policies.find(tool); it != handle_->policies.end() && it->second == agentcore::kPolicyDeny)
      return Pick(req, "reject_once", "reject_always");
  if (handle_->autoApprove.load()) {
    runner_.AppendEvent(c, task_.ID, agentcore::kApprovalAuto, {{"tool", req.Name}, {"harness", true}});
    return Pick(req, "allow_once", "allow_always");
  }
  return AskUser(c, req);
}

agentcore::PermissionDecision HarnessHost::AskUser(const context::Context& c, const agentcore::PermissionRequest& req) {
  runner_.SetStatus(task_.ID, kStatusNeedsAnswer);
  if (runner_.Notify && task_.UserID != 0)
    runner_.Notify(context::Background(), task_.UserID, task_.ID, "needs-answer", "Agent needs your answer",
                   "Tool '" + req.Name + "' is waiting for approval in session " + task_.ID);
  const auto fields = PermissionFields(req);
  auto ask = runner_.Gate().NewRequest(handle_->userID, task_.ID, req.Name, req.Title, fields);
  if (!ask.ok()) {
    runner_.SetStatus(task_.ID, kStatusRunning);
    return {.Cancelled = true};
  }
  json::Value shown = json::Value::array();
  for (const auto& f : fields) shown.push_back(rec::ToValue(f));
  runner_.AppendEvent(c, task_.ID, agentcore::kApprovalAsked,
                      {{"confirmID", ask->ConfirmID}, {"tool", req.Name}, {"title", req.Title}, {"fields", shown},
                       {"harness", true}});
  auto [decision, err] = runner_.Gate().Ask(c, *ask);
  runner_.SetStatus(task_.ID, kStatusRunning);
  // The decision is written even when the run's context ended.
  runner_.AppendEvent(context::Background(), task_.ID, agentcore::kApprovalDecided,
                      {{"confirmID", ask->ConfirmID}, {"decision", decision}});
  return AnswerFor(req, decision, err);
}

global::Result<std::string> HarnessHost::ReadFile(const context::Context& c, const std::string& path,
                                                  std::int64_t line, std::int64_t limit) {
  if (!runner_.OpenScope) return global::Error::New("no file scope for this task");
  auto scope = runner_.OpenScope(c, task_);
  if (!scope.ok()) return scope.error();
  ScopeCloser close(*scope);
  if (scope->empty()) return global::Error::New("no file scope for this task");
  auto at = tools::Resolve(tools::NewScope(scope->front().Root, scope->front().Path, *scope), path);
  if (!at.ok()) return at.error();
  auto fd = fsops::Open(at->root, at->rel, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode)) return global::Errorf("read %s: not a regular file", path);
  if (st.st_size > kHarnessReadCap) return ReadCap(path, st.st_size);
  // One byte past the cap tells a file that grew since the look at its size.
  auto content = fsops::ReadUpTo(fd->Get(), static_cast<std::size_t>(kHarnessReadCap) + 1);
  if (!content.ok()) return content.error();
  if (static_cast<std::int64_t>(content->size()) > kHarnessReadCap)
    return ReadCap(path, static_cast<std::int64_t>(content->size()));
  return WindowLines(*content, line, limit);
}

global::Error HarnessHost::WriteFile(const context::Context& c, const std::string& path, const std::string& content) {
  if (!runner_.OpenScope) return global::Error::New("no file scope for this task");
  auto scope = runner_.OpenScope(c, task_);
  if (!scope.ok()) return scope.error();
  ScopeCloser close(*scope);
  if (scope->empty()) return global::Error::New("no file scope for this task");
  auto at = tools::Resolve(tools::NewScope(scope->front().Root, scope->front().Path, *scope), path);
  if (!at.ok()) return at.error();
  if (auto st = fsops::Stat(at->root, at->rel); st.ok() && !S_ISREG(st->st_mode))
    return global::Errorf("write %s: not a regular file", path);
  if (const auto slash = at->rel.rfind('/'); slash != std::string::npos && slash > 0)
    if (auto err = fsops::MkdirAll(at->root, at->rel.substr(0, slash), 0755))
      return global::Errorf("write %s: %w", path, err);
  auto fd = fsops::Open(at->root, at->rel, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  if (!fd.ok()) return global::Errorf("write %s: %w", path, fd.error());
  if (auto err = fsops::WriteAll(fd->Get(), content, path)) return global::Errorf("write %s: %w", path, err);
  return {};
}

agentcore::CLITurnHost HarnessHost::Callbacks() {
  return {
      .RequestPermission = [this](const context::Context& c, const agentcore::PermissionRequest& req)
          -> global::Result<agentcore::PermissionDecision> { return RequestPermission(c, req); },
      .ReadFile = [this](const context::Context& c, const std::string& path, std::int64_t line,
                         std::int64_t limit) { return ReadFile(c, path, line, limit); },
      .WriteFile = [this](const context::Context& c, const std::string& path, const std::string& content) {
        return WriteFile(c, path, content);
      },
  };
}

}  // namespace agents
