#pragma once
// Small pieces the agents store's source files share.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agentcore/events.hpp"
#include "db/value.hpp"
#include "global/error.hpp"

namespace agents::internal {

/// The clock's time in Unix milliseconds.
std::int64_t NowMillis();
/// A list's row limit: 200 when not positive.
int ListLimit(int limit);
/// An event from the columns session_id, seq, type, time, data; it must
/// pass the append's validation.
global::Result<agentcore::Event> EventFromRow(const std::vector<db::Value>& row);
global::Result<std::vector<agentcore::Event>> EventsFromRows(const db::Rows& rows);
/// The whole query as one FTS5 phrase (double quotes doubled inside), so
/// that no operator in it takes effect.
std::string FTSPhrase(std::string_view q);

}  // namespace agents::internal
