#pragma once
// The serve command started in this process in a temporary directory, on
// SQLite or in a schema of its own on the PostgreSQL test server, and a raw
// HTTP client for it that sends request targets byte for byte (no
// client-side cleaning of the path) with a cookie jar. Linked through
// testsupport_server, which brings the whole server with it.
//
//   class RoutesTest : public testing::TestWithParam<db::Dialect> {
//     void SetUp() override {
//       server_.emplace(testsupport::ServerOptions{.dialect = GetParam()});
//       if (!server_->Unavailable().empty()) GTEST_SKIP() << server_->Unavailable();
//       ASSERT_TRUE(server_->WaitReady()) << "server did not start";
//     }
//     std::optional<testsupport::RunningServer> server_;
//   };

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cmd/flags.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "server/server.hpp"
#include "support/run_process.hpp"
#include "web/ws_client.hpp"

namespace testsupport {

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
                   const std::string& content_type = "application/json", const std::string& extra_headers = "");

  /// Sends the request as Send does (a JSON body) and closes the connection
  /// without reading the answer (a client that hangs up). False when it
  /// could not be sent.
  /// `before_hang_up` runs once the request is sent, the connection still open.
  bool SendAndHangUp(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::function<void()>& before_hang_up = {});

  /// How long Send waits for an answer (30 s unless set).
  void SetReadTimeout(std::chrono::milliseconds t) { read_timeout_ = t; }

  /// Fetches /crumb and keeps its token for later requests.
  void RefreshCrumb();

  /// Signs up (the first account becomes administrator) and signs in.
  void SignUpAndIn(const std::string& email, const std::string& username, const std::string& password);

  /// The jar as a Cookie header value.
  std::string CookieHeader() const;

  void ClearCookies() {
    jar_.clear();
    csrf_.clear();
  }

 private:
  std::string Request(const std::string& method, const std::string& target, const std::string& body,
                      const std::string& content_type, const std::string& extra_headers) const;
  void Remember(const std::string& set_cookie);

  // Generous: a sign-up hashes its password, which takes seconds on a
  // machine that runs the whole suite at once.
  std::chrono::milliseconds read_timeout_{std::chrono::seconds(30)};
  std::uint16_t port_;
  std::map<std::string, std::string> jar_;
  std::string csrf_;
};

/// A browser socket of `who`'s session on the server at `port`, joined to
/// the default namespace as the web client joins it; null (with the test
/// failed) when the handshake does not go through. `conn_id`, when given,
/// receives the connection ID the server answered the handshake with.
std::unique_ptr<web::WsClient> BrowserSocket(std::uint16_t port, const RawClient& who,
                                             std::string* conn_id = nullptr);

/// The data of the next push named `event` on a browser socket, as sent,
/// skipping other messages; "" when none comes within `wait` per message.
std::string NextPush(web::WsClient& sock, const std::string& event,
                     std::chrono::milliseconds wait = std::chrono::seconds(5));

/// Blocks SIGINT and SIGTERM in the calling thread and so in every thread
/// it starts afterwards: the servers' signal wait takes them instead of the
/// process ending. A fixture that starts threads of its own (loopback
/// peers) before its server calls this first.
void BlockStopSignals();

struct ServerOptions {
  server::RunHooks hooks;
  /// PostgreSQL: a fresh schema on the shared test server.
  db::Dialect dialect = db::Dialect::kSQLite;
  /// Last changes to the serve command's context before the start
  /// (secrets, flags, paths).
  std::function<void(cmd::Context&)> configure;
  /// The data directory, when the caller owns it (a restart on the same
  /// files); otherwise one of the server's own, removed at its end.
  std::filesystem::path dir;
  /// The chat app's call listeners follow its stored settings (ports,
  /// switches, relay range) instead of taking ports of their own.
  bool calls_from_settings = false;
};

/// Starts `server::Run` on a free loopback port, each server in a directory
/// of its own, with the chat app's calls on ports and a relay range of its
/// own (testedition/calls.hpp); `Stop` and the destructor stop it through its stop context,
/// which acts as SIGTERM does (a process-wide signal could reach a thread
/// that does not block it and end the test program).
class RunningServer {
 public:
  explicit RunningServer(server::RunHooks hooks = {}) : RunningServer(ServerOptions{.hooks = std::move(hooks)}) {}
  explicit RunningServer(ServerOptions o);
  ~RunningServer();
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
  bool WaitReady();

  /// Stops the server as an interrupt does and waits (bounded) for Run to
  /// return; its error, or nothing when it did not return within `wait`.
  std::optional<global::Error> Stop(std::chrono::seconds wait = std::chrono::seconds(20));

  /// The same through SIGTERM, as an operator stops the program.
  std::optional<global::Error> StopBySignal(std::chrono::seconds wait = std::chrono::seconds(20));

  /// The error Run returned once it has ended by itself.
  std::optional<global::Error> Finished(std::chrono::seconds wait);

  /// The port the server listens on (settled by WaitReady).
  std::uint16_t Port() const { return port_; }
  const std::filesystem::path& Dir() const { return dir_; }
  /// The serve command's context the server runs with.
  const cmd::Context& Context() const { return ctx_; }

  /// `sql` run by the database's own client on the server's main database
  /// (sqlite3 on its file, psql -At on its schema): rows one a line,
  /// columns joined by "|".
  ProcessResult QueryByClient(const std::string& sql) const;

 private:
  void Start();

  std::string unavailable_;
  context::CancelFn stop_ = [] {};
  std::filesystem::path dir_;
  bool owns_dir_ = false;
  bool own_port_ = false;  // the address is the one the fixture chose
  std::uint16_t port_ = 0;
  cmd::Context ctx_;
  server::RunHooks hooks_;
  std::shared_future<std::uint16_t> listening_;
  std::shared_future<global::Error> run_;
};

}  // namespace testsupport
