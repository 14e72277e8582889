#pragma once
// Cancellation, deadlines and request-scoped values for long work.
//
// A `Context` is a cheap handle to an immutable chain of nodes. Cancelling a
// context cancels every context derived from it. Blocking code listens in one
// of three ways: polls `IsDone()`, passes `StopToken()` to stop-aware waits
// (std::condition_variable_any, std::jthread, clk::Clock::SleepUntil), or
// registers `OnCancel` to wake a foreign blocking call (libcurl, SQLite
// interrupt, PQcancel, killing a child process group).
//
//   auto [c, cancel] = context::WithTimeout(parent, std::chrono::seconds(30));
//   auto wake = c.OnCancel([&] { sqlite3_interrupt(db); });
//   ...
//   if (auto err = c.Err()) return err;   // kCanceled or kDeadline
//
// Deadlines run on a clock (clk::Default() unless one is given), so a fake
// clock moved past a deadline cancels the context inside its Advance call.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "clk/clock.hpp"
#include "global/error.hpp"

namespace context {

namespace internal {
struct Node;
struct CancelState;
}  // namespace internal

/// Identity of a context value. Declare one per kind of value, usually as a
/// namespace-scope `inline const context::Key kFooKey{"foo"};`; lookups compare
/// the key's address, so two keys never collide. The name is for debugging.
class Key {
 public:
  explicit Key(std::string name) : name_(std::move(name)) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

/// Keeps an `OnCancel` callback registered while it lives. Destroying it
/// unregisters the callback and, if the callback is running on another
/// thread at that moment, waits for it to finish.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&&) noexcept = default;
  ~Registration() = default;

 private:
  friend class Context;
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

/// Thread-safe; copies share the same node.
class Context {
 public:
  /// The background context: never cancelled, no deadline, no values.
  Context() = default;

  /// True once the context was cancelled or its deadline passed.
  bool IsDone() const;
  /// Empty while not done; then global::errs::kCanceled or
  /// global::errs::kDeadline (or the error that ended an ancestor).
  global::Error Err() const;
  /// The earliest deadline of this context and its ancestors, if any.
  std::optional<clk::TimePoint> Deadline() const;
  /// The value stored under `key` by the nearest WithValue, or nullptr. The
  /// pointer stays valid while this context (or a copy) lives.
  const std::any* Value(const Key& key) const;
  /// Typed form of Value: nullptr when absent or of another type.
  template <class T>
  const T* ValueAs(const Key& key) const {
    const std::any* v = Value(key);
    return v != nullptr ? std::any_cast<T>(v) : nullptr;
  }
  /// Blocks the calling thread until the context is done or `d` passed on
  /// `clock`; returns IsDone(). Code serving a request waits with
  /// concurrency::WaitUntil instead, which parks the request's task and
  /// leaves the thread free.
  bool Wait(clk::Duration d, const clk::Clock& clock = clk::Default()) const;
  /// A token that is stopped when the context is done. The background
  /// context's token can never stop.
  std::stop_token StopToken() const;
  /// Runs `fn` when the context is done (at once, on this thread, if it is
  /// done already). The callback runs on the cancelling thread, which may be
  /// one of the clock's timer threads, so it should be quick.
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  friend Context WithValue(const Context&, const Key&, std::any);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> Join(const Context&, const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, clk::TimePoint,
                                                                const clk::Clock&);
  explicit Context(std::shared_ptr<const internal::Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const internal::Node> node_;
};

/// Cancels its context; safe to call many times and from any thread.
using CancelFn = std::function<void()>;

/// The root context.
Context Background();

/// A child that is cancelled by `cancel` or when the parent is done.
std::pair<Context, CancelFn> WithCancel(const Context& parent);

/// A child that is also done, with kDeadline, when `clock` reaches
/// `deadline`. A deadline already passed gives a context that is done at once.
std::pair<Context, CancelFn> WithDeadline(const Context& parent, clk::TimePoint deadline,
                                          const clk::Clock& clock = clk::Default());

/// WithDeadline(parent, clock.Now() + timeout, clock).
std::pair<Context, CancelFn> WithTimeout(const Context& parent, clk::Duration timeout,
                                         const clk::Clock& clock = clk::Default());

/// A child of `parent` (its values) that is done when either `parent` or
/// `other` is, with the error of the one that ended first, or by `cancel`;
/// its deadline is the earlier of the two. For work on behalf of two owners
/// (a long-lived object's context and a request's).
std::pair<Context, CancelFn> Join(const Context& parent, const Context& other);

/// A child that carries `value` under `key`; cancellation is the parent's.
Context WithValue(const Context& parent, const Key& key, std::any value);

}  // namespace context
