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
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

/// Counts open connections in total and per client address. Thread-safe.
class ConnectionLimits {
 public:
  /// A cap of 0 means no cap.
  ConnectionLimits(std::size_t total, std::size_t per_address) : total_cap_(total), per_address_cap_(per_address) {}

  enum class Verdict { kAdmitted, kTotalFull, kAddressFull };

  /// Holds a connection's place until it is dropped; moves, never copies.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : limits_(o.limits_), address_(std::move(o.address_)) { o.limits_ = nullptr; }
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }
    void Release();

   private:
    friend class ConnectionLimits;
    ConnectionLimits* limits_ = nullptr;
    std::string address_;
  };

  /// Admits a connection from `address` into `slot`, or says which cap is
  /// full. With `beyond_total` the total cap is not checked (the caller has
  /// just closed another connection to make room).
  Verdict Admit(const std::string& address, Slot& slot, bool beyond_total = false);

  std::size_t Open() const;
  std::size_t OpenFrom(const std::string& address) const;
  std::size_t TotalCap() const { return total_cap_; }
  std::size_t PerAddressCap() const { return per_address_cap_; }

 private:
  void Leave(const std::string& address);

  mutable std::mutex mu_;
  std::size_t total_cap_;
  std::size_t per_address_cap_;
  std::size_t open_ = 0;
  std::unordered_map<std::string, std::size_t> by_address_;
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
