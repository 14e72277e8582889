#pragma once
// The serve command started in this process on SQLite in a temporary
// directory, and a raw HTTP client for it that sends request targets
// byte for byte (no client-side cleaning of the path) with a cookie jar.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "global/json.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"
#include "web/socket_client.hpp"

namespace servertest {

namespace fs = std::filesystem;

struct RawResponse {
  int status = 0;  // 0: no answer (connection closed or refused)
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
};

/// One request per connection, so a refused target cannot spoil the next.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : port_(port) {}

  /// Sends `method target` as written, with the jar's cookies and, once
  /// known, the CSRF token.
  RawResponse Send(const std::string& method, const std::string& target, const std::string& body = "") {
    web::testing::SocketConn conn(port_);
    RawResponse out;
    if (!conn.Connected()) return out;
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nConnection: close\r\n";
    if (!csrf_.empty()) req += "X-CSRF-Token: " + csrf_ + "\r\n";
    std::string cookies;
    for (const auto& [k, v] : jar_) cookies += (cookies.empty() ? "" : "; ") + k + "=" + v;
    if (!cookies.empty()) req += "Cookie: " + cookies + "\r\n";
    if (!body.empty()) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    if (!conn.WriteRaw(req)) return out;
    // Generous: a sign-up hashes its password, which takes seconds on a
    // machine that runs the whole suite at once.
    auto res = conn.Read(std::chrono::seconds(30));
    if (!res) return out;
    out.status = static_cast<int>(res->result_int());
    out.body = res->body();
    for (const auto& f : *res) {
      std::string name(f.name_string());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out.headers[name] = std::string(f.value());
      if (name == "set-cookie") Remember(std::string(f.value()));
    }
    return out;
  }

  /// Fetches /crumb and keeps its token for later requests.
  void RefreshCrumb() {
    auto res = Send("GET", "/crumb");
    ASSERT_EQ(res.status, 200) << res.body;
    auto doc = json::Parse(res.body);
    ASSERT_TRUE(doc.ok());
    csrf_ = (*doc)["data"]["crumb"].get<std::string>();
  }

  /// Signs up (the first account becomes administrator) and signs in.
  void SignUpAndIn(const std::string& email, const std::string& username, const std::string& password) {
    RefreshCrumb();
    auto up = Send("POST", "/signup/email",
                   R"({"email":")" + email + R"(","username":")" + username + R"(","password":")" + password +
                       R"(","dateFormat":"yyyy-MM-dd","timeFormat":"HH:mm"})");
    ASSERT_EQ(up.status, 200) << up.body;
    auto in = Send("POST", "/signin/email", R"({"email":")" + email + R"(","password":")" + password + R"("})");
    ASSERT_EQ(in.status, 200) << in.body;
    ASSERT_NE(in.body.find(R"("result":true)"), std::string::npos) << in.body;
    RefreshCrumb();
  }

  /// The jar as a Cookie header value.
  std::string CookieHeader() const {
    std::string out;
    for (const auto& [k, v] : jar_) out += (out.empty() ? "" : "; ") + k + "=" + v;
    return out;
  }

  void ClearCookies() {
    jar_.clear();
    csrf_.clear();
  }

 private:
  void Remember(const std::string& set_cookie) {
    auto semi = set_cookie.find(';');
    std::string pair = set_cookie.substr(0, semi);
    auto eq = pair.find('=');
    if (eq == std::string::npos) return;
    std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
    const bool expired = set_cookie.find("Max-Age=-") != std::string::npos ||
                         set_cookie.find("Max-Age=0") != std::string::npos;
    if (value.empty() || expired) {
      jar_.erase(name);
    } else {
      jar_[name] = value;
    }
  }

  std::uint16_t port_;
  std::map<std::string, std::string> jar_;
  std::string csrf_;
};

/// Starts `server::Run` on a free loopback port; the destructor stops it
/// with SIGTERM as an operator would.
class RunningServer {
 public:
  explicit RunningServer(server::RunHooks hooks = {}) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    dir_ = fs::temp_directory_path() / ("running-server-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("KVT_CREDENTIAL_DIR", (dir_ / "cred").c_str(), 1);
    // Sign-ups seed markets from a product list; nothing listens on the
    // discard port, so no test reaches the exchange.
    ::setenv("KVT_TERMINAL_MARKETS_BASE_URL", "http://127.0.0.1:9", 0);
    port_ = static_cast<std::uint16_t>(testsupport::FreeLoopbackPort());
    ctx_.command = "serve";
    ctx_.serve.address = "127.0.0.1:" + std::to_string(port_);
    ctx_.serve.db_path = (dir_ / "terminal.db").string();
    ctx_.serve.session_db_path = (dir_ / "session.db").string();
    ctx_.serve.data_dir = (dir_ / "appdata").string();
    run_ = std::async(std::launch::async, [this, hooks] { return server::Run(ctx_, hooks); });
  }

  ~RunningServer() {
    if (run_.valid()) {
      ::kill(::getpid(), SIGTERM);
      run_.wait_for(std::chrono::seconds(20));
    }
    fs::remove_all(dir_);
  }

  /// Waits until /crumb answers; false when Run ended first (its error in
  /// `Finished`).
  bool WaitReady() {
    RawClient probe(port_);
    for (int i = 0; i < 400; ++i) {
      if (run_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return false;
      if (probe.Send("GET", "/crumb").status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  /// Sends SIGTERM and waits (bounded) for Run to return; its error, or
  /// nothing when it did not return within `wait`.
  std::optional<global::Error> Stop(std::chrono::seconds wait = std::chrono::seconds(20)) {
    ::kill(::getpid(), SIGTERM);
    return Finished(wait);
  }

  /// The error Run returned once it has ended by itself.
  std::optional<global::Error> Finished(std::chrono::seconds wait) {
    if (run_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return run_.get();
  }

  std::uint16_t Port() const { return port_; }
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path dir_;
  std::uint16_t port_ = 0;
  cmd::Context ctx_;
  std::future<global::Error> run_;
};

}  // namespace servertest
