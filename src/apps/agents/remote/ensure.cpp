// The helper set-up that follows every dial of a connection, and the
// probes and install steps it is made of. Until the helper runs, every
// command goes out as a plain shell command of the connection.

#include "apps/agents/internal/log.hpp"
#include "apps/agents/remote/exec_transport.hpp"
#include "apps/agents/remote/helper/wire.hpp"
#include "apps/agents/remote/helper_client.hpp"
#include "apps/agents/remote/internal/trim.hpp"
#include "global/format.hpp"

namespace agents::remote {

namespace {

using namespace std::chrono_literals;

constexpr const char* kProbeSession = "deploy-probe";

}  // namespace

global::Result<std::string> ProbeHome(Transport& t) {
  ExecResult r = t.Exec(kProbeSession, "", {"sh", "-c", "printf '%s' \"$HOME\""}, {}, 10);
  if (r.Err) return r.Err;
  if (r.ExitCode != 0) return global::Errorf("$HOME probe exited %d", r.ExitCode);
  std::string home = internal::Trim(r.Output);
  if (home.empty()) return global::Error::New("$HOME probe returned empty");
  return home;
}

std::string ProbeHelperVersion(Transport& t, const std::string& home) {
  ExecResult r = t.Exec(kProbeSession, "", {home + "/.brimel-agent/helper", "--version"}, {}, 10);
  if (r.Err || r.ExitCode != 0) return {};
  return internal::Trim(r.Output);
}

global::Error DeployHelper(Transport& t, const Platform& p, const std::string& home, const HelperBuild& build) {
  auto bytes = BuildHelperFor(build, p.os, p.arch);
  if (!bytes.ok()) return bytes.error();
  const std::string dir = home + "/.brimel-agent";
  ExecResult r = t.Exec(kProbeSession, "", {"mkdir", "-p", dir}, {}, 15);
  if (r.Err) return r.Err;
  const std::string versioned = global::Sprintf("%s/helper-%s", dir, std::string(helper::kHelperVersion));
  if (auto err = t.WriteFile(versioned, *bytes, 0755)) return err;
  r = t.Exec(kProbeSession, "", {"ln", "-sfn", versioned, dir + "/helper"}, {}, 15);
  if (r.Err) return r.Err;
  agents::internal::Log().Infof("helper %s deployed (%s/%s)", std::string(helper::kHelperVersion), p.os, p.arch);
  return {};
}

namespace {

// The steps up to a running helper; the error says why there is none.
global::Error StartOn(const std::shared_ptr<Conn>& conn, const MachineConfig& cfg) {
  if (!cfg.HelperEnabled) return global::Error::New("helper disabled for this machine");
  ExecTransport shell(conn);
  ExecResult r = shell.Exec(kProbeSession, "", {"uname", "-srm"}, {}, 10);
  if (r.Err) return r.Err;
  auto platform = PlatformFromUname(internal::Trim(r.Output));
  if (!platform.ok()) return platform.error();
  auto home = ProbeHome(shell);
  if (!home.ok()) return home.error();
  const std::string version = ProbeHelperVersion(shell, *home);
  if (version != helper::kHelperVersion) {
    if (!cfg.AutoInstall) return global::Errorf("auto-install disabled (probed version %q)", version);
    if (auto err = DeployHelper(shell, *platform, *home, HelperBuild::Recorded(conn->HelperCacheDir()))) return err;
  }
  auto client = conn->ClientForOp();
  if (!client.ok()) return client.error();
  // The hello has its own ten seconds; this bounds the session's start.
  auto [c, cancel] = context::WithTimeout(context::Background(), 30s, conn->Clock());
  auto h = StartHelper(c, *client, *home, conn, conn->Clock());
  cancel();
  if (!h.ok()) return h.error();
  conn->SetHelperState(*h, true);
  return {};
}

void Report(const std::shared_ptr<Conn>& conn, clk::TimePoint deadline, const std::string& version,
            const std::string& mode) {
  HelperStateSink sink = conn->StateSink();
  if (!sink) return;
  auto [c, cancel] = context::WithDeadline(context::Background(), deadline, conn->Clock());
  global::Error err = sink(c, conn->ID().user, conn->ID().machine, version, mode);
  cancel();
  if (err) agents::internal::Log().Warnf("helper state sink: %s", err.Text());
}

}  // namespace

void EnsureHelper(std::shared_ptr<Conn> conn, MachineConfig cfg) {
  const clk::TimePoint start = conn->Clock().Now();
  global::Error err = StartOn(conn, cfg);
  if (!err) {
    Report(conn, start + 180s, std::string(helper::kHelperVersion), "helper");
    return;
  }
  agents::internal::Log().Warnf("helper on %d@%s degraded to exec-fallback: %s",
                                static_cast<std::int64_t>(conn->ID().user), conn->ID().machine, err.Text());
  conn->SetHelperState(nullptr, false);
  Report(conn, conn->Clock().Now() + 10s, "", "exec-fallback");
}

}  // namespace agents::remote
