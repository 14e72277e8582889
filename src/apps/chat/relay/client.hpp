#pragma once
// The member side of the relay: one client per (joined server, local user)
// holds a WebSocket to the host's relay endpoint, signed with the member's
// key pair for that host. It registers the member, keeps the connection
// alive with pings (a host silent for 60 seconds after the last pong is
// dropped), reconnects with back-off and hands every incoming frame, in
// order, to the dispatch on its own task.
//
// Lock order: the manager's lock before a client's lock, never the
// reverse; no operation holds the manager's lock while it stops a client,
// so a client may stop itself from its dispatch. The client's lock is
// never held across a network write: writes take a write lock of their
// own and wait at most 10 seconds, after which the connection is cut.
//
// The client's tasks are threads it owns and joins when it goes. The
// manager keeps a stopped client until its tasks have ended, so none is
// released on one of its own tasks, and its shutdown waits for every
// client it started.
//
// Sending never waits: a frame joins the client's bounded send queue and
// the client's writer task writes the queue in order, paced below the
// host's inbound limit of 10 a second so the host never drops one
// unannounced. A queued frame that does not reach the host (its write
// failed, its connection closed or the client stopped first) is handed,
// in queue order, to the `undelivered` hook.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/chat/relay/envelope_queue.hpp"
#include "clk/clock.hpp"
#include "concurrency/token_bucket.hpp"
#include "global/error.hpp"
#include "global/json.hpp"

namespace web {
class WsClient;
}

namespace chat {

/// What a client needs to dial and register.
struct RelayClientParams {
  std::string server_id, host_url, api_key, api_secret;
  std::uint64_t user_id = 0;
  std::string pubkey, handle, account_name, x25519;
};

class RelayClient;

/// What the rest of the app does for a client; every member may be empty.
struct RelayClientHooks {
  /// One incoming text frame, on the client's task, in arrival order.
  std::function<void(RelayClient&, std::string_view frame)> dispatch;
  /// The status changed ("connecting", "connected", "disconnected").
  std::function<void(const RelayClient&, std::string_view status)> status_changed;
  /// The host refused the handshake with 401.
  std::function<void(RelayClient&)> unauthorized;
  /// Asked for every address the host's name resolves to (see
  /// web::WsClientOptions::check_address).
  std::function<global::Error(std::string_view host, const void* addr)> check_address;
  /// Members added to every register frame, asked for before each
  /// registration (the hashes of what the host keeps a copy of).
  std::function<json::Value(const RelayClient&)> register_extra;
  /// A frame SendEnvelope accepted that never reached the host; called in
  /// queue order, on the client's writer task, with no lock held.
  std::function<void(RelayClient&, std::string frame)> undelivered;
};

inline constexpr auto kRelayWriteWait = std::chrono::seconds(10);
inline constexpr auto kRelayPingEvery = std::chrono::seconds(30);
inline constexpr auto kRelayPongWait = std::chrono::seconds(60);
inline constexpr std::size_t kRelayMaxMessageBytes = std::size_t{2} << 20;
/// Member-to-host frames per second and burst, below the host's 10 and 20.
inline constexpr double kRelaySendRate = 8;
inline constexpr int kRelaySendBurst = 16;
/// Frames waiting for their turn on one client; a send past it is refused.
inline constexpr std::size_t kRelaySendQueueFrames = 256;

/// The host sends kept copies in batches of this many.
inline constexpr std::uint64_t kPendingPullEvery = 100;

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  /// The pace and its waits run on `clock`, which must outlive the client.
  RelayClient(RelayClientParams params, std::shared_ptr<const RelayClientHooks> hooks,
              const clk::Clock& clock = clk::Default());
  /// Stop, then joins the client's tasks; never on one of them.
  ~RelayClient();

  const RelayClientParams& Params() const { return params_; }
  /// Starts the life loop and the writer, each on a task of its own; once.
  void Start();
  /// Final: cuts the connection and ends the loop. Safe from any task,
  /// the client's own included; does not wait.
  void Stop();
  /// Waits until the life loop, the writer and the envelope queue's drain
  /// have returned; false on timeout.
  bool WaitDone(std::chrono::milliseconds timeout) const;
  bool Stopped() const { return stop_.stop_requested(); }
  /// Requested once the client stops; ends waits made on its behalf.
  std::stop_token StopToken() const { return stop_.get_token(); }
  /// The client's envelope queue, made with its drain task on first use
  /// and stopped (its waiting frames dropped) when the client stops.
  EnvelopeQueue& Envelopes(const EnvelopeQueue::Drain& drain);

  /// Queues one frame for the writer without waiting; false when not
  /// connected, stopped or the queue is full (the frame is then the
  /// caller's). A frame accepted here either reaches the host or goes to
  /// the `undelivered` hook.
  bool SendEnvelope(std::string_view frame);
  /// Frames accepted and not yet written or handed back.
  std::size_t QueuedFrames() const;
  std::string Status() const;
  bool WasConnected() const;
  /// Counts one processed "pending_blob"; true after every 100th, when the
  /// host's next batch is to be asked for.
  bool CountPendingBlob() { return ++pending_blobs_ % kPendingPullEvery == 0; }

  /// "https…" dials "wss…", "http…" dials "ws…", then the relay path.
  static std::string RelayURL(std::string_view host_url);
  /// 1, 2, 4, 8 and from then on 15 seconds, plus up to a quarter more.
  static clk::Duration ReconnectDelayFor(int attempt, std::mt19937_64& rng);

 private:
  // One connection, as queued frames know it: closed once it is dropped or
  // the client stops, which ends a writer's wait for the pace.
  struct Link {
    std::shared_ptr<web::WsClient> conn;
    std::stop_source closed;
  };
  struct Outgoing {
    std::shared_ptr<Link> link;
    std::string frame;
  };

  void Run();
  void WriteQueued();
  void Finished();
  global::Error ConnectAndReceive();
  void SetStatus(std::string_view status);
  /// Empties the queue into the hook, in order, without a lock held.
  void HandBack();

  const RelayClientParams params_;
  const std::shared_ptr<const RelayClientHooks> hooks_;
  std::stop_source stop_;
  const clk::Clock& clock_;
  mutable std::mutex mu_;  // link_, status_, was_connected_
  std::shared_ptr<Link> link_;
  std::mutex write_mu_;  // every write on a connection, taken after mu_ when both
  mutable std::mutex out_mu_;  // out_, taken after mu_ when both
  std::condition_variable_any out_cv_;
  std::deque<Outgoing> out_;
  std::size_t in_flight_ = 0;  // popped by the writer, not yet settled
  std::string status_;
  bool was_connected_ = false;
  std::atomic<std::uint64_t> pending_blobs_{0};
  std::once_flag start_once_;
  std::once_flag queue_once_;
  std::unique_ptr<EnvelopeQueue> queue_;
  concurrency::TokenBucket pace_;
  mutable std::mutex done_mu_;
  mutable std::condition_variable done_cv_;
  int running_ = 0;
  std::mt19937_64 rng_;
  std::jthread life_, writer_;
};

class RelayClientManager {
 public:
  using Loader = std::function<std::optional<RelayClientParams>(std::uint64_t user_id, const std::string& server_id)>;

  explicit RelayClientManager(RelayClientHooks hooks);
  /// StopAll, then waits for the tasks of every client it started, stopped
  /// ones included, however long they take.
  ~RelayClientManager();
  RelayClientManager(const RelayClientManager&) = delete;
  RelayClientManager& operator=(const RelayClientManager&) = delete;

  /// Starts the client of (server, user) unless one exists or `load` gives
  /// nothing; `load` runs under the manager's lock.
  void Ensure(std::uint64_t user_id, const std::string& server_id, const Loader& load);
  void Stop(const std::string& server_id, std::uint64_t user_id);
  /// Stop, then wait up to `timeout` for the client's loop; false when it
  /// did not end in time (logged).
  bool StopAndWait(const std::string& server_id, std::uint64_t user_id, std::chrono::milliseconds timeout);
  /// Empties the map and stops every client without waiting.
  void StopAll();
  /// StopAll, then waits until `timeout` has passed in all for the tasks of
  /// every client stopped so far (and so for their hand-backs of queued
  /// frames); false when some did not end in time.
  bool StopAllAndWait(std::chrono::milliseconds timeout);
  std::shared_ptr<RelayClient> ClientFor(const std::string& server_id, std::uint64_t user_id) const;
  std::size_t Count() const;

  /// Written on that (server, user) client.
  bool SendToHostForUser(const std::string& server_id, std::uint64_t user_id, const json::Value& frame);
  /// Written on some client of the server (any local user).
  bool SendToHost(const std::string& server_id, const json::Value& frame);
  /// Written on some client of any server.
  bool SendAnywhere(const json::Value& frame);

 private:
  using Held = std::vector<std::shared_ptr<RelayClient>>;
  static std::string Key(const std::string& server_id, std::uint64_t user_id);
  bool SendWhere(std::string_view prefix, const json::Value& frame);
  /// Moves every client of the map to ending_; mu_ held. The clients to stop.
  Held RetireAllLocked();
  /// Takes the clients of ending_ whose tasks have ended; mu_ held. The
  /// caller lets them go once it has let go of mu_ too.
  Held TakeEndedLocked();

  const std::shared_ptr<const RelayClientHooks> hooks_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<RelayClient>> clients_;
  // Stopped clients whose tasks may still run.
  Held ending_;
};

}  // namespace chat
