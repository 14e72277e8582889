// JSON-RPC messages from MCP clients: the input as a newline-delimited
// stream served by mcp::StreamServer over a socket pair (one echoing tool
// registered), and each line that is a request handed to
// mcp::SessionServer::Dispatch with a tool, a resource, a resource
// template and a prompt registered.
//
// Invariants: the server answers with lines that are JSON-RPC 2.0 objects
// only, at most one answer per line read plus one per list change; it
// returns once the stream ends.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "context/context.hpp"
#include "externalapi/types.hpp"
#include "global/json.hpp"
#include "mcp/session.hpp"
#include "mcp/stream.hpp"
#include "support/check.hpp"

namespace {

std::shared_ptr<mcp::StreamServer>& Stream() {
  static auto* s = new std::shared_ptr<mcp::StreamServer>(
      std::make_shared<mcp::StreamServer>("terminal", "Terminal", "1.0.0"));
  return *s;
}

const mcp::SessionServer& Session() {
  static const mcp::SessionServer* s = [] {
    auto* server = new mcp::SessionServer;
    auto schema = json::Parse(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
    server->AddTool("count", "counts", *schema,
                    [](const context::Context&, const json::Value& args, const externalapi::APIKey&,
                       const mcp::BlockingRunner&) -> global::Result<mcp::CallToolResult> {
                      return mcp::CallToolResult{{mcp::Content{.text = json::Dump(args)}}, false};
                    });
    auto read = [](const context::Context&, const mcp::ReadResourceRequest& r,
                   const externalapi::APIKey&) -> global::Result<mcp::ReadResourceResult> {
      std::string text = r.uri;
      for (const auto& [k, v] : r.variables) text += " " + k + "=" + v;
      return mcp::ReadResourceResult{{{.uri = r.uri, .mime_type = "text/plain", .text = text}}};
    };
    server->AddResource("terminal://status", "status", "the status", "text/plain", read);
    server->AddResourceTemplate("terminal://trade/{id}/leg/{leg}", "trade", "a trade", "application/json", read);
    server->AddPrompt("review", "reviews", {{.name = "symbol", .description = "s", .required = true}},
                      [](const context::Context&, const mcp::GetPromptRequest& r,
                         const externalapi::APIKey&) -> global::Result<mcp::GetPromptResult> {
                        mcp::GetPromptResult out{.description = r.name};
                        for (const auto& [k, v] : r.arguments) out.messages.push_back({.text = k + ":" + v});
                        return out;
                      });
    return server;
  }();
  return *s;
}

void WriteAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    b.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  (void)Stream()->AddTool("echo", "echoes its arguments", R"({"type":"object"})",
                          [](const context::Context&, std::string_view args) {
                            return mcp::CallToolResult{{mcp::Content{.text = std::string(args)}}, false};
                          });
  (void)Session();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  int sv[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  std::string replies;
  std::thread writer([&] {
    WriteAll(sv[0], text);
    ::shutdown(sv[0], SHUT_WR);
  });
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(sv[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      replies.append(buf, static_cast<std::size_t>(n));
    }
  });
  Stream()->Serve(sv[1]);
  ::shutdown(sv[1], SHUT_WR);
  writer.join();
  reader.join();
  ::close(sv[0]);
  ::close(sv[1]);

  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  std::size_t answers = 0;
  for (std::string_view rest = replies; !rest.empty();) {
    auto nl = rest.find('\n');
    FUZZ_CHECK(nl != std::string_view::npos, replies);
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    auto msg = json::Parse(line);
    FUZZ_CHECK(msg.ok() && msg->is_object(), std::string(line));
    FUZZ_CHECK(msg->value("jsonrpc", std::string()) == "2.0", std::string(line));
    FUZZ_CHECK(msg->contains("result") || msg->contains("error") || msg->contains("method"), std::string(line));
    ++answers;
  }
  FUZZ_CHECK(answers <= lines, replies);

  const externalapi::APIKey key;
  for (std::string_view rest = text; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto msg = json::Parse(line);
    if (!msg.ok() || !msg->is_object() || !msg->contains("method") || !(*msg)["method"].is_string()) continue;
    static const json::Value kNoParams = json::Value::object();
    mcp::RPCError rpc;
    auto res = Session().Dispatch(context::Background(), (*msg)["method"].get<std::string>(),
                                  msg->contains("params") ? (*msg)["params"] : kNoParams, key, &rpc);
    if (res.ok()) (void)json::Dump(*res);
  }
  return 0;
}
