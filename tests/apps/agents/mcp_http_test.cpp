// The manager's streamable HTTP client against a small MCP server on the
// loopback test server: answers as JSON or as event streams, the entry's
// headers and the session id on every request, the server's own event
// stream (and the 400 some servers give a GET), lost sessions, and the
// outbound address policy on the user's URL.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/agents/mcp/manager.hpp"
#include "childproc/childproc.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "httpclient/address_policy.hpp"
#include "mcp_test_util.hpp"
#include "support/loopback_http_server.hpp"

namespace {

namespace mcp = agents::mcp;
using mcptest::Args;
using mcptest::WaitFor;
using testsupport::LoopbackHTTPServer;
using testsupport::Reply;
using testsupport::Request;

constexpr const char* kSession = "sess-7f3a";

// A small MCP server: tools "echo" and "fail"; answers as one JSON message
// or as an event stream that first carries a ping of the server and a
// progress notice; a GET stream as the test sets it.
class FakeMCPServer {
 public:
  explicit FakeMCPServer(bool events) : events_(events), http_([this](const Request& r) { return Serve(r); }) {}

  std::string URL() const { return global::Sprintf("http://localhost:%d/mcp", http_.Port()); }
  int Port() const { return http_.Port(); }
  std::vector<Request> Requests() const { return http_.Requests(); }

  void SetGet(Reply reply) {
    std::lock_guard lk(mu_);
    get_ = std::move(reply);
  }
  /// GETs wait until Release.
  void HoldGets() { Hold(hold_, true); }
  void Release() { Hold(hold_, false); }
  /// DELETEs are counted and wait until ReleaseDeletes.
  void HoldDeletes() { Hold(hold_deletes_, true); }
  void ReleaseDeletes() { Hold(hold_deletes_, false); }
  int Deletes() {
    std::lock_guard lk(mu_);
    return deletes_;
  }
  /// Old session ids get 404 from now on; a new initialize gets a new one.
  void ForgetSessions() {
    std::lock_guard lk(mu_);
    session_ = "sess-after-restart";
  }
  std::string Session() {
    std::lock_guard lk(mu_);
    return session_;
  }

  ~FakeMCPServer() {
    Release();
    ReleaseDeletes();
    http_.Stop();
  }

 private:
  void Hold(bool& which, bool on) {
    {
      std::lock_guard lk(mu_);
      which = on;
    }
    cv_.notify_all();
  }

  Reply Answer(const json::Value& msg) {
    const json::Value id = msg["id"];
    const std::string method = json::StringOr(msg, "method");
    json::Value result;
    if (method == "initialize") {
      result = {{"protocolVersion", json::StringOr(msg["params"], "protocolVersion")},
                {"capabilities", {{"tools", {{"listChanged", true}}}}},
                {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      result = {{"tools",
                 {{{"name", "echo"}, {"description", "Echoes"}, {"inputSchema", {{"type", "object"}}}},
                  {{"name", "fail"}, {"description", "Fails"}}}}};
    } else if (method == "tools/call") {
      const json::Value& p = msg["params"];
      if (json::StringOr(p, "name") == "fail") {
        result = {{"content", {{{"type", "text"}, {"text", "it broke"}}}}, {"isError", true}};
      } else {
        result = {{"content",
                   {{{"type", "text"}, {"text", "Echo: " + json::StringOr(p["arguments"], "message")}},
                    {{"type", "image"}, {"data", "AAAA"}}}}};
      }
    } else {
      return JSON({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "no " + method}}}});
    }
    json::Value response{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
    Reply r = events_ ? Events({{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", "ping"}},
                              {{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", json::Value::object()}},
                              response)
                      : JSON(response);
    if (method == "initialize") r.headers.emplace_back("Mcp-Session-Id", Session());
    return r;
  }

  static Reply JSON(const json::Value& v) {
    return Reply{.headers = {{"Content-Type", "application/json"}}, .body = v.dump()};
  }
  static Reply Events(const json::Value& a, const json::Value& b, const json::Value& c) {
    // Each message in its own event, with CRLF line ends and a comment.
    return Reply{.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}},
                 .body = ": hello\r\nevent: message\r\ndata: " + a.dump() + "\r\n\r\ndata: " + b.dump() +
                         "\r\n\r\nevent: message\r\nid: 3\r\ndata: " + c.dump() + "\r\n\r\n"};
  }

  Reply Serve(const Request& r) {
    const bool initializing = r.method == "POST" && r.body.find("\"initialize\"") != std::string::npos;
    if (!initializing && r.Header("Mcp-Session-Id") != Session()) {
      return Reply{.status = 404, .reason = "Not Found", .body = "unknown session"};
    }
    if (r.method == "DELETE") {
      std::unique_lock lk(mu_);
      ++deletes_;
      cv_.wait(lk, [this] { return !hold_deletes_; });
      return Reply{};
    }
    if (r.method == "GET") {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return !hold_; });
      return get_;
    }
    auto msg = json::Parse(r.body);
    if (!msg.ok() || !msg->is_object()) return Reply{.status = 400, .reason = "Bad Request"};
    if (!msg->contains("method") || !msg->contains("id")) return Reply{.status = 202, .reason = "Accepted"};
    return Answer(*msg);
  }

  const bool events_;
  std::mutex mu_;
  std::string session_ = kSession;
  std::condition_variable cv_;
  bool hold_ = false;
  bool hold_deletes_ = false;
  int deletes_ = 0;
  Reply get_{.status = 405, .reason = "Method Not Allowed"};
  LoopbackHTTPServer http_;
};

mcp::ServerConfig Entry(const std::string& url) {
  return mcp::ServerConfig{.Name = "web", .Transport = "http", .URL = url,
                           .Headers = {{"Authorization", "Bearer hdr-secret-93"}, {"X-Team", "blue"}},
                           .Enabled = true};
}

class MCPHTTP : public testing::Test {
 protected:
  // The loopback server is reached by the name "localhost", the only
  // opening of the address policy here.
  global::Installed<httpclient::AddressPolicyState> policy_ =
      httpclient::InstallAddressPolicy(std::vector<std::string>{"localhost"});
};

TEST_F(MCPHTTP, JSONAndEventStreamAnswersCarryHeadersAndTheSession) {
  for (bool events : {false, true}) {
    SCOPED_TRACE(events ? "event stream" : "json");
    FakeMCPServer server(events);
    logging::Capture cap;
    {
      mcp::ServerManager m;
      auto tools = m.UserTools(context::Background(), 1, {Entry(server.URL())});
      ASSERT_EQ(tools.size(), 2u) << cap.Text();
      EXPECT_EQ(tools[0]->Name(), "mcp__web__echo");
      EXPECT_EQ(tools[0]->Description(), "[MCP:web] Echoes");
      EXPECT_EQ(tools[1]->InputSchema(), R"({"type":"object","properties":{}})");
      auto echo = tools[0]->Execute(context::Background(), Args(R"({"message":"over http"})"));
      ASSERT_TRUE(echo.ok());
      EXPECT_EQ(echo->Text, "Echo: over http");
      EXPECT_FALSE(echo->IsError);
      auto fail = tools[1]->Execute(context::Background(), Args(""));
      ASSERT_TRUE(fail.ok());
      EXPECT_EQ(fail->Text, "Error:\nit broke");
      EXPECT_TRUE(fail->IsError);
      EXPECT_EQ(m.Status(1, {Entry(server.URL())})[0].state, "connected");
      // The server's event stream is asked for once, in the background.
      EXPECT_TRUE(WaitFor([&] {
        for (const auto& r : server.Requests()) {
          if (r.method == "GET") return true;
        }
        return false;
      }));
      m.Shutdown();
    }
    std::vector<std::string> seen;
    for (const Request& r : server.Requests()) {
      const std::string method = r.method == "POST" ? json::StringOr(*json::Parse(r.body), "method") : r.method;
      seen.push_back(method.empty() ? "reply" : method);
      SCOPED_TRACE(seen.back());
      EXPECT_EQ(r.Header("Authorization"), "Bearer hdr-secret-93");
      EXPECT_EQ(r.Header("X-Team"), "blue");
      if (method == "initialize") {
        EXPECT_EQ(r.Header("Mcp-Session-Id"), "");
        auto body = json::Parse(r.body);
        EXPECT_EQ(json::StringOr((*body)["params"]["clientInfo"], "name"), "brimel-agents");
      } else {
        EXPECT_EQ(r.Header("Mcp-Session-Id"), kSession);
        const json::Value first = json::Parse(server.Requests()[0].body).value();
        // Known once initialize answered (the ping inside its answer comes first).
        if (!method.empty()) EXPECT_EQ(r.Header("MCP-Protocol-Version"), json::StringOr(first["params"], "protocolVersion"));
      }
      if (r.method == "POST") {
        EXPECT_EQ(r.Header("Accept"), "application/json, text/event-stream");
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
      }
      if (r.method == "POST" && method.empty()) {
        // The server's ping, answered with an empty result.
        EXPECT_EQ(*json::Parse(r.body), json::Parse(R"({"jsonrpc":"2.0","id":"srv-1","result":{}})").value());
      }
    }
    // One answered ping per request answered with an event stream.
    const int replies = static_cast<int>(std::count(seen.begin(), seen.end(), "reply"));
    EXPECT_EQ(replies, events ? 4 : 0) << testing::PrintToString(seen);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET"), 1) << testing::PrintToString(seen);
    EXPECT_EQ(seen.back(), "DELETE") << "the session is ended on close";
    EXPECT_EQ(cap.Text().find("hdr-secret-93"), std::string::npos) << cap.Text();
  }
}

TEST_F(MCPHTTP, TheServersEventStreamAndWhatItsRefusalsMean) {
  EXPECT_EQ(mcp::EventStreamTolerantStatus("GET", 400), 405);
  EXPECT_EQ(mcp::EventStreamTolerantStatus("POST", 400), 400);
  EXPECT_EQ(mcp::EventStreamTolerantStatus("GET", 404), 404);
  EXPECT_EQ(mcp::EventStreamTolerantStatus("GET", 200), 200);
  const std::string list_changed =
      "data: " + json::Value{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}}.dump() + "\n\n";
  struct Case {
    std::string name;
    Reply get;
    bool closed;
    bool tools_changed;
  };
  for (const Case& c : std::vector<Case>{
           {"405: no stream", Reply{.status = 405, .reason = "Method Not Allowed"}, false, false},
           {"400 read as 405", Reply{.status = 400, .reason = "Bad Request", .body = "no stream here"}, false, false},
           {"403 ends the session", Reply{.status = 403, .reason = "Forbidden"}, true, false},
           {"a notice on the stream", Reply{.headers = {{"Content-Type", "text/event-stream"}}, .body = list_changed},
            false, true},
       }) {
    SCOPED_TRACE(c.name);
    FakeMCPServer server(false);
    server.SetGet(c.get);
    server.HoldGets();
    auto s = mcp::DefaultSessionFactory()(context::Background(), Entry(server.URL()));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    std::atomic<int> closed{0}, changed{0};
    (*s)->SetHooks([&] { ++changed; }, [&] { ++closed; });
    server.Release();
    auto got_get = [&] {
      for (const auto& r : server.Requests()) {
        if (r.method == "GET") return true;
      }
      return false;
    };
    ASSERT_TRUE(WaitFor(got_get));
    if (c.closed) {
      ASSERT_TRUE(WaitFor([&] { return closed.load() > 0; }));
      const std::size_t before = server.Requests().size();
      auto r = (*s)->ListTools(context::Background());
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(mcp::IsConnClosedError(r.error())) << r.error().Text();
      EXPECT_EQ(server.Requests().size(), before) << "a lost session sends nothing";
    } else if (c.tools_changed) {
      EXPECT_TRUE(WaitFor([&] { return changed.load() == 1; }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!c.closed) {
      auto r = (*s)->ListTools(context::Background());
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->size(), 2u);
    }
    EXPECT_EQ(closed.load(), c.closed ? 1 : 0);
    EXPECT_EQ(changed.load(), c.tools_changed ? 1 : 0);
    (*s)->Close();
  }
}

// The tools-changed hook runs on the worker reading the server's event
// stream. Closing the session there leaves the stream to end with the hook,
// and whoever lets the session go afterwards waits for that; letting the
// session go there ends it once the hook and the stream are done, goodbye
// included.
TEST_F(MCPHTTP, ASessionClosedOrLetGoByItsOwnHookEndsAfterTheHook) {
  const std::string list_changed =
      "data: " + json::Value{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}}.dump() + "\n\n";
  for (bool let_go : {false, true}) {
    SCOPED_TRACE(let_go ? "let go" : "closed");
    FakeMCPServer server(false);
    server.SetGet(Reply{.headers = {{"Content-Type", "text/event-stream"}}, .body = list_changed});
    server.HoldGets();
    server.HoldDeletes();
    auto made = mcp::DefaultSessionFactory()(context::Background(), Entry(server.URL()));
    ASSERT_TRUE(made.ok()) << made.error().Text();
    std::shared_ptr<mcp::ServerSession> s = std::move(*made);
    mcp::ServerSession* raw = s.get();
    std::atomic<bool> hook_returned{false};
    s->SetHooks(
        [&] {
          if (let_go) {
            s.reset();
          } else {
            raw->Close();
          }
          hook_returned = true;
        },
        {});
    server.Release();
    // The goodbye is under way and held by the server.
    ASSERT_TRUE(WaitFor([&] { return server.Deletes() == 1; }));
    if (let_go) {
      EXPECT_TRUE(hook_returned.load()) << "the session ended under the hook that let it go";
      server.ReleaseDeletes();
    } else {
      bool returned_first = false;
      std::jthread holder([&] {
        s.reset();
        returned_first = hook_returned.load();
      });
      server.ReleaseDeletes();
      holder.join();
      EXPECT_TRUE(returned_first) << "the session ended while its hook still ran";
    }
    EXPECT_TRUE(hook_returned.load());
  }
}

TEST_F(MCPHTTP, AForgottenSessionIsALostConnectionAndTheManagerReconnects) {
  FakeMCPServer server(true);
  logging::Capture cap;
  mcp::ServerManager m;
  auto tools = m.UserTools(context::Background(), 1, {Entry(server.URL())});
  ASSERT_EQ(tools.size(), 2u) << cap.Text();
  server.ForgetSessions();
  auto r = tools[0]->Execute(context::Background(), Args(R"({"message":"x"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->IsError);
  EXPECT_TRUE(r->Text.starts_with("mcp call failed: mcp: connection closed: ")) << r->Text;
  EXPECT_TRUE(WaitFor([&] { return cap.Text().find("connection lost") != std::string::npos; })) << cap.Text();
  // The supervisor starts a new session and the tools work again.
  EXPECT_TRUE(WaitFor([&] { return cap.Text().find("reconnected after 1 attempt(s)") != std::string::npos; }))
      << cap.Text();
  tools = m.UserTools(context::Background(), 1, {Entry(server.URL())});
  ASSERT_EQ(tools.size(), 2u);
  auto again = tools[0]->Execute(context::Background(), Args(R"({"message":"back"})"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Text, "Echo: back");
  for (const auto& r : server.Requests()) {
    if (r.body.find("\"back\"") != std::string::npos) EXPECT_EQ(r.Header("Mcp-Session-Id"), "sess-after-restart");
  }
  m.Shutdown();
  EXPECT_EQ(cap.Text().find("hdr-secret-93"), std::string::npos) << cap.Text();
}

TEST_F(MCPHTTP, TheURLPassesTheAddressPolicy) {
  FakeMCPServer server(false);
  struct Case {
    std::string url;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {global::Sprintf("http://127.0.0.1:%d/mcp", server.Port()), "address not allowed: 127.0.0.1"},
           {global::Sprintf("http://[::1]:%d/mcp", server.Port()), "address not allowed"},
           {global::Sprintf("ftp://localhost:%d/mcp", server.Port()), "http or https"},
       }) {
    SCOPED_TRACE(c.url);
    auto s = mcp::DefaultSessionFactory()(context::Background(), Entry(c.url));
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().Text().find(c.want), std::string::npos) << s.error().Text();
    EXPECT_FALSE(mcp::IsConnClosedError(s.error())) << s.error().Text();
  }
  EXPECT_TRUE(server.Requests().empty());
  // Without the opening the name is refused too.
  policy_ = httpclient::InstallAddressPolicy(std::vector<std::string>{});
  auto s = mcp::DefaultSessionFactory()(context::Background(), Entry(server.URL()));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Text().find("address not allowed"), std::string::npos) << s.error().Text();
  EXPECT_TRUE(server.Requests().empty());
}

// A free loopback port (bound and released; the caller binds it next).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_F(MCPHTTP, EverythingServerOverStreamableHTTP) {
  if (::access(MCP_EVERYTHING, R_OK) != 0 || ::access("/usr/bin/node", X_OK) != 0) {
    GTEST_SKIP() << "server-everything or node missing: run scripts/install-deps.sh";
  }
  const int port = FreePort();
  auto node = childproc::Process::Start({.program = "/usr/bin/node",
                                         .args = {MCP_EVERYTHING, "streamableHttp"},
                                         .env = {"PATH=/usr/bin:/bin", "PORT=" + std::to_string(port)}});
  ASSERT_TRUE(node.ok()) << node.error().Text();
  ASSERT_TRUE(WaitFor([&] { return Listening(port); }, 20000));
  logging::Capture cap;
  mcp::ServerManager m;
  auto entry = Entry(global::Sprintf("http://localhost:%d/mcp", port));
  entry.Name = "ev";
  auto tools = m.UserTools(context::Background(), 1, {entry});
  std::shared_ptr<mcp::McpTool> echo;
  for (const auto& t : tools) {
    EXPECT_TRUE(t->Name().starts_with("mcp__ev__")) << t->Name();
    if (t->Name() == "mcp__ev__echo") echo = t;
  }
  ASSERT_NE(echo, nullptr) << cap.Text();
  EXPECT_EQ(echo->Description(), "[MCP:ev] Echoes back the input string");
  auto r = echo->Execute(context::Background(), Args(R"({"message":"over streamable http"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->IsError) << r->Text;
  EXPECT_EQ(r->Text, "Echo: over streamable http");
  EXPECT_EQ(m.Status(1, {entry})[0].state, "connected");
  m.Shutdown();
  EXPECT_EQ(cap.Text().find("hdr-secret-93"), std::string::npos) << cap.Text();
}

}  // namespace
