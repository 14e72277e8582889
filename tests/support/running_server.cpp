#include "support/running_server.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "db/store.hpp"
#include "global/json.hpp"
#include "support/loopback.hpp"
#include "support/pg_server.hpp"
#include "testedition/calls.hpp"
#include "web/socket_client.hpp"

namespace testsupport {

namespace fs = std::filesystem;

RawResponse RawClient::Send(const std::string& method, const std::string& target, const std::string& body,
                            const std::string& content_type, const std::string& extra_headers) {
  web::testing::SocketConn conn(port_);
  RawResponse out;
  if (!conn.Connected()) return out;
  if (!conn.WriteRaw(Request(method, target, body, content_type, extra_headers))) return out;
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

bool RawClient::SendAndHangUp(const std::string& method, const std::string& target, const std::string& body,
                              const std::function<void()>& before_hang_up) {
  web::testing::SocketConn conn(port_);
  if (!conn.Connected() || !conn.WriteRaw(Request(method, target, body, "application/json", ""))) return false;
  if (before_hang_up) before_hang_up();
  return true;
}

void RawClient::RefreshCrumb() {
  auto res = Send("GET", "/crumb");
  ASSERT_EQ(res.status, 200) << res.body;
  auto doc = json::Parse(res.body);
  ASSERT_TRUE(doc.ok());
  csrf_ = (*doc)["data"]["crumb"].get<std::string>();
}

void RawClient::SignUpAndIn(const std::string& email, const std::string& username, const std::string& password) {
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

std::string RawClient::CookieHeader() const {
  std::string out;
  for (const auto& [k, v] : jar_) out += (out.empty() ? "" : "; ") + k + "=" + v;
  return out;
}

std::string RawClient::Request(const std::string& method, const std::string& target, const std::string& body,
                               const std::string& content_type, const std::string& extra_headers) const {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nConnection: close\r\n";
  if (!csrf_.empty()) req += "X-CSRF-Token: " + csrf_ + "\r\n";
  const std::string cookies = CookieHeader();
  if (!cookies.empty()) req += "Cookie: " + cookies + "\r\n";
  // `extra_headers`: whole header lines, each ending in CRLF.
  req += extra_headers;
  if (!body.empty()) {
    req += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return req + "\r\n" + body;
}

void RawClient::Remember(const std::string& set_cookie) {
  auto semi = set_cookie.find(';');
  std::string pair = set_cookie.substr(0, semi);
  auto eq = pair.find('=');
  if (eq == std::string::npos) return;
  std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
  const bool expired =
      set_cookie.find("Max-Age=-") != std::string::npos || set_cookie.find("Max-Age=0") != std::string::npos;
  if (value.empty() || expired) {
    jar_.erase(name);
  } else {
    jar_[name] = value;
  }
}

std::unique_ptr<web::WsClient> BrowserSocket(std::uint16_t port, const RawClient& who, std::string* conn_id) {
  auto c = web::WsClient::Connect("ws://127.0.0.1:" + std::to_string(port) + "/echo",
                                  {.headers = {{"Cookie", who.CookieHeader()}}});
  EXPECT_TRUE(c.ok()) << c.error().Text();
  if (!c.ok()) return nullptr;
  auto sock = std::move(*c);
  EXPECT_TRUE(sock->Send("M"));
  auto ack = sock->Receive(std::chrono::seconds(5));
  EXPECT_TRUE(ack.ok() && ack->data.starts_with("A"));
  if (conn_id != nullptr && ack.ok()) *conn_id = ack->data.substr(1);
  EXPECT_TRUE(sock->Send("1;default;;_OnNamespaceConnect;0;0;"));
  auto joined = sock->Receive(std::chrono::seconds(5));
  EXPECT_TRUE(joined.ok() && joined->data == "1;;;;;;");
  return sock;
}

std::string NextPush(web::WsClient& sock, const std::string& event, std::chrono::milliseconds wait) {
  for (int i = 0; i < 20; ++i) {
    auto m = sock.Receive(wait);
    if (!m.ok()) return "";
    auto at = m->data.find('{');
    if (at == std::string::npos) continue;
    auto body = nlohmann::ordered_json::parse(m->data.substr(at), nullptr, false);
    if (body.is_object() && body.value("event", "") == event) return body["data"].dump();
  }
  return "";
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

RunningServer::RunningServer(ServerOptions o) {
  static std::atomic<int> counter{0};
  const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(counter++);
  if (o.dialect == db::Dialect::kPostgres) {
    auto& pg = PgServer::Get();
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
  port_ = static_cast<std::uint16_t>(FreeLoopbackPort());
  ctx_.command = "serve";
  const std::string chosen = "127.0.0.1:" + std::to_string(port_);
  ctx_.serve.address = chosen;
  ctx_.serve.db_path = (dir_ / "terminal.db").string();
  ctx_.serve.session_db_path = (dir_ / "session.db").string();
  ctx_.serve.data_dir = (dir_ / "appdata").string();
  if (o.configure) o.configure(ctx_);
  own_port_ = ctx_.serve.address == chosen;
  hooks_ = std::move(o.hooks);
  // The chat app's calls on ports of this server's own.
  hooks_.program.app_preparers.push_back(
      testedition::CallsOfTestServer(testedition::NextRelayRange(), !o.calls_from_settings));
  Start();
}

RunningServer::~RunningServer() {
  if (run_.valid()) {
    stop_();
    run_.wait_for(std::chrono::seconds(20));
  }
  if (owns_dir_) fs::remove_all(dir_);
}

bool RunningServer::WaitReady() {
  for (int attempt = 0;; ++attempt) {
    if (!run_.valid()) return false;
    while (listening_.wait_for(std::chrono::milliseconds(25)) != std::future_status::ready) {
      if (run_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    }
    if (listening_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    const global::Error err = run_.get();
    if (!own_port_ || attempt >= 4 || !err || err.Text().find("in use") == std::string::npos) return false;
    port_ = static_cast<std::uint16_t>(FreeLoopbackPort());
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

std::optional<global::Error> RunningServer::Stop(std::chrono::seconds wait) {
  stop_();
  return Finished(wait);
}

std::optional<global::Error> RunningServer::StopBySignal(std::chrono::seconds wait) {
  ::kill(::getpid(), SIGTERM);
  return Finished(wait);
}

ProcessResult RunningServer::QueryByClient(const std::string& sql) const {
  if (ctx_.serve.db_type != "postgres") return RunProcess({"/usr/bin/sqlite3", ctx_.serve.db_path, sql});
  return RunProcess({"/usr/bin/psql", ctx_.serve.db_dsn, "-At", "-c", sql});
}

std::optional<global::Error> RunningServer::Finished(std::chrono::seconds wait) {
  if (!run_.valid() || run_.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return run_.get();
}

void RunningServer::Start() {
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

}  // namespace testsupport
