#pragma once
// The outbound WebSocket connections behind plugin streams. Each connection
// is known by an ID its owner chooses, has one message handler, and runs four
// tasks of its own: a writer, a transport ping pump, an application heartbeat
// pump and a reader. Connections are never re-dialled: one that fails or
// ends is removed and its handler told; opening a new one is the owner's
// business.
//
//   ws::Manager m;
//   m.SetTransportPing("plugin_7_wss://x/ws", 20s);   // kept until Connect
//   if (auto err = m.Connect(id, url, {{"x-api-key", key}}, handler)) ...
//   m.Send(id, R"({"op":"subscribe"})", false);
//   m.Close(id);                                      // handler: "disconnected"
//
// A handler hears "connecting"; then "error" (the dial failed, nothing more)
// or "connected"; after "connected", once at the end, "error" with "read
// error: <cause>" when the end has a cause, then "disconnected". Messages
// arrive on the connection's reader task one at a time: while a handler
// holds a message, the next is not read (back-pressure up to the peer).
// All operations are thread-safe, Send also from inside OnMessage.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clk/clock.hpp"
#include "global/error.hpp"
#include "pluginmgr/ws/dumper.hpp"

namespace boost::asio::ssl {
class context;
}

namespace pluginmgr::ws {

/// A heartbeat carried in the stream's own JSON frames.
struct AppHeartbeatSpec {
  std::string MatchJSONField;
  std::string PingValue;
  std::string PongValue;
  /// Period of the pings this side sends; zero: none.
  clk::Duration ClientPingInterval{0};
};

/// What the owner of a connection implements.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual void OnMessage(const std::string& connection_id, std::string_view message, bool is_binary) = 0;
  /// `state` is "connecting", "connected", "error" or "disconnected"; the
  /// error text is empty except with "error".
  virtual void OnStateChange(const std::string& connection_id, const std::string& state,
                             const std::string& error) = 0;
};

/// The operations a plugin instance uses; Manager implements them.
class SocketManager {
 public:
  virtual ~SocketManager() = default;
  /// Ends the connection; its handler hears "disconnected". "connection %s
  /// not found" when there is none.
  virtual global::Error Close(const std::string& id) = 0;
  /// Registers the connection and dials (on the calling thread, which also
  /// hears "connecting", "connected" or "error"). Fails with "connection %s
  /// already exists", or with the client's dial error unchanged.
  virtual global::Error Connect(const std::string& id, const std::string& url,
                                const std::map<std::string, std::string>& headers,
                                std::shared_ptr<MessageHandler> handler) = 0;
  /// Queues one data frame, waiting while the write queue is full. "connection
  /// %s not found", "connection %s not established", "connection %s closed".
  virtual global::Error Send(const std::string& id, std::string_view data, bool is_binary) = 0;
  /// Queues one ping with a write deadline of now plus `timeout` (5 seconds
  /// when zero or less).
  virtual global::Error SendControlPing(const std::string& id, std::string_view payload, clk::Duration timeout) = 0;
  /// Sets the connection's application heartbeat, or keeps it for the next
  /// Connect of the ID. Never fails.
  virtual global::Error SetAppHeartbeat(const std::string& id, const AppHeartbeatSpec& spec) = 0;
  /// Sets the transport ping interval (and a read deadline of twice it), or
  /// keeps the interval for the next Connect of the ID (whose deadline then
  /// stays 60 seconds). Never fails.
  virtual global::Error SetTransportPing(const std::string& id, clk::Duration interval) = 0;
};

struct ManagerOptions {
  /// For wss://; null: the system trust store with host-name checks.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
  /// Bounds the dial (resolve, proxy, TLS, handshake).
  std::chrono::milliseconds handshake_timeout{45000};
  /// Messages above this end the connection with "message too big".
  std::size_t max_message_bytes = 16 << 20;
};

class Manager final : public SocketManager {
 public:
  explicit Manager(ManagerOptions options = {});
  /// Ends every connection and joins their tasks; so, like
  /// CloseAllAndWait, never from a handler.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetDebug(bool on);
  /// Attaches a dumper, or removes it when given null.
  void SetDumper(std::shared_ptr<WSDumper> dumper);

  global::Error SetAppHeartbeat(const std::string& id, const AppHeartbeatSpec& spec) override;
  global::Error SetTransportPing(const std::string& id, clk::Duration interval) override;
  global::Error Connect(const std::string& id, const std::string& url,
                        const std::map<std::string, std::string>& headers,
                        std::shared_ptr<MessageHandler> handler) override;
  global::Error Send(const std::string& id, std::string_view data, bool is_binary) override;
  global::Error SendControlPing(const std::string& id, std::string_view payload, clk::Duration timeout) override;
  global::Error Close(const std::string& id) override;
  void CloseAll();
  /// CloseAll, then waits until every connection's threads have ended. Not
  /// from a handler: those run on the threads it waits for.
  void CloseAllAndWait();

  struct Connection;

 private:
  std::shared_ptr<Connection> Find(const std::string& id);
  // The connection of `id`, or null after keeping `value` in `pending`.
  template <class V>
  std::shared_ptr<Connection> FindOrKeep(const std::string& id, std::map<std::string, V>& pending, const V& value);
  void CloseConnection(const std::shared_ptr<Connection>& c, const global::Error& cause);
  void WritePump(std::shared_ptr<Connection> c);
  void ReadMessages(std::shared_ptr<Connection> c);
  void TransportPingPump(std::shared_ptr<Connection> c);
  void AppHeartbeatPump(std::shared_ptr<Connection> c);
  void StartTask(std::shared_ptr<Connection> c, void (Manager::*task)(std::shared_ptr<Connection>));
  void ApplyReadDeadline(Connection& c);
  void Dump(bool out, const Connection& c, int frame_type, std::string_view payload);
  template <class... A>
  void Debug(const char* fmt, const A&... a);

  ManagerOptions options_;
  std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<Connection>> connections_;
  std::map<std::string, std::shared_ptr<MessageHandler>> handlers_;
  std::map<std::string, AppHeartbeatSpec> pending_app_heartbeat_;
  std::map<std::string, clk::Duration> pending_transport_ping_;
  std::atomic<bool> debug_ws_{false};
  std::mutex dumper_mu_;
  std::shared_ptr<WSDumper> dumper_;

  // The connections' task threads, each with whether its task has ended;
  // CloseAllAndWait (and so the destructor) joins them.
  struct TaskThread {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  std::mutex wait_mu_;
  std::mutex tasks_mu_;
  std::vector<TaskThread> tasks_;
};

}  // namespace pluginmgr::ws
