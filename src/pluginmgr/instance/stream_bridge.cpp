// The stream bridge: a command answered with a stream marker becomes a live
// stream. The streams of one instance that name the same URL share one
// connection of the stream socket manager; the stream that opens it fixes
// its headers and heartbeats, later ones only add their subscription
// messages. Every frame is offered to export "handle_stream_message" once per
// stream; connection states to "handle_connection_event".
//
// Locks: the pool's, each shared connection's and each stream's. None is
// held while another is taken, nor during a plugin or manager call, except
// that a put into a full stream queue waits with that stream's lock.
#include <atomic>
#include <condition_variable>

#include "codec/base64.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "httpclient/client.hpp"
#include "plugin_common/stream/stream_marker.hpp"
#include "pluginmgr/instance/instance.hpp"
#include "pluginmgr/instance/stream_bridge.hpp"
#include "pluginmgr/types/network.hpp"
#include "pluginmgr/internal/log.hpp"

namespace pluginmgr::instance {

namespace stream = plugin_common::stream;
using types::StreamData;

namespace {

// Input of "handle_stream_message".
struct StreamMessageRequest {
  std::string StreamID;
  std::string ConnectionID;
  std::string Message;  // standard padded base64
  std::string MessageType;
  std::map<std::string, json::Value> StreamContext;
  static void Describe(rec::Record<StreamMessageRequest>& r) {
    r.Name("types.StreamMessageRequest");
    r.Field("StreamID", &StreamMessageRequest::StreamID).Json("streamId");
    r.Field("ConnectionID", &StreamMessageRequest::ConnectionID).Json("connectionId");
    r.Field("Message", &StreamMessageRequest::Message).Json("message");
    r.Field("MessageType", &StreamMessageRequest::MessageType).Json("messageType");
    r.Field("StreamContext", &StreamMessageRequest::StreamContext).Json("streamContext").OmitEmpty();
  }
};

// Output of "handle_stream_message".
struct StreamMessageResponse {
  bool Success = false;
  std::string Action;
  json::Value Data;
  std::string SendMessage;
  static void Describe(rec::Record<StreamMessageResponse>& r) {
    r.Name("types.StreamMessageResponse");
    r.Field("Success", &StreamMessageResponse::Success).Json("success");
    r.Field("Action", &StreamMessageResponse::Action).Json("action");
    r.Field("Data", &StreamMessageResponse::Data).Json("data");
    r.Field("SendMessage", &StreamMessageResponse::SendMessage).Json("sendMessage");
  }
};

// Input and output of "handle_connection_event".
struct StreamConnectionEvent {
  std::string StreamID;
  std::string EventType;
  std::string Error;
  static void Describe(rec::Record<StreamConnectionEvent>& r) {
    r.Name("types.StreamConnectionEvent");
    r.Field("StreamID", &StreamConnectionEvent::StreamID).Json("streamId");
    r.Field("EventType", &StreamConnectionEvent::EventType).Json("eventType");
    r.Field("Error", &StreamConnectionEvent::Error).Json("error").OmitEmpty();
  }
};

struct StreamConnectionResponse {
  std::string Action;
  static void Describe(rec::Record<StreamConnectionResponse>& r) {
    r.Name("types.StreamConnectionResponse");
    r.Field("Action", &StreamConnectionResponse::Action).Json("action");
  }
};

// Decodes a plugin's JSON object output; false for anything else.
template <class T>
bool DecodeOutput(std::string_view text, T& out) {
  auto parsed = json::Parse(text);
  if (!parsed.ok() || !parsed->is_object()) return false;
  return !rec::FromJSONValue(*parsed, out);
}

// Offers one event to the plugin; its answer, when the call succeeded and
// the output decodes.
std::optional<StreamConnectionResponse> OfferEvent(PluginCaller& plugin, const std::string& stream_id,
                                                   const std::string& event_type, const std::string& error) {
  if (!plugin.FunctionExists("handle_connection_event")) return std::nullopt;
  auto out = plugin.Call("handle_connection_event", rec::ToJSON(StreamConnectionEvent{stream_id, event_type, error}));
  if (out.error) return std::nullopt;
  StreamConnectionResponse answer;
  if (!DecodeOutput(out.output, answer)) return StreamConnectionResponse{};
  return answer;
}

}  // namespace

class PluginStreamHandler;

struct SharedWebSocketConnection {
  std::string connection_id;
  std::string ws_url;
  std::map<std::string, std::string> headers;

  std::mutex mu;  // guards streams, connect_err, ready, opened
  std::map<std::string, std::shared_ptr<PluginStreamHandler>> streams;
  bool opened = false;  // an opening stream has been chosen: connected at most once
  bool ready = false;
  std::condition_variable ready_cv;
  global::Error connect_err;
};

std::vector<std::string> TakeStreamConnections(StreamPool& pool) {
  std::vector<std::string> ids;
  std::lock_guard lock(pool.mu);
  for (const auto& [url, shared] : pool.connections) ids.push_back(shared->connection_id);
  pool.connections.clear();
  return ids;
}

namespace {
// Removes `shared` from the pool when it is still the pool's entry for its URL.
bool LeavePool(StreamPool& pool, const std::shared_ptr<SharedWebSocketConnection>& shared) {
  std::lock_guard lock(pool.mu);
  auto it = pool.connections.find(shared->ws_url);
  if (it == pool.connections.end() || it->second != shared) return false;
  pool.connections.erase(it);
  return true;
}
}  // namespace

// One stream. The opening stream's handler is also the connection's message
// handler for the connection's whole life.
class PluginStreamHandler final : public ws::MessageHandler {
 public:
  std::shared_ptr<PluginCaller> plugin;
  std::shared_ptr<StreamPool> pool;
  std::shared_ptr<WebSocketManager> ws_manager;
  std::shared_ptr<SharedWebSocketConnection> shared_conn;
  std::string stream_id;
  std::string connection_id;
  std::string ws_url;
  std::map<std::string, std::string> headers;
  std::vector<std::string> initial_messages;
  std::map<std::string, json::Value> stream_context;
  std::optional<stream::StreamHeartbeatSpec> heartbeat;
  std::shared_ptr<concurrency::Channel<StreamData>> stream_chan;

  std::mutex mu;  // guards closed and every put into the queue
  bool closed = false;
  // Fired before closing, so that a put waiting on a full queue gives up.
  context::Context put_ctx;
  context::CancelFn stop_puts;

  void OnMessage(const std::string&, std::string_view message, bool) override {
    std::vector<std::shared_ptr<PluginStreamHandler>> snapshot;
    {
      std::lock_guard lock(shared_conn->mu);
      for (const auto& [id, s] : shared_conn->streams) snapshot.push_back(s);
    }
    bool leading = true;
    for (const auto& s : snapshot) {
      s->ProcessMessage(message, leading);
      leading = false;
    }
  }

  void OnStateChange(const std::string&, const std::string& state, const std::string& error) override {
    auto answer = OfferEvent(*plugin, stream_id, state, error);
    if (state == "error" || state == "disconnected") {
      std::map<std::string, std::shared_ptr<PluginStreamHandler>> ended;
      {
        std::lock_guard lock(shared_conn->mu);
        ended.swap(shared_conn->streams);
      }
      for (const auto& [id, s] : ended) s->CloseStream();
      LeavePool(*pool, shared_conn);
      return;
    }
    if (answer && answer->Action == "close") CloseStream();
  }

  void CloseStream() {
    stop_puts();
    std::lock_guard lock(mu);
    if (closed) return;
    stream_chan->Close();
    closed = true;
    StreamLog().Debugf("Stream channel closed for: %s", stream_id);
  }

  // The answer to an application ping, without asking the plugin.
  std::optional<std::string> HeartbeatAutoReply(std::string_view frame) const {
    if (!heartbeat || !heartbeat->App) return std::nullopt;
    const auto& app = *heartbeat->App;
    if (app.MatchJSONField.empty() || app.PingValue.empty() || app.PongValue.empty()) return std::nullopt;
    auto parsed = json::Parse(frame);
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find(app.MatchJSONField);
    if (it == parsed->end() || !it->is_string() || it->get<std::string>() != app.PingValue) return std::nullopt;
    json::Value answer = json::Value::object();
    answer[app.MatchJSONField] = app.PongValue;
    return json::Dump(answer);
  }

  void ProcessMessage(std::string_view frame, bool leading) {
    if (leading) {
      if (auto pong = HeartbeatAutoReply(frame)) {
        (void)ws_manager->Send(connection_id, *pong, false);
        return;
      }
    }
    if (!plugin->FunctionExists("handle_stream_message")) return;
    const StreamMessageRequest req{.StreamID = stream_id,
                                   .ConnectionID = connection_id,
                                   .Message = codec::Base64Encode(frame, codec::kStdEncoding),
                                   .MessageType = "data",
                                   .StreamContext = stream_context};
    auto out = plugin->Call("handle_stream_message", rec::ToJSON(req));
    if (out.error) return;
    StreamMessageResponse resp;
    if (!DecodeOutput(out.output, resp) || !resp.Success) return;
    if (resp.Action == "data") {
      if (resp.Data.is_null()) return;
      std::lock_guard lock(mu);
      if (closed) return;
      // Waits while the queue is full: the connection is held back.
      (void)stream_chan->Send(StreamData{.StreamID = stream_id, .Data = std::move(resp.Data)}, put_ctx);
    } else if (resp.Action == "send" && leading && !resp.SendMessage.empty()) {
      (void)ws_manager->Send(connection_id, resp.SendMessage, false);
    }
  }

  void Cancel() {
    StreamLog().Debugf("Cancel called for stream: %s on connection: %s", stream_id,
                       connection_id);
    std::size_t left;
    {
      std::lock_guard lock(shared_conn->mu);
      if (auto it = shared_conn->streams.find(stream_id); it != shared_conn->streams.end() && it->second.get() == this) {
        shared_conn->streams.erase(it);
      }
      left = shared_conn->streams.size();
    }
    StreamLog().Debugf("Stream %s removed. Remaining streams: %d", stream_id, left);
    CloseStream();
    if (left > 0) return;
    bool pooled;
    {
      std::lock_guard lock(pool->mu);
      auto it = pool->connections.find(ws_url);
      pooled = it != pool->connections.end() && it->second == shared_conn;
    }
    if (!pooled) return;
    StreamLog().Debugf("Last stream removed. Closing WebSocket connection: %s",
                       connection_id);
    (void)ws_manager->Close(connection_id);
    if (LeavePool(*pool, shared_conn)) {
      StreamLog().Debugf("Removed connection from pool: %s", ws_url);
    }
  }
};

PluginInstance::PluginInstance() : ws_pool_(std::make_shared<StreamPool>()) {}

types::Response PluginInstance::HandleStreamResponse(types::Response r) {
  if (!r.Result) return r;
  stream::StreamMarker marker;
  if (auto err = rec::FromJSONValue(r.Data, marker)) {
    return types::FailureResponse(global::Sprintf("invalid stream marker (unmarshal): %v", err));
  }
  if (auto err = marker.Validate()) return types::FailureResponse(global::Sprintf("invalid stream marker: %v", err));
  if (marker.Heartbeat && marker.Heartbeat->App) {
    if (auto err = marker.Heartbeat->App->Validate()) {
      return types::FailureResponse(global::Sprintf("invalid stream marker heartbeat: %v", err));
    }
  }
  if (marker.Heartbeat && marker.Heartbeat->Transport) {
    if (auto err = marker.Heartbeat->Transport->Validate()) {
      return types::FailureResponse(global::Sprintf("invalid stream marker heartbeat: %v", err));
    }
  }
  // A plugin opens sockets only to the targets its manifest declares, and
  // to the URL in the normal form the targets were matched on.
  {
    bool allowed = false;
    auto normal = httpclient::NormalizeURL(marker.WebSocketURL);
    if (auto m = GetMetadata(); m.ok() && normal.ok()) {
      std::vector<types::NetworkTargetRule> targets;
      for (const auto& t : m->Resources.AllowedNetworkTargets) targets.push_back({.Pattern = t.Pattern});
      auto rules = types::NewNetworkHostRuleSet(targets);
      allowed = rules.ok() && rules->HasMatch(*normal);
    }
    if (!allowed) return types::FailureResponse(global::Sprintf("URL not allowed: %s", marker.WebSocketURL));
    marker.WebSocketURL = *normal;
  }

  auto chan = std::make_shared<concurrency::Channel<StreamData>>(types::kStreamQueueSize);
  const std::string& url = marker.WebSocketURL;
  std::shared_ptr<SharedWebSocketConnection> shared;
  {
    std::lock_guard lock(ws_pool_->mu);
    if (auto it = ws_pool_->connections.find(url); it != ws_pool_->connections.end()) {
      shared = it->second;
      StreamLog().Debugf("Reusing existing connection: %s for stream: %s",
                         shared->connection_id, marker.StreamID);
    } else {
      shared = std::make_shared<SharedWebSocketConnection>();
      shared->connection_id = global::Sprintf("plugin_%d_%s", info_->GetID(), url);
      shared->ws_url = url;
      shared->headers = marker.Headers;
      StreamLog().Debugf("Creating new shared connection: %s", shared->connection_id);
      ws_pool_->connections[url] = shared;
    }
  }

  auto h = std::make_shared<PluginStreamHandler>();
  h->plugin = plugin_;
  h->pool = ws_pool_;
  h->ws_manager = ws_manager_;
  h->shared_conn = shared;
  h->stream_id = marker.StreamID;
  h->connection_id = shared->connection_id;
  h->ws_url = url;
  h->headers = marker.Headers;
  h->initial_messages = marker.InitialMessages;
  h->stream_context = marker.StreamContext;
  h->heartbeat = marker.Heartbeat;
  h->stream_chan = chan;
  std::tie(h->put_ctx, h->stop_puts) = context::WithCancel(context::Background());

  bool opening = false;
  {
    std::lock_guard lock(shared->mu);
    if (shared->streams.contains(h->stream_id)) {
      // One stream per ID and connection: a repeated ID would leave the
      // earlier stream without a way to cancel it.
      chan->Close();
      return types::FailureResponse(
          global::Sprintf("stream %s is already open on connection %s", h->stream_id, shared->connection_id));
    }
    shared->streams[h->stream_id] = h;
    if (shared->streams.size() == 1 && !shared->opened) {
      shared->opened = true;
      opening = true;
    }
  }

  auto forget = [&] {
    std::lock_guard lock(shared->mu);
    if (auto it = shared->streams.find(h->stream_id); it != shared->streams.end() && it->second == h) {
      shared->streams.erase(it);
    }
  };

  if (opening) {
    StreamLog().Debugf("First stream, establishing connection: %s", shared->connection_id);
    if (marker.Heartbeat && marker.Heartbeat->App) {
      const auto& app = *marker.Heartbeat->App;
      (void)ws_manager_->SetAppHeartbeat(shared->connection_id,
                                         ws::AppHeartbeatSpec{.MatchJSONField = app.MatchJSONField,
                                                              .PingValue = app.PingValue,
                                                              .PongValue = app.PongValue,
                                                              .ClientPingInterval = std::chrono::milliseconds(
                                                                  app.ClientPingIntervalMs)});
    }
    if (marker.Heartbeat && marker.Heartbeat->Transport) {
      (void)ws_manager_->SetTransportPing(shared->connection_id,
                                          std::chrono::milliseconds(marker.Heartbeat->Transport->PingIntervalMs));
    }
    global::Error err = ws_manager_->Connect(shared->connection_id, url, h->headers, h);
    {
      std::lock_guard lock(shared->mu);
      shared->connect_err = err;
      shared->ready = true;
    }
    shared->ready_cv.notify_all();
    if (err) {
      StreamLog().Debugf("Connection failed: %v", err);
      forget();
      LeavePool(*ws_pool_, shared);
      h->CloseStream();
      return types::FailureResponse(global::Sprintf("failed to connect WebSocket: %v", err));
    }
    StreamLog().Debugf("Connection established: %s", shared->connection_id);
  } else {
    global::Error err;
    {
      std::unique_lock lock(shared->mu);
      shared->ready_cv.wait(lock, [&] { return shared->ready; });
      err = shared->connect_err;
    }
    if (err) {
      forget();
      h->CloseStream();
      return types::FailureResponse(global::Sprintf("shared connection failed: %v", err));
    }
  }

  for (const auto& msg : h->initial_messages) {
    if (auto err = ws_manager_->Send(shared->connection_id, msg, false)) {
      if (opening) (void)ws_manager_->Close(shared->connection_id);
      forget();
      h->CloseStream();
      return types::FailureResponse(global::Sprintf("failed to send subscription message: %v", err));
    }
  }
  if (opening) (void)OfferEvent(*plugin_, h->stream_id, "connected", "");

  auto once = std::make_shared<std::atomic<bool>>(false);
  r.Stream = std::make_shared<types::StreamHandle>(types::StreamHandle{
      .Channel = chan,
      .Cancel =
          [h, once] {
            if (!once->exchange(true)) h->Cancel();
          },
  });
  r.Data = json::Value::object();
  r.Data["channel"] = nullptr;
  r.Data["cancel"] = nullptr;
  return r;
}

}  // namespace pluginmgr::instance
