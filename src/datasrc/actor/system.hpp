#pragma once
// Calls live instances for one command, rebuilding a broken WebAssembly
// instance once, and shares streams: subscribers that ask one connection
// for the same streaming command and parameters are served by one upstream,
// whose values one fan-out task per stream copies to every subscriber's
// queue of 100 values (a full queue misses values; the others still get
// them).
//
// Lock order: the system's mutex, then the registry's lock or a stream
// manager's mutex, then a stream's lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "concurrency/channel.hpp"
#include "datasrc/core/registry.hpp"

namespace datasrc::actor {

using Queue = concurrency::Channel<core::StreamData>;
using QueuePtr = std::shared_ptr<Queue>;

/// Room of each subscriber queue.
inline constexpr std::size_t kSubscriberQueueSize = 100;

/// The command name and one "_%s=%v" part per parameter, keys in byte order.
std::string StreamID(const core::Command& cmd);

/// Commands that a resend after a rebuild could duplicate (order placement
/// and its changes): they are answered with the first failure.
bool IsNonIdempotent(const std::string& command);

class StreamManager;

class System {
 public:
  explicit System(core::Registry& registry) : registry_(registry) {}
  ~System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  /// One call with recovery: a failure whose text holds "wasm error:",
  /// "module is closed" or "instance is closed:" evicts the instance (unless another caller already
  /// replaced it) and sends the command once more on the new one. Never
  /// fails as a call.
  core::Response Request(const context::Context& c, std::uint64_t connection_id, const core::Command& cmd);

  /// Subscribes a new queue to the connection's stream for `cmd`, opening
  /// the upstream on first use. Returns the queue and the stream ID.
  global::Result<std::pair<QueuePtr, std::string>> Subscribe(std::uint64_t connection_id, const core::Command& cmd);
  /// Removes and closes the queue; the last subscriber cancels the upstream.
  void Unsubscribe(std::uint64_t connection_id, const std::string& stream_id, const QueuePtr& queue);
  /// Stops the connection's streams (subscriber queues close); the
  /// registry's instance is left alone.
  void RemoveConnection(std::uint64_t connection_id);
  /// Ends everything live of a connection whose row changed or went: its
  /// streams stop (subscriber queues close, so their readers subscribe
  /// again) and its instance is shut down and forgotten, so the next use
  /// builds one from the stored row. No subscription can pick up the old
  /// instance meanwhile. Returns the instance's shutdown failure.
  global::Error DropConnection(std::uint64_t connection_id);
  void Shutdown();

  /// Live streams of a connection (tests, statistics).
  std::size_t StreamCount(std::uint64_t connection_id) const;

 private:
  std::mutex& RecoveryLock(std::uint64_t connection_id);

  core::Registry& registry_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<StreamManager>> managers_;
  std::mutex recovery_mu_;
  std::map<std::uint64_t, std::unique_ptr<std::mutex>> recovery_locks_;
};

}  // namespace datasrc::actor
