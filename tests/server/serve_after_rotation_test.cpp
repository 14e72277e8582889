// A server that ran under the old master secret, rotated with the command
// and started again under the printed secret on the same database: its
// users, sessions, API keys and second factors carry on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "enc/enc.hpp"
#include "global/json.hpp"
#include "program.hpp"
#include "support/loopback.hpp"
#include "support/running_server.hpp"
#include "web/socket_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using programtest::RunTerminal;
using programtest::Shell;
using programtest::ShellQuote;

struct ServeOptions {
  fs::path dir;  // working directory, databases, data and credential store
  std::uint16_t port = 0;
  std::string secret;
  bool secret_in_env = false;  // KVT_TERMINAL_ENCRYPTION_SECRET instead of --encryption-secret
  std::string log_name;        // the program's output, in `dir`
};

/// `terminal serve` as a child process on 127.0.0.1; stopped with SIGTERM.
class ServeProcess {
 public:
  explicit ServeProcess(const ServeOptions& o) : log_(o.dir / o.log_name), port_(o.port) {
    std::vector<std::string> args = {TERMINAL_BIN,
                                     "serve",
                                     "--address",
                                     "127.0.0.1:" + std::to_string(o.port),
                                     "--db-path",
                                     (o.dir / "terminal.db").string(),
                                     "--session-db-path",
                                     (o.dir / "session.db").string(),
                                     "--data-dir",
                                     (o.dir / "appdata").string()};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("KVT_") || std::string_view(*e).starts_with("HOME=")) continue;
      env.emplace_back(*e);
    }
    env.push_back("HOME=" + o.dir.string());
    env.push_back("KVT_CREDENTIAL_DIR=" + (o.dir / "cred").string());
    env.push_back("KVT_TERMINAL_MARKETS_BASE_URL=http://127.0.0.1:9");  // no test reaches the exchange
    if (o.secret_in_env) {
      env.push_back("KVT_TERMINAL_ENCRYPTION_SECRET=" + o.secret);
    } else {
      args.push_back("--encryption-secret");
      args.push_back(o.secret);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, o.dir.c_str());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~ServeProcess() {
    if (pid_ > 0) (void)Stop();
  }

  /// Waits until /crumb answers; false when the program ended first or did
  /// not answer within 60 s.
  bool WaitReady() {
    testsupport::RawClient probe(port_);
    for (int i = 0; i < 600 && pid_ > 0; ++i) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (probe.Send("GET", "/crumb").status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  /// Sends SIGTERM and waits up to 30 s; the exit status, or -1 when it
  /// had to be killed.
  int Stop() {
    if (pid_ <= 0) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return -1;
  }

  std::uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }

  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  fs::path log_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int status_ = 0;
};

// The current code of a Base32 TOTP secret, from the oathtool program.
std::string TotpCode(const fs::path& dir, const std::string& base32) {
  auto run = Shell("oathtool --totp -b " + ShellQuote(base32), dir);
  std::string code = run.output;
  while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
  return run.exit_code == 0 && code.size() == 6 ? code : "<oathtool: " + run.output + ">";
}

// An external API request signed as a client does: HMAC-SHA256 of
// timestamp + method + path + body with the key's secret, here from openssl.
testsupport::RawResponse SignedGet(std::uint16_t port, const fs::path& dir, const std::string& key,
                                  const std::string& secret, const std::string& path) {
  const std::string ts = std::to_string(std::time(nullptr));
  auto dgst = Shell("printf '%s' " + ShellQuote(ts + "GET" + path) + " | openssl dgst -sha256 -hmac " +
                        ShellQuote(secret),
                    dir);
  testsupport::RawResponse out;
  auto eq = dgst.output.rfind("= ");
  if (dgst.exit_code != 0 || eq == std::string::npos) {
    out.body = "openssl: " + dgst.output;
    return out;
  }
  std::string sig = dgst.output.substr(eq + 2);
  while (!sig.empty() && (sig.back() == '\n' || sig.back() == '\r')) sig.pop_back();

  web::testing::SocketConn conn(port);
  if (!conn.Connected()) return out;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-API-Key: " + key +
                          "\r\nX-Timestamp: " + ts + "\r\nX-Signature: " + sig + "\r\n\r\n";
  if (!conn.WriteRaw(req)) return out;
  auto res = conn.Read(std::chrono::seconds(30));
  if (!res) return out;
  out.status = static_cast<int>(res->result_int());
  out.body = res->body();
  return out;
}

json::Value ParseBody(const testsupport::RawResponse& res) {
  auto doc = json::Parse(res.body);
  return doc.ok() ? *doc : json::Value("<not JSON: " + res.body + ">");
}

class ServeAfterRotation : public programtest::ProgramDir {};

TEST_F(ServeAfterRotation, SessionsKeysAndSecondFactorsWorkUnderThePrintedSecret) {
  auto made = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(made.ok());
  const std::string old_secret = *made;
  const std::string email = "ann@example.org", password = "Secret-123";

  // Both servers listen on the same port, so the client and its cookies
  // carry over as a browser's would.
  const auto port = static_cast<std::uint16_t>(testsupport::FreeLoopbackPort());
  ASSERT_NE(port, 0);
  testsupport::RawClient ann(port);
  std::string api_key, api_secret, totp_secret;
  {
    ServeProcess before({.dir = dir_, .port = port, .secret = old_secret, .log_name = "serve-before.log"});
    ASSERT_TRUE(before.WaitReady()) << before.Log();
    ann.SignUpAndIn(email, "annsmith", password);
    if (HasFatalFailure()) return;

    // An API key, made before the second factor so that saving it needs no code.
    auto saved = ann.Send("POST", "/api/extapi_keys/save", R"({"name":"rotation probe","enabled":true})");
    auto key = ParseBody(saved);
    ASSERT_EQ(key.value("result", false), true) << saved.body;
    api_key = key["data"]["key"].get<std::string>();
    api_secret = key["data"]["secret"].get<std::string>();
    auto introspect = ParseBody(SignedGet(port, dir_, api_key, api_secret, "/extapi/meta/v1/key"));
    ASSERT_EQ(introspect.value("result", false), true) << introspect.dump();

    auto setup = ann.Send("GET", "/api/2fa/setup");
    auto setup_doc = ParseBody(setup);
    ASSERT_EQ(setup_doc.value("result", false), true) << setup.body;
    totp_secret = setup_doc["data"]["secret"].get<std::string>();
    auto enabled = ann.Send("POST", "/api/2fa/enable", R"({"code":")" + TotpCode(dir_, totp_secret) + R"("})");
    ASSERT_EQ(ParseBody(enabled).value("result", false), true) << enabled.body;
    EXPECT_EQ(before.Stop(), 0) << before.Log();
  }

  auto rotated = RunTerminal({"rotate-encryption-secret", "--old-secret", old_secret, "--db-path", "terminal.db",
                              "--data-dir", "appdata"},
                             dir_);
  ASSERT_EQ(rotated.exit_code, 0) << rotated.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(rotated.output, m, std::regex("New encryption secret: (\\S+)\n"))) << rotated.output;
  const std::string new_secret = m[1];
  for (const char* step : {"externalapi: re-encrypted 1 value(s)", "user: re-encrypted 1 value(s)"}) {
    EXPECT_NE(rotated.output.find(step), std::string::npos) << rotated.output;
  }

  ServeProcess after(
      {.dir = dir_, .port = port, .secret = new_secret, .secret_in_env = true, .log_name = "serve-after.log"});
  ASSERT_TRUE(after.WaitReady()) << after.Log();

  // The session from before the rotation still stands: its cookie keys and
  // the token signer's key are sealed settings and read back unchanged
  // (a replaced key would sign everyone out).
  auto profile = ann.Send("GET", "/api/user");
  EXPECT_EQ(profile.status, 200) << profile.body;
  EXPECT_EQ(ParseBody(profile).value("result", false), true) << profile.body;

  auto introspect = ParseBody(SignedGet(after.Port(), dir_, api_key, api_secret, "/extapi/meta/v1/key"));
  EXPECT_EQ(introspect.value("result", false), true) << introspect.dump();
  EXPECT_EQ(introspect["data"]["name"], "rotation probe") << introspect.dump();

  // A fresh sign-in passes the second factor with a code of the same secret.
  testsupport::RawClient again(after.Port());
  again.RefreshCrumb();
  auto first = again.Send("POST", "/signin/email", R"({"email":")" + email + R"(","password":")" + password + R"("})");
  EXPECT_EQ(ParseBody(first)["data"], (json::Value{{"2faPending", true}})) << first.body;
  auto second = again.Send("POST", "/2fa/signin", R"({"code":")" + TotpCode(dir_, totp_secret) + R"("})");
  EXPECT_EQ(ParseBody(second).value("result", false), true) << second.body;
  again.RefreshCrumb();
  auto own = again.Send("GET", "/api/user");
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_NE(own.body.find("ann@example.org"), std::string::npos) << own.body;

  EXPECT_EQ(after.Stop(), 0);
  const std::string log = after.Log();
  EXPECT_EQ(log.find("could not be read"), std::string::npos) << log;
}

// V8 is opened with the first script, plugin or board call: a started
// program that has served a sign-up and the signed-in pages holds nothing
// of it (its library, over 12 MiB resident, and 60,000 bindings at start).
TEST_F(ServeAfterRotation, AServedProgramThatRanNoScriptHoldsNoV8) {
  auto made = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(made.ok());
  const auto port = static_cast<std::uint16_t>(testsupport::FreeLoopbackPort());
  ASSERT_NE(port, 0);
  ServeProcess serve({.dir = dir_, .port = port, .secret = *made, .log_name = "serve.log"});
  ASSERT_TRUE(serve.WaitReady()) << serve.Log();
  testsupport::RawClient ann(port);
  ann.SignUpAndIn("ann@example.org", "annsmith", "Secret-123");
  if (HasFatalFailure()) return;
  EXPECT_EQ(ann.Send("GET", "/api/user").status, 200);
  EXPECT_EQ(ann.Send("GET", "/api/user/crumb").status, 200);

  std::ifstream maps("/proc/" + std::to_string(serve.Pid()) + "/maps");
  ASSERT_TRUE(maps.good());
  std::string line, libraries;
  while (std::getline(maps, line)) {
    if (line.find(".so") != std::string::npos) libraries += line + "\n";
  }
  EXPECT_NE(libraries.find("/libc.so"), std::string::npos) << libraries;  // the listing is the program's
  EXPECT_EQ(libraries.find("/libnode.so"), std::string::npos) << libraries;
  EXPECT_EQ(serve.Stop(), 0) << serve.Log();
}

}  // namespace
