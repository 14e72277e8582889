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

ConnectionLimits::Slot& ConnectionLimits::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    Release();
    limits_ = o.limits_;
    address_ = std::move(o.address_);
    o.limits_ = nullptr;
  }
  return *this;
}

void ConnectionLimits::Slot::Release() {
  if (limits_ == nullptr) return;
  limits_->Leave(address_);
  limits_ = nullptr;
}

ConnectionLimits::Verdict ConnectionLimits::Admit(const std::string& address, Slot& slot, bool beyond_total) {
  slot.Release();
  std::lock_guard lock(mu_);
  if (!beyond_total && total_cap_ != 0 && open_ >= total_cap_) return Verdict::kTotalFull;
  std::size_t& from = by_address_[address];
  if (per_address_cap_ != 0 && from >= per_address_cap_) return Verdict::kAddressFull;
  ++from;
  ++open_;
  slot.limits_ = this;
  slot.address_ = address;
  return Verdict::kAdmitted;
}

void ConnectionLimits::Leave(const std::string& address) {
  std::lock_guard lock(mu_);
  --open_;
  auto it = by_address_.find(address);
  if (it != by_address_.end() && --it->second == 0) by_address_.erase(it);
}

std::size_t ConnectionLimits::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t ConnectionLimits::OpenFrom(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second;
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
