#pragma once
// What a connection or a request has to pass before the server spends more
// on it: the framing of a request's body, the connection caps, the memory
// budget of request bodies, the reserve descriptor that lets the acceptor
// refuse connections when the process is out of descriptors, and the
// throttle that keeps failure warnings from flooding the log. Free of Beast
// and Asio so tests reach each piece on its own.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clk/clock.hpp"

namespace web::internal {

/// How a request's body is framed, judged from its Transfer-Encoding values
/// (every field in order), whether it has a Content-Length and its version.
enum class Framing {
  kFine,            // no Transfer-Encoding, or exactly "chunked" alone
  kMalformed,       // 400: the last coding is not chunked, chunked twice,
                    // Transfer-Encoding beside Content-Length or in HTTP/1.0
  kUnknownCoding,   // 501: a coding other than chunked in front of chunked
};
Framing JudgeFraming(const std::vector<std::string_view>& transfer_encodings, bool has_content_length,
                     unsigned version);

/// Lets one warning through per interval and counts the ones held back.
/// Thread-safe.
class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::steady_clock::duration interval) : interval_(interval) {}
  /// True when a line may be written at `now`; `held_back` is then the
  /// number of lines suppressed since the last one written.
  bool Allow(std::chrono::steady_clock::time_point now, std::uint64_t& held_back);

 private:
  std::mutex mu_;
  std::chrono::steady_clock::duration interval_;
  bool wrote_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t held_back_ = 0;
};

/// How fast a request's header must come once its first byte is in: within
/// `total` in all and, after `grace`, at `min_rate` bytes a second on
/// average (0: no minimum rate).
struct HeaderPace {
  std::chrono::nanoseconds total;
  std::size_t min_rate = 0;
  std::chrono::nanoseconds grace{0};
};

/// The time a header may still take, `elapsed` after its first byte with
/// `received` bytes of it in: zero or less once it is too late. A client
/// that trickles its header earns about `grace` plus one second per
/// `min_rate` bytes, never more than `total`.
std::chrono::nanoseconds HeaderTimeLeft(std::chrono::nanoseconds elapsed, std::size_t received, const HeaderPace& pace);

/// Counts open connections in total and per client address and, once the
/// total cap is full, decides which connection makes room for a new one.
///
/// At the cap a new connection is admitted only when its address holds less
/// than its share of the cap (the cap over the number of addresses, its own
/// included); it then takes the place of the connection that makes the least
/// progress at the address holding the most: the header that comes slowest
/// (bytes a second since it began), a connection kept alive without a
/// request counting as no progress. A connection from an address that holds
/// its share already may only take the place of that address's own slowest
/// header. Connections being served (a request in work, an answer on its
/// way, a WebSocket) and connections younger than the eviction grace never
/// make room.
///
/// Thread-safe. A Slot's reports of what its connection does take no lock.
class ConnectionLimits {
 public:
  /// A cap of 0 means no cap.
  ConnectionLimits(std::size_t total, std::size_t per_address, std::chrono::nanoseconds eviction_grace = {},
                   const clk::Clock& clock = clk::Default());
  ~ConnectionLimits();
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  enum class Verdict { kAdmitted, kTotalFull, kAddressFull };

  struct Entry;

  /// Holds a connection's place until it is dropped; moves, never copies.
  /// Owned and reported on by one thread at a time.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : limits_(o.limits_), entry_(o.entry_) { o.limits_ = nullptr; }
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }
    void Release();

    /// The connection's number, unique in the process; 0 when empty.
    std::uint64_t Id() const;
    /// A header is coming: `received` bytes of it so far. A new connection
    /// is in this state from its admission on (its header counts from
    /// then); a later request's header counts from its first report.
    void Header(std::size_t received);
    /// Kept alive, waiting for its next request.
    void Idle();
    /// A request is being served; the connection never makes room.
    void Busy();

   private:
    friend class ConnectionLimits;
    ConnectionLimits* limits_ = nullptr;
    Entry* entry_ = nullptr;
  };

  /// The connection that has to make room: its number and the `home` it was
  /// admitted with (the caller's tag of the thread that serves it).
  struct Eviction {
    std::uint64_t id = 0;
    std::size_t home = 0;
    std::string address;
  };

  struct Admission {
    Verdict verdict = Verdict::kAdmitted;
    /// Set when the admission took the place of another connection, which
    /// the caller closes; it no longer counts from now on.
    std::optional<Eviction> evicted;
  };

  /// Admits a connection from `address`, served by `home`, into `slot`, or
  /// says which cap is full.
  Admission Admit(const std::string& address, Slot& slot, std::size_t home = 0);

  std::size_t Open() const;
  std::size_t OpenFrom(const std::string& address) const;
  std::size_t TotalCap() const { return total_cap_; }
  std::size_t PerAddressCap() const { return per_address_cap_; }

 private:
  struct Address;
  void Leave(Entry* e);
  void Forget(Address& a);
  Entry* Stalled(Address& a, clk::TimePoint now, bool idle_too) const;
  Entry* Victim(Address* own, clk::TimePoint now) const;
  void Evict(Entry* e);

  mutable std::mutex mu_;
  const clk::Clock& clock_;
  std::size_t total_cap_;
  std::size_t per_address_cap_;
  std::chrono::nanoseconds eviction_grace_;
  std::size_t open_ = 0;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::string, std::unique_ptr<Address>> by_address_;
  // Addresses by the number of connections they hold, most last.
  std::set<std::pair<std::size_t, Address*>> ranked_;
  // Connections that made room but whose sessions have not ended yet.
  std::list<std::unique_ptr<Entry>> leaving_;
};

/// The memory that request bodies may hold at once across an App.
/// Lock-free; a cap of 0 means no cap.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t cap) : cap_(cap) {}

  /// Bytes of the budget held by one request; returned when it is dropped.
  class Hold {
   public:
    explicit Hold(BodyBudget& budget) : budget_(&budget) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { budget_->Give(held_); }
    /// Grows the hold to `bytes` in all; false (the hold unchanged) when
    /// that would take the budget over its cap.
    bool GrowTo(std::size_t bytes);
    std::size_t Held() const { return held_; }

   private:
    BodyBudget* budget_;
    std::size_t held_ = 0;
  };

  std::size_t InUse() const { return used_.load(std::memory_order_relaxed); }

 private:
  bool Take(std::size_t n);
  void Give(std::size_t n);

  std::size_t cap_;
  std::atomic<std::size_t> used_{0};
};

/// One descriptor held back (/dev/null) for the moment the process runs out:
/// giving it up lets the acceptor take a waiting connection off the queue
/// and close it, instead of leaving it to hang. Thread-safe.
class DescriptorReserve {
 public:
  DescriptorReserve();
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  bool Held() const;
  /// Gives up the reserve, accepts and closes up to `max` connections
  /// waiting on the listening socket `listen_fd` (non-blocking), then takes
  /// the reserve again. Returns how many connections were closed.
  int Shed(int listen_fd, int max);

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
};

/// The connection cap that fits the descriptor limit: `wanted`, or three
/// quarters of `soft_limit` when that is lower (the rest stays for files,
/// databases and outbound calls). A `soft_limit` of 0 means unlimited.
std::size_t ConnectionCapWithin(std::size_t wanted, std::uint64_t soft_limit);

}  // namespace web::internal
