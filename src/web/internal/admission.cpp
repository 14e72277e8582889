#include "web/internal/admission.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace web::internal {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Framing JudgeFraming(const std::vector<std::string_view>& transfer_encodings, bool has_content_length,
                     unsigned version) {
  if (transfer_encodings.empty()) return Framing::kFine;
  // Several fields count as one list in field order.
  std::vector<std::string_view> codings;
  for (std::string_view value : transfer_encodings) {
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view coding = TrimSpace(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      if (!coding.empty()) codings.push_back(coding);
    }
  }
  // A length beside a coding, or a coding in a version that has none, lets
  // two readers of the same bytes disagree on where the body ends.
  if (version < 11 || has_content_length || codings.empty()) return Framing::kMalformed;
  // Only chunked, applied once and last, says where the body ends.
  if (!EqualFold(codings.back(), "chunked")) return Framing::kMalformed;
  if (std::count_if(codings.begin(), codings.end(), [](std::string_view c) { return EqualFold(c, "chunked"); }) > 1) {
    return Framing::kMalformed;
  }
  return codings.size() == 1 ? Framing::kFine : Framing::kUnknownCoding;
}

bool LogThrottle::Allow(std::chrono::steady_clock::time_point now, std::uint64_t& held_back) {
  std::lock_guard lock(mu_);
  if (wrote_ && now - last_ < interval_) {
    ++held_back_;
    return false;
  }
  wrote_ = true;
  last_ = now;
  held_back = held_back_;
  held_back_ = 0;
  return true;
}

std::chrono::nanoseconds HeaderTimeLeft(std::chrono::nanoseconds elapsed, std::size_t received, const HeaderPace& pace) {
  using std::chrono::nanoseconds;
  nanoseconds allowed = pace.total;
  const auto total_seconds = static_cast<std::size_t>(std::chrono::ceil<std::chrono::seconds>(pace.total).count());
  // Past the total in whole seconds already: the count goes no further, so
  // the nanoseconds below cannot overflow.
  if (pace.min_rate != 0 && received / pace.min_rate < total_seconds) {
    const auto rate = static_cast<nanoseconds::rep>(pace.min_rate);
    const auto bytes = static_cast<nanoseconds::rep>(received);
    const nanoseconds earned = std::chrono::seconds(bytes / rate) + nanoseconds(std::chrono::seconds(1)) * (bytes % rate) / rate;
    allowed = std::min(pace.total, pace.grace + earned);
  }
  return allowed - elapsed;
}

enum class Phase : std::uint8_t { kHeader, kIdle, kBusy };

struct ConnectionLimits::Entry {
  std::uint64_t id = 0;
  std::size_t home = 0;
  Address* address = nullptr;  // null once it made room
  clk::TimePoint admitted;
  std::list<std::unique_ptr<Entry>>::iterator at;  // in its address's list or in leaving_
  // Written by the connection's own thread, read under the lock when room
  // is needed: nanoseconds since the epoch of the clock for `since`.
  std::atomic<Phase> phase{Phase::kHeader};
  std::atomic<std::int64_t> since{0};
  std::atomic<std::size_t> received{0};
};

struct ConnectionLimits::Address {
  std::string name;
  std::size_t count = 0;
  std::list<std::unique_ptr<Entry>> entries;
};

namespace {

std::int64_t Ticks(clk::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

ConnectionLimits::ConnectionLimits(std::size_t total, std::size_t per_address, std::chrono::nanoseconds eviction_grace,
                                   const clk::Clock& clock)
    : clock_(clock), total_cap_(total), per_address_cap_(per_address), eviction_grace_(eviction_grace) {}

ConnectionLimits::~ConnectionLimits() = default;

ConnectionLimits::Slot& ConnectionLimits::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    Release();
    limits_ = o.limits_;
    entry_ = o.entry_;
    o.limits_ = nullptr;
  }
  return *this;
}

void ConnectionLimits::Slot::Release() {
  if (limits_ == nullptr) return;
  limits_->Leave(entry_);
  limits_ = nullptr;
  entry_ = nullptr;
}

std::uint64_t ConnectionLimits::Slot::Id() const { return limits_ ? entry_->id : 0; }

void ConnectionLimits::Slot::Header(std::size_t received) {
  if (limits_ == nullptr) return;
  if (entry_->phase.load(std::memory_order_relaxed) != Phase::kHeader) {
    entry_->since.store(Ticks(limits_->clock_.Now()), std::memory_order_relaxed);
  }
  entry_->received.store(received, std::memory_order_relaxed);
  entry_->phase.store(Phase::kHeader, std::memory_order_relaxed);
}

void ConnectionLimits::Slot::Idle() {
  if (limits_ == nullptr) return;
  entry_->since.store(Ticks(limits_->clock_.Now()), std::memory_order_relaxed);
  entry_->phase.store(Phase::kIdle, std::memory_order_relaxed);
}

void ConnectionLimits::Slot::Busy() {
  if (limits_ != nullptr) entry_->phase.store(Phase::kBusy, std::memory_order_relaxed);
}

// One connection of `a` fewer; an address without any is dropped.
void ConnectionLimits::Forget(Address& a) {
  ranked_.erase({a.count, &a});
  if (--a.count != 0) {
    ranked_.insert({a.count, &a});
  } else {
    by_address_.erase(by_address_.find(a.name));
  }
}

// The stalled connection of `a` to close first: the one that makes the
// least progress, a header by its bytes a second since it began and, with
// `idle_too`, a kept-alive connection waiting for its next request as none;
// of two alike the one that has waited longer.
ConnectionLimits::Entry* ConnectionLimits::Stalled(Address& a, clk::TimePoint now, bool idle_too) const {
  const std::int64_t at = Ticks(now);
  const std::int64_t youngest = Ticks(now - eviction_grace_);
  Entry* slowest = nullptr;
  double slowest_rate = 0;
  std::int64_t slowest_since = 0;
  for (const auto& e : a.entries) {
    if (Ticks(e->admitted) > youngest) continue;
    const Phase phase = e->phase.load(std::memory_order_relaxed);
    if (phase == Phase::kBusy || (phase == Phase::kIdle && !idle_too)) continue;
    const std::int64_t since = e->since.load(std::memory_order_relaxed);
    double rate = 0;
    if (phase == Phase::kHeader) {
      const double elapsed = static_cast<double>(std::max<std::int64_t>(at - since, 1));
      rate = static_cast<double>(e->received.load(std::memory_order_relaxed)) / elapsed;
    }
    if (slowest == nullptr || rate < slowest_rate || (rate == slowest_rate && since < slowest_since)) {
      slowest = e.get();
      slowest_rate = rate;
      slowest_since = since;
    }
  }
  return slowest;
}

ConnectionLimits::Entry* ConnectionLimits::Victim(Address* own, clk::TimePoint now) const {
  // Shares compare by cross-multiplying: `count` holds less than its share
  // when count * addresses < cap.
  const std::size_t addresses = by_address_.size() + (own == nullptr ? 1 : 0);
  const std::size_t own_count = own == nullptr ? 0 : own->count;
  if (own_count * addresses < total_cap_) {
    for (auto it = ranked_.rbegin(); it != ranked_.rend(); ++it) {
      if (it->first * addresses <= total_cap_) break;  // the rest hold no more than their share
      if (it->second == own) continue;
      if (Entry* e = Stalled(*it->second, now, true)) return e;
    }
  }
  return own == nullptr ? nullptr : Stalled(*own, now, false);
}

// Takes `e` out of the count; it stays in leaving_ until its slot goes.
void ConnectionLimits::Evict(Entry* e) {
  Address& a = *e->address;
  leaving_.splice(leaving_.end(), a.entries, e->at);
  e->address = nullptr;
  --open_;
  Forget(a);
}

ConnectionLimits::Admission ConnectionLimits::Admit(const std::string& address, Slot& slot, std::size_t home) {
  slot.Release();
  std::lock_guard lock(mu_);
  auto found = by_address_.find(address);
  Address* own = found == by_address_.end() ? nullptr : found->second.get();
  if (per_address_cap_ != 0 && own != nullptr && own->count >= per_address_cap_) return {Verdict::kAddressFull, {}};
  const clk::TimePoint now = clock_.Now();
  Admission out;
  if (total_cap_ != 0 && open_ >= total_cap_) {
    Entry* victim = Victim(own, now);
    if (victim == nullptr) return {Verdict::kTotalFull, {}};
    out.evicted = Eviction{.id = victim->id, .home = victim->home, .address = victim->address->name};
    // The victim may have been the last of `own`'s connections.
    const bool own_goes = victim->address == own && own->count == 1;
    Evict(victim);
    if (own_goes) own = nullptr;
  }
  if (own == nullptr) {
    auto made = std::make_unique<Address>();
    made->name = address;
    own = made.get();
    by_address_.emplace(address, std::move(made));
  }
  auto e = std::make_unique<Entry>();
  e->id = next_id_++;
  e->home = home;
  e->address = own;
  e->admitted = now;
  e->since.store(Ticks(now), std::memory_order_relaxed);
  Entry* raw = e.get();
  own->entries.push_back(std::move(e));
  raw->at = std::prev(own->entries.end());
  if (own->count != 0) ranked_.erase({own->count, own});
  ranked_.insert({++own->count, own});
  ++open_;
  slot.limits_ = this;
  slot.entry_ = raw;
  return out;
}

void ConnectionLimits::Leave(Entry* e) {
  std::lock_guard lock(mu_);
  if (e->address == nullptr) {
    leaving_.erase(e->at);
    return;
  }
  Address& a = *e->address;
  a.entries.erase(e->at);
  --open_;
  Forget(a);
}

std::size_t ConnectionLimits::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t ConnectionLimits::OpenFrom(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second->count;
}

bool BodyBudget::Take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (cap_ != 0 && (n > cap_ || used > cap_ - n)) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void BodyBudget::Give(std::size_t n) {
  if (n != 0) used_.fetch_sub(n, std::memory_order_relaxed);
}

bool BodyBudget::Hold::GrowTo(std::size_t bytes) {
  if (bytes <= held_) return true;
  if (!budget_->Take(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

namespace {

int OpenReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

DescriptorReserve::DescriptorReserve() : fd_(OpenReserve()) {}

DescriptorReserve::~DescriptorReserve() {
  if (fd_ >= 0) ::close(fd_);
}

bool DescriptorReserve::Held() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

int DescriptorReserve::Shed(int listen_fd, int max) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  int shed = 0;
  while (shed < max) {
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR) continue;
      break;  // nothing waiting (EAGAIN), or still no descriptor to take it
    }
    ::close(c);
    ++shed;
  }
  fd_ = OpenReserve();
  return shed;
}

std::size_t ConnectionCapWithin(std::size_t wanted, std::uint64_t soft_limit) {
  if (soft_limit == 0) return wanted;
  const std::uint64_t fits = soft_limit / 4 * 3;
  if (wanted == 0 || wanted > fits) return static_cast<std::size_t>(std::max<std::uint64_t>(fits, 1));
  return wanted;
}

}  // namespace web::internal
