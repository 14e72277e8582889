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

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "decimal/context.hpp"
#include "decimal/decimal.hpp"

namespace num {

using Decimal = decimal::Decimal;
/// A shared, immutable decimal; nullptr is "absent".
using Num = std::shared_ptr<const Decimal>;

/// The context of every computing helper.
const decimal::Context& DefaultContext();

/// Wraps a decimal value.
Num Make(Decimal d);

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

/// The general text form: plain digits, exponent notation only for large or
/// very small exponents ("1E+3", "1E-7", "sNaN"); "<nil>" for absent.
std::string Print(const Num& x);
/// Fixed-point text with exactly dp digits after the point (dp below 0 counts
/// as 0), rounded half to even: PrintDP(2.5, 0) is "2", PrintDP(3.5, 0) "4".
std::string PrintDP(const Num& x, int dp);

}  // namespace num
