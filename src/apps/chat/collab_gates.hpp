#pragma once
// Who may change a shared chart or whiteboard: an operation ("chart-op",
// "whiteboard-op") names its document by position, and the document's
// "collab" record decides — only its author (mode "author") or other
// members too (mode "open"), optionally only holders of listed roles and
// only with listed tools (chart) or record types (whiteboard); a frozen
// document takes no operation at all, for good or until a moment.
//
// The gates only decide; they read the store and hold no lock. A target
// that cannot be read counts as invalid, never as allowed.

#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "global/json.hpp"
#include "global/time.hpp"

namespace chat {

/// Whether a collab record is frozen at `now`: "frozen" true and either no
/// "frozenUntil" (0) or `now` before that instant (Unix milliseconds).
bool CollabFrozen(const json::Value& collab, global::Time now);

/// Each record's "type" in order; a record that is no object or has no
/// text "type" gives the empty string.
std::vector<std::string> WhiteboardRecordTypes(const json::Value& records);

/// Whether the live member with this key holds one of the roles; a store
/// error counts as no.
bool MemberHoldsAnyRole(const db::DB& h, const std::string& server, const std::string& pubkey,
                        const std::vector<std::string>& roles);

/// The reason a "chart-op" (kind "chart-op") or "whiteboard-op" body may not
/// be posted by `sender` in the channel at `now` ("chart_target_invalid",
/// "chart_frozen", "chart_collab_closed", "chart_tool_not_allowed" or the
/// "wb_" forms); empty when it may, and for every other kind.
std::string CollabOpDeny(const db::DB& h, const std::string& server, const std::string& channel,
                         const std::string& sender, std::string_view kind, std::string_view op_body,
                         global::Time now);

}  // namespace chat
