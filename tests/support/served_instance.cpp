#include "support/served_instance.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "childproc/childproc.hpp"
#include "enc/enc.hpp"
#include "support/loopback.hpp"
#include "support/running_server.hpp"
#include "testedition/calls.hpp"

namespace testsupport {

namespace fs = std::filesystem;

ServedInstance::ServedInstance(InstanceOptions o) : opts_(std::move(o)) {
  fs::create_directories(opts_.dir / "appdata");
  fs::create_directories(opts_.dir / "cred");
  auto secret = enc::GenerateEncryptionSecret();
  if (!secret.ok()) {
    unavailable_ = "no encryption secret: " + secret.error().Text();
    return;
  }
  port_ = static_cast<std::uint16_t>(FreeLoopbackPort());
  args_ = {"serve",
           "--address", "127.0.0.1:" + std::to_string(port_),
           "--data-dir", (opts_.dir / "appdata").string(),
           "--session-db-path", (opts_.dir / "session.db").string(),
           "--session-cookie-name", "session_" + std::to_string(port_),
           "--encryption-secret", *secret,
           "--db-type", opts_.db_type};
  if (opts_.db_type == "postgres") {
    args_.insert(args_.end(), {"--db-dsn", opts_.db_dsn});
  } else {
    args_.insert(args_.end(), {"--db-path", (opts_.dir / "terminal.db").string()});
  }
  Launch(O_TRUNC);
}

void ServedInstance::Launch(int log_mode, const std::vector<std::string>& extra) {
  std::vector<std::string> args = args_;
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<std::string> env = {"HOME=" + opts_.dir.string(), "PATH=/usr/bin:/bin",
                                  "KVT_CREDENTIAL_DIR=" + (opts_.dir / "cred").string(),
                                  "KVT_TERMINAL_MARKETS_BASE_URL=http://127.0.0.1:9",
                                  std::string(testedition::kRelayRangeVariable) + "=" + testedition::RelayRangeText(relay_)};
  if (calls_from_settings_) env.push_back(std::string(testedition::kCallsFromSettingsVariable) + "=1");
  const int log = ::open((opts_.dir / "instance.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | log_mode, 0600);
  auto p = childproc::Process::Start({
      .program = opts_.program,
      .args = args,
      // Nothing of this process's environment; sign-ups seed markets from
      // the discard port, so no instance reaches an exchange.
      .env = env,
      .stderr_fd = log,
      .stdout_fd = log,
      .dir = opts_.dir.string(),
  });
  if (log >= 0) ::close(log);
  if (!p.ok()) {
    unavailable_ = "cannot start " + opts_.program + ": " + p.error().Text();
    return;
  }
  proc_ = std::move(*p);
}

void ServedInstance::Restart() { Restart({}); }

void ServedInstance::Restart(const std::vector<std::string>& extra) {
  Stop();
  if (args_.empty()) return;
  Launch(O_APPEND, extra);
}

ServedInstance::~ServedInstance() { Stop(); }

bool ServedInstance::WaitReady(std::chrono::seconds limit) {
  if (!proc_) return false;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!proc_->Running()) return false;
    RawClient probe(port_);
    probe.SetReadTimeout(std::chrono::seconds(2));
    if (probe.Send("GET", "/crumb").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void ServedInstance::Stop() {
  if (proc_) {
    proc_->Kill();
    proc_.reset();
  }
}

std::string ServedInstance::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

int ServedInstance::Pid() const { return proc_ ? static_cast<int>(proc_->Pid()) : 0; }

std::string ServedInstance::Log() const {
  std::ifstream in(opts_.dir / "instance.log");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

}  // namespace testsupport
