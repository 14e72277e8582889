#include "zelk5/yqv/strat/sizing.hpp"

#include "global/format.hpp"

namespace zelk5::yqv::strat {
namespace {

// A quiet NaN: the value of a leg that cannot be computed.
num::Num NotComputable() { return num::FromString("NaN"); }

bool LevelsUsable(const rangeprovider::RangePtr& r) {
  return r != nullptr && IsFinite(r->Top) && IsFinite(r->Bottom);
}

}  // namespace

num::Num FloatDecimal(double x) { return num::FromString(::global::Sprintf("%v", x)); }


num::Num CalcHardSlPrice(const trigger::Trigger& t, const rangeprovider::RangePtr& active, bool is_long,
                         bool is_short, const num::Num& height) {
  if (!LevelsUsable(active)) return NotComputable();
  num::Num distance = num::Mul(height, FloatDecimal(t.HardStopMultiple));
  if (is_long) return num::Sub(active->Bottom, distance);
  if (is_short) return num::Add(active->Top, distance);
  return NotComputable();
}

num::Num CalcTPPrice(const trigger::Trigger& t, const rangeprovider::RangePtr& active, bool is_long, bool is_short,
                     const num::Num& height, const num::Num& close) {
  if (!LevelsUsable(active)) return NotComputable();
  num::Num distance = num::Mul(height, FloatDecimal(t.TpMultiple));
  if (is_long) return num::Add(t.TpFromClose ? close : active->Top, distance);
  if (is_short) return num::Sub(t.TpFromClose ? close : active->Bottom, distance);
  return NotComputable();
}

num::Num CalcPosSize(const trigger::Trigger& t, const num::Num& entry, const num::Num& stop) {
  if (!IsFinite(stop)) return num::Zero();
  num::Num risk = FloatDecimal(t.RiskAmount);
  if (!num::Gt(risk, num::Zero())) return num::Zero();
  num::Num distance = num::Abs(num::Sub(entry, stop));
  if (num::Eq(distance, num::Zero())) return num::Zero();
  return num::Div(risk, distance);
}

num::Num RoundToTick(const num::Num& x, const num::Num& tick) {
  if (!num::Gt(tick, num::Zero())) return x;
  return num::Mul(num::Floor(num::Div(x, tick)), tick);
}

}  // namespace zelk5::yqv::strat
