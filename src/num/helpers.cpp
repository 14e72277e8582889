#include "num/helpers.hpp"

#include <cmath>
#include <new>

namespace num {

namespace internal {

namespace {

// Released cells kept per thread for reuse. A cell may be released on another
// thread than the one that made it; it then joins that thread's cache. The
// cache is bounded so that a thread that only consumes values does not hoard
// memory.
constexpr std::uint32_t kMaxCached = 4096;

struct Cache {
  Node* head = nullptr;
  std::uint32_t count = 0;
  bool registered = false;
  bool closed = false;  // the thread is exiting: release to the heap
};
thread_local Cache tl_cache;

void Destroy(Node* n) noexcept {
  n->value.~Decimal();
  ::operator delete(n);
}

// Frees the cached cells when the thread ends.
struct CacheReaper {
  ~CacheReaper() {
    Cache& c = tl_cache;
    c.closed = true;
    while (c.head != nullptr) {
      Node* n = c.head;
      c.head = *reinterpret_cast<Node**>(&n->value);
      ::operator delete(n);
    }
    c.count = 0;
  }
};

}  // namespace

Node* TakeNode() {
  Cache& c = tl_cache;
  Node* n = c.head;
  if (n != nullptr) {
    c.head = *reinterpret_cast<Node**>(&n->value);
    --c.count;
  } else {
    n = static_cast<Node*>(::operator new(sizeof(Node)));
    new (&n->refs) std::atomic<std::uint32_t>(1);
  }
  n->refs.store(1, std::memory_order_relaxed);
  return n;
}

void GiveBackNode(Node* n) noexcept {
  Cache& c = tl_cache;
  *reinterpret_cast<Node**>(&n->value) = c.head;
  c.head = n;
  ++c.count;
}

Node* NewNode(Decimal&& d) {
  Node* n = TakeNode();
  new (&n->value) Decimal(std::move(d));
  return n;
}

void FreeNode(Node* n) noexcept {
  Cache& c = tl_cache;
  if (c.count >= kMaxCached || c.closed) {
    Destroy(n);
    return;
  }
  if (!c.registered) {
    c.registered = true;
    thread_local CacheReaper reaper;
    (void)reaper;
  }
  n->value.~Decimal();
  // The value's storage holds the link while the cell is cached.
  *reinterpret_cast<Node**>(&n->value) = c.head;
  c.head = n;
  ++c.count;
}

const decimal::Context kDefaultContext{};

const Decimal& AbsentValue() {
  static const Decimal nan = Decimal::NaN();
  return nan;
}

}  // namespace internal

namespace {

// The value behind a reference; absent reads as NaN.
const Decimal& V(const Num& x) { return values::Of(x); }

int CompareOrNaN(const Num& a, const Num& b, bool& nan) {
  nan = IsNaN(a) || IsNaN(b);
  return nan ? 0 : Decimal::Compare(*a, *b);
}

}  // namespace

Decimal values::Sqrt(const Decimal& x) {
  if (x.IsNaN()) return Decimal::SNaN();
  return DefaultContext().Sqrt(x);
}

Num Zero() { return Make(Decimal()); }
Num One() { return Make(Decimal::FromInt64(1)); }
Num FromInt(std::int64_t n) { return Make(Decimal::FromInt64(n)); }
Num NaN() { return Make(Decimal::SNaN()); }
Num FromFloat64(double x) { return Make(Decimal::FromDoubleExact(x)); }

Num FromString(std::string_view text, std::initializer_list<Num> defaults) {
  auto parsed = decimal::Parse(text, decimal::ParseOptions{.allow_special = true});
  if (parsed.ok()) return Make(std::move(parsed).value());
  if (defaults.size() > 0) return *defaults.begin();
  return Make(Decimal::NaN());
}

bool IsNaN(const Num& x) { return !x || x->IsNaN(); }

bool Eq(const Num& a, const Num& b) {
  bool nan;
  const int c = CompareOrNaN(a, b, nan);
  return !nan && c == 0;
}
bool Gt(const Num& a, const Num& b) {
  bool nan;
  const int c = CompareOrNaN(a, b, nan);
  return !nan && c > 0;
}
bool Gte(const Num& a, const Num& b) {
  bool nan;
  const int c = CompareOrNaN(a, b, nan);
  return !nan && c >= 0;
}
bool Lt(const Num& a, const Num& b) {
  bool nan;
  const int c = CompareOrNaN(a, b, nan);
  return !nan && c < 0;
}
bool Lte(const Num& a, const Num& b) {
  bool nan;
  const int c = CompareOrNaN(a, b, nan);
  return !nan && c <= 0;
}

Num Add(const Num& a, const Num& b) {
  return internal::Emplace([&] { return DefaultContext().Add(V(a), V(b)); });
}
Num Sub(const Num& a, const Num& b) {
  return internal::Emplace([&] { return DefaultContext().Sub(V(a), V(b)); });
}
Num Mul(const Num& a, const Num& b) {
  return internal::Emplace([&] { return DefaultContext().Mul(V(a), V(b)); });
}
Num Div(const Num& a, const Num& b) {
  return internal::Emplace([&] { return DefaultContext().Div(V(a), V(b)); });
}
Num Square(const Num& x) { return Mul(x, x); }
Num Negate(const Num& x) { return Make(DefaultContext().Minus(V(x))); }
Num Abs(const Num& x) { return Make(DefaultContext().Abs(V(x))); }

Num Min(std::span<const Num> values) {
  if (values.empty()) return NaN();
  Num best = values.front();
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (Lt(values[i], best)) best = values[i];
  }
  return best;
}

Num Max(std::span<const Num> values) {
  if (values.empty()) return NaN();
  Num best = values.front();
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (Gt(values[i], best)) best = values[i];
  }
  return best;
}

Num Copy(const Num& x) {
  if (!x) return nullptr;
  return Make(*x);
}

Num Floor(const Num& x) {
  const auto& ctx = DefaultContext();
  const Decimal r = ctx.ToIntegral(V(x), decimal::Rounding::kFloor);
  if (r.IsFinite() && r.NumDigits() > ctx.precision) return Make(ctx.Plus(r));
  return Make(r);
}

Num Mod(const Num& a, const Num& b) { return Sub(a, Mul(Floor(Div(a, b)), b)); }

Num RoundToTickSize(const Num& x, const Num& tick) { return Sub(x, Mod(x, tick)); }

Num Sqrt(const Num& x) {
  if (IsNaN(x)) return NaN();
  return Make(DefaultContext().Sqrt(*x));
}

std::string Print(const Num& x) {
  if (!x) return "<nil>";
  return x->SciString();
}

std::string PrintDP(const Num& x, int dp) {
  if (!x) return "<nil>";
  return DefaultContext().FormatFixed(*x, dp);
}

}  // namespace num
