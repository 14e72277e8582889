#pragma once
// The process-wide objects of one server, kept in one container: the
// executor that runs their periodic tasks, and every package's object in
// the order the program filled them in (server::FillServices). The
// container knows no package; each one adds its own object, installed in
// its slot:
//
//   services::Services services;                  // the executor only
//   services.Keep(scheduler::InstallState());     // installed until the end
//   services.BeforeEnd([&bus] { bus.WaitBackground(); });
//
// When it ends it stops the executor, runs the steps registered with
// BeforeEnd in the order they were registered, ends the objects the later
// ones first, and ends the executor last (the objects cancel their tasks
// on it as they end).
//
// What stays process-wide is constant or caches what compiled-in or
// installed data already decide (record table layouts, libmagic handles),
// one-time library set-up (OpenSSL, curl, libvips, V8's platform, SIGPIPE),
// logging that must work during exit, the random source, the default clock,
// the reaper of threads let go on themselves (concurrency/reaper.hpp), the
// stack-capture signal, and atomics that only number things.
//
// Each package keeps reading its own entry points (db::MainDB,
// conf::Instance, events::Default, ...); while a Services lives they reach
// the objects it keeps. Services nest last in, first out: when one ends,
// the objects installed before it come back.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "concurrency/executor.hpp"
#include "global/slot.hpp"

namespace services {

class Services {
 public:
  /// Makes the executor; no package's object yet.
  Services();
  /// Stops the executor, runs the BeforeEnd steps, then ends every object
  /// kept, the later ones first, and the executor last.
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  /// Periodic work of the packages' objects (expiry purges, limiter sweeps).
  concurrency::Executor& Timers() { return *timers_; }

  /// Keeps `object` installed until this ends; it ends before every object
  /// kept earlier. Gives the object.
  template <class T>
  T& Keep(global::Installed<T> object) {
    auto entry = std::make_unique<Entry<T>>(std::move(object));
    T& kept = *entry->object;
    entries_.push_back({&global::SlotOf<T>(), std::move(entry)});
    return kept;
  }

  /// Runs `step` when this ends, after the executor has stopped and before
  /// any object ends (the bus waits for its background subscribers there).
  void BeforeEnd(std::function<void()> step) { before_end_.push_back(std::move(step)); }

  /// Where the object of T was kept among all kept (0: the first); nullopt
  /// when none is.
  template <class T>
  std::optional<std::size_t> PlaceOf() const {
    return PlaceOfSlot(&global::SlotOf<T>());
  }
  /// How many objects are kept.
  std::size_t Size() const { return entries_.size(); }

 private:
  struct Held {
    virtual ~Held() = default;
  };
  template <class T>
  struct Entry final : Held {
    explicit Entry(global::Installed<T> o) : object(std::move(o)) {}
    global::Installed<T> object;
  };
  struct Kept {
    const void* slot;
    std::unique_ptr<Held> held;
  };

  std::optional<std::size_t> PlaceOfSlot(const void* slot) const;

  std::unique_ptr<concurrency::Executor> timers_;
  std::vector<Kept> entries_;
  std::vector<std::function<void()>> before_end_;
};

}  // namespace services
