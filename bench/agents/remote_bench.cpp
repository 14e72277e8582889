// The plain-shell transport over its kept SSH connection against OpenSSH's
// own client through a ControlMaster socket, both on Debian's sshd on
// loopback in the same run: `Stat` of one file against `ssh` running the
// same command line (goal: at least 1x the calls per second), and a 4 MiB
// `ReadFile` against `ssh ... cat` of that file (goal: at least 0.8x).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "apps/agents/remote/exec_transport.hpp"
#include "apps/agents/remote/manager.hpp"
#include "apps/agents/sshd.hpp"
#include "support/run_process.hpp"
#include "support/wait_until.hpp"

namespace {

namespace fs = std::filesystem;
namespace remote = agents::remote;

constexpr std::size_t kReadSize = 4u << 20;

// The loopback server, a connection of the manager to it, the files the
// passes read, and an OpenSSH master connection to the same server.
struct Peer {
  std::unique_ptr<testsupport::Sshd> sshd;
  std::unique_ptr<remote::Manager> mgr;
  std::shared_ptr<remote::Conn> conn;
  std::shared_ptr<remote::ExecTransport> t;
  fs::path dir;  // the client side: key and master socket
  std::string small, big, why;

  Peer() {
    sshd = testsupport::Sshd::Start(&why);
    if (!sshd) return;
    mgr = std::make_unique<remote::Manager>(
        [this](const context::Context&, std::uint64_t, const std::string&) -> global::Result<remote::MachineConfig> {
          return remote::MachineConfig{.Host = "127.0.0.1",
                                       .Port = sshd->Port(),
                                       .User = sshd->Login(),
                                       .PrivateKey = sshd->ClientKey(),
                                       .KnownFingerprint = sshd->HostFingerprint()};
        },
        clk::Real());
    conn = mgr->ConnFor(1, "bench");
    conn->Kick();
    if (!testsupport::WaitUntil([&] { return conn->Snapshot().Online; })) {
      why = "no connection: " + conn->Snapshot().LastError;
      return;
    }
    t = std::make_shared<remote::ExecTransport>(conn);
    small = sshd->Home() + "/remote-bench-small";
    big = sshd->Home() + "/remote-bench-big";
    sshd->AsLogin("printf 'hello\\n' > " + remote::ShellQuote(small) + " && head -c " + std::to_string(kReadSize) +
                  " /dev/urandom > " + remote::ShellQuote(big));
    std::string tmpl = (fs::temp_directory_path() / "remote-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::ofstream(dir / "key") << sshd->ClientKey();
    ::chmod((dir / "key").c_str(), 0600);
    // The reference's host key check is off: the server is this run's own
    // child on loopback, and the pass measures the transport alone.
    auto m = testsupport::RunProcess(Ssh({"-o", "ControlMaster=yes", "-o", "ControlPersist=yes", "-f", "-N"}));
    if (m.status != 0) why = "no OpenSSH master: " + m.out;
  }
  ~Peer() {
    if (!dir.empty()) {
      testsupport::RunProcess(Ssh({"-O", "exit"}));
      fs::remove_all(dir);
    }
    if (t) t->Exec("", "", {"rm", "-f", small, big}, {}, 10);
    t.reset();
    conn.reset();
    mgr.reset();
  }
  std::vector<std::string> Ssh(std::vector<std::string> extra, const std::string& line = "") const {
    std::vector<std::string> argv = {"/usr/bin/ssh",
                                     "-F",
                                     "/dev/null",
                                     "-i",
                                     (dir / "key").string(),
                                     "-o",
                                     "IdentitiesOnly=yes",
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "-o",
                                     "LogLevel=ERROR",
                                     "-o",
                                     "ControlPath=" + (dir / "master").string(),
                                     "-p",
                                     std::to_string(sshd->Port())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(sshd->Login() + "@127.0.0.1");
    if (!line.empty()) argv.push_back(line);
    return argv;
  }
  bool Ready(benchmark::State& state) const {
    if (why.empty()) return true;
    state.SkipWithError(why.c_str());
    return false;
  }
};

Peer& P() {
  static Peer p;
  return p;
}

void BM_StatOpenSSHMaster(benchmark::State& state) {
  Peer& p = P();
  if (!p.Ready(state)) return;
  // The transport's own stat command line for this path.
  const std::string line = "p=" + remote::ShellQuote(p.small) +
                           "; if [ -L \"$p\" ]; then printf 'l\\n'; elif [ -d \"$p\" ]; then printf 'd\\n'; elif [ -e "
                           "\"$p\" ]; then printf 'f\\n'; else exit 66; fi; stat -L -c '%s|%Y' -- \"$p\"";
  const auto argv = p.Ssh({}, line);
  for (auto _ : state) {
    auto r = testsupport::RunProcess(argv);
    if (r.status != 0 || r.out.rfind("f\n6|", 0) != 0) state.SkipWithError(("ssh stat failed: " + r.out).c_str());
  }
}
BENCHMARK(BM_StatOpenSSHMaster)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatTransport(benchmark::State& state) {
  Peer& p = P();
  if (!p.Ready(state)) return;
  for (auto _ : state) {
    auto f = p.t->Stat(p.small);
    if (!f.ok() || f->Size != 6) state.SkipWithError("transport stat failed");
  }
}
BENCHMARK(BM_StatTransport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Read4MiBOpenSSHMaster(benchmark::State& state) {
  Peer& p = P();
  if (!p.Ready(state)) return;
  const auto argv = p.Ssh({}, "cat -- " + remote::ShellQuote(p.big));
  for (auto _ : state) {
    auto r = testsupport::RunProcess(argv);
    if (r.status != 0 || r.out.size() < kReadSize - 1) state.SkipWithError("ssh cat failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadSize));
}
BENCHMARK(BM_Read4MiBOpenSSHMaster)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Read4MiBTransport(benchmark::State& state) {
  Peer& p = P();
  if (!p.Ready(state)) return;
  for (auto _ : state) {
    auto r = p.t->ReadFile(p.big);
    if (!r.ok() || r->size() != kReadSize) state.SkipWithError("transport read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadSize));
}
BENCHMARK(BM_Read4MiBTransport)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
