// The container backend on a real engine: Debian's podman serving the
// Docker Engine API on a socket in the test's directory, with storage of
// its own there, and an image imported from a busybox-static root. Needs
// podman, runc and busybox-static; without them the case is skipped.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/agents/exec/container.hpp"
#include "childproc/childproc.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace exec = agents::exec;

bool Exists(const std::string& p) { return ::access(p.c_str(), X_OK) == 0; }

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The processes whose command line contains `text`.
std::vector<int> PidsNaming(const std::string& text) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find(text) != std::string::npos && std::stoi(name) != ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(PodmanTest, CommandsRunTimeOutAndKeepReadOnlyBindsInASessionContainer) {
  if (!Exists("/usr/bin/podman") || !Exists("/usr/sbin/runc") || !Exists("/bin/busybox")) {
    GTEST_SKIP() << "podman, runc and busybox-static are needed";
  }
  testsupport::TempDir dir;
  // This machine's cgroups and limits: runc, cgroupfs, limits within the
  // hard ones; storage and state in the test's directory, without mounts.
  const std::string conf = dir / "containers.conf";
  std::ofstream(conf) << "[containers]\ndefault_ulimits = [\"nofile=1024:1024\",\"nproc=1024:1024\"]\npids_limit = 0\n"
                         "[engine]\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\nruntime = \"runc\"\n";
  const std::string podman = "CONTAINERS_CONF=" + Quote(conf) + " /usr/bin/podman --storage-driver vfs --root " +
                             Quote(dir / "storage") + " --runroot " + Quote(dir / "run") + " --tmpdir " +
                             Quote(dir / "tmp");
  const std::string root = dir / "rootfs";
  const std::string image = "localhost/terminal-agents-busybox:test";
  const std::string prepare = "mkdir -p " + Quote(root + "/bin") + " " + Quote(root + "/tmp") + " && cp /bin/busybox " +
                              Quote(root + "/bin/busybox") + " && for t in sh echo sleep kill touch cat; do ln -s busybox " +
                              Quote(root + "/bin/") + "$t; done && tar -C " + Quote(root) + " -cf " + Quote(dir / "img.tar") +
                              " . && " + podman + " import -q " + Quote(dir / "img.tar") + " " + image + " >/dev/null";
  ASSERT_EQ(std::system(prepare.c_str()), 0);

  const std::string sock = dir / "podman.sock";
  std::vector<std::string> env = exec::ProcessEnv();
  env.push_back("CONTAINERS_CONF=" + conf);
  auto service = childproc::Process::Start(
      {.program = "/usr/bin/podman",
       .args = {"--storage-driver", "vfs", "--root", dir / "storage", "--runroot", dir / "run", "--tmpdir", dir / "tmp",
                "system", "service", "--time=0", "unix://" + sock},
       .env = env});
  ASSERT_TRUE(service.ok()) << service.error().Text();
  struct Stop {
    childproc::Process& p;
    std::string dir;
    ~Stop() {
      p.KillGroup();
      p.Wait();
      // The engine's monitors detach from the service and linger for
      // minutes; they are ours when their command line names our directory.
      for (int pid : PidsNaming(dir)) ::kill(pid, SIGKILL);
    }
  } stop{**service, dir.Path()};
  exec::EngineClient probe(sock);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = !probe.Do(context::Background(), "GET", "/_ping", nullptr, nullptr);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << "podman's service did not answer";

  const std::string ws = dir / "ws";
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  exec::ContainerManager mgr(sock, image, "0:0", "none");
  ASSERT_FALSE(mgr.Available(context::Background()));
  exec::Request req{.SessionID = "podman-session-1",
                    .Cwd = ws,
                    .Argv = {"sh", "-c", "echo hi"},
                    .Mode = exec::kWorkspaceWrite,
                    .Binds = {ws}};
  auto r = mgr.Run(context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Output, "hi\n");
  EXPECT_EQ(r->ExitCode, 0);
  // Writable binds in workspace-write mode.
  req.Argv = {"sh", "-c", "echo kept > " + ws + "/w && cat " + ws + "/w"};
  r = mgr.Run(context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Output, "kept\n");

  // A command past its time is killed and fails; the next one runs.
  req.Argv = {"sh", "-c", "sleep 30"};
  req.TimeoutSec = 2;
  const auto start = std::chrono::steady_clock::now();
  r = mgr.Run(context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "killed after 2s: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  req.TimeoutSec = 0;
  req.Argv = {"sh", "-c", "echo after"};
  r = mgr.Run(context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Output, "after\n");

  // ":ro" binds refuse writes, and so does the root file system.
  req.Mode = exec::kReadOnly;
  req.Argv = {"sh", "-c", "touch " + ws + "/f; touch /tmp/g; echo done"};
  r = mgr.Run(context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_NE(r->Output.find("Read-only file system"), std::string::npos) << r->Output;
  EXPECT_NE(r->Output.find("done"), std::string::npos);
  EXPECT_NE(::access((ws + "/f").c_str(), F_OK), 0);

  // The end of the session removes its container.
  ASSERT_FALSE(mgr.SessionContainer(req.SessionID).empty());
  const std::string id = mgr.SessionContainer(req.SessionID);
  EXPECT_FALSE(mgr.ReleaseSession(context::Background(), req.SessionID));
  global::Error gone = probe.Do(context::Background(), "GET", "/containers/" + id + "/json", nullptr, nullptr);
  EXPECT_EQ(exec::EngineStatusOf(gone), 404);
}

}  // namespace
