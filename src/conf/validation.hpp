#pragma once
// The check every setting write passes: the value's kind against the
// setting's type, then the setting's rules in order.

#include <string_view>
#include <vector>

#include "conf/setting.hpp"
#include "global/error.hpp"
#include "global/json.hpp"

namespace conf {

/// Checks `value` against the type text, then applies `rules` in order; the
/// first failure is returned (its text is shown to the user) and later rules
/// are not applied. Text values of type "time" must be RFC 3339. The rule
/// "creatableDir" asks the file system whether the text names a directory
/// that exists or can be created (absolute; the nearest existing ancestor a
/// writable directory); every other rule is pure. Thread-safe; nothing is
/// logged.
global::Error ValidateValue(std::string_view type, const json::Value& value, const std::vector<ValidationRule>& rules);

}  // namespace conf
