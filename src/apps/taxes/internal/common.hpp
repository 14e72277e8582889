#pragma once
// What the taxes app's source files share: the app's logger and the
// csv-import script runtime's set-up.

#include <cstdint>

#include "global/logging.hpp"
#include "userscripts/manager.hpp"

namespace taxes::internal {

inline constexpr std::string_view kTag = "brimel_taxes";

/// The app's logger: its lines carry the app ID, so the backend log store
/// files them under the app.
const logging::Logger& Log();

/// Sets the globals of a transform script: value, row, allRows, rowIndex
/// (from the variables of the same names).
global::Error CsvImportScriptSetup(userscripts::ExecutionContext& ctx, std::uint64_t user_id,
                                   const userscripts::Variables& vars);

}  // namespace taxes::internal
