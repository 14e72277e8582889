// The MCP server object over a newline-delimited stream (a socket pair):
// the protocol's errors, list-changed notices only to initialised clients,
// cancellation of a running call, and the message cap.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/stream.hpp"
#include "stream_peer.hpp"

namespace mcp {
namespace {

using namespace std::chrono_literals;

CallToolResult Text(std::string t) { return CallToolResult{{Content{.text = std::move(t)}}, false}; }

TEST(StreamServerTest, ProtocolErrorsAndAnswers) {
  auto s = std::make_shared<StreamServer>("terminal", "Terminal", "1.0.0");
  ASSERT_FALSE(s->AddTool("echo", "echoes", R"({"type":"object"})",
                          [](const context::Context&, std::string_view args) { return Text(std::string(args)); }));
  EXPECT_TRUE(s->AddTool("bad", "", "[1]", nullptr)) << "a schema must be an object";
  EXPECT_TRUE(s->AddTool("bad", "", "{", nullptr));
  Peer p(s);
  struct Case {
    std::string sent;
    int code;  // 0: a result
  } cases[] = {
      {"not json", -32700},
      {"[1,2]", -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":"nope"})", -32601},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"missing"}})", -32602},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":[1]}})", -32602},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping"})", 0},
      // Members of another type than the protocol's are refused, not thrown.
      {R"({"jsonrpc":{"v":"2.0"},"id":6,"method":"ping"})", -32600},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":{"n":"echo"}}})", -32602},
      {R"({"jsonrpc":"2.0","id":8,"method":"resources/read","params":{"uri":["x"]}})", -32002},  // no such resource
      {R"({"jsonrpc":"2.0","id":9,"method":"prompts/get","params":{"name":7}})", -32602},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    p.Send(c.sent + "\n");
    auto m = p.Next();
    ASSERT_TRUE(m.has_value());
    if (c.code == 0) {
      EXPECT_TRUE(m->contains("result"));
    } else {
      EXPECT_EQ((*m)["error"]["code"], c.code);
    }
  }
  p.Send(R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"echo","arguments":{"k":[1,"x"]}}})" "\r\n");
  auto m = p.Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["id"], "a");
  EXPECT_EQ((*m)["result"]["content"][0]["text"], R"({"k":[1,"x"]})");
  p.Send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo"}})" "\n");
  m = p.Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["result"]["content"][0]["text"], "{}") << "no arguments are an empty object";
}

TEST(StreamServerTest, ListChangedOnlyToInitialisedClients) {
  auto s = std::make_shared<StreamServer>("terminal", "Terminal", "1.0.0");
  Peer fresh(s), ready(s);
  ready.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})" "\n");
  auto init = ready.Next();
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ((*init)["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ((*init)["result"]["capabilities"]["tools"]["listChanged"], true);
  ASSERT_FALSE(s->AddTool("t", "", "{}", [](const context::Context&, std::string_view) { return Text("x"); }));
  auto note = ready.Next();
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ((*note)["method"], "notifications/tools/list_changed");
  EXPECT_FALSE(fresh.Next(200ms).has_value()) << "nothing before initialize";
  s->RemoveTools({"absent"});
  EXPECT_FALSE(ready.Next(200ms).has_value()) << "removing nothing changes nothing";
  s->RemoveTools({"t"});
  note = ready.Next();
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ((*note)["method"], "notifications/tools/list_changed");
  EXPECT_TRUE(s->ToolNames().empty());
}

TEST(StreamServerTest, CancelledCallAndEndedStreamStopTheTool) {
  auto s = std::make_shared<StreamServer>("terminal", "Terminal", "1.0.0");
  std::atomic<int> stopped{0};
  ASSERT_FALSE(s->AddTool("wait", "", "{}", [&](const context::Context& ctx, std::string_view) {
    ctx.Wait(30s);
    if (ctx.IsDone()) ++stopped;
    return Text("ended");
  }));
  {
    Peer p(s);
    p.Send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"wait"}})" "\n");
    p.Send(R"({"jsonrpc":"2.0","id":8,"method":"ping"})" "\n");
    auto pong = p.Next();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ((*pong)["id"], 8) << "a running call does not hold up the stream";
    p.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})" "\n");
    auto done = p.Next();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ((*done)["id"], 7);
    EXPECT_EQ(stopped.load(), 1);
    p.Send(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"wait"}})" "\n");
    std::this_thread::sleep_for(50ms);
  }  // the stream ends: Serve returned only after the call stopped
  EXPECT_EQ(stopped.load(), 2);
}

TEST(StreamServerTest, OverlongMessageEndsTheStream) {
  auto s = std::make_shared<StreamServer>("terminal", "Terminal", "1.0.0");
  Peer p(s);
  std::string big(StreamServer::kMaxMessage + 1, ' ');
  big[0] = '"';
  p.Send(big);
  for (int i = 0; i < 100 && !p.Done(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(p.Done());
}

}  // namespace
}  // namespace mcp
