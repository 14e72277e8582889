#pragma once
// A real OpenSSH server on 127.0.0.1 for the remote machine tests: Debian's
// sshd started as a child with its own configuration, host key and
// authorized key in a temporary directory. Run as root it admits the
// unprivileged test login "terminal-ssh" that scripts/install-deps.sh
// creates; run as another user, that user itself. Each server gives the
// login a home of its own inside that directory (its sessions' $HOME), so
// test programs sharing the login run side by side; it goes with the
// server.

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

inline constexpr const char* kSshTestLogin = "terminal-ssh";

class Sshd {
 public:
  /// A running server, or nullptr with the reason in `why`. With
  /// `hide_tools` the sessions' PATH holds every program of /usr/bin but
  /// the developer tools rg, git, go and node.
  static std::unique_ptr<Sshd> Start(std::string* why, bool hide_tools = false) {
    if (!std::filesystem::exists("/usr/sbin/sshd") || !std::filesystem::exists("/usr/bin/ssh-keygen")) {
      *why = "openssh-server is not installed (scripts/install-deps.sh installs it)";
      return nullptr;
    }
    auto d = std::unique_ptr<Sshd>(new Sshd());
    if (geteuid() == 0) {
      const passwd* pw = getpwnam(kSshTestLogin);
      if (pw == nullptr) {
        *why = std::string("the test login ") + kSshTestLogin + " is missing (scripts/install-deps.sh creates it)";
        return nullptr;
      }
      d->login_ = kSshTestLogin;
      d->uid_ = pw->pw_uid;
      d->gid_ = pw->pw_gid;
      std::filesystem::create_directories("/run/sshd");
    } else {
      const passwd* pw = getpwuid(geteuid());
      d->login_ = pw->pw_name;
      d->uid_ = pw->pw_uid;
      d->gid_ = pw->pw_gid;
    }
    chmod(d->dir_.Path().c_str(), 0755);
    d->home_ = d->dir_ / "home";
    std::filesystem::create_directories(d->home_);
    if (chown(d->home_.c_str(), d->uid_, d->gid_) != 0 || chmod(d->home_.c_str(), 0700) != 0) {
      *why = "cannot prepare the login's home " + d->home_;
      return nullptr;
    }
    std::string env = "HOME=" + d->home_;
    d->client_key_ = d->KeyGen("client", "ed25519", {});
    d->other_key_ = d->KeyGen("other", "ed25519", {});
    d->pem_key_ = d->KeyGen("pem", "ecdsa", {"-m", "PEM"});
    std::string auth = ReadFile(d->dir_ / "client.pub") + ReadFile(d->dir_ / "pem.pub");
    WriteFile(d->dir_ / "authorized_keys", auth);
    chmod((d->dir_ / "authorized_keys").c_str(), 0644);
    d->NewHostKey();
    if (hide_tools) {
      const std::set<std::string> hidden = {"rg", "git", "go", "node", "nodejs"};
      const std::string bin = d->dir_ / "bin";
      std::filesystem::create_directories(bin);
      for (const auto& e : std::filesystem::directory_iterator("/usr/bin"))
        if (!hidden.contains(e.path().filename().string())) std::filesystem::create_symlink(e.path(), bin + "/" + e.path().filename().string());
      env += " PATH=" + bin;
    }
    d->extra_config_ = "SetEnv " + env + "\n";
    if (!d->Launch(why)) return nullptr;
    return d;
  }

  ~Sshd() { Stop(); }

  int Port() const { return port_; }
  const std::string& Login() const { return login_; }
  const std::string& Home() const { return home_; }
  uid_t Uid() const { return uid_; }
  /// Accepted keys: OpenSSH ed25519 and PEM ECDSA; a third one is not.
  const std::string& ClientKey() const { return client_key_; }
  const std::string& PemKey() const { return pem_key_; }
  const std::string& OtherKey() const { return other_key_; }
  /// The host key's fingerprint as `ssh-keygen -lf -E sha256` prints it.
  std::string HostFingerprint() const {
    auto r = RunProcess({"/usr/bin/ssh-keygen", "-lf", dir_ / "host.pub", "-E", "sha256"});
    std::istringstream in(r.out);
    std::string bits, fp;
    in >> bits >> fp;
    return fp;
  }
  /// What the server logged (errors only).
  std::string Log() const { return ReadFile(dir_ / "sshd.log"); }
  /// Restarts the server with a fresh host key.
  bool RotateHostKey(std::string* why) {
    Stop();
    NewHostKey();
    return Launch(why);
  }
  /// Sends `sig` to the listener alone (SIGSTOP holds new connections in
  /// their handshake until SIGCONT).
  bool SignalListener(int sig) const { return kill(pid_, sig) == 0; }
  /// Sends `sig` to every process below the listener (the per-connection
  /// processes), not to the listener itself.
  int SignalConnections(int sig) const {
    int n = 0;
    for (pid_t p : Descendants(pid_)) n += kill(p, sig) == 0 ? 1 : 0;
    return n;
  }
  /// Runs a shell command line as the login (for fixtures on the peer's side).
  ProcessResult AsLogin(const std::string& line) const {
    const std::string home = "HOME=" + home_;
    if (geteuid() == 0) {
      return RunProcess({"/usr/sbin/runuser", "-u", login_, "--", "/usr/bin/env", home, "/bin/sh", "-c", line});
    }
    return RunProcess({"/usr/bin/env", home, "/bin/sh", "-c", line});
  }

 private:
  Sshd() = default;

  std::string KeyGen(const std::string& name, const std::string& type, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-C", name, "-f", dir_ / name};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::filesystem::remove(dir_ / name);
    std::filesystem::remove(dir_ / (name + ".pub"));
    RunProcess(argv);
    return ReadFile(dir_ / name);
  }

  void NewHostKey() { KeyGen("host", "ed25519", {}); }

  bool Launch(std::string* why) {
    port_ = FreeLoopbackPort();
    std::ostringstream cfg;
    cfg << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (dir_ / "host") << "\nPidFile "
        << (dir_ / "sshd.pid") << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys")
        << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
        << "UsePAM no\nStrictModes no\nPermitRootLogin no\nAllowUsers " << login_
        << "\nMaxSessions 64\nMaxStartups 64\nLogLevel ERROR\nPrintMotd no\nClientAliveInterval 0\n"
        << extra_config_;
    WriteFile(dir_ / "sshd_config", cfg.str());
    pid_ = fork();
    if (pid_ == 0) {
      // A test program that dies takes its server along.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const std::string conf = dir_ / "sshd_config";
      const std::string log = dir_ / "sshd.log";
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", conf.c_str(), "-E", log.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (ok) return true;
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        *why = "sshd exited at start: " + ReadFile(dir_ / "sshd.log");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *why = "sshd did not listen: " + ReadFile(dir_ / "sshd.log");
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    for (pid_t p : Descendants(pid_)) {
      kill(p, SIGCONT);
      kill(p, SIGKILL);
    }
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  static std::vector<pid_t> Descendants(pid_t root) {
    std::vector<pid_t> out, frontier = {root};
    while (!frontier.empty()) {
      pid_t parent = frontier.back();
      frontier.pop_back();
      for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = ReadFile(e.path() / "stat");
        auto rp = stat.rfind(')');
        if (rp == std::string::npos) continue;
        std::istringstream in(stat.substr(rp + 2));
        char state;
        pid_t ppid;
        in >> state >> ppid;
        if (ppid == parent) {
          out.push_back(std::stoi(name));
          frontier.push_back(std::stoi(name));
        }
      }
    }
    return out;
  }

  TempDir dir_;
  std::string login_, home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string client_key_, other_key_, pem_key_;
  std::string extra_config_;
  int port_ = 0;
  pid_t pid_ = -1;
};

/// A suite of tests sharing one server: started before the suite's first
/// test, stopped after its last; each test skips, naming the reason, when
/// it could not start. `Base` is the suite's gtest base (a parameterised
/// suite passes ::testing::TestWithParam<T>).
template <class Base = ::testing::Test>
class SshdSuiteOf : public Base {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    sshd_ = Sshd::Start(&why).release();
    why_ = sshd_ == nullptr ? why : "";
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    if (sshd_ == nullptr) GTEST_SKIP() << "no loopback sshd: " << why_;
  }
  static inline Sshd* sshd_ = nullptr;
  static inline std::string why_;
};

using SshdSuite = SshdSuiteOf<>;

}  // namespace testsupport
