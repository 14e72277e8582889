#pragma once
// Text templates in the server's {{ }} language, for messages whose wording
// users configure ("{{.symbol}} crossed {{printf \"%.2f\" .price}}").
//
// Supported: {{.key}}, nested .a.b, $ and variables ($x := ..., $x = ...),
// {{- and -}} trim markers, comments {{/* */}}, if / else if / else, range
// (with $i, $v :=) / else, with / else with, break and continue, pipes, and
// the functions and, or, not, eq, ne, lt, le, gt, ge, len, index, print,
// printf and println. A missing key prints "<no value>".

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "global/error.hpp"

namespace global {

/// Renders `tmpl` (named "stringTemplate") with `data`, whose keys are
/// reached as fields (.key). Parse and execution errors start with
/// "template: stringTemplate:", e.g. `template: stringTemplate:1: function
/// "nope" not defined`. Thread-safe; keeps no state between calls.
Result<std::string> StringTemplate(std::string_view tmpl, const nlohmann::json& data);

}  // namespace global
