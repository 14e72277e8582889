#pragma once
// Each user's list of timeframes: the table `timeframes`, the nine default
// rows a new user gets, and the routes that list, save and delete rows.
// Every change is answered with the whole list, ordered by unit and then
// count in byte order ("D", "M", "W", "Y", "h", "m") on both engines.
//
// Start-up calls `Init` once the main database is open and the event bus
// exists, and `RegisterRoutes` on the signed-in /api group.

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "timeframes/timeframe.hpp"
#include "web/app.hpp"

namespace timeframes {

/// The timeframes a new user starts with, as compiled into the program.
inline constexpr std::string_view kInitialTimeframes =
    R"([{"unit":"m","value":1},{"unit":"m","value":5},{"unit":"m","value":15},{"unit":"m","value":30},)"
    R"({"unit":"h","value":1},{"unit":"h","value":4},{"unit":"D","value":1},{"unit":"W","value":1},)"
    R"({"unit":"M","value":1}])";

/// Creates or updates the table `timeframes` on the main database (a
/// failure ends the process) and seeds every newly registered user's list
/// from `kInitialTimeframes`, on the publishing thread.
void Init();

/// GET /timeframes, POST /timeframes/save, POST /timeframes/delete on `api`,
/// for the session's user.
global::Error RegisterRoutes(web::RouteGroup& api);

/// The user's timeframes ordered by unit, then count, in byte order.
global::Result<std::vector<Timeframe>> List(const db::DB& h, std::uint64_t user_id);

/// Gives the user the default list when they have no timeframe yet. Logs
/// its failures ("Failed to count timeframes: %v", "Failed to parse initial
/// timeframes data: %v", "Failed to create initial timeframes: %v") and
/// leaves the table as it was; "Added %d initial timeframes" on success.
void CreateDefaultTimeframes(const db::DB& h, std::uint64_t user_id);

/// Stores `tf` for the user, whatever owner it names: ID 0 inserts; the ID
/// of one of the user's rows replaces its count and unit; an ID that no row
/// has inserts under that ID. Refusals, each an ExtError that changes
/// nothing: code 1009 for a unit outside the six letters, code 1018
/// "Timeframe not found" for the ID of another user's row. A database
/// failure is returned as it is. The zone is not stored.
global::Error Save(const db::DB& h, std::uint64_t user_id, Timeframe tf);

/// Deletes the user's row with that ID; no such row is no error.
global::Error Delete(const db::DB& h, std::uint64_t user_id, std::uint64_t id);

}  // namespace timeframes
