#pragma once
// The values a request keeps for the rest of its chain (the session, the
// CSRF secret, a verified token, ...), held by its web::Ctx and handed to
// the WebSocket connection the request upgrades to.
//
//   inline constexpr web::LocalKey<std::uint64_t> kRoleLocal{"accessctl.role"};
//   c.Set(kRoleLocal, role_id);
//   if (const std::uint64_t* role = c.Get(kRoleLocal)) ...
//
// A typed value is found by the address of its key, and one of up to
// kInlineBytes bytes lives in the store itself: setting and reading it
// allocate nothing. Values under names chosen at run time (std::any) stay
// beside them for the code that needs those. Not thread-safe: the owner
// (one request's chain, or a connection under its lock) serialises use.

#include <any>
#include <array>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace web {

/// Names one typed value. The key's address is its identity: declare each
/// key once, as a namespace-scope constant (`inline constexpr` in a header,
/// `constexpr` in a .cpp file for a value only that file uses). The name
/// is for people reading a dump; give each key its own.
template <class T>
class LocalKey {
  static_assert(std::is_object_v<T> && !std::is_const_v<T> && !std::is_array_v<T>,
                "a request value is a plain object type");

 public:
  explicit constexpr LocalKey(std::string_view name) : name_(name) {}
  LocalKey(const LocalKey&) = delete;
  LocalKey& operator=(const LocalKey&) = delete;

  constexpr std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

class Locals {
 public:
  /// Typed values kept without an allocation of their own; more go to the
  /// heap.
  static constexpr std::size_t kInlineSlots = 8;
  /// The largest value kept in the store itself (a shared_ptr, a number, a
  /// 32-byte array); larger ones are allocated.
  static constexpr std::size_t kInlineBytes = 32;

  Locals() noexcept = default;
  /// Only named values (a connection made without a request).
  Locals(std::vector<std::pair<std::string, std::any>> named) noexcept : named_(std::move(named)) {}
  /// Takes every value of `other`, which is left empty.
  Locals(Locals&& other) noexcept;
  Locals(const Locals&) = delete;
  Locals& operator=(const Locals&) = delete;
  Locals& operator=(Locals&&) = delete;
  /// Destroys every value once.
  ~Locals();

  /// The value under `key`, or nullptr. The pointer stays valid until the
  /// value is erased or the store ends; setting the value again assigns it
  /// in place.
  template <class T>
  T* Get(const LocalKey<T>& key) noexcept {
    return static_cast<T*>(Find(&key));
  }
  template <class T>
  const T* Get(const LocalKey<T>& key) const noexcept {
    return static_cast<const T*>(Find(&key));
  }

  /// Stores `value` under `key` (assigned over an earlier one) and returns
  /// the stored value.
  template <class T>
  T& Set(const LocalKey<T>& key, std::type_identity_t<T> value) {
    if (void* old = Find(&key)) {
      T& v = *static_cast<T*>(old);
      v = std::move(value);
      return v;
    }
    void* room = nullptr;
    Entry& e = Claim(&room);
    T* v;
    if constexpr (kFitsInline<T>) {
      if (room != nullptr) {
        v = ::new (room) T(std::move(value));
        e = Entry{&key, &kInlineOps<T>, v};
        return *v;
      }
    }
    // A throwing allocation leaves the claimed entry free.
    v = new T(std::move(value));
    e = Entry{&key, &kHeapOps<T>, v};
    return *v;
  }

  /// Destroys the value under `key`; false when there was none.
  template <class T>
  bool Erase(const LocalKey<T>& key) noexcept {
    return EraseKey(&key);
  }

  /// The value under the run-time name `name`, or nullptr.
  const std::any* Named(std::string_view name) const noexcept;
  /// Stores `value` under the run-time name `name`, replacing an earlier one.
  void SetNamed(std::string name, std::any value);

 private:
  struct Ops {
    void (*destroy)(void* value) noexcept;
    // Moves an inline value into fresh room and ends the old one; null for
    // a value on the heap, whose pointer simply moves.
    void (*relocate)(void* from, void* to) noexcept;
  };
  // Left unset until claimed: a request pays for none it does not use.
  struct Entry {
    const void* key;  // null: a free entry
    const Ops* ops;
    void* value;
  };

  template <class T>
  static constexpr bool kFitsInline = sizeof(T) <= kInlineBytes && alignof(T) <= alignof(std::max_align_t) &&
                                      std::is_nothrow_move_constructible_v<T>;
  template <class T>
  static constexpr Ops kInlineOps{
      [](void* p) noexcept { static_cast<T*>(p)->~T(); },
      [](void* from, void* to) noexcept {
        ::new (to) T(std::move(*static_cast<T*>(from)));
        static_cast<T*>(from)->~T();
      },
  };
  template <class T>
  static constexpr Ops kHeapOps{[](void* p) noexcept { delete static_cast<T*>(p); }, nullptr};

  void* Find(const void* key) const noexcept {
    for (std::size_t i = 0; i < used_; ++i) {
      if (entries_[i].key == key) return entries_[i].value;
    }
    return more_.empty() ? nullptr : FindMore(key);
  }
  void* FindMore(const void* key) const noexcept;
  /// A free entry, with the inline room that goes with it (null for an
  /// entry beyond the inline ones).
  Entry& Claim(void** room);
  bool EraseKey(const void* key) noexcept;

  std::array<Entry, kInlineSlots> entries_;
  std::size_t used_ = 0;  // entries_[0, used_) have been claimed
  alignas(std::max_align_t) unsigned char room_[kInlineSlots][kInlineBytes];
  std::vector<Entry> more_;  // values on the heap
  std::vector<std::pair<std::string, std::any>> named_;
};

}  // namespace web
