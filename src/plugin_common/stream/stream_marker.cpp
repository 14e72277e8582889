#include "plugin_common/stream/stream_marker.hpp"

#include "plugin_common/utils/parsing.hpp"

namespace plugin_common::stream {
namespace {

bool Blank(const std::string& s) { return utils::TrimSpace(s).empty(); }

}  // namespace

global::Error AppHeartbeatSpec::Validate() const {
  if (Blank(MatchJSONField)) return global::Error::New("heartbeat.app.matchJsonField is required");
  if (Blank(PingValue)) return global::Error::New("heartbeat.app.pingValue is required");
  if (Blank(PongValue)) return global::Error::New("heartbeat.app.pongValue is required");
  if (ClientPingIntervalMs < 0) return global::Error::New("heartbeat.app.clientPingIntervalMs must be >= 0");
  return {};
}

global::Error TransportHeartbeatSpec::Validate() const {
  if (PingIntervalMs < 0) return global::Error::New("heartbeat.transport.pingIntervalMs must be >= 0");
  return {};
}

global::Error StreamMarker::Validate() const {
  if (!Stream) return global::Error::New("_stream must be true");
  if (Blank(StreamID)) return global::Error::New("streamID is required");
  if (Blank(WebSocketURL)) return global::Error::New("websocketUrl is required");
  return {};
}

void AppHeartbeatSpec::Describe(rec::Record<AppHeartbeatSpec>& r) {
  r.Name("stream.AppHeartbeatSpec");
  r.Field("MatchJSONField", &AppHeartbeatSpec::MatchJSONField).Json("matchJsonField");
  r.Field("PingValue", &AppHeartbeatSpec::PingValue).Json("pingValue");
  r.Field("PongValue", &AppHeartbeatSpec::PongValue).Json("pongValue");
  r.Field("ClientPingIntervalMs", &AppHeartbeatSpec::ClientPingIntervalMs).Json("clientPingIntervalMs").OmitEmpty();
}

void TransportHeartbeatSpec::Describe(rec::Record<TransportHeartbeatSpec>& r) {
  r.Name("stream.TransportHeartbeatSpec");
  r.Field("PingIntervalMs", &TransportHeartbeatSpec::PingIntervalMs).Json("pingIntervalMs").OmitEmpty();
}

void StreamHeartbeatSpec::Describe(rec::Record<StreamHeartbeatSpec>& r) {
  r.Name("stream.StreamHeartbeatSpec");
  r.Field("App", &StreamHeartbeatSpec::App).Json("app").OmitEmpty();
  r.Field("Transport", &StreamHeartbeatSpec::Transport).Json("transport").OmitEmpty();
}

void StreamMarker::Describe(rec::Record<StreamMarker>& r) {
  r.Name("stream.StreamMarker");
  r.Field("Stream", &StreamMarker::Stream).Json("_stream");
  r.Field("StreamID", &StreamMarker::StreamID).Json("streamID");
  r.Field("WebSocketURL", &StreamMarker::WebSocketURL).Json("websocketUrl");
  r.Field("Headers", &StreamMarker::Headers).Json("headers").OmitEmpty();
  r.Field("Subprotocol", &StreamMarker::Subprotocol).Json("subprotocol").OmitEmpty();
  r.Field("InitialMessages", &StreamMarker::InitialMessages).Json("initialMessages").OmitEmpty();
  r.Field("StreamContext", &StreamMarker::StreamContext).Json("streamContext").OmitEmpty();
  r.Field("Heartbeat", &StreamMarker::Heartbeat).Json("heartbeat").OmitEmpty();
}

}  // namespace plugin_common::stream
