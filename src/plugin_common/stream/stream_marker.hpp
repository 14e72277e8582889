#pragma once
// The data a plugin returns from a command that opens a live stream: where
// the host connects, what it sends first and how the connection is kept
// alive. The plugin host checks every marker it receives with these
// Validate operations: the marker's own first, then each heartbeat part that
// is present.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace plugin_common::stream {

/// A heartbeat carried in the stream's own JSON frames.
struct AppHeartbeatSpec {
  std::string MatchJSONField;  // JSON field that carries the heartbeat value
  std::string PingValue;
  std::string PongValue;
  std::int64_t ClientPingIntervalMs = 0;  // 0: the host sends no pings itself

  /// The first failing check, in this order: the three texts not blank, the
  /// interval not negative.
  global::Error Validate() const;
  static void Describe(rec::Record<AppHeartbeatSpec>& r);
};

/// WebSocket protocol pings.
struct TransportHeartbeatSpec {
  std::int64_t PingIntervalMs = 0;

  /// Fails when the interval is negative.
  global::Error Validate() const;
  static void Describe(rec::Record<TransportHeartbeatSpec>& r);
};

struct StreamHeartbeatSpec {
  std::optional<AppHeartbeatSpec> App;
  std::optional<TransportHeartbeatSpec> Transport;
  static void Describe(rec::Record<StreamHeartbeatSpec>& r);
};

struct StreamMarker {
  bool Stream = false;  // must be true
  std::string StreamID;
  std::string WebSocketURL;
  std::map<std::string, std::string> Headers;
  std::string Subprotocol;
  std::vector<std::string> InitialMessages;
  std::map<std::string, json::Value> StreamContext;
  std::optional<StreamHeartbeatSpec> Heartbeat;

  /// The first failing check: Stream true, StreamID and WebSocketURL not
  /// blank. The heartbeat is not looked at.
  global::Error Validate() const;
  static void Describe(rec::Record<StreamMarker>& r);
};

}  // namespace plugin_common::stream
