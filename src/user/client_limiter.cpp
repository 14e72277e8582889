#include "user/client_limiter.hpp"

#include "global/logging.hpp"
#include "user/internal/log.hpp"

namespace user {

ClientLimiter::ClientLimiter(ClientLimiterOptions options, const clk::Clock& clock)
    : options_(options), clock_(clock) {}

ClientLimiter::~ClientLimiter() {
  if (executor_ && purge_task_) executor_->Cancel(purge_task_);
}

bool ClientLimiter::Allow(const std::string& client) { return Take(client) == Verdict::kAllowed; }

ClientLimiter::Verdict ClientLimiter::Take(const std::string& client) {
  std::shared_ptr<Client> entry;
  {
    std::shared_lock lock(mu_);
    if (auto it = clients_.find(client); it != clients_.end()) entry = it->second;
  }
  if (!entry) {
    std::unique_lock lock(mu_);
    auto& slot = clients_[client];
    if (!slot) slot = std::make_shared<Client>(options_.per_second, options_.burst, clock_);
    entry = slot;
  }
  const auto now = clock_.Now();
  std::lock_guard lock(entry->mu);
  entry->last_seen = now;
  const bool allowed = entry->bucket.AllowN(now, 1);
  const bool first_refusal = !allowed && !entry->refusing;
  entry->refusing = !allowed;
  if (allowed) return Verdict::kAllowed;
  return first_refusal ? Verdict::kFirstRefusal : Verdict::kRefused;
}

std::size_t ClientLimiter::Purge() {
  const auto cutoff = clock_.Now() - options_.idle;
  std::unique_lock lock(mu_);
  std::size_t dropped = 0;
  for (auto it = clients_.begin(); it != clients_.end();) {
    bool idle;
    {
      std::lock_guard client_lock(it->second->mu);
      idle = it->second->last_seen < cutoff;
    }
    if (idle) {
      it = clients_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

std::size_t ClientLimiter::Clients() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

void ClientLimiter::StartPurge(concurrency::Executor& executor) {
  if (executor_ && purge_task_) executor_->Cancel(purge_task_);
  executor_ = &executor;
  purge_task_ = executor.Every(kPurgeInterval, [this] { Purge(); });
}

web::Handler ClientLimiter::Middleware() { return Middleware(""); }

web::Handler ClientLimiter::Middleware(std::string what) {
  return [this, what = std::move(what)](web::Ctx& c) {
    const std::string client = c.ClientIP();
    const Verdict v = Take(client);
    if (v == Verdict::kFirstRefusal && !what.empty()) {
      Log().Warnf("too many %s attempts from %s: refused until the limit recovers", what, client);
    }
    if (v != Verdict::kAllowed) {
      // A bare 429: status only, no body.
      c.Status(429);
      c.StopExecution();
      return;
    }
    c.Next();
  };
}

}  // namespace user
