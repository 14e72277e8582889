#include "num/helpers.hpp"

#include <cmath>

namespace num {

namespace {

const Decimal& QuietNaNValue() {
  static const Decimal nan = Decimal::NaN();
  return nan;
}

// The value behind a reference; absent reads as NaN.
const Decimal& V(const Num& x) { return x ? *x : QuietNaNValue(); }

int CompareOrNaN(const Num& a, const Num& b, bool& nan) {
  nan = IsNaN(a) || IsNaN(b);
  return nan ? 0 : Decimal::Compare(*a, *b);
}

}  // namespace

const decimal::Context& DefaultContext() {
  static const decimal::Context ctx{};
  return ctx;
}

Num Make(Decimal d) { return std::make_shared<const Decimal>(std::move(d)); }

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

Num Add(const Num& a, const Num& b) { return Make(DefaultContext().Add(V(a), V(b))); }
Num Sub(const Num& a, const Num& b) { return Make(DefaultContext().Sub(V(a), V(b))); }
Num Mul(const Num& a, const Num& b) { return Make(DefaultContext().Mul(V(a), V(b))); }
Num Div(const Num& a, const Num& b) { return Make(DefaultContext().Div(V(a), V(b))); }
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
