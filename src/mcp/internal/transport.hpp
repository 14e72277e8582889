#pragma once
// The streamable HTTP transport of the MCP endpoint: sessions by the
// "Mcp-Session-Id" header, JSON-RPC 2.0 over POST answered as JSON, DELETE
// ending a session, GET refused while no server stream is offered.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <string>
#include <unordered_map>

#include "global/text_hash.hpp"
#include "mcp/manager.hpp"
#include "mcp/session.hpp"
#include "web/ctx.hpp"

namespace mcp {

namespace internal {
/// Keys from the gateway's key store.
std::shared_ptr<KeySource> GatewayKeys();
}  // namespace internal

class Transport {
 public:
  Transport(const Manager& manager, EndpointOptions options);

  /// Serves one request at the endpoint's path.
  void Serve(web::Ctx& c);

  /// Checks the request's bearer key; the reason of a refusal as the error
  /// (kBusy when it had to be read and the pool refused).
  global::Result<std::shared_ptr<const externalapi::APIKey>> Authenticate(web::Ctx& c) const;

  /// Live sessions (expired ones not yet swept are counted).
  std::size_t SessionCount() const;

 private:
  // Every request of a session reads and stamps it, from any I/O thread:
  // atomics rather than a lock they would all queue on.
  struct Session {
    std::string id;
    std::uint64_t key_id = 0;
    std::shared_ptr<const SessionServer> server;
    std::atomic<int> in_flight{0};
    std::atomic<clk::TimePoint::rep> last_active{0};  // since the clock's epoch

    clk::TimePoint LastActive() const { return clk::TimePoint(clk::TimePoint::duration(last_active.load())); }
    void Stamp(clk::TimePoint now) { last_active.store(now.time_since_epoch().count()); }
  };

  const clk::Clock& Clock() const;
  bool Expired(Session& s, clk::TimePoint now) const;
  std::shared_ptr<Session> Find(std::string_view id);
  void SweepExpired();
  void Open(web::Ctx& c);
  /// Adds a new session within the limits; false when it cannot.
  bool Admit(const std::shared_ptr<Session>& session);
  void Post(web::Ctx& c, const std::shared_ptr<Session>& session);
  void End(web::Ctx& c, const std::shared_ptr<Session>& session);
  bool OriginAllowed(web::Ctx& c) const;

  const Manager& manager_;
  EndpointOptions options_;
  // Read by every request (shared), written when sessions come and go.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Session>, global::TextHash, global::TextEqual> sessions_;
};

}  // namespace mcp
