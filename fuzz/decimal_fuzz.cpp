// Decimal texts: decimal::Parse (plain and with the special values), the
// money type types::SqlDecimal (text and JSON), and the contextual helpers
// of num that read prices from text.
//
// The input is one or two numbers, separated by a newline. Invariants:
// the scientific text of a parsed value parses to the same sign, digits and
// exponent; the plain text to the same value; a money value's text and JSON
// forms read back to the same value; exact sums undo themselves; comparison
// is antisymmetric; context results keep at most 16 digits.

#include <cstddef>
#include <cstdint>
#include <string>

#include "decimal/context.hpp"
#include "decimal/decimal.hpp"
#include "num/helpers.hpp"
#include "support/check.hpp"
#include "types/sqldecimal/sqldecimal.hpp"

namespace {

using decimal::Decimal;

void CheckDecimal(const Decimal& d) {
  const std::string sci = d.SciString();
  auto back = decimal::Parse(sci, {.allow_special = true});
  FUZZ_CHECK(back.ok(), sci);
  FUZZ_CHECK(back->kind() == d.kind(), sci);
  FUZZ_CHECK(back->IsNegative() == d.IsNegative(), sci);
  FUZZ_CHECK(back->CoefficientDigits() == d.CoefficientDigits(), sci);
  if (d.IsFinite()) FUZZ_CHECK(back->Exponent() == d.Exponent(), sci);
  FUZZ_CHECK(back->SciString() == sci, sci);

  // The plain form has as many digits as the exponent says: only for
  // values whose plain text stays small.
  if (d.IsFinite() && d.Exponent() > -5000 && d.Exponent() < 5000 && d.NumDigits() < 5000) {
    for (bool trim : {false, true}) {
      const std::string plain = d.PlainString(trim);
      FUZZ_CHECK(plain.find_first_of("eE") == std::string::npos, plain);
      auto p = decimal::Parse(plain);
      FUZZ_CHECK(p.ok(), plain);
      FUZZ_CHECK(Decimal::Compare(*p, d) == 0, sci + " vs " + plain);
    }
  }
}

void CheckMoney(const types::SqlDecimal& m) {
  const std::string text = m.String();
  auto back = types::SqlDecimal::Parse(text);
  FUZZ_CHECK(back.ok(), text);
  FUZZ_CHECK(*back == m, text);
  FUZZ_CHECK(back->String() == text, text);
  auto json = types::SqlDecimal::FromJSONText(m.ToJSON());
  FUZZ_CHECK(json.ok() && *json == m, m.ToJSON());
  // A bare JSON number reads digit for digit.
  auto bare = types::SqlDecimal::FromJSONText(text);
  FUZZ_CHECK(bare.ok() && *bare == m, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const auto [first, second] = fuzz::SplitLine(fuzz::AsText(data, size));

  auto a = decimal::Parse(second, {.allow_special = true});
  if (a.ok()) CheckDecimal(*a);
  auto plain = decimal::Parse(second);
  if (plain.ok()) {
    FUZZ_CHECK(plain->IsFinite(), std::string(second));
    FUZZ_CHECK(a.ok() && Decimal::Compare(*a, *plain) == 0, std::string(second));
  }

  auto ma = types::SqlDecimal::Parse(second);
  if (ma.ok()) CheckMoney(*ma);
  num::Num n = num::FromString(second);
  FUZZ_CHECK(n != nullptr, std::string(second));
  if (a.ok() && !a->IsNaN()) FUZZ_CHECK(num::Eq(n, num::Make(*a)), std::string(second));

  if (first.empty()) return 0;
  auto b = decimal::Parse(first, {.allow_special = true});
  if (b.ok()) CheckDecimal(*b);
  if (a.ok() && b.ok() && !a->IsNaN() && !b->IsNaN()) {
    FUZZ_CHECK(Decimal::Compare(*a, *b) == -Decimal::Compare(*b, *a), std::string(first) + " vs " + std::string(second));
    const decimal::Context ctx;
    for (const Decimal& r : {ctx.Add(*a, *b), ctx.Sub(*a, *b), ctx.Mul(*a, *b), ctx.Div(*a, *b)}) {
      if (r.IsFinite()) FUZZ_CHECK(r.NumDigits() <= ctx.precision, r.SciString());
    }
    const Decimal root = ctx.Sqrt(*a);
    if (root.IsFinite()) FUZZ_CHECK(root.NumDigits() <= ctx.precision, root.SciString());
  }

  auto mb = types::SqlDecimal::Parse(first);
  if (ma.ok() && mb.ok()) {
    const types::SqlDecimal sum = *ma + *mb;
    CheckMoney(sum);
    FUZZ_CHECK(sum - *mb == *ma, sum.String());
    if (auto product = ma->Mul(*mb); product.ok()) CheckMoney(*product);
    if (auto quotient = ma->Div(*mb); quotient.ok()) CheckMoney(*quotient);
    CheckMoney(ma->Round(2));
  }
  return 0;
}
