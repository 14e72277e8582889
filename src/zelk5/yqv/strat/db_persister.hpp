#pragma once
// The strategy's storage on the main database, bound to one trigger (a copy
// taken when the strategy is built).

#include <memory>

#include "db/db.hpp"
#include "zelk5/yqv/strat/interfaces.hpp"
#include "zelk5/yqv/trigger/trigger.hpp"

namespace zelk5::yqv::strat {

/// Failures: "database connection is not initialized" without a handle,
/// "range is nil or invalid", "rangeID is required".
std::shared_ptr<Persister> NewDBPersister(db::DB h, const trigger::Trigger& t);

}  // namespace zelk5::yqv::strat
