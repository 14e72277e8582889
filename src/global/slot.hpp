#pragma once
// Where a package keeps its process-wide object. The object itself is owned
// by whoever built it (start-up's `services::Services`, or a test's fresh one);
// the package's entry points read it through the one slot of its type:
//
//   // bus.cpp
//   Bus& Default() { return global::SlotOf<Bus>().Get(); }
//   global::Installed<Bus> InstallBus() { return global::Install<Bus>(); }
//
// Reading a slot with nothing installed stops the process with a message
// naming the type: a package used before its owner was made (or after it
// ended) would otherwise work on an object nobody configured, and lose what
// it wrote there. Code that really wants a throwaway object (a test of the
// slot itself) holds a `global::AllowFallback`; while one lives, such reads
// get the slot's own object, made on first use and kept for the process.
//
// Installing and uninstalling happen at start-up and shutdown, last in first
// out; reads are lock-free and may come from any thread.

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace global {

namespace slot_internal {

inline std::atomic<int>& FallbackAllowances() {
  static std::atomic<int> count{0};
  return count;
}

/// The readable name of T ("scheduler::State").
template <class T>
std::string TypeName() {
  const char* mangled = typeid(T).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

}  // namespace slot_internal

/// While one lives, a slot read with nothing installed gets the slot's own
/// object instead of stopping the process. Process-wide; nests.
class AllowFallback {
 public:
  AllowFallback() { slot_internal::FallbackAllowances().fetch_add(1, std::memory_order_acq_rel); }
  ~AllowFallback() { slot_internal::FallbackAllowances().fetch_sub(1, std::memory_order_acq_rel); }
  AllowFallback(const AllowFallback&) = delete;
  AllowFallback& operator=(const AllowFallback&) = delete;
};

template <class T>
class Slot {
 public:
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  /// The installed object. With none, the slot's own while an
  /// AllowFallback lives; otherwise the process stops naming T.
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
    if (slot_internal::FallbackAllowances().load(std::memory_order_acquire) == 0) {
      const std::string name = slot_internal::TypeName<T>();
      std::fprintf(stderr, "global: no %s installed; make a services::Services (or install it) first\n", name.c_str());
      std::abort();
    }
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
