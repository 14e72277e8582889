#pragma once
// The serve command started in this process in a temporary directory, on
// SQLite or in a schema of its own on the PostgreSQL test server, and a raw
// HTTP client for it that sends request targets byte for byte (no
// client-side cleaning of the path) with a cookie jar.
//
//   class RoutesTest : public testing::TestWithParam<db::Dialect> {
//     void SetUp() override {
//       server_.emplace(servertest::ServerOptions{.dialect = GetParam()});
//       if (!server_->Unavailable().empty()) GTEST_SKIP() << server_->Unavailable();
//       ASSERT_TRUE(server_->WaitReady()) << "server did not start";
//     }
//     std::optional<servertest::RunningServer> server_;
//   };

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "context/context.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "global/json.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"
#include "support/pg_server.hpp"
#include "web/socket_client.hpp"
#include "web/ws_client.hpp"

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
  RawResponse Send(const std::string& method, const std::string& target, const std::string& body = "",
                   const std::string& content_type = "application/json", const std::string& extra_headers = "") {
    web::testing::SocketConn conn(port_);
    RawResponse out;
    if (!conn.Connected()) return out;
    if (!conn.WriteRaw(Request(method, target, body, content_type, extra_headers))) return out;
    // Generous: a sign-up hashes its password, which takes seconds on a
    // machine that runs the whole suite at once.
    auto res = conn.Read(read_timeout_);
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

  /// Sends the request as Send does (a JSON body) and closes the connection
  /// without reading the answer (a client that hangs up). False when it
  /// could not be sent.
  /// `before_hang_up` runs once the request is sent, the connection still open.
  bool SendAndHangUp(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::function<void()>& before_hang_up = {}) {
    web::testing::SocketConn conn(port_);
    if (!conn.Connected() || !conn.WriteRaw(Request(method, target, body, "application/json", ""))) return false;
    if (before_hang_up) before_hang_up();
    return true;
  }

  /// How long Send waits for an answer (30 s unless set).
  void SetReadTimeout(std::chrono::milliseconds t) { read_timeout_ = t; }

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
  std::string Request(const std::string& method, const std::string& target, const std::string& body,
                      const std::string& content_type, const std::string& extra_headers) const {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nConnection: close\r\n";
    if (!csrf_.empty()) req += "X-CSRF-Token: " + csrf_ + "\r\n";
    std::string cookies;
    for (const auto& [k, v] : jar_) cookies += (cookies.empty() ? "" : "; ") + k + "=" + v;
    if (!cookies.empty()) req += "Cookie: " + cookies + "\r\n";
    // `extra_headers`: whole header lines, each ending in CRLF.
    req += extra_headers;
    if (!body.empty()) {
      req += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return req + "\r\n" + body;
  }
  std::chrono::milliseconds read_timeout_{std::chrono::seconds(30)};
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

/// A browser socket of `who`'s session on the server at `port`, joined to
/// the default namespace as the web client joins it; null (with the test
/// failed) when the handshake does not go through.
inline std::unique_ptr<web::WsClient> BrowserSocket(std::uint16_t port, const RawClient& who) {
  auto c = web::WsClient::Connect("ws://127.0.0.1:" + std::to_string(port) + "/echo",
                                  {.headers = {{"Cookie", who.CookieHeader()}}});
  EXPECT_TRUE(c.ok()) << c.error().Text();
  if (!c.ok()) return nullptr;
  auto sock = std::move(*c);
  EXPECT_TRUE(sock->Send("M"));
  auto ack = sock->Receive(std::chrono::seconds(5));
  EXPECT_TRUE(ack.ok() && ack->data.starts_with("A"));
  EXPECT_TRUE(sock->Send("1;default;;_OnNamespaceConnect;0;0;"));
  auto joined = sock->Receive(std::chrono::seconds(5));
  EXPECT_TRUE(joined.ok() && joined->data == "1;;;;;;");
  return sock;
}

/// The data of the next push named `event` on a browser socket, as sent
/// ("" when none comes within a few seconds per message).
inline std::string NextPush(web::WsClient& sock, const std::string& event) {
  for (int i = 0; i < 20; ++i) {
    auto m = sock.Receive(std::chrono::seconds(5));
    if (!m.ok()) return "";
    auto at = m->data.find('{');
    if (at == std::string::npos) continue;
    auto body = nlohmann::ordered_json::parse(m->data.substr(at), nullptr, false);
    if (body.is_object() && body.value("event", "") == event) return body["data"].dump();
  }
  return "";
}

/// Blocks SIGINT and SIGTERM in the calling thread and so in every thread
/// it starts afterwards: the servers' signal wait takes them instead of the
/// process ending. A fixture that starts threads of its own (loopback
/// peers) before its server calls this first.
inline void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct ServerOptions {
  server::RunHooks hooks;
  /// PostgreSQL: a fresh schema on the shared test server.
  db::Dialect dialect = db::Dialect::kSQLite;
  /// Last changes to the serve command's context before the start
  /// (secrets, flags, paths).
  std::function<void(cmd::Context&)> configure;
  /// The data directory, when the caller owns it (a restart on the same
  /// files); otherwise one of the server's own, removed at its end.
  fs::path dir;
};

/// Starts `server::Run` on a free loopback port, each server in a directory
/// of its own; `Stop` and the destructor stop it through its stop context,
/// which acts as SIGTERM does (a process-wide signal could reach a thread
/// that does not block it and end the test program).
class RunningServer {
 public:
  explicit RunningServer(server::RunHooks hooks = {}) : RunningServer(ServerOptions{.hooks = std::move(hooks)}) {}

  explicit RunningServer(ServerOptions o) {
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(counter++);
    if (o.dialect == db::Dialect::kPostgres) {
      auto& pg = testsupport::PgServer::Get();
      if (!pg.Available()) {
        unavailable_ = "PostgreSQL not available: " + pg.Reason();
        return;
      }
      const std::string schema = "rs" + tag;
      auto admin = db::Open({.dialect = db::Dialect::kPostgres, .dsn = pg.DSN()});
      if (!admin.ok() || !admin->Exec("CREATE SCHEMA " + schema).ok()) {
        unavailable_ = "cannot make a schema on the PostgreSQL test server";
        return;
      }
      admin->Close();
      ctx_.serve.db_type = "postgres";
      ctx_.serve.db_dsn = db::AppendSearchPath(pg.DSN(), schema);
    }
    BlockStopSignals();
    if (o.dir.empty()) {
      dir_ = fs::temp_directory_path() / ("running-server-" + tag);
      owns_dir_ = true;
      fs::remove_all(dir_);
    } else {
      dir_ = o.dir;
    }
    fs::create_directories(dir_);
    ::setenv("KVT_CREDENTIAL_DIR", (dir_ / "cred").c_str(), 1);
    // Sign-ups seed markets from a product list; nothing listens on the
    // discard port, so no test reaches the exchange.
    ::setenv("KVT_TERMINAL_MARKETS_BASE_URL", "http://127.0.0.1:9", 0);
    port_ = static_cast<std::uint16_t>(testsupport::FreeLoopbackPort());
    ctx_.command = "serve";
    const std::string chosen = "127.0.0.1:" + std::to_string(port_);
    ctx_.serve.address = chosen;
    ctx_.serve.db_path = (dir_ / "terminal.db").string();
    ctx_.serve.session_db_path = (dir_ / "session.db").string();
    ctx_.serve.data_dir = (dir_ / "appdata").string();
    if (o.configure) o.configure(ctx_);
    own_port_ = ctx_.serve.address == chosen;
    hooks_ = std::move(o.hooks);
    Start();
  }

  ~RunningServer() {
    if (run_.valid()) {
      stop_();
      run_.wait_for(std::chrono::seconds(20));
    }
    if (owns_dir_) fs::remove_all(dir_);
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  /// Why no server was started (the PostgreSQL test server is missing);
  /// empty when one was.
  const std::string& Unavailable() const { return unavailable_; }

  /// Waits (up to 20 s once listening) until /crumb answers; false when
  /// Run ended first (its error in `Finished`) or never started. Nothing is
  /// probed before this server's own listener is up: the port it was given
  /// was free a moment before, and a parallel test's server may have taken
  /// it since and would answer in its place. When that happened (the
  /// address was the fixture's own choice), the server starts again on
  /// another port.
  bool WaitReady() {
    for (int attempt = 0;; ++attempt) {
      if (!run_.valid()) return false;
      while (listening_.wait_for(std::chrono::milliseconds(25)) != std::future_status::ready) {
        if (run_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
      }
      if (listening_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
      const global::Error err = run_.get();
      if (!own_port_ || attempt >= 4 || !err || err.Text().find("in use") == std::string::npos) return false;
      port_ = static_cast<std::uint16_t>(testsupport::FreeLoopbackPort());
      ctx_.serve.address = "127.0.0.1:" + std::to_string(port_);
      Start();
    }
    port_ = listening_.get();
    RawClient probe(port_);
    for (int i = 0; i < 800; ++i) {
      if (run_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return false;
      if (probe.Send("GET", "/crumb").status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  /// Stops the server as an interrupt does and waits (bounded) for Run to
  /// return; its error, or nothing when it did not return within `wait`.
  std::optional<global::Error> Stop(std::chrono::seconds wait = std::chrono::seconds(20)) {
    stop_();
    return Finished(wait);
  }

  /// The same through SIGTERM, as an operator stops the program.
  std::optional<global::Error> StopBySignal(std::chrono::seconds wait = std::chrono::seconds(20)) {
    ::kill(::getpid(), SIGTERM);
    return Finished(wait);
  }

  /// The error Run returned once it has ended by itself.
  std::optional<global::Error> Finished(std::chrono::seconds wait) {
    if (!run_.valid() || run_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return run_.get();
  }

  /// The port the server listens on (settled by WaitReady).
  std::uint16_t Port() const { return port_; }
  const fs::path& Dir() const { return dir_; }
  /// The serve command's context the server runs with.
  const cmd::Context& Context() const { return ctx_; }

 private:
  void Start() {
    auto [stop, cancel] = context::WithCancel(context::Background());
    server::RunHooks hooks = hooks_;
    hooks.stop = stop;
    stop_ = std::move(cancel);
    auto heard = std::make_shared<std::promise<std::uint16_t>>();
    listening_ = heard->get_future().share();
    auto previous = std::move(hooks.on_listening);
    hooks.on_listening = [heard, previous](std::uint16_t port) {
      heard->set_value(port);
      if (previous) previous(port);
    };
    run_ = std::async(std::launch::async, [this, hooks = std::move(hooks)] { return server::Run(ctx_, hooks); })
               .share();
  }

  std::string unavailable_;
  context::CancelFn stop_ = [] {};
  fs::path dir_;
  bool owns_dir_ = false;
  bool own_port_ = false;  // the address is the one the fixture chose
  std::uint16_t port_ = 0;
  cmd::Context ctx_;
  server::RunHooks hooks_;
  std::shared_future<std::uint16_t> listening_;
  std::shared_future<global::Error> run_;
};

}  // namespace servertest
