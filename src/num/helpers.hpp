#pragma once
// Decimal helpers: the one place that fixes how prices, quantities and
// indicator values are made, compared, computed and printed. Every computing
// helper works in the default context: 16 significant digits, rounding half
// to even, no traps (division by zero gives an infinity, invalid operations a
// quiet NaN, and the computation goes on).
//
// A `Num` is a shared reference to an immutable decimal. Helpers never change
// their operands; each result is a new value unless stated otherwise. Values
// may be shared between threads freely. An absent value (nullptr) counts as a
// NaN wherever a helper reads it, so a missing value never stops the program.
//
// The signalling NaN from `NaN()` marks a value that does not exist yet
// (indicator warm-up, empty series slots).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "decimal/context.hpp"
#include "decimal/decimal.hpp"

namespace num {

using Decimal = decimal::Decimal;

namespace internal {
/// The shared cell behind a Num: a reference count and the value.
struct Node {
  std::atomic<std::uint32_t> refs;
  Decimal value;
};
/// A cell holding `d` with one reference, from the calling thread's cache of
/// released cells when it has one (no allocation), else from the heap.
Node* NewNode(Decimal&& d);
/// Returns a cell whose last reference went to the calling thread's cache.
void FreeNode(Node* n) noexcept;
/// What an absent value reads as: a quiet NaN.
const Decimal& AbsentValue();
/// A cell with one reference and no value yet, and its way back when the
/// value could not be made.
Node* TakeNode();
void GiveBackNode(Node* n) noexcept;
}  // namespace internal

class Num;
namespace internal {
/// A Num whose value make() builds in the cell itself.
template <class F>
Num Emplace(F&& make);
}  // namespace internal

/// A shared, immutable decimal; empty is "absent". Copies share the value
/// (the reference count is thread-safe); `==` compares identity, not value.
/// A result of a helper carries its coefficient inline, and its cell comes
/// from a per-thread cache, so chains of operations on 16-digit values do not
/// allocate.
class Num {
 public:
  constexpr Num() noexcept = default;
  constexpr Num(std::nullptr_t) noexcept {}  // NOLINT: absent, as with a pointer
  Num(const Num& o) noexcept : node_(o.node_) {
    if (node_ != nullptr) node_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Num(Num&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}
  Num& operator=(const Num& o) noexcept {
    Num(o).Swap(*this);
    return *this;
  }
  Num& operator=(Num&& o) noexcept {
    Num(std::move(o)).Swap(*this);
    return *this;
  }
  ~Num() {
    if (node_ != nullptr) Drop(node_);
  }

  const Decimal& operator*() const noexcept { return node_->value; }
  const Decimal* operator->() const noexcept { return &node_->value; }
  /// The value, or nullptr when absent.
  const Decimal* get() const noexcept { return node_ != nullptr ? &node_->value : nullptr; }
  explicit operator bool() const noexcept { return node_ != nullptr; }

  friend bool operator==(const Num& a, const Num& b) noexcept { return a.node_ == b.node_; }
  friend bool operator==(const Num& a, std::nullptr_t) noexcept { return a.node_ == nullptr; }

  void Swap(Num& o) noexcept { std::swap(node_, o.node_); }
  /// Moves the references of from[0, n) into the empty to[0, n) (disjoint
  /// ranges), leaving `from` empty; no count changes.
  static void Relocate(Num* from, Num* to, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
      to[i].node_ = from[i].node_;
      from[i].node_ = nullptr;
    }
  }
  /// Drops the reference: the Num becomes absent.
  void Reset() noexcept {
    if (node_ != nullptr) Drop(std::exchange(node_, nullptr));
  }

 private:
  friend Num Make(Decimal d);
  friend std::pair<Num, Num> MakeTwo(const Decimal& d);
  template <class F>
  friend Num internal::Emplace(F&& make);
  explicit Num(internal::Node* n) noexcept : node_(n) {}

  static void Drop(internal::Node* n) noexcept {
    // The sole owner frees without a read-modify-write: nobody else can
    // reach the cell to take a new reference.
    if (n->refs.load(std::memory_order_acquire) == 1 || n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      internal::FreeNode(n);
    }
  }

  internal::Node* node_ = nullptr;
};

namespace internal {
extern const decimal::Context kDefaultContext;
}  // namespace internal

/// The context of every computing helper.
inline const decimal::Context& DefaultContext() { return internal::kDefaultContext; }

/// Wraps a decimal value.
inline Num Make(Decimal d) { return Num(internal::NewNode(std::move(d))); }

/// A copy of `d` in one cell under two references, as Make(d) and a copy of
/// it give, for a result that is both kept (an indicator's output series)
/// and returned. The count starts at two: no atomic update, since no other
/// thread can see the cell yet.
inline std::pair<Num, Num> MakeTwo(const Decimal& d) {
  internal::Node* n = internal::TakeNode();
  new (&n->value) Decimal(d);  // copying a value cannot fail
  n->refs.store(2, std::memory_order_relaxed);
  return {Num(n), Num(n)};
}

template <class F>
Num internal::Emplace(F&& make) {
  Node* n = TakeNode();
  try {
    new (&n->value) Decimal(make());
  } catch (...) {
    GiveBackNode(n);
    throw;
  }
  return Num(n);
}

Num Zero();
Num One();
Num FromInt(std::int64_t n);
/// A new signalling NaN ("sNaN").
Num NaN();
/// The exact binary value of x, unrounded (0.1 gives
/// 0.1000000000000000055511151231257827021181583404541015625); NaN gives a
/// quiet NaN, infinities the infinity of their sign.
Num FromFloat64(double x);
/// The number the text spells: "1.5", "-2e3", "Infinity", "NaN", "sNaN"
/// (any case). When the text does not parse: the first default itself (the
/// same reference) when one is given, otherwise a new quiet NaN. Exponents
/// beyond 999999 in magnitude count as not parsing.
Num FromString(std::string_view text, std::initializer_list<Num> defaults = {});

/// True for NaN and sNaN (and absent values); false for infinities.
bool IsNaN(const Num& x);

/// Comparisons by value (1.0 equals 1). Any comparison with a NaN is false.
bool Eq(const Num& a, const Num& b);
bool Gt(const Num& a, const Num& b);
bool Gte(const Num& a, const Num& b);
bool Lt(const Num& a, const Num& b);
bool Lte(const Num& a, const Num& b);

Num Add(const Num& a, const Num& b);
Num Sub(const Num& a, const Num& b);
Num Mul(const Num& a, const Num& b);
/// a ÷ b rounded to 16 digits: 1 ÷ 3 gives 0.3333333333333333; x ÷ 0 an
/// infinity of the matching sign, 0 ÷ 0 NaN.
Num Div(const Num& a, const Num& b);
Num Square(const Num& x);
Num Negate(const Num& x);
Num Abs(const Num& x);

/// The smallest (largest) argument itself, not a copy; of equal values the
/// first wins. NaN arguments never win over the current candidate. With no
/// arguments a new signalling NaN.
Num Min(std::span<const Num> values);
Num Max(std::span<const Num> values);
inline Num Min() { return NaN(); }
inline Num Max() { return NaN(); }
inline Num Min(std::initializer_list<Num> values) { return Min(std::span<const Num>(values.begin(), values.size())); }
inline Num Max(std::initializer_list<Num> values) { return Max(std::span<const Num>(values.begin(), values.size())); }

/// An independent copy with the same value and sign; absent stays absent.
Num Copy(const Num& x);
/// The largest integer not above x (rounded to the context when it has more
/// than 16 digits).
Num Floor(const Num& x);
/// a − Floor(a ÷ b) × b: the floored remainder, with the sign of b.
Num Mod(const Num& a, const Num& b);
/// x − Mod(x, tick): x moved down to a whole multiple of tick.
Num RoundToTickSize(const Num& x, const Num& tick);
/// A new signalling NaN for a NaN x; otherwise the square root (NaN for
/// negative x).
Num Sqrt(const Num& x);

/// The same arithmetic on values, for chains whose intermediate results need
/// no reference of their own (the indicators' inner loops): each gives
/// exactly the value of the helper of the same name, without a cell.
namespace values {
/// The value behind a reference; absent reads as a quiet NaN.
inline const Decimal& Of(const Num& x) { return x ? *x : internal::AbsentValue(); }
inline Decimal Add(const Decimal& a, const Decimal& b) { return DefaultContext().Add(a, b); }
inline Decimal Sub(const Decimal& a, const Decimal& b) { return DefaultContext().Sub(a, b); }
inline Decimal Mul(const Decimal& a, const Decimal& b) { return DefaultContext().Mul(a, b); }
inline Decimal Div(const Decimal& a, const Decimal& b) { return DefaultContext().Div(a, b); }
/// Add(Mul(a, x), Mul(b, y)), each step rounded as there, in one step.
inline Decimal AddProducts(const Decimal& a, const Decimal& x, const Decimal& b, const Decimal& y) {
  return DefaultContext().AddProducts(a, x, b, y);
}
/// As `Sqrt`: a new signalling NaN for a NaN x.
Decimal Sqrt(const Decimal& x);
}  // namespace values

/// The general text form: plain digits, exponent notation only for large or
/// very small exponents ("1E+3", "1E-7", "sNaN"); "<nil>" for absent.
std::string Print(const Num& x);
/// Fixed-point text with exactly dp digits after the point (dp below 0 counts
/// as 0), rounded half to even: PrintDP(2.5, 0) is "2", PrintDP(3.5, 0) "4".
std::string PrintDP(const Num& x, int dp);

}  // namespace num
