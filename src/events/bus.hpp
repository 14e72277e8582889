#pragma once
// The in-process publish/subscribe bus, keyed by payload type.
//
//   events::Default().Subscribe<events::SettingChanged>(
//       [&](const events::SettingChanged& e) { Reload(e.Key); });
//   events::Default().Publish(events::SettingChanged{.Key = "core.theme"});
//
// A waiting publication (the default) runs the subscribers of the type one
// after another on the publisher's thread, in subscription order, and
// returns after the last one. A type that declares
// `kPublishMode = PublishMode::kBackground` (UserDisconnected,
// UserFullyDisconnected) is published in the background: each subscriber
// gets a copy of the record on a thread of its own and Publish returns at
// once. A subscriber that throws is logged; the others still run.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "events/events.hpp"
#include "global/format.hpp"
#include "global/slot.hpp"

namespace events {

/// Thread-safe. No lock is held while a subscriber runs, so subscribers may
/// publish and subscribe themselves. Subscriptions last as long as the bus.
class Bus {
 public:
  Bus() = default;
  /// Waits for background subscribers still running and joins their
  /// threads.
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  /// Adds `fn` after the existing subscribers of T.
  template <class T>
  void Subscribe(std::function<void(const T&)> fn) {
    Add(std::type_index(typeid(T)), [fn = std::move(fn)](const void* ev) { fn(*static_cast<const T*>(ev)); });
  }

  /// Delivers `ev` to every subscriber of T (see the file comment for the
  /// waiting and background modes).
  template <class T>
  void Publish(const T& ev) {
    if constexpr (PublishModeOf<T>() == PublishMode::kBackground) {
      PublishBackground(std::type_index(typeid(T)), std::make_shared<const T>(ev), global::TypeName<T>());
    } else {
      PublishWait(std::type_index(typeid(T)), &ev, global::TypeName<T>());
    }
  }

  /// Subscribers of T.
  template <class T>
  std::size_t Subscribers() const {
    return Count(std::type_index(typeid(T)));
  }

  /// Blocks until no background subscriber is running and joins their
  /// threads. Shutdown and tests; never from a background subscriber.
  void WaitBackground();


 private:
  using Handler = std::function<void(const void*)>;
  using HandlerList = std::vector<std::shared_ptr<const Handler>>;

  void Add(std::type_index type, Handler h);
  std::size_t Count(std::type_index type) const;
  HandlerList Snapshot(std::type_index type) const;
  void PublishWait(std::type_index type, const void* ev, const std::string& name);
  void PublishBackground(std::type_index type, std::shared_ptr<const void> ev, const std::string& name);
  static void RunOne(const Handler& h, const void* ev, const std::string& name);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::type_index, HandlerList> subs_;

  std::mutex bg_mu_;
  std::condition_variable bg_cv_;
  std::size_t bg_running_ = 0;
  std::list<std::jthread> bg_threads_;   // background runs under way (bg_mu_)
  std::list<std::jthread> bg_finished_;  // ended, not joined yet (bg_mu_)
};

/// The process-wide bus: the installed one, else the process's own.
Bus& Default();
/// A fresh bus, installed as Default until the returned owner ends
/// (start-up's services; tests).
global::Installed<Bus> InstallBus();

}  // namespace events
