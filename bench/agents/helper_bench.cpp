// The agent-helper's transport against the plain-shell transport, both on
// one kept SSH connection to Debian's sshd on loopback in the same run:
// `Stat` of one file and `ReadFile` of a 4 KiB file (goal: the helper at
// least 3x the calls per second of plain shell for each).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "apps/agents/remote/deploy.hpp"
#include "apps/agents/remote/exec_transport.hpp"
#include "apps/agents/remote/helper_client.hpp"
#include "apps/agents/remote/manager.hpp"
#include "apps/agents/loopback_machine.hpp"
#include "apps/agents/sshd.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

namespace remote = agents::remote;
using namespace std::chrono_literals;

constexpr std::size_t kReadSize = 4096;

// The loopback server, one connection of the manager with its helper
// started, and the two transports over that connection.
struct Peer {
  std::unique_ptr<testsupport::Sshd> sshd;
  testsupport::TempDir cache;
  std::unique_ptr<remote::Manager> mgr;
  std::shared_ptr<remote::Conn> conn;
  std::shared_ptr<remote::Transport> helper, plain;
  std::string small, page, why;
  std::mutex mu;
  std::condition_variable cv;
  std::string mode;

  Peer() {
    sshd = testsupport::Sshd::Start(&why);
    if (!sshd) return;
    setenv(remote::kHelperArtifactsEnv, HELPER_ARTIFACTS_DIR, 1);
    mgr = std::make_unique<remote::Manager>(
        [this](const context::Context&, std::uint64_t, const std::string&) -> global::Result<remote::MachineConfig> {
          return testsupport::LoopbackMachine(*sshd, true, true);
        },
        clk::Real());
    mgr->SetHelperCacheDir(cache.Path());
    mgr->SetHelperSetup(remote::EnsureHelper);
    mgr->SetHelperStateSink([this](const context::Context&, std::uint64_t, const std::string&, const std::string&,
                                   const std::string& m) {
      std::lock_guard lock(mu);
      mode = m;
      cv.notify_all();
      return global::Error{};
    });
    conn = mgr->ConnFor(1, "bench");
    conn->Kick();
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 60s, [&] { return !mode.empty(); });
    }
    auto [h, ok] = mgr->HelperTransport(1, "bench");
    if (!ok) {
      why = "no helper: mode \"" + mode + "\"";
      return;
    }
    helper = h;
    plain = std::make_shared<remote::ExecTransport>(conn);
    small = sshd->Home() + "/helper-bench-small";
    page = sshd->Home() + "/helper-bench-page";
    sshd->AsLogin("printf 'hello\\n' > " + remote::ShellQuote(small) + " && head -c " + std::to_string(kReadSize) +
                  " /dev/urandom > " + remote::ShellQuote(page));
  }
  ~Peer() {
    if (plain) plain->Exec("", "", {"rm", "-rf", small, page, sshd->Home() + "/.brimel-agent"}, {}, 10);
    helper.reset();
    plain.reset();
    conn.reset();
    if (mgr) mgr->Shutdown();
    mgr.reset();
    unsetenv(remote::kHelperArtifactsEnv);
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

void StatPass(benchmark::State& state, remote::Transport& t, const std::string& path) {
  for (auto _ : state) {
    auto f = t.Stat(path);
    if (!f.ok() || f->Size != 6) state.SkipWithError("stat failed");
  }
}

void ReadPass(benchmark::State& state, remote::Transport& t, const std::string& path) {
  for (auto _ : state) {
    auto r = t.ReadFile(path);
    if (!r.ok() || r->size() != kReadSize) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadSize));
}

void BM_StatPlainShell(benchmark::State& state) {
  Peer& p = P();
  if (p.Ready(state)) StatPass(state, *p.plain, p.small);
}
BENCHMARK(BM_StatPlainShell)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StatHelper(benchmark::State& state) {
  Peer& p = P();
  if (p.Ready(state)) StatPass(state, *p.helper, p.small);
}
BENCHMARK(BM_StatHelper)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Read4KiBPlainShell(benchmark::State& state) {
  Peer& p = P();
  if (p.Ready(state)) ReadPass(state, *p.plain, p.page);
}
BENCHMARK(BM_Read4KiBPlainShell)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Read4KiBHelper(benchmark::State& state) {
  Peer& p = P();
  if (p.Ready(state)) ReadPass(state, *p.helper, p.page);
}
BENCHMARK(BM_Read4KiBHelper)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
