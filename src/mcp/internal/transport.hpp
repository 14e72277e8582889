#pragma once
// The streamable HTTP transport of the MCP endpoint: sessions by the
// "Mcp-Session-Id" header, JSON-RPC 2.0 over POST answered as JSON, DELETE
// ending a session, GET refused while no server stream is offered.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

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

  /// Checks the request's bearer key; the reason of a refusal as the error.
  global::Result<externalapi::APIKey> Authenticate(web::Ctx& c) const;

  /// Live sessions (expired ones not yet swept are counted).
  std::size_t SessionCount() const;

 private:
  struct Session {
    std::string id;
    std::uint64_t key_id = 0;
    std::shared_ptr<const SessionServer> server;
    std::mutex mu;
    clk::TimePoint last_active;
    int in_flight = 0;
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
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace mcp
