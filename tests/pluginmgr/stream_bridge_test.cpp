// The stream bridge with the C test plugin tests/plugins/streamer.c and the
// npm "ws" peer as the upstream: shared connections and their end, the
// application heartbeat answered by the host, the plugin's "close" answer,
// back-pressure from a slow consumer, refused markers and failed dials.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/base64.hpp"
#include "context/context.hpp"
#include "pluginmgr/instance/instance.hpp"
#include "pluginmgr/pstats/pstats.hpp"
#include "pluginmgr/ws/manager.hpp"
#include "scripting/runtime.hpp"
#include "support/loopback.hpp"
#include "support/ws_peer.hpp"
#include "wasm/plugin/plugin.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pluginmgr::instance;
using pluginmgr::types::Response;
using pluginmgr::types::StreamData;
using nlohmann::json;
namespace pstats = pluginmgr::pstats;

std::string PluginPath(const std::string& name) { return std::string(TEST_PLUGIN_DIR) + "/" + name + ".wasm"; }

std::string B64(std::string_view s) { return codec::Base64Encode(s, codec::kStdEncoding); }

class StreamBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_.ok()) GTEST_SKIP() << peer_.why();
    ASSERT_FALSE(scripting::InitPlatform());
    manager_ = std::make_shared<pluginmgr::ws::Manager>();
  }
  // A test may end with a stream still open (its instance is destroyed
  // without Shutdown). Each stream's handler holds the manager, so the last
  // reference can go on one of the connection's threads, after the process
  // has begun to exit: close every connection and wait for its threads here.
  void TearDown() override {
    if (!manager_) return;
    manager_->CloseAllAndWait();
    std::weak_ptr<pluginmgr::ws::Manager> left = manager_;
    manager_.reset();
    EXPECT_TRUE(left.expired()) << "something still holds the connection manager";
  }

  std::unique_ptr<PluginInstance> Make(const std::string& target, const std::string& plugin = "streamer") {
    auto compiled = wasm::plugin::CompiledPlugin::Compile(
        {.wasm_path = PluginPath(plugin), .config = {{"ws_target", target}}}, {});
    EXPECT_TRUE(compiled.ok()) << compiled.error().Text();
    if (!compiled.ok()) return nullptr;
    auto p = (*compiled)->Instantiate(context::Background());
    EXPECT_TRUE(p.ok());
    if (!p.ok()) return nullptr;
    auto inst = NewPluginInstance(context::Background(), NewSafePlugin(std::move(*p)),
                                  WrapPluginInfo(7, "streamer", "Streamer", "1.0.0"),
                                  {WithWebSocketManager(manager_)});
    EXPECT_TRUE(inst.ok()) << inst.error().Text();
    return inst.ok() ? std::move(*inst) : nullptr;
  }
  std::unique_ptr<PluginInstance> Make() { return Make("ws://127.0.0.1:" + std::to_string(peer_.Port()) + "/*"); }

  static Response Open(PluginInstance& inst, json marker) {
    return inst.HandleCommand({.Name = "stream", .Params = std::move(marker)});
  }
  static json Marker(const std::string& id, const std::string& url, std::vector<std::string> initial = {}) {
    json m = {{"_stream", true}, {"streamID", id}, {"websocketUrl", url}};
    if (!initial.empty()) m["initialMessages"] = initial;
    return m;
  }

  // The next item, or the error (kClosed once the stream has ended).
  static global::Result<StreamData> Next(const Response& r) {
    auto [c, cancel] = context::WithTimeout(context::Background(), 10s);
    auto item = r.Stream->Channel->Receive(c);
    cancel();
    return item;
  }
  // The frame the plugin was handed for the next item.
  static std::string NextFrame(const Response& r) {
    auto item = Next(r);
    if (!item.ok()) return "<" + item.error().Text() + ">";
    auto raw = codec::Base64Decode(item->Data["message"].get<std::string>(), codec::kStdEncoding);
    return raw.ok() ? *raw : "<bad base64>";
  }

  static json Events(PluginInstance& inst) { return inst.HandleCommand({.Name = "events"}).Data; }
  // The events once the last one is of the given type: the stream ends at
  // the connection's error, and the manager offers "disconnected" after it
  // from its own thread. Gives what there is after five seconds.
  static json EventsEndingWith(PluginInstance& inst, const std::string& type) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    json events = Events(inst);
    while (!(events.is_array() && !events.empty() && events.back().value("eventType", "") == type) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      events = Events(inst);
    }
    return events;
  }

  std::string ConnID(const std::string& url) const { return "plugin_7_" + url; }

  testsupport::WsPeer peer_;
  std::shared_ptr<pluginmgr::ws::Manager> manager_;
};

TEST_F(StreamBridgeTest, TwoMarkersShareOneConnectionUntilTheLastCancel) {
  auto inst = Make();
  ASSERT_TRUE(inst);
  const std::string url = peer_.Url("/echo");
  const std::string id = ConnID(url);
  const auto open_before = pstats::LoadWSConnections();

  Response a = Open(*inst, Marker("a", url));
  ASSERT_TRUE(a.Result) << a.Error;
  ASSERT_TRUE(a.Stream);
  EXPECT_TRUE(a.Data.contains("channel") && a.Data.contains("cancel"));
  Response b = Open(*inst, Marker("b", url));
  ASSERT_TRUE(b.Result) << b.Error;
  EXPECT_EQ(pstats::LoadWSConnections(), open_before + 1);

  ASSERT_FALSE(manager_->Send(id, "emit:hello", false));
  ASSERT_FALSE(manager_->Send(id, "emit:second", false));
  for (const Response* r : {&a, &b}) {
    auto item = Next(*r);
    ASSERT_TRUE(item.ok());
    const std::string sid = r == &a ? "a" : "b";
    EXPECT_EQ(item->StreamID, sid);
    EXPECT_EQ(item->Data["streamId"], sid);
    EXPECT_EQ(item->Data["connectionId"], id);
    EXPECT_EQ(item->Data["messageType"], "data");
    EXPECT_EQ(item->Data["message"], B64("hello"));
    EXPECT_EQ(NextFrame(*r), "second");  // once per stream, not twice
  }

  a.Stream->Cancel();
  EXPECT_EQ(Next(a).error().Text(), global::Error(global::errs::kClosed).Text());
  ASSERT_FALSE(manager_->Send(id, "emit:third", false));
  EXPECT_EQ(NextFrame(b), "third");
  EXPECT_EQ(pstats::LoadWSConnections(), open_before + 1);

  b.Stream->Cancel();
  b.Stream->Cancel();  // once only
  EXPECT_EQ(manager_->Send(id, "x", false).Text(), "connection " + id + " not found");
  EXPECT_EQ(pstats::LoadWSConnections(), open_before);
  // The plugin hears the end under the opening stream's ID.
  const json events = EventsEndingWith(*inst, "disconnected");
  ASSERT_TRUE(events.is_array()) << events.dump();
  EXPECT_EQ(events.back(), json({{"streamId", "a"}, {"eventType", "disconnected"}}));
  EXPECT_EQ(events[0], json({{"streamId", "a"}, {"eventType", "connecting"}}));

  // The pool entry went with it: the same URL opens a new connection.
  Response c = Open(*inst, Marker("c", url));
  ASSERT_TRUE(c.Result) << c.Error;
  EXPECT_EQ(pstats::LoadWSConnections(), open_before + 1);
  inst->Shutdown();
  EXPECT_EQ(Next(c).error().Text(), global::Error(global::errs::kClosed).Text());
  EXPECT_EQ(pstats::LoadWSConnections(), open_before);
}

TEST_F(StreamBridgeTest, HeartbeatIsAnsweredByTheHostForTheLeadingStream) {
  auto inst = Make();
  ASSERT_TRUE(inst);
  const std::string url = peer_.Url("/echo");
  json marker = Marker("a", url);
  marker["heartbeat"] = {{"app", {{"matchJsonField", "op"}, {"pingValue", "ping"}, {"pongValue", "pong"}}}};
  Response a = Open(*inst, marker);
  ASSERT_TRUE(a.Result) << a.Error;
  Response b = Open(*inst, Marker("b", url));
  ASSERT_TRUE(b.Result) << b.Error;

  // The peer sends {"op":"ping"}; the answer goes up and comes back echoed.
  ASSERT_FALSE(manager_->Send(ConnID(url), R"(emit:{"op":"ping"})", false));
  EXPECT_EQ(NextFrame(a), R"({"op":"pong"})");  // the ping never reached the plugin for "a"
  EXPECT_EQ(NextFrame(b), R"({"op":"ping"})");
  EXPECT_EQ(NextFrame(b), R"({"op":"pong"})");
  // A near miss is an ordinary frame.
  ASSERT_FALSE(manager_->Send(ConnID(url), R"(emit:{"op":"pingx"})", false));
  EXPECT_EQ(NextFrame(a), R"({"op":"pingx"})");
  a.Stream->Cancel();
  b.Stream->Cancel();
}

TEST_F(StreamBridgeTest, CloseAnsweredToConnectingClosesOnlyThatQueue) {
  auto inst = Make();
  ASSERT_TRUE(inst);
  const std::string url = peer_.Url("/echo");
  Response r = Open(*inst, Marker("closeme", url, {"emit:first"}));
  ASSERT_TRUE(r.Result) << r.Error;
  EXPECT_EQ(Next(r).error().Text(), global::Error(global::errs::kClosed).Text());
  // The connection was opened and subscribed anyway; frames still reach the
  // plugin while the stream stays registered.
  ASSERT_FALSE(manager_->Send(ConnID(url), "emit:more", false));
  const json events = Events(*inst);
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e["eventType"]);
  EXPECT_EQ(types, (std::vector<std::string>{"connecting", "connected", "connected"}));
  r.Stream->Cancel();
  EXPECT_TRUE(manager_->Send(ConnID(url), "x", false));
}

TEST_F(StreamBridgeTest, SlowConsumerHoldsTheConnectionBackWithoutLosingItems) {
  auto inst = Make();
  ASSERT_TRUE(inst);
  Response r = Open(*inst, Marker("s", peer_.Url("/echo"), {"burst:400"}));
  ASSERT_TRUE(r.Result) << r.Error;
  // Wait until the queue is full (the consumer has not read yet).
  for (int i = 0; i < 1000 && r.Stream->Channel->Size() < 100; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(r.Stream->Channel->Size(), 100u);
  // The reader waits on the full queue: the plugin has seen at most the
  // frames queued plus the one being put, not the whole burst.
  const auto seen = inst->HandleCommand({.Name = "calls"}).Data.get<int>();
  EXPECT_LE(seen, 101);
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(NextFrame(r), "n:" + std::to_string(i));
  }
  r.Stream->Cancel();
}

TEST_F(StreamBridgeTest, RefusedMarkersOpenNoConnection) {
  auto inst = Make();
  ASSERT_TRUE(inst);
  const std::string url = peer_.Url("/echo");
  const auto open_before = pstats::LoadWSConnections();
  struct Case {
    std::string name;
    json marker;
    std::string want;
  };
  json no_pong = Marker("h", url);
  no_pong["heartbeat"] = {{"app", {{"matchJsonField", "op"}, {"pingValue", "ping"}, {"pongValue", " "}}}};
  json negative = Marker("t", url);
  negative["heartbeat"] = {{"transport", {{"pingIntervalMs", -1}}}};
  json not_stream = Marker("x", url);
  not_stream["_stream"] = false;
  const std::vector<Case> cases = {
      {"not a stream", not_stream, "invalid stream marker: _stream must be true"},
      {"blank id", Marker("   ", url), "invalid stream marker: streamID is required"},
      {"no url", Marker("x", ""), "invalid stream marker: websocketUrl is required"},
      {"no pong", no_pong, "invalid stream marker heartbeat: heartbeat.app.pongValue is required"},
      {"negative ping", negative, "invalid stream marker heartbeat: heartbeat.transport.pingIntervalMs must be >= 0"},
      {"undeclared host", Marker("x", "ws://127.0.0.2:9/echo"), "URL not allowed: ws://127.0.0.2:9/echo"},
      {"other scheme", Marker("x", "wss://127.0.0.1:" + std::to_string(peer_.Port()) + "/echo"),
       "URL not allowed: wss://127.0.0.1:" + std::to_string(peer_.Port()) + "/echo"},
      {"not an object", json::array({1}), "invalid stream marker (unmarshal): "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Response r = Open(*inst, tc.marker);
    EXPECT_FALSE(r.Result);
    EXPECT_TRUE(r.Error.starts_with(tc.want)) << r.Error;
    EXPECT_FALSE(r.Stream);
    EXPECT_TRUE(r.ResponseType.empty());
    EXPECT_EQ(pstats::LoadWSConnections(), open_before);
  }
  EXPECT_TRUE(Events(*inst).empty());
}

// The socket URL is judged in the form it is dialled in: a dot segment or
// an encoded one cannot leave the declared path.
TEST_F(StreamBridgeTest, SocketURLsAreMatchedOnTheirNormalForm) {
  const std::string base = "ws://127.0.0.1:" + std::to_string(peer_.Port());
  auto inst = Make(base + "/allowed/*");
  ASSERT_TRUE(inst);
  const auto open_before = pstats::LoadWSConnections();
  for (const std::string path : {"/allowed/../echo", "/allowed/%2e%2e/echo", "/allowed/..%2fecho", "/allowed//../echo"}) {
    SCOPED_TRACE(path);
    Response r = Open(*inst, Marker("x", base + path));
    EXPECT_FALSE(r.Result);
    EXPECT_EQ(r.Error, "URL not allowed: " + base + path);
    EXPECT_FALSE(r.Stream);
    EXPECT_EQ(pstats::LoadWSConnections(), open_before);
  }
}

TEST_F(StreamBridgeTest, FailedDialFailsTheCommandAndLeavesNoPoolEntry) {
  const testsupport::RefusingLoopbackPort refusing;
  const int port = refusing.Port();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/x";
  auto inst = Make("ws://127.0.0.1:" + std::to_string(port) + "/*");
  ASSERT_TRUE(inst);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Response r = Open(*inst, Marker("a", url));
    EXPECT_FALSE(r.Result);
    // A second attempt dials again instead of finding a failed pool entry.
    EXPECT_TRUE(r.Error.starts_with("failed to connect WebSocket: ")) << r.Error;
  }
  const json events = Events(*inst);
  ASSERT_EQ(events.size(), 4u) << events.dump();
  EXPECT_EQ(events[0], json({{"streamId", "a"}, {"eventType", "connecting"}}));
  EXPECT_EQ(events[1]["eventType"], "error");
  EXPECT_TRUE(events[1]["error"].get<std::string>().starts_with("failed to connect: ")) << events[1];
}

TEST_F(StreamBridgeTest, PeerCloseEndsEveryStreamAndTheNextMarkerDialsAnew) {
  auto inst = Make();
  ASSERT_TRUE(inst);
  const std::string url = peer_.Url("/bye");
  Response r = Open(*inst, Marker("a", url));
  ASSERT_TRUE(r.Result) << r.Error;
  EXPECT_EQ(Next(r).error().Text(), global::Error(global::errs::kClosed).Text());
  const json events = EventsEndingWith(*inst, "disconnected");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], json({{"streamId", "a"}, {"eventType", "error"},
                                             {"error", "read error: close 1000: bye"}}));
  EXPECT_EQ(events.back(), json({{"streamId", "a"}, {"eventType", "disconnected"}}));
  Response again = Open(*inst, Marker("b", url));
  EXPECT_TRUE(again.Result) << again.Error;
}

TEST_F(StreamBridgeTest, PluginWithoutTheFrameExportGetsAnOpenStreamWithoutItems) {
  // The dump shows when a frame has been read: the one before it has then
  // been handled in full.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> dumped;
  manager_->SetDumper(std::make_shared<pluginmgr::ws::WSDumper>([&](std::string_view line) {
    {
      std::lock_guard lock(mu);
      dumped.push_back(json::parse(line));
    }
    cv.notify_all();
  }));
  auto inst = Make("ws://127.0.0.1:" + std::to_string(peer_.Port()) + "/*", "streamer_bare");
  ASSERT_TRUE(inst);
  const std::string url = peer_.Url("/echo");
  Response r = Open(*inst, Marker("a", url, {"emit:one"}));
  ASSERT_TRUE(r.Result) << r.Error;
  ASSERT_FALSE(manager_->Send(ConnID(url), "emit:two", false));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {
      for (const auto& d : dumped) {
        if (d["direction"] == "in" && d.value("text", "") == "two") return true;
      }
      return false;
    }));
  }
  // "one" was handled before "two" was read, and yielded nothing.
  EXPECT_FALSE(r.Stream->Channel->Closed());
  EXPECT_EQ(r.Stream->Channel->Size(), 0u);
  r.Stream->Cancel();
  EXPECT_TRUE(r.Stream->Channel->Closed());
  manager_->SetDumper(nullptr);
}

}  // namespace
