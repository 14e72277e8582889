#include "apps/agents/remote/shell_provider.hpp"

#include "apps/agents/remote/exec_transport.hpp"
#include "apps/agents/remote/helper_client.hpp"
#include "global/format.hpp"

namespace agents::remote {

bool RemotePathContains(const std::string& root, const std::string& path) {
  const std::string r = CleanPath(root), p = CleanPath(path);
  if (r == p) return true;
  const bool r_abs = r.starts_with('/'), p_abs = p.starts_with('/');
  if (r_abs != p_abs) return false;
  if (r == "/") return true;
  if (r == ".") return p != ".." && !p.starts_with("../");
  return p.starts_with(r + "/");
}

ShellProvider::ShellProvider(std::string machine, std::shared_ptr<Manager> mgr, std::uint64_t user,
                             std::string machine_id, std::string ws_root, const clk::Clock& clock)
    : machine_(std::move(machine)),
      mgr_(std::move(mgr)),
      user_(user),
      machine_id_(std::move(machine_id)),
      ws_root_(std::move(ws_root)),
      clock_(clock) {}

global::Error ShellProvider::Available(const context::Context&) {
  const StatusSnapshot s = mgr_->Status(user_, machine_id_);
  if (s.Online || s.Dialing) return {};
  return global::Errorf("%w: machine %s offline", exec::ErrBackendUnavailable, machine_);
}

global::Error ShellProvider::ReleaseSession(const context::Context& c, const std::string& session) {
  auto [t, ok] = mgr_->HelperTransport(user_, machine_id_);
  if (!ok || !t) return {};
  auto* releaser = dynamic_cast<ShellSessionReleaser*>(t.get());
  if (releaser == nullptr) return {};
  return releaser->ReleaseShellSession(c, session);
}

global::Result<exec::Result> ShellProvider::Run(const context::Context& c, const exec::Request& req,
                                                std::string* partial) {
  if (!RemotePathContains(ws_root_, req.Cwd))
    return global::Errorf("remote shell: cwd %s is outside the workspace root %s", req.Cwd, ws_root_);
  for (const std::string& b : req.Binds)
    if (!RemotePathContains(ws_root_, b))
      return global::Errorf("remote shell: bind %s is outside the workspace root %s", b, ws_root_);
  std::string enforcement = "partial";
  if (req.Mode == exec::kReadOnly)
    return global::Errorf("remote shell: read-only mode is not enforceable on machine %s yet", machine_);
  if (req.Mode == exec::kDangerFullAccess) enforcement = "none";
  const std::int64_t timeout = req.TimeoutSec > 0 ? req.TimeoutSec : kShellDefaultTimeout;

  // The helper may still be starting after a dial: look again for a while.
  // The wait also ends with the caller's context.
  std::shared_ptr<Transport> t;
  const clk::TimePoint until = clock_.Now() + kShellHelperWait;
  while (true) {
    auto [ht, ok] = mgr_->HelperTransport(user_, machine_id_);
    if (ok && ht) {
      t = std::move(ht);
      break;
    }
    if (clock_.Now() >= until || c.IsDone())
      return global::Errorf("%w: machine %s helper not running", exec::ErrBackendUnavailable, machine_);
    clock_.SleepUntil(std::min(until, clock_.Now() + kShellHelperPoll), {});
  }
  auto* runner = dynamic_cast<ShellSessionRunner*>(t.get());
  if (runner == nullptr)
    return global::Errorf("%w: transport does not expose the helper shell", exec::ErrBackendUnavailable);

  // A helper started since the session's last command knows nothing of
  // it: its scope (the workspace) is registered again first, once per
  // helper process.
  if (auto* scopes = dynamic_cast<SessionScopeRegistrar*>(mgr_->TransportFor(user_, machine_id_).get())) {
    // A helper that broke here is reported (and dropped) by the run below.
    global::Error err = scopes->RegisterSessionScope(c, req.SessionID, ws_root_, {ws_root_});
    if (err && !err.Is(ErrHelperGone)) {
      if (err.Is(ErrConnLost) || err.Is(ErrOffline))
        return global::Errorf("%w: machine %s helper unreachable", exec::ErrBackendUnavailable, machine_);
      return err;
    }
  }

  ShellRunResult r = runner->ShellRun(c, req.SessionID, req.Cwd, req.Argv, static_cast<int>(timeout));
  if (r.Err) {
    if (r.Err.Is(ErrConnLost) || r.Err.Is(ErrOffline))
      return global::Errorf("%w: machine %s helper unreachable", exec::ErrBackendUnavailable, machine_);
    return r.Err;
  }
  if (r.TimedOut) {
    if (partial != nullptr) *partial = std::move(r.Output);
    return global::Errorf("killed after %ds: %v", timeout, global::errs::kDeadline);
  }
  return exec::Result{.Output = std::move(r.Output), .ExitCode = r.ExitCode, .Enforcement = enforcement};
}

}  // namespace agents::remote
