#pragma once
// The stop, target and size of a breakout, all on decimals (16 significant
// digits, half to even). A value that cannot be computed is NaN (size 0),
// never an error.

#include "num/helpers.hpp"
#include "zelk5/yqv/strat/rangeprovider/rangeprovider.hpp"
#include "zelk5/yqv/trigger/trigger.hpp"

namespace zelk5::yqv::strat {

/// A trigger's float setting as the shortest decimal that reads back as it.
num::Num FloatDecimal(double x);
/// True for a finite decimal (not NaN, not an infinity, not absent).
inline bool IsFinite(const num::Num& x) { return x && x->IsFinite(); }

/// A trigger's multiples and risk as decimals, read once per strategy.
struct Multiples {
  num::Num hardStop;  // HardStopMultiple
  num::Num tp;        // TpMultiple
  num::Num risk;      // RiskAmount
  static Multiples Of(const trigger::Trigger& t);
};
/// A market's ticks and minimum as decimals (empty or unreadable: 0).
struct MarketTicks {
  num::Num price;
  num::Num quantity;
  num::Num minimum;
  static MarketTicks Of(const plugin_common::trading::Market& m);
};

/// Long: bottom − height × HardStopMultiple; short: top + height × it. NaN
/// without a range, with a level that is not finite, or with neither side.
num::Num CalcHardSlPrice(const trigger::Trigger& t, const rangeprovider::RangePtr& active, bool is_long,
                         bool is_short, const num::Num& height);
num::Num CalcHardSlPrice(const Multiples& k, const rangeprovider::RangePtr& active, bool is_long, bool is_short,
                         const num::Num& height);
/// Long: (close when TpFromClose, else top) + height × TpMultiple; short:
/// (close or bottom) − height × it. NaN as for the stop.
num::Num CalcTPPrice(const trigger::Trigger& t, const rangeprovider::RangePtr& active, bool is_long, bool is_short,
                     const num::Num& height, const num::Num& close);
num::Num CalcTPPrice(const Multiples& k, bool tp_from_close, const rangeprovider::RangePtr& active, bool is_long,
                     bool is_short, const num::Num& height, const num::Num& close);
/// RiskAmount ÷ |entry − stop|, unrounded; 0 for a stop that is not
/// finite, a risk not above 0 or a zero distance.
num::Num CalcPosSize(const trigger::Trigger& t, const num::Num& entry, const num::Num& stop);
num::Num CalcPosSize(const Multiples& k, const num::Num& entry, const num::Num& stop);
/// floor(x ÷ tick) × tick when tick > 0 (4.5454 on 0.01 is 4.54), else x
/// unchanged.
num::Num RoundToTick(const num::Num& x, const num::Num& tick);

/// Prices and quantities as a signal's orders carry them.
struct EntryPlan {
  num::Num quantity;  // the signal's quantity floored to QuantityTick
  num::Num stop;      // floored to PriceTick (NaN stays NaN)
  num::Num target;
  num::Num minimum;   // MinQuantity, 0 when empty or unreadable
  /// MinQuantity > 0 and the quantity below it: nothing may be sent.
  bool belowMinimum = false;
  num::Num notional;  // quantity × price: the trade row's size
};
/// The market's ticks applied to a signal's quantity, stop and target
/// (empty or unreadable ticks count as 0, i.e. no rounding).
EntryPlan PlanEntry(const plugin_common::trading::Market& m, const num::Num& quantity, const num::Num& stop,
                    const num::Num& target, const num::Num& price);
EntryPlan PlanEntry(const MarketTicks& m, const num::Num& quantity, const num::Num& stop, const num::Num& target,
                    const num::Num& price);
/// A market's decimal text as a number; empty or unreadable gives 0.
num::Num MarketDecimal(const std::string& text);
/// A price for the trader's eyes: exactly PricePrecision decimals (half to
/// even) when that is above 0, else plain; NaN as "NaN".
std::string FmtPrice(const plugin_common::trading::Market& m, const num::Num& x);
/// A quantity likewise, with QuantityPrecision.
std::string FmtQty(const plugin_common::trading::Market& m, const num::Num& x);
/// The decimal in plain notation ("NaN" for NaN), as orders and rows carry it.
std::string PlainText(const num::Num& x);

/// The group ID of the orders a signal places: "yqv_<trigger id>_<signal
/// time in Unix milliseconds>".
std::string GroupIDFor(std::uint64_t trigger_id, std::int64_t signal_unix_ms);

}  // namespace zelk5::yqv::strat
