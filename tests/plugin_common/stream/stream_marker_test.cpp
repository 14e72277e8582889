#include "plugin_common/stream/stream_marker.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "golden.hpp"

namespace plugin_common::stream {
namespace {

StreamMarker Valid() {
  return StreamMarker{.Stream = true, .StreamID = "btc-trades", .WebSocketURL = "wss://example.test/ws"};
}

AppHeartbeatSpec ValidApp() {
  return AppHeartbeatSpec{.MatchJSONField = "op", .PingValue = "ping", .PongValue = "pong"};
}

// One row per message of the three Validate operations, and the valid
// neighbours that must pass.
TEST(StreamValidate, EveryMessage) {
  struct Case {
    const char* name;
    std::function<global::Error()> run;
    const char* want;  // empty: valid
  } cases[] = {
      {"marker valid", [] { return Valid().Validate(); }, ""},
      {"stream false wins over empty id",
       [] {
         auto m = Valid();
         m.Stream = false;
         m.StreamID = "";
         return m.Validate();
       },
       "_stream must be true"},
      {"blank stream id",
       [] {
         auto m = Valid();
         m.StreamID = "   ";
         return m.Validate();
       },
       "streamID is required"},
      {"blank url",
       [] {
         auto m = Valid();
         m.WebSocketURL = "\t\n";
         return m.Validate();
       },
       "websocketUrl is required"},
      {"invalid heartbeat is not the marker's concern",
       [] {
         auto m = Valid();
         m.Heartbeat = StreamHeartbeatSpec{.App = AppHeartbeatSpec{}, .Transport = TransportHeartbeatSpec{-5}};
         return m.Validate();
       },
       ""},
      {"app valid, interval 0", [] { return ValidApp().Validate(); }, ""},
      {"app blank field",
       [] {
         auto a = ValidApp();
         a.MatchJSONField = " ";
         a.PingValue = "";
         return a.Validate();
       },
       "heartbeat.app.matchJsonField is required"},
      {"app blank ping",
       [] {
         auto a = ValidApp();
         a.PingValue = " ";
         return a.Validate();
       },
       "heartbeat.app.pingValue is required"},
      {"app blank pong",
       [] {
         auto a = ValidApp();
         a.PongValue = "";
         return a.Validate();
       },
       "heartbeat.app.pongValue is required"},
      {"app negative interval",
       [] {
         auto a = ValidApp();
         a.ClientPingIntervalMs = -1;
         return a.Validate();
       },
       "heartbeat.app.clientPingIntervalMs must be >= 0"},
      {"transport zero", [] { return TransportHeartbeatSpec{0}.Validate(); }, ""},
      {"transport negative", [] { return TransportHeartbeatSpec{-1}.Validate(); },
       "heartbeat.transport.pingIntervalMs must be >= 0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto err = tc.run();
    EXPECT_EQ(err ? err.Text() : std::string(), tc.want);
  }
}

TEST(StreamMarker, GoldenJSON) {
  // Checked by hand against the marker's declaration: _stream, streamID,
  // websocketUrl always written and first; headers, subprotocol,
  // initialMessages, streamContext, heartbeat after them in that order and
  // left out when empty or absent; map keys sorted; in the heartbeat, app
  // before transport, each written when present, the app's three texts
  // always written and the intervals left out at 0.
  testing::ExpectGolden("stream_marker_minimal", rec::ToJSON(Valid()));
  StreamMarker full = Valid();
  full.Headers = {{"X-Key", "k"}, {"Authorization", "Bearer t"}};
  full.Subprotocol = "v2";
  full.InitialMessages = {R"({"op":"subscribe"})"};
  full.StreamContext = {{"symbol", "BTC-USD"}, {"depth", 10}};
  full.Heartbeat = StreamHeartbeatSpec{.App = ValidApp(), .Transport = TransportHeartbeatSpec{15000}};
  full.Heartbeat->App->ClientPingIntervalMs = 5000;
  testing::ExpectGolden("stream_marker_full", rec::ToJSON(full));
  // A present heartbeat with nothing in it is still written; its zero
  // intervals are left out.
  StreamMarker empty_beat = Valid();
  empty_beat.Heartbeat = StreamHeartbeatSpec{.App = AppHeartbeatSpec{}, .Transport = TransportHeartbeatSpec{}};
  testing::ExpectGolden("stream_marker_empty_heartbeat", rec::ToJSON(empty_beat));
}

TEST(StreamMarker, DecodesWhatAPluginSends) {
  StreamMarker m;
  auto err = rec::FromJSON(R"({"_stream":true,"streamID":"s","websocketUrl":"wss://x",
      "heartbeat":{"transport":{"pingIntervalMs":5}}})",
                           m);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(m.Stream);
  ASSERT_TRUE(m.Heartbeat.has_value());
  EXPECT_FALSE(m.Heartbeat->App.has_value());
  ASSERT_TRUE(m.Heartbeat->Transport.has_value());
  EXPECT_EQ(m.Heartbeat->Transport->PingIntervalMs, 5);
}

}  // namespace
}  // namespace plugin_common::stream
