#pragma once
// The general path of every operation: GMP integers of any size, no inline
// shortcut. The public operations take it whenever an operand or an
// intermediate result leaves the inline range; the tests run both paths on
// the same operands and require the same result, digit for digit.

#include <cstdint>
#include <string>
#include <string_view>

#include "decimal/context.hpp"
#include "decimal/decimal.hpp"
#include "global/error.hpp"

namespace decimal::internal::gmp {

global::Result<Decimal> Parse(std::string_view text, const ParseOptions& options);
std::string PlainString(const Decimal& x, bool trim_zeros);
std::string SciString(const Decimal& x);
int Compare(const Decimal& a, const Decimal& b);
bool ToInt64(const Decimal& x, std::int64_t& out);
Decimal Reduced(const Decimal& x);
Decimal Rescale(const Decimal& x, std::int32_t exp, Rounding mode);
Decimal AddExact(const Decimal& a, const Decimal& b);
global::Result<Decimal> MulExact(const Decimal& a, const Decimal& b);
global::Result<Decimal> DivToExponent(const Decimal& a, const Decimal& b, std::int32_t exp, Rounding mode);

Decimal Plus(const Context& ctx, const Decimal& x);
Decimal Minus(const Context& ctx, const Decimal& x);
Decimal Add(const Context& ctx, const Decimal& a, const Decimal& b);
Decimal Mul(const Context& ctx, const Decimal& a, const Decimal& b);
Decimal Div(const Context& ctx, const Decimal& a, const Decimal& b);
Decimal Sqrt(const Context& ctx, const Decimal& x);

}  // namespace decimal::internal::gmp
