#pragma once
// Text templates in the server's {{ }} language, for messages whose wording
// users configure ("{{.symbol}} crossed {{printf \"%.2f\" .price}}").
//
// Supported: {{.key}}, nested .a.b, $ and variables ($x := ..., $x = ...),
// {{- and -}} trim markers, comments {{/* */}}, if / else if / else, range
// (with $i, $v :=) / else, with / else with, break and continue, pipes, and
// the functions and, or, not, eq, ne, lt, le, gt, ge, len, index, print,
// printf and println. A missing key prints "<no value>".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "global/error.hpp"

namespace templater {

/// What one execution may spend. Templates come from outside, and nested
/// ranges multiply: ten ranges over ten elements run ten billion times.
struct Limits {
  /// Every piece of text, action and control run and every iteration of a
  /// range is a step, in invoked templates too. Beyond it: "template: NAME:
  /// execution took more than N steps".
  std::uint64_t max_steps = 10'000'000;
  /// The output, and any text a function returns, may be this large. Beyond
  /// it: "template: NAME: output larger than N bytes", or the function's
  /// call fails with "result larger than N bytes".
  std::size_t max_output_bytes = std::size_t{128} << 20;
};

/// Renders `tmpl` (named "stringTemplate") with `data`, whose keys are
/// reached as fields (.key). Parse and execution errors start with
/// "template: stringTemplate:", e.g. `template: stringTemplate:1: function
/// "nope" not defined`. Thread-safe; keeps no state between calls.
global::Result<std::string> StringTemplate(std::string_view tmpl, const nlohmann::json& data,
                                           const Limits& limits = {});

/// A function templates may call by name: gets the evaluated arguments (a
/// missing value as null) and returns a value, or an error that ends the
/// execution with "error calling NAME: TEXT". Called on the executing
/// thread; must be safe to call from every thread that executes the set.
using TemplateFunc = std::function<global::Result<nlohmann::json>(const std::vector<nlohmann::json>& args)>;
using TemplateFuncMap = std::map<std::string, TemplateFunc, std::less<>>;

/// The function of HTML sets that marks its argument as trusted text.
inline constexpr std::string_view kUnescaped = "unescaped";

/// Named templates parsed together with one function map (functions of the
/// map take precedence over the built-in ones). Besides the language above,
/// a template may invoke another of the set: {{template "name"}} with no
/// data, {{template "name" pipeline}} with the pipeline's value as data.
/// Parse adds templates (not thread-safe); Execute is const and may run
/// concurrently once parsing is done.
class TemplateSet {
 public:
  /// Every execution of the set has `limits`.
  explicit TemplateSet(std::string set_name, TemplateFuncMap funcs = {}, Limits limits = {});
  /// A set for HTML pages: every action prints its value with <, >, &, "
  /// and ' escaped, unless the action ends in the function `unescaped`,
  /// which passes its one argument on as trusted text:
  /// <meta content="{{.CSP | unescaped}}">. Text outside actions is the
  /// page's own and printed as written.
  static TemplateSet HTML(std::string set_name, TemplateFuncMap funcs = {}, Limits limits = {});
  ~TemplateSet();
  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;

  /// Parses `text` as the template `name`, replacing one of the same name.
  /// Errors: "template: NAME:LINE: message" (an unknown function is found
  /// here: `function "x" not defined`).
  global::Error Parse(std::string name, std::string_view text);
  bool Has(std::string_view name) const;
  /// Renders `name` with `data`. Errors name the template where execution
  /// failed: "template: NAME:LINE:COL: executing "NAME" at <...>: message";
  /// an invoked name that the set lacks gives `template "x" not defined`,
  /// and invocations nested deeper than 100 fail. An unknown `name`:
  /// "template: no template "x" associated with template "SET"".
  global::Result<std::string> Execute(std::string_view name, const nlohmann::json& data) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace templater
