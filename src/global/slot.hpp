#pragma once
// Where a package keeps its process-wide object. The object itself is owned
// by whoever built it (start-up's `core::Services`, or a test's fresh one);
// the package's entry points read it through the one slot of its type:
//
//   // bus.cpp
//   Bus& Default() { return global::SlotOf<Bus>().Get(); }
//   global::Installed<Bus> InstallBus() { return global::Install<Bus>(); }
//
// Code that runs outside any such owner (a unit test of one package, a
// command before start-up) gets the slot's own object, made on first use and
// kept for the process.
//
// Installing and uninstalling happen at start-up and shutdown, last in first
// out; reads are lock-free and may come from any thread.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace global {

template <class T>
class Slot {
 public:
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  /// The installed object, else the slot's own.
  T& Get() {
    if (T* p = installed_.load(std::memory_order_acquire)) return *p;
    return Fallback();
  }
  /// The installed object; null when none is.
  T* Installed() const { return installed_.load(std::memory_order_acquire); }
  /// Makes `obj` (null: none) the installed object; gives the previous one.
  T* Exchange(T* obj) { return installed_.exchange(obj, std::memory_order_acq_rel); }

 private:
  T& Fallback() {
    static T* own = new T();  // never destroyed: entry points may run during exit
    return *own;
  }

  std::atomic<T*> installed_{nullptr};
};

/// Owns one T and keeps it installed in its slot for its lifetime; the
/// previously installed object comes back when it ends. T may be incomplete
/// where this is only held: the package that defines T makes and ends it.
template <class T>
class Installed {
 public:
  using Deleter = void (*)(T*);

  Installed() = default;
  /// Takes `obj` (made with new, ended with `end`) and installs it.
  Installed(Slot<T>& slot, T* obj, Deleter end) : slot_(&slot), obj_(obj, end) {
    previous_ = slot.Exchange(obj);
  }
  /// A default-constructed T, installed.
  explicit Installed(Slot<T>& slot) : Installed(slot, new T(), [](T* p) { delete p; }) {}

  Installed(Installed&& o) noexcept
      : slot_(std::exchange(o.slot_, nullptr)), obj_(std::move(o.obj_)), previous_(std::exchange(o.previous_, nullptr)) {}
  /// Replacing works in place: `state = InstallState();` ends the old
  /// object and leaves the new one installed over what came before both.
  Installed& operator=(Installed&& o) noexcept {
    if (this != &o) {
      if (slot_ != nullptr && o.slot_ == slot_ && o.previous_ == obj_.get()) {
        o.previous_ = previous_;  // `o` was installed over this one: skip it
        slot_ = nullptr;
      }
      Reset();
      slot_ = std::exchange(o.slot_, nullptr);
      obj_ = std::move(o.obj_);
      previous_ = std::exchange(o.previous_, nullptr);
    }
    return *this;
  }
  ~Installed() { Reset(); }

  T& operator*() const { return *obj_; }
  T* operator->() const { return obj_.get(); }
  T* get() const { return obj_.get(); }
  explicit operator bool() const { return obj_ != nullptr; }

  /// Puts the previous object back, then ends this one. Owners end last in,
  /// first out: ending one that another was installed over is a fault in the
  /// caller and stops the process.
  void Reset() {
    if (slot_ != nullptr && slot_->Exchange(previous_) != obj_.get()) {
      std::fputs("global::Installed: ended while another object was installed over it\n", stderr);
      std::abort();
    }
    slot_ = nullptr;
    previous_ = nullptr;
    obj_.reset();
  }

 private:
  Slot<T>* slot_ = nullptr;
  std::unique_ptr<T, Deleter> obj_{nullptr, [](T*) {}};
  T* previous_ = nullptr;
};

/// The one slot of T in the program. T is a package's own state type.
template <class T>
Slot<T>& SlotOf() {
  static Slot<T> slot;
  return slot;
}

/// A default-constructed T, installed in SlotOf<T>() for the owner's
/// lifetime. Called where T is complete (the package's own source).
template <class T>
Installed<T> Install() {
  return Installed<T>(SlotOf<T>());
}

}  // namespace global
