#pragma once
// The agents app's tools by name, the approval policy of one call and the
// check of a call's arguments against the tool's JSON schema.
//
//   agentcore::Registry tools;
//   tools.Register(std::make_shared<ReadFileTool>(root));
//   auto [tool, found] = tools.Get(call.Name);
//   if (auto err = agentcore::ValidateToolArgs(tool->InputSchema(), call.Args))
//     return ToolResult{.Text = "invalid arguments: " + err.Text(), .IsError = true};
//
// ValidateToolArgs reads a small subset of JSON Schema: "type" (a string),
// "enum", "required", "properties", "items" (one schema) and
// "additionalProperties" (a boolean); every other key is ignored, and a
// schema that does not fit those shapes checks nothing. Nodes deeper than 8
// levels below the root accept anything. Numbers keep the text they were
// written with, so an enum of 1 refuses 1.0.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentcore/agentcore.hpp"
#include "global/error.hpp"

namespace agentcore {

using ToolPtr = std::shared_ptr<const Tool>;

/// Thread-safe map of tools by name.
class Registry {
 public:
  /// Stores `tool` under its Name(), replacing a tool of that name; an
  /// absent tool is ignored.
  void Register(ToolPtr tool);
  /// The tool registered under `name`, and whether there is one.
  std::pair<ToolPtr, bool> Get(const std::string& name) const;
  /// Every tool, sorted by name in byte order; the caller's own copy.
  std::vector<ToolPtr> List() const;
  /// Every name, sorted.
  std::vector<std::string> Names() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ToolPtr> tools_;
};

/// The policy of one call: the tool's DefaultPolicy (else "auto"), replaced
/// by a non-empty PolicyFor(args) answer, replaced by a non-empty
/// `user_setting` (the user's per-tool choice).
PolicyMode EffectivePolicy(const Tool& tool, const std::string& args_json, const PolicyMode& user_setting = {});

/// Nothing when `args_json` is acceptable for `schema_json`, else the first
/// failure, e.g. "path: expected string" or "arguments: missing required
/// property \"path\"". Blank arguments count as "{}". Argument text nested
/// deeper than 512 levels is refused while it is read, before any check
/// walks it.
global::Error ValidateToolArgs(std::string_view schema_json, std::string_view args_json);

}  // namespace agentcore
