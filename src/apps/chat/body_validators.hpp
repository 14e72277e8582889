#pragma once
// The structural checks of chart and whiteboard bodies and of their
// operations. The kind catalogue runs them when a member sends one of these
// kinds, and the edit path runs the chart and whiteboard checks on the new
// body of an edit. Each check reads the body the way its record decodes: a
// member of the wrong JSON type makes the body unreadable, an absent or
// null member reads as its zero value. The checks run in a fixed order and
// the first failure is the answer; its text is what the member sees.
//
// Characters are counted as Unicode code points. All functions are pure.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "global/json.hpp"

namespace chat {

inline constexpr std::size_t kMaxCollabRoles = 20;
inline constexpr std::size_t kMaxCollabRoleChars = 64;
inline constexpr std::size_t kMaxCollabTools = 64;
inline constexpr std::size_t kMaxCollabToolChars = 40;
inline constexpr std::size_t kMaxChartDrawings = 200;
/// Bytes of the drawings and view JSON texts plus the note together.
inline constexpr std::size_t kChartContentBudget = 196608;
inline constexpr std::size_t kMaxChartNoteChars = 2000;
inline constexpr std::int64_t kMaxChartBars = 50000;
inline constexpr std::size_t kMaxWhiteboardNameChars = 120;
inline constexpr std::size_t kMaxWhiteboardAssets = 64;
inline constexpr std::size_t kMaxWhiteboardTags = 20;
inline constexpr std::size_t kMaxWhiteboardTagLabelChars = 40;
inline constexpr std::size_t kMaxWhiteboardOpRecords = 64;
inline constexpr std::size_t kMaxWhiteboardOpAssets = 8;
inline constexpr std::size_t kMaxRecordIDChars = 128;
inline constexpr std::size_t kMaxRecordTypeChars = 64;

global::Error ValidateChartBody(std::string_view body);
global::Error ValidateChartOpBody(std::string_view body);
global::Error ValidateWhiteboardBody(std::string_view body);
global::Error ValidateWhiteboardOpBody(std::string_view body);

/// The collaboration settings of a whiteboard: the mode, frozenUntil, then
/// the roles and the tools (count before each id).
global::Error ValidateWhiteboardCollab(std::string_view mode, const std::vector<std::string>& roles,
                                       const std::vector<std::string>& tools, bool frozen,
                                       std::int64_t frozen_until);

/// One record of a whiteboard operation: an object whose "id" (required,
/// 1 to 128 characters) and "type" (optional, 1 to 64) are strings.
global::Error ValidateWhiteboardRecord(std::string_view record);

/// The drawing id of a chart operation's "op" object: a JSON string is
/// unquoted, any other JSON value gives its JSON text (17 gives "17", null
/// gives "null"), a missing "id" gives the empty id.
std::string ChartOpDrawingID(const json::Value& op);

}  // namespace chat
