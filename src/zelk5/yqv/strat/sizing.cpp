#include "zelk5/yqv/strat/sizing.hpp"

#include <charconv>

#include "global/format.hpp"
#include "plugin_common/trading/market.hpp"

namespace zelk5::yqv::strat {
namespace {

// A quiet NaN: the value of a leg that cannot be computed.
num::Num NotComputable() { return num::FromString("NaN"); }

bool LevelsUsable(const rangeprovider::RangePtr& r) {
  return r != nullptr && IsFinite(r->Top) && IsFinite(r->Bottom);
}

}  // namespace

num::Num FloatDecimal(double x) { return num::FromString(::global::Sprintf("%v", x)); }


Multiples Multiples::Of(const trigger::Trigger& t) {
  return {.hardStop = FloatDecimal(t.HardStopMultiple), .tp = FloatDecimal(t.TpMultiple),
          .risk = FloatDecimal(t.RiskAmount)};
}

num::Num CalcHardSlPrice(const Multiples& k, const rangeprovider::RangePtr& active, bool is_long, bool is_short,
                         const num::Num& height) {
  if (!LevelsUsable(active)) return NotComputable();
  num::Num distance = num::Mul(height, k.hardStop);
  if (is_long) return num::Sub(active->Bottom, distance);
  if (is_short) return num::Add(active->Top, distance);
  return NotComputable();
}

num::Num CalcTPPrice(const Multiples& k, bool tp_from_close, const rangeprovider::RangePtr& active, bool is_long,
                     bool is_short, const num::Num& height, const num::Num& close) {
  if (!LevelsUsable(active)) return NotComputable();
  num::Num distance = num::Mul(height, k.tp);
  if (is_long) return num::Add(tp_from_close ? close : active->Top, distance);
  if (is_short) return num::Sub(tp_from_close ? close : active->Bottom, distance);
  return NotComputable();
}

num::Num CalcPosSize(const Multiples& k, const num::Num& entry, const num::Num& stop) {
  if (!IsFinite(stop)) return num::Zero();
  if (!num::Gt(k.risk, num::Zero())) return num::Zero();
  num::Num distance = num::Abs(num::Sub(entry, stop));
  if (num::Eq(distance, num::Zero())) return num::Zero();
  return num::Div(k.risk, distance);
}

num::Num CalcHardSlPrice(const trigger::Trigger& t, const rangeprovider::RangePtr& active, bool is_long,
                         bool is_short, const num::Num& height) {
  return CalcHardSlPrice(Multiples::Of(t), active, is_long, is_short, height);
}

num::Num CalcTPPrice(const trigger::Trigger& t, const rangeprovider::RangePtr& active, bool is_long, bool is_short,
                     const num::Num& height, const num::Num& close) {
  return CalcTPPrice(Multiples::Of(t), t.TpFromClose, active, is_long, is_short, height, close);
}

num::Num CalcPosSize(const trigger::Trigger& t, const num::Num& entry, const num::Num& stop) {
  return CalcPosSize(Multiples::Of(t), entry, stop);
}

num::Num RoundToTick(const num::Num& x, const num::Num& tick) {
  if (!num::Gt(tick, num::Zero())) return x;
  return num::Mul(num::Floor(num::Div(x, tick)), tick);
}

num::Num MarketDecimal(const std::string& text) {
  num::Num x = num::FromString(text, {num::Zero()});
  return IsFinite(x) ? x : num::Zero();
}

std::string PlainText(const num::Num& x) {
  if (!x || num::IsNaN(x)) return "NaN";
  return x->PlainString(false);
}

std::string GroupIDFor(std::uint64_t trigger_id, std::int64_t signal_unix_ms) {
  // Written by hand: every order group of a live signal makes one.
  char id[20], ms[20];
  const std::size_t id_len = static_cast<std::size_t>(std::to_chars(id, id + sizeof id, trigger_id).ptr - id);
  const std::size_t ms_len = static_cast<std::size_t>(std::to_chars(ms, ms + sizeof ms, signal_unix_ms).ptr - ms);
  std::string out;
  out.reserve(5 + id_len + ms_len);
  out.append("yqv_").append(id, id_len).append(1, '_').append(ms, ms_len);
  return out;
}

namespace {
std::string Fixed(const num::Num& x, std::int64_t dp) {
  if (!IsFinite(x) || dp <= 0) return PlainText(x);
  return num::PrintDP(x, static_cast<int>(dp));
}
}  // namespace

std::string FmtPrice(const plugin_common::trading::Market& m, const num::Num& x) { return Fixed(x, m.PricePrecision); }
std::string FmtQty(const plugin_common::trading::Market& m, const num::Num& x) {
  return Fixed(x, m.QuantityPrecision);
}

MarketTicks MarketTicks::Of(const plugin_common::trading::Market& m) {
  return {.price = MarketDecimal(m.PriceTick), .quantity = MarketDecimal(m.QuantityTick),
          .minimum = MarketDecimal(m.MinQuantity)};
}

EntryPlan PlanEntry(const MarketTicks& m, const num::Num& quantity, const num::Num& stop, const num::Num& target,
                    const num::Num& price) {
  EntryPlan p;
  p.quantity = RoundToTick(quantity, m.quantity);
  p.stop = RoundToTick(stop, m.price);
  p.target = RoundToTick(target, m.price);
  p.minimum = m.minimum;
  p.belowMinimum = num::Gt(p.minimum, num::Zero()) && num::Lt(p.quantity, p.minimum);
  p.notional = num::Mul(p.quantity, price);
  return p;
}

EntryPlan PlanEntry(const plugin_common::trading::Market& m, const num::Num& quantity, const num::Num& stop,
                    const num::Num& target, const num::Num& price) {
  return PlanEntry(MarketTicks::Of(m), quantity, stop, target, price);
}

}  // namespace zelk5::yqv::strat
