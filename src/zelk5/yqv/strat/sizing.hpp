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

/// Long: bottom − height × HardStopMultiple; short: top + height × it. NaN
/// without a range, with a level that is not finite, or with neither side.
num::Num CalcHardSlPrice(const trigger::Trigger& t, const rangeprovider::RangePtr& active, bool is_long,
                         bool is_short, const num::Num& height);
/// Long: (close when TpFromClose, else top) + height × TpMultiple; short:
/// (close or bottom) − height × it. NaN as for the stop.
num::Num CalcTPPrice(const trigger::Trigger& t, const rangeprovider::RangePtr& active, bool is_long, bool is_short,
                     const num::Num& height, const num::Num& close);
/// RiskAmount ÷ |entry − stop|, unrounded; 0 for a stop that is not
/// finite, a risk not above 0 or a zero distance.
num::Num CalcPosSize(const trigger::Trigger& t, const num::Num& entry, const num::Num& stop);
/// floor(x ÷ tick) × tick when tick > 0 (4.5454 on 0.01 is 4.54), else x
/// unchanged.
num::Num RoundToTick(const num::Num& x, const num::Num& tick);

}  // namespace zelk5::yqv::strat
