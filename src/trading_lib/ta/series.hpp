#pragma once
// Bounded sliding windows for indicator inputs and outputs. A series keeps the
// last N elements added and is indexed backwards from the newest: Get(0) is
// the newest, Get(Length() - 1) the oldest.
//
// The backing store has 2N slots so the live window is always one contiguous
// slice, oldest first; when the window reaches the end of the store it is
// moved to the front (once every N additions). Add and Get are constant time.
//
// Thread safety: a series made with `do_locks` off (the default) belongs to
// one thread. With `do_locks` on, Add and Get (and everything built on Get:
// Latest, String, Chrono) hold the series' mutex, which is not re-entrant: a
// caller holding it through Lock() must not call them. IsFilled and Length
// never lock.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "global/format.hpp"
#include "num/helpers.hpp"
#include "trading_lib/market/candle.hpp"

namespace ta {

/// `indicator` with each of `options` applied in order; the indicators'
/// constructors end with it.
template <class T>
T Configured(T indicator, std::initializer_list<typename T::Option> options) {
  for (const auto& o : options) o(indicator);
  return indicator;
}

/// Options of the series constructors.
struct SeriesOptions {
  bool do_locks = false;
};

/// A number no other series has had.
inline std::uint64_t NextSeriesId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

/// What differs between the three kinds of series: how a negative index is
/// resolved, what a missing element reads as, and how an element prints.
template <class T>
struct GenericTraits {
  static constexpr bool kNegativeFromLength = false;  // negative i + Capacity
  static T Missing() { return T{}; }
  static std::string Text(const T& v) {
    if constexpr (std::is_same_v<T, num::Num>) {
      return num::Print(v);
    } else {
      return global::Sprintf("%v", v);
    }
  }
};
struct ValueTraits {
  static constexpr bool kNegativeFromLength = false;
  static num::Num Missing() { return num::NaN(); }
  static std::string Text(const num::Num& v) { return num::Print(v); }
};
struct CandleTraits {
  static constexpr bool kNegativeFromLength = true;  // negative i + Length
  static market::Candle Missing() { return market::Candle{}; }
  static std::string Text(const market::Candle& c) { return c.String(); }
};

template <class T, class Traits = GenericTraits<T>>
class BasicSeries {
 public:
  /// A series of capacity N with a store of 2N empty slots. A capacity of 0
  /// or below gives a series that ignores every Add.
  explicit BasicSeries(std::int64_t capacity, SeriesOptions options = {})
      : values_(capacity > 0 ? static_cast<std::size_t>(2 * capacity) : 0),
        capacity_(capacity > 0 ? capacity : 0),
        do_locks_(options.do_locks),
        id_(NextSeriesId()) {}

  BasicSeries(const BasicSeries&) = delete;
  BasicSeries& operator=(const BasicSeries&) = delete;

  /// Appends `v` as the newest element; the oldest drops out when full.
  void Add(T v) {
    if (do_locks_) [[unlikely]] {
      std::lock_guard<std::mutex> lock(mutex_);
      AddUnlocked(std::move(v));
      return;
    }
    AddUnlocked(std::move(v));
  }

  /// The element i places back from the newest. A negative i counts from the
  /// far end (value series: i + Capacity; candle series: i + Length). Out of
  /// range: the missing element (empty, a new sNaN, or a zero candle).
  T Get(std::int64_t i) const {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (do_locks_) lock.lock();
    return GetUnlocked(i);
  }

  T Latest() const { return Get(0); }

  /// Calls f(element) for the indices first, first +- 1, ..., last (as in
  /// Get, newest first) without copying the elements; with do_locks on, the
  /// mutex is held once for the whole walk. An index out of range reads as the
  /// missing element. f must not call back into this series. Returns
  /// Added() as it was during the walk.
  template <class F>
  std::uint64_t Visit(std::int64_t first, std::int64_t last, F&& f) const {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (do_locks_) lock.lock();
    const std::uint64_t added = Added();
    const std::int64_t length = Length();
    const std::int64_t step = first <= last ? 1 : -1;
    if (first >= 0 && last >= 0 && first < length && last < length) {
      // The live window is one slice, oldest first: index i sits at
      // offset + length - 1 - i.
      const T* newest = values_.data() + (offset_ + length - 1);
      for (std::int64_t i = first;; i += step) {
        f(*(newest - i));
        if (i == last) break;
      }
      return added;
    }
    for (std::int64_t i = first;; i += step) {
      std::int64_t k = i;
      if (k < 0) k += Traits::kNegativeFromLength ? length : capacity_;
      if (k < 0 || k >= length) {
        f(Traits::Missing());
      } else {
        f(values_[static_cast<std::size_t>(offset_ + length - 1 - k)]);
      }
      if (i == last) break;
    }
    return added;
  }

  bool IsFilled() const { return Length() == capacity_; }
  std::int64_t Length() const { return length_.load(std::memory_order_relaxed); }
  std::int64_t Capacity() const { return capacity_; }
  /// How many elements were added since construction (dropped ones included).
  std::uint64_t Added() const { return added_.load(std::memory_order_relaxed); }
  /// Tells this series apart from every other series of the process, also
  /// one made later at the same address.
  std::uint64_t Id() const { return id_; }

  /// "[newest, ..., oldest]", each element in its default text form.
  std::string String() const {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (do_locks_) lock.lock();
    std::string out = "[";
    const std::int64_t n = Length();
    for (std::int64_t i = 0; i < n; ++i) {
      if (i > 0) out += ", ";
      out += Traits::Text(GetUnlocked(i));
    }
    out += ']';
    return out;
  }

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  bool TryLock() { return mutex_.try_lock(); }

 private:
  // The live window moves to the front; the slots behind it are left empty,
  // as in a fresh store. The store's memory is reused. Once every Capacity
  // additions, so kept out of Add.
  [[gnu::noinline]] void Compact() {
    if constexpr (std::is_same_v<T, num::Num>) {
      // Drop the old references, then move the live ones to the front as
      // plain pointers; the back half is left empty.
      num::Num* store = values_.data();
      const auto n = static_cast<std::size_t>(capacity_);
      for (std::size_t k = 0; k < n; ++k) store[k].Reset();
      num::Num::Relocate(store + n, store, n);
    } else {
      for (std::int64_t k = 0; k < capacity_; ++k) {
        T& to = values_[static_cast<std::size_t>(k)];
        T& from = values_[static_cast<std::size_t>(capacity_ + k)];
        to = std::move(from);
        from = T{};
      }
    }
    offset_ = 0;
  }

  void AddUnlocked(T&& v) {
    if (capacity_ == 0) return;
    const std::int64_t length = length_.load(std::memory_order_relaxed);
    T& slot = values_[static_cast<std::size_t>(offset_ + length)];
    if constexpr (std::is_same_v<T, num::Num>) {
      // The slot behind the window is empty (fresh, or emptied by Compact),
      // so a swap takes the reference over without a drop here; whatever
      // was there would leave with v.
      slot.Swap(v);
    } else {
      slot = std::move(v);
    }
    added_.store(added_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (length < capacity_) {
      length_.store(length + 1, std::memory_order_relaxed);
    } else {
      ++offset_;
    }
    if (offset_ == capacity_) [[unlikely]] Compact();
  }

  T GetUnlocked(std::int64_t i) const {
    const std::int64_t length = Length();
    if (i < 0) i += Traits::kNegativeFromLength ? length : capacity_;
    if (i < 0 || i >= length) return Traits::Missing();
    return values_[static_cast<std::size_t>(offset_ + length - 1 - i)];
  }

  mutable std::mutex mutex_;
  std::vector<T> values_;
  std::int64_t offset_ = 0;
  std::atomic<std::int64_t> length_{0};
  std::int64_t capacity_;
  bool do_locks_;
  std::atomic<std::uint64_t> added_{0};
  std::uint64_t id_;
};

/// A series of any element type (the system uses decimal references).
template <class T>
using Series = BasicSeries<T, GenericTraits<T>>;
/// The series of decimals that indicators read and write; missing history
/// reads as a new sNaN.
using ValueSeries = BasicSeries<num::Num, ValueTraits>;
/// A series of candles held by value.
using CandleSeries = BasicSeries<market::Candle, CandleTraits>;

template <class T>
std::shared_ptr<Series<T>> NewSeries(std::int64_t capacity, SeriesOptions options = {}) {
  return std::make_shared<Series<T>>(capacity, options);
}
inline std::shared_ptr<ValueSeries> NewValueSeries(std::int64_t capacity, SeriesOptions options = {}) {
  return std::make_shared<ValueSeries>(capacity, options);
}
inline std::shared_ptr<CandleSeries> NewCandleSeries(std::int64_t capacity, SeriesOptions options = {}) {
  return std::make_shared<CandleSeries>(capacity, options);
}

}  // namespace ta
