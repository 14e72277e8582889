#pragma once
// Records of the external API gateway: the rows it keeps in the main
// database, the in-memory declaration of an endpoint, and the object that
// stands for one live external WebSocket connection.

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "concurrency/token_bucket.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "web/ctx.hpp"
#include "web/websocket.hpp"

namespace externalapi {

/// "api_key" (one bucket per API key) or "ip" (one bucket per client address).
using RateLimitScope = std::string;
inline constexpr std::string_view kScopeAPIKey = "api_key";
inline constexpr std::string_view kScopeIP = "ip";

/// One API key of one user (table external_api_keys).
///
/// `Secret` is the plaintext signing secret and lives only in memory: the
/// key store seals it into `SecretEncrypted` on every write and clears it
/// (see SealSecret / OpenSecret in internal/state.hpp). Plain value; not
/// thread-safe.
struct APIKey {
  std::uint64_t ID = 0;
  std::string Key;
  std::string Secret;           // never stored; JSON only right after creation
  std::string SecretEncrypted;  // stored; never written as JSON
  std::string Name;
  std::string Description;
  std::vector<std::string> Scopes;
  std::vector<std::string> IPWhitelist;
  bool Enabled = true;
  std::optional<global::Time> ExpiresAt;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  std::optional<global::Time> LastUsedAt;
  std::uint64_t UserID = 0;
  std::string Source = "extapi";
  bool Hidden = false;
  std::string Subject;
  std::string PairedApp;

  static constexpr const char* kTypeName = "externalapi.APIKey";
  static constexpr std::string_view TableName() { return "external_api_keys"; }

  /// The plaintext secret filled by the last seal or open; empty when none.
  const std::string& GetDecryptedSecret() const { return decrypted_secret_; }
  void SetDecryptedSecret(std::string s) { decrypted_secret_ = std::move(s); }

  /// False for a disabled key; else whether the key's scopes cover `scope`.
  bool HasScope(std::string_view scope) const;

  static void Describe(rec::Record<APIKey>& r);

 private:
  std::string decrypted_secret_;
};

/// The stored state of one declared endpoint (table external_api_endpoints).
struct EndpointRecord {
  std::uint64_t ID = 0;
  std::string AppID;
  std::string AppScope;
  std::string Method;
  std::string Path;
  std::string Scope;
  std::string Description;
  bool Blocked = false;
  bool AppEnabled = true;
  std::string Version = "v1";
  global::Time CreatedAt;
  global::Time UpdatedAt;

  static constexpr std::string_view TableName() { return "external_api_endpoints"; }
  /// "<app scope>:<method>:<path>".
  std::string Key() const;
  /// Not blocked and the app enabled.
  bool IsAvailable() const { return !Blocked && AppEnabled; }

  static void Describe(rec::Record<EndpointRecord>& r);
};

/// One blocked address pattern (table external_api_ip_blocklist).
struct IPBlocklist {
  std::uint64_t ID = 0;
  std::string Pattern;
  std::string Reason;
  global::Time CreatedAt;
  std::uint64_t CreatedBy = 0;

  static constexpr std::string_view TableName() { return "external_api_ip_blocklist"; }
  static void Describe(rec::Record<IPBlocklist>& r);
};

/// An administrator's replacement of one endpoint's declared rate limit.
struct RateLimitOverride {
  std::uint64_t ID = 0;
  std::uint64_t EndpointID = 0;
  double RPS = 0;
  int Burst = 0;
  RateLimitScope Scope;
  std::int64_t CreatedAt = 0;  // Unix seconds
  std::int64_t UpdatedAt = 0;

  static constexpr std::string_view TableName() { return "external_api_ratelimit_overrides"; }
  static void Describe(rec::Record<RateLimitOverride>& r);
};

/// Replacement WebSocket limits of one endpoint; an absent value keeps the
/// declared one. Only rows with APIKeyID 0 are used.
struct WSRateLimitOverride {
  std::uint64_t ID = 0;
  std::string EndpointKey;
  std::uint64_t APIKeyID = 0;
  std::optional<int> MaxConnections;
  std::optional<int> MaxSubscriptions;
  std::optional<double> MessagesPerSec;
  std::optional<int> MessageBurst;
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;

  static constexpr std::string_view TableName() { return "external_api_ws_ratelimit_overrides"; }
  static void Describe(rec::Record<WSRateLimitOverride>& r);
};

/// A token bucket: `RPS` tokens per second, at most `Burst` at once.
struct RateLimitConfig {
  double RPS = 0;
  int Burst = 0;
  RateLimitScope Scope;

  bool operator==(const RateLimitConfig&) const = default;
  static void Describe(rec::Record<RateLimitConfig>& r);
};

/// What a live connection keeps of its API key.
struct WSConnectionAuth {
  std::uint64_t ID = 0;
  std::string Key;
  std::string Name;
  std::uint64_t UserID = 0;
  bool Hidden = false;
  std::string Subject;
};

/// One live external WebSocket connection, shared between its read task,
/// its keep-alive task, the endpoint's callbacks and whoever pushes to it.
/// `Mu` guards the subscription count, bound servers, closed flag and
/// `Metadata`; every writer of `RawConn` holds `WriteMu`. Thread-safe.
class WSConnection {
 public:
  WSConnection();
  WSConnection(const WSConnection&) = delete;
  WSConnection& operator=(const WSConnection&) = delete;

  std::shared_ptr<web::WsConn> RawConn;
  WSConnectionAuth APIKey;
  global::Time ConnectedAt;
  std::string RemoteAddr;
  std::unique_ptr<concurrency::TokenBucket> MsgLimiter;
  int MaxSubs = 0;
  std::map<std::string, std::any> Metadata;
  mutable std::shared_mutex Mu;
  std::mutex WriteMu;
  /// Done once the connection closed (`Close`); wait on it or its StopToken.
  context::Context Done;

  /// Closes `Done` once; later calls do nothing. Does not touch `RawConn`.
  void Close();
  bool IsClosed() const;
  /// False at or above `MaxSubs`; otherwise counts one more and gives true.
  bool IncrementSubCount();
  /// Counts one less, never below 0.
  void DecrementSubCount();
  int GetSubCount() const;
  void BindServer(const std::string& name);
  /// Removes the name; gives how many stay bound.
  int UnbindServer(const std::string& name);
  /// Bound names in ascending byte order.
  std::vector<std::string> BoundServers() const;
  bool HasBoundServer(const std::string& name) const;

 private:
  int sub_count_ = 0;
  bool done_closed_ = false;
  std::set<std::string> bound_servers_;
  context::CancelFn close_done_;
};

using WSConnectFunc = std::function<global::Error(WSConnection&)>;
using WSMessageFunc = std::function<global::Error(WSConnection&, std::string_view)>;
using WSDisconnectFunc = std::function<void(WSConnection&)>;

/// Declared limits of a WebSocket endpoint.
struct WSConfig {
  int MaxConnectionsPerKey = 0;
  int MaxSubscriptionsPerConn = 0;
  std::shared_ptr<RateLimitConfig> MessageRateLimit;
  std::chrono::nanoseconds PingInterval{0};
  std::chrono::nanoseconds PongTimeout{0};
  /// A frame the client has not taken within this time drops the
  /// connection; zero: only the send-queue cap and the idle timeout do.
  std::chrono::milliseconds WriteTimeout{0};
};

/// Callbacks and limits of a WebSocket endpoint.
struct WSEndpointConfig {
  WSConnectFunc OnConnect;
  WSMessageFunc OnMessage;
  WSDisconnectFunc OnDisconnect;
  std::shared_ptr<WSConfig> Config;
};

/// The in-memory declaration of one endpoint. Once registered it is shared
/// and read-only except for its stored record, which is swapped atomically.
struct EndpointConfig {
  std::string AppID;
  std::string AppScope;
  std::string Method;  // GET POST PUT PATCH DELETE, or WS
  std::string Path;
  std::string Scope;
  std::string Description;
  web::Handler Handler;
  std::vector<web::Handler> Middlewares;
  std::string Version;
  std::shared_ptr<RateLimitConfig> RateLimit;
  bool RequireAuth = false;
  bool Hidden = false;
  bool IsWebSocket = false;
  std::shared_ptr<WSEndpointConfig> WSEndpoint;
  /// The endpoint's chain never blocks (reads only; see web::RouteOptions).
  bool Quick = false;
  /// The body cap of the route; 0: web::kUploadBodyBytes.
  std::size_t MaxBody = 0;

  /// "<app scope>:<method>:<path>", e.g. "chat:WS:/relay".
  std::string Key() const;
  /// "/extapi/<scope>/<version><path>", or "/extapi/<scope><path>" without a version.
  std::string FullPath() const;
  /// The latest stored record; null before the gateway mounted it.
  std::shared_ptr<const EndpointRecord> GetDBRecord() const;
  void SetDBRecord(EndpointRecord r);
  /// The stored record's ID, 0 before the gateway mounted it. Lock-free
  /// (GetDBRecord copies a shared pointer under a lock).
  std::uint64_t StoredID() const { return slot_->id.load(std::memory_order_acquire); }

  /// The stored switches of the endpoint as read at a database change stamp
  /// (db::DB::ChangeStamp).
  struct Availability {
    bool blocked = false;
    bool app_enabled = true;
    bool IsAvailable() const { return !blocked && app_enabled; }
  };
  /// The switches kept by the last KeepAvailability, when that was made at
  /// `stamp`; nullopt otherwise (read the record again). Lock-free.
  std::optional<Availability> AvailabilityAt(std::uint64_t stamp) const;
  /// Keeps `r`'s switches as read at `stamp` (taken before the read).
  void KeepAvailability(std::uint64_t stamp, const EndpointRecord& r);

 private:
  struct Slot {
    std::atomic<std::shared_ptr<const EndpointRecord>> rec;
    std::atomic<std::uint64_t> id{0};  // rec's ID
    // (stamp + 1) << 2 | app enabled << 1 | blocked, or 0: one word, so the
    // switches and the stamp they were read at are always seen together.
    std::atomic<std::uint64_t> availability{0};
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

/// True when `granted` equals `requested`, or `granted` is a wildcard "p.*"
/// (longer than 2 characters) and `requested` starts with "p." and is longer
/// than "p". "*" and ".*" match only themselves.
bool MatchesScope(std::string_view granted, std::string_view requested);
/// True when some granted scope matches `requested`.
bool ScopeCovers(const std::vector<std::string>& granted, std::string_view requested);

}  // namespace externalapi
