#pragma once
// A per-client token-bucket limiter for the account routes: one bucket per
// client address, full for a new client, one token per request; a request
// without a token gets a bare 429. Clients idle for longer than `idle` are
// forgotten by Purge (a forgotten client starts full again).
//
//   user::ClientLimiter a({.per_second = 1.0 / 60, .burst = 5, .idle = 10min});
//   a.StartPurge(executor);                 // every 60 s
//   group.Post("/signin/email", a.Middleware(), Login);
//
// Thread-safe: the client table sits under a read-write lock, each client's
// bucket and last-seen time under the client's own lock. The clock and the
// executor must outlive the limiter.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "concurrency/token_bucket.hpp"
#include "web/ctx.hpp"

namespace user {

struct ClientLimiterOptions {
  double per_second = 1;
  int burst = 5;
  clk::Duration idle = std::chrono::minutes(10);
};

class ClientLimiter {
 public:
  /// How often StartPurge drops idle clients.
  static constexpr clk::Duration kPurgeInterval = std::chrono::seconds(60);

  explicit ClientLimiter(ClientLimiterOptions options, const clk::Clock& clock = clk::Default());
  ~ClientLimiter();
  ClientLimiter(const ClientLimiter&) = delete;
  ClientLimiter& operator=(const ClientLimiter&) = delete;

  /// Takes one token of `client`'s bucket; false when none is left.
  bool Allow(const std::string& client);
  /// Drops the clients whose last request is older than the idle time;
  /// returns how many.
  std::size_t Purge();
  std::size_t Clients() const;
  /// Runs Purge every kPurgeInterval on `executor` until destruction.
  void StartPurge(concurrency::Executor& executor);
  /// Middleware: Allow(c.ClientIP()) or a bare 429. The limiter must outlive
  /// the handler.
  web::Handler Middleware();
  /// The same, and the first refusal of a run of refusals for a client is
  /// logged as a warning naming `what` and the client address (one line per
  /// run, so a client that keeps knocking cannot flood the log).
  web::Handler Middleware(std::string what);

 private:
  struct Client {
    explicit Client(double rate, int burst, const clk::Clock& clock) : bucket(rate, burst, clock) {}
    std::mutex mu;
    concurrency::TokenBucket bucket;
    clk::TimePoint last_seen;
    bool refusing = false;  // the last request was refused
  };

  enum class Verdict { kAllowed, kFirstRefusal, kRefused };
  Verdict Take(const std::string& client);

  ClientLimiterOptions options_;
  const clk::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Client>, std::less<>> clients_;
  concurrency::Executor* executor_ = nullptr;
  concurrency::TaskId purge_task_ = 0;
};

}  // namespace user
