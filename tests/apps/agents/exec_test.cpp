// The native sandbox on the real kernel: what "workspace-write" and
// "read-only" let a command write, what it may read (never the server's own
// files), that it reaches no listener of the machine, the group
// killed at the time-out, set-up failures, the child's environment, the
// plan files, the enforcement levels of each ABI, output caps and exit
// codes. This program is its own helper: main dispatches the helper mode
// first, as the server's main does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "apps/agents/exec/exec.hpp"
#include "files/files.hpp"
#include "files/server_paths.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace agents::exec;
namespace fs = std::filesystem;

// Whether `pid` still runs (a zombie waiting for its reaper does not).
bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  if (stat.empty()) return false;
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

class Landlock : public ::testing::Test {
 protected:
  void SetUp() override {
    auto abi = ProbeABI();
    ASSERT_TRUE(abi.ok()) << abi.error().Text();
    if (*abi == 0) GTEST_SKIP() << "the kernel has no Landlock (ABI 0)";
    abi_ = *abi;
    std::filesystem::create_directories(ws_ / "w");
    ws = (ws_ / "w");
  }
  global::Result<Result> Run(const std::string& cmd, const std::string& mode, bool network = false,
                             std::int64_t timeout = 0, std::string* partial = nullptr) {
    return ll_.Run(context::Background(),
                   {.SessionID = "s", .Cwd = ws, .Argv = {"bash", "-c", cmd}, .Mode = mode, .Network = network,
                    .Binds = {ws}, .TimeoutSec = timeout},
                   partial);
  }

  int abi_ = 0;
  LandlockManager ll_;
  testsupport::TempDir ws_;
  std::string ws;
};

TEST_F(Landlock, WritesStayInsideTheRootsOfWorkspaceWrite) {
  const std::string outside = "/tmp/agents-outside-" + std::to_string(::getpid());
  auto in = Run("touch " + ws + "/a && echo ok", kWorkspaceWrite);
  ASSERT_TRUE(in.ok()) << in.error().Text();
  EXPECT_EQ(in->ExitCode, 0) << in->Output;
  EXPECT_TRUE(std::filesystem::exists(ws + "/a"));
  EXPECT_EQ(in->Enforcement, LevelFor(abi_, false));

  auto out = Run("touch " + outside, kWorkspaceWrite);
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out->ExitCode, 0);
  EXPECT_NE(out->Output.find("Permission denied"), std::string::npos) << out->Output;
  EXPECT_FALSE(std::filesystem::exists(outside));

  auto ro = Run("touch " + ws + "/b", kReadOnly);
  ASSERT_TRUE(ro.ok());
  EXPECT_NE(ro->ExitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(ws + "/b"));
  // Reading still works, and /dev/null stays writable.
  auto reads = Run("cat /etc/hostname > /dev/null && ls " + ws, kReadOnly);
  ASSERT_TRUE(reads.ok());
  EXPECT_EQ(reads->ExitCode, 0) << reads->Output;
  EXPECT_EQ(reads->Output, "a\n");
}

TEST_F(Landlock, TheSmallHelperProgramConfinesAlike) {
  const std::filesystem::path helper =
      std::filesystem::path(SelfExe()).parent_path().parent_path().parent_path().parent_path() / "src" /
      kHelperProgram;
  ASSERT_TRUE(std::filesystem::exists(helper)) << helper;
  LandlockManager small({.self_exe = helper.string()});
  const std::string outside = "/tmp/agents-outside-small-" + std::to_string(::getpid());
  auto r = small.Run(context::Background(), {.Cwd = ws, .Argv = {"bash", "-c", "touch a; touch " + outside + "; env"},
                                             .Mode = kWorkspaceWrite, .Binds = {ws}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_NE(r->Output.find("Permission denied"), std::string::npos) << r->Output;
  EXPECT_TRUE(std::filesystem::exists(ws + "/a"));
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_EQ(r->Output.find(kPlanEnv), std::string::npos) << "the plan variable is dropped before the command";
  auto broken = small.Run(context::Background(), {.Cwd = ws, .Argv = {"true"}, .Mode = kWorkspaceWrite, .Binds = {ws + "/gone"}});
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().Text().starts_with("exec backend unavailable: landlock sandbox setup failed: "));
}

// A command reaches no listener of this machine, whether or not the
// request asks for network: not over TCP on loopback (where the server
// and its neighbours listen), not over a Unix socket.
TEST_F(Landlock, NoListenerIsReachedEvenWithNetworkAsked) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string unix_path = ws_.Path() + "/listener.sock";
  const int u = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(u, 0);
  sockaddr_un uaddr{};
  uaddr.sun_family = AF_UNIX;
  std::strncpy(uaddr.sun_path, unix_path.c_str(), sizeof uaddr.sun_path - 1);
  ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&uaddr), sizeof uaddr), 0);
  ASSERT_EQ(::listen(u, 8), 0);
  const std::string tcp = "echo hi > /dev/tcp/127.0.0.1/" + std::to_string(ntohs(addr.sin_port));
  const std::string unix_cmd =
      "/usr/bin/python3 -c 'import socket,sys; c=socket.socket(socket.AF_UNIX); c.connect(sys.argv[1]); print(\"connected\")' " +
      unix_path;
  for (bool network : {false, true}) {
    for (const std::string& cmd : {tcp, unix_cmd}) {
      SCOPED_TRACE(cmd + (network ? " with network" : " without network"));
      auto r = Run(cmd, kWorkspaceWrite, network);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_NE(r->ExitCode, 0) << r->Output;
      EXPECT_EQ(r->Output.find("connected"), std::string::npos) << r->Output;
    }
  }
  // Unconfined, both listeners answer: the refusals above are the sandbox's.
  auto direct = ll_.Run(context::Background(), {.Cwd = ws, .Argv = {"bash", "-c", tcp + " && " + unix_cmd},
                                                .Mode = kDangerFullAccess, .Binds = {ws}});
  ASSERT_TRUE(direct.ok()) << direct.error().Text();
  EXPECT_EQ(direct->ExitCode, 0) << direct->Output;
  EXPECT_NE(direct->Output.find("connected"), std::string::npos) << direct->Output;
  ::close(s);
  ::close(u);
}

// The server's own files, other users' work and the processes around the
// command stay unreadable, also where they lie inside a mounted root;
// the roots and the system's programs stay readable.
TEST_F(Landlock, ReadsStayInTheRootsAndTheSystemDirectories) {
  const fs::path srv = fs::path(ws_.Path()) / "srv";
  auto put = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  put(srv / "terminal.db", "SQLite format 3 main");
  put(srv / "terminal.db-wal", "wal");
  put(srv / "terminal.db-shm", "shm");
  put(srv / "terminal.db.lock", "lock");
  put(srv / "session.db", "SQLite format 3 sessions");
  put(srv / "cred" / "brimel" / "encryption-secret", "master-secret");
  put(srv / "appdata" / "brimel_agents" / "agents.db", "app data");
  put(srv / "tls.key", "private key");
  put(fs::path(ws_.Path()) / "other-user" / "notes.txt", "someone else's");
  // A root that holds one of the server's files: an administrator's
  // directory mounted whole.
  put(fs::path(ws) / "keys" / "tls-copy.key", "second key");
  put(fs::path(ws) / "keys" / "readme.txt", "readable");
  put(fs::path(ws) / "mine.txt", "my work");
  files::ClearServerPaths();
  files::AddServerDatabase((srv / "terminal.db").string());
  files::AddServerDatabase((srv / "session.db").string());
  files::AddServerPath((srv / "cred").string());
  files::AddServerPath((srv / "tls.key").string());
  files::AddServerPath(ws + "/keys/tls-copy.key");
  files::SetAppDataBaseDir((srv / "appdata").string());

  const std::vector<std::string> refused = {
      (srv / "terminal.db").string(),       (srv / "terminal.db-wal").string(),
      (srv / "terminal.db-shm").string(),   (srv / "terminal.db.lock").string(),
      (srv / "session.db").string(),        (srv / "cred" / "brimel" / "encryption-secret").string(),
      (srv / "appdata" / "brimel_agents" / "agents.db").string(), (srv / "tls.key").string(),
      (fs::path(ws_.Path()) / "other-user" / "notes.txt").string(),         ws + "/keys/tls-copy.key",
      "/proc/" + std::to_string(::getppid()) + "/cmdline",        "/proc/1/environ"};
  for (const std::string& mode : {std::string(kReadOnly), std::string(kWorkspaceWrite)}) {
    for (const std::string& p : refused) {
      SCOPED_TRACE(mode + " " + p);
      auto r = Run("cat " + p, mode);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_NE(r->ExitCode, 0) << r->Output;
      EXPECT_NE(r->Output.find("Permission denied"), std::string::npos) << r->Output;
    }
    auto listing = Run("ls " + srv.string(), mode);
    ASSERT_TRUE(listing.ok());
    EXPECT_NE(listing->ExitCode, 0) << listing->Output;
    auto mine = Run("cat " + ws + "/mine.txt " + ws + "/keys/readme.txt && ls /usr/bin/bash", mode);
    ASSERT_TRUE(mine.ok()) << mine.error().Text();
    EXPECT_EQ(mine->ExitCode, 0) << mine->Output;
    EXPECT_EQ(mine->Output, "my workreadable/usr/bin/bash\n");
  }
  auto overwrite = Run("echo x > " + ws + "/keys/tls-copy.key", kWorkspaceWrite);
  ASSERT_TRUE(overwrite.ok());
  EXPECT_NE(overwrite->ExitCode, 0) << overwrite->Output;
  std::ifstream key(fs::path(ws) / "keys" / "tls-copy.key");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(key)), {}), "second key");
  // Even "/" as a root leaves them out, and the processes too.
  for (const std::string& p : {(srv / "cred" / "brimel" / "encryption-secret").string(), (srv / "session.db").string(),
                               "/proc/" + std::to_string(::getpid()) + "/cmdline"}) {
    SCOPED_TRACE("under / " + p);
    auto whole = ll_.Run(context::Background(),
                         {.Cwd = ws, .Argv = {"cat", p}, .Mode = kReadOnly, .Binds = {"/"}});
    ASSERT_TRUE(whole.ok()) << whole.error().Text();
    EXPECT_NE(whole->ExitCode, 0) << whole->Output;
  }
  auto other = ll_.Run(context::Background(),
                       {.Cwd = ws, .Argv = {"cat", (fs::path(ws_.Path()) / "other-user" / "notes.txt").string()},
                        .Mode = kReadOnly, .Binds = {"/"}});
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_EQ(other->Output, "someone else's") << "what is not the server's stays readable under /";
  files::ClearServerPaths();
  files::SetAppDataBaseDir("");
}

TEST_F(Landlock, TheTimeOutKillsTheWholeGroup) {
  std::string partial;
  auto r = Run("sleep 30 & echo $!; wait", kWorkspaceWrite, false, 1, &partial);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "killed after 1s: context deadline exceeded (partial output kept in error message only)");
  ASSERT_FALSE(partial.empty());
  const pid_t bg = std::stoi(partial);
  // The kill is sent before Run returns; the kernel finishes it at once.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !Running(bg); }, std::chrono::seconds(2)))
      << "the background sleep " << bg << " outlived the time-out";
  // A time-out of 0 sets no deadline.
  auto quick = Run("sleep 0.2; echo done", kWorkspaceWrite, false, 0);
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(quick->Output, "done\n");
}

TEST_F(Landlock, BrokenPlansAreSetupFailures) {
  // A root that cannot be opened ends in the helper's failure path.
  auto r = ll_.Run(context::Background(), {.Cwd = ws, .Argv = {"bash", "-c", "echo unconfined"},
                                            .Mode = kWorkspaceWrite, .Binds = {ws + "/missing"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrBackendUnavailable));
  EXPECT_TRUE(r.error().Text().starts_with("exec backend unavailable: landlock sandbox setup failed: landlock helper: "
                                           "open " + ws + "/missing"))
      << r.error().Text();
  // The helper itself, given a plan that is not one: reason first, the
  // companion file, status 126, and the command never runs.
  testsupport::TempDir d;
  const std::string plan = d.Write("p.json", "{not json");
  const std::string cmd = "env " + std::string(kPlanEnv) + "=" + plan + " " + SelfExe() + " " + kHelperArg +
                          " bash -c 'echo unconfined'; echo status=$?";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  std::string out;
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  EXPECT_TRUE(out.starts_with("landlock helper: plan: ")) << out;
  EXPECT_NE(out.find("status=126"), std::string::npos);
  EXPECT_EQ(out.find("unconfined"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(plan + ".setuperr"));
  // A command's own 126 without the companion file is an ordinary result.
  auto own = Run("exit 126", kWorkspaceWrite);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->ExitCode, 126);
}

TEST_F(Landlock, TheChildSeesOnlyListedVariablesAndPlanFilesGo) {
  ::setenv("AGENTS_TEST_API_KEY", "sk-secret", 1);
  ::setenv("KVT_MASTER_SECRET", "master", 1);
  testsupport::TempDir tmp;
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved = old_tmp != nullptr ? old_tmp : "";
  ::setenv("TMPDIR", tmp.Path().c_str(), 1);
  auto r = Run("env", kWorkspaceWrite);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::set<std::string> allowed = {"PATH",       "HOME",        "USER",        "LOGNAME",  "SHELL",
                                         "TMPDIR",     "SSL_CERT_FILE", "SSL_CERT_DIR", "HTTP_PROXY", "HTTPS_PROXY",
                                         "NO_PROXY",   "http_proxy",  "https_proxy", "no_proxy", "TERM",
                                         "NO_COLOR",   "LC_ALL",      "PWD",         "SHLVL",    "_"};
  std::set<std::string> names;
  std::size_t pos = 0;
  while (pos < r->Output.size()) {
    const std::size_t nl = r->Output.find('\n', pos);
    const std::string line = r->Output.substr(pos, nl - pos);
    pos = nl == std::string::npos ? r->Output.size() : nl + 1;
    names.insert(line.substr(0, line.find('=')));
  }
  for (const auto& n : names) EXPECT_TRUE(allowed.contains(n)) << n << " reached the child";
  EXPECT_TRUE(names.contains("TERM") && names.contains("NO_COLOR") && names.contains("LC_ALL"));
  EXPECT_EQ(r->Output.find("sk-secret"), std::string::npos);
  EXPECT_EQ(r->Output.find("master"), std::string::npos);
  // No plan file or companion is left in the temporary directory.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
  auto bad = ll_.Run(context::Background(), {.Cwd = ws, .Argv = {"true"}, .Mode = kWorkspaceWrite, .Binds = {"/nope"}});
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path())) << "also after a set-up failure";

  // The unconfined mode keeps the server's environment except its secrets.
  auto yolo = Run("env", kDangerFullAccess);
  ASSERT_TRUE(yolo.ok());
  EXPECT_EQ(yolo->Enforcement, "none");
  EXPECT_EQ(yolo->Output.find("AGENTS_TEST_API_KEY"), std::string::npos);
  EXPECT_EQ(yolo->Output.find("KVT_MASTER_SECRET"), std::string::npos);
  EXPECT_NE(yolo->Output.find("TMPDIR=" + tmp.Path()), std::string::npos);
  if (saved.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", saved.c_str(), 1);
  ::unsetenv("AGENTS_TEST_API_KEY");
  ::unsetenv("KVT_MASTER_SECRET");
}

TEST_F(Landlock, OutputCapsAndExitCodes) {
  auto big = Run("head -c 5242880 /dev/zero | tr '\\0' a", kWorkspaceWrite);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->ExitCode, 0) << "the child saw no write error";
  EXPECT_EQ(big->Output, std::string(4194304, 'a') + "\n[output truncated at 4 MiB]");
  auto sig = Run("kill -9 $$", kWorkspaceWrite);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->ExitCode, -1);
  auto code = Run("echo out; echo err >&2; exit 3", kWorkspaceWrite);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code->ExitCode, 3);
  EXPECT_EQ(code->Output, "out\nerr\n");
}

TEST(LandlockLevels, InjectedProbesGiveTheLevelsOfEachABI) {
  testsupport::TempDir d;
  const std::string ws = d.Path();
  struct Case {
    int abi;
    bool network;
    std::string level;
  };
  const bool real = ProbeABI().ok() && *ProbeABI() > 0;
  for (const Case& c : std::vector<Case>{{2, false, "partial"}, {2, true, "partial"}, {3, true, "full"},
                                         {3, false, "partial"}, {4, false, "full"}, {4, true, "full"}}) {
    SCOPED_TRACE(std::to_string(c.abi) + (c.network ? " with network" : ""));
    EXPECT_EQ(LevelFor(c.abi, c.network), c.level);
    LandlockManager m({.probe = [&] { return global::Result<int>(c.abi); }});
    EXPECT_EQ(m.ABI(), c.abi);
    EXPECT_FALSE(m.Available(context::Background()));
    if (!real) continue;
    auto r = m.Run(context::Background(),
                   {.Cwd = ws, .Argv = {"true"}, .Mode = kReadOnly, .Network = c.network, .Binds = {ws}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // The socket filter refuses network on every ABI: only the file rules
    // decide how much of the sandbox holds.
    EXPECT_EQ(r->Enforcement, c.abi >= 3 ? "full" : "partial");
  }
  LandlockManager none({.probe = [] { return global::Result<int>(0); }});
  auto err = none.Available(context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrBackendUnavailable));
  EXPECT_EQ(err.Text(),
            "exec backend unavailable: kernel has no Landlock support (ABI 0) — configure the container exec backend "
            "(exec.backend=container)");
  EXPECT_FALSE(none.Run(context::Background(), {.Cwd = ws, .Argv = {"true"}, .Mode = kReadOnly, .Binds = {ws}}).ok());
  // The unconfined mode needs no Landlock.
  auto yolo = none.Run(context::Background(), {.Cwd = ws, .Argv = {"bash", "-c", "echo hi"}, .Mode = kDangerFullAccess});
  ASSERT_TRUE(yolo.ok());
  EXPECT_EQ(yolo->Output, "hi\n");
  EXPECT_EQ(yolo->Enforcement, "none");
  LandlockManager broken({.probe = [] { return global::Result<int>(global::Error::New("probe exploded")); }});
  EXPECT_EQ(broken.Available(context::Background()).Text(),
            "exec backend unavailable: native Landlock sandbox unavailable: probe exploded");
  // Plans: modes and binds checked, paths made absolute and clean.
  auto bad_mode = BuildPlan({.Mode = "yolo", .Binds = {ws}});
  ASSERT_FALSE(bad_mode.ok());
  EXPECT_EQ(bad_mode.error().Text(), "exec backend unavailable: mode \"yolo\" is not served by the native backend");
  EXPECT_EQ(BuildPlan({.Mode = kWorkspaceWrite}).error().Text(), "exec backend unavailable: no workspace roots to expose");
  auto plan = BuildPlan({.Mode = kWorkspaceWrite, .Network = true, .Binds = {"/a//b/../c/", "/x&<y>"}});
  ASSERT_TRUE(plan.ok());
  EXPECT_FALSE(plan->network) << "the native sandbox never has network";
  plan->deny = {"/srv/terminal.db"};
  EXPECT_EQ(EncodePlan(*plan),
            "{\"mode\":\"workspace-write\",\"roots\":[\"/a/c\",\"/x\\u0026\\u003cy\\u003e\"],\"network\":false,"
            "\"deny\":[\"/srv/terminal.db\"]}\n");
  auto back = DecodePlan(EncodePlan(*plan));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->roots, plan->roots);
  EXPECT_EQ(back->deny, plan->deny);
  // The server's own files: a root among them is not exposed, the others
  // go to the child to be carved out; one that holds a root (the data
  // directory around the default workspaces) was judged with the root.
  files::ClearServerPaths();
  files::AddServerPath("/srv/own");
  files::SetAppDataBaseDir("/srv/data");
  files::AddUserArea("/srv/data/ws");
  auto own = BuildPlan({.Mode = kReadOnly, .Binds = {"/srv/own/x", "/w", "/srv/data/ws/t1"}});
  ASSERT_TRUE(own.ok()) << own.error().Text();
  EXPECT_EQ(own->roots, (std::vector<std::string>{"/w", "/srv/data/ws/t1"}));
  EXPECT_NE(std::find(own->deny.begin(), own->deny.end(), "/srv/own"), own->deny.end());
  EXPECT_NE(std::find(own->deny.begin(), own->deny.end(), "/proc"), own->deny.end());
  EXPECT_EQ(std::find(own->deny.begin(), own->deny.end(), "/srv/data"), own->deny.end());
  EXPECT_EQ(BuildPlan({.Mode = kReadOnly, .Binds = {"/srv/own"}}).error().Text(),
            "exec backend unavailable: no workspace roots to expose");
  files::ClearServerPaths();
  files::SetAppDataBaseDir("");
}

TEST(LandlockEnv, SandboxedEnvironmentKeepsOnlyListedNames) {
  const std::vector<std::string> env = {"HOME=/h", "OPENAI_API_KEY=x", "PATH=/bin", "NOEQUALS", "http_proxy=p",
                                        "KVT_SECRET=s", "GITHUB_TOKEN=t", "DB_PASSWORD=p", "LANG=C.UTF-8"};
  EXPECT_EQ(SandboxedEnv(env), (std::vector<std::string>{"HOME=/h", "PATH=/bin", "http_proxy=p", "TERM=dumb",
                                                         "NO_COLOR=1", "LC_ALL=C"}));
  EXPECT_EQ(UnconfinedEnv(env), (std::vector<std::string>{"HOME=/h", "PATH=/bin", "http_proxy=p", "LANG=C.UTF-8"}));
  CapBuffer b(4);
  EXPECT_EQ(b.Write("abc"), 3u);
  EXPECT_EQ(b.Write("defg"), 4u);
  EXPECT_EQ(b.String(), "abcd");
  EXPECT_TRUE(b.Truncated());
  EXPECT_EQ(FirstLine("  reason here \nmore"), "reason here");
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = agents::exec::RunHelperMode(argc, argv)) return *status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
