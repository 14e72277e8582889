#pragma once
// The process-wide catalogue of what the AI assistant may do: scopes (named
// working contexts with a label, an owning app and prompt text) and tools
// (functions the language model may call).
//
//   aichat::RegisterScope({.Key = "taxes", .Label = "Taxes", .AppID = "brimel_taxes"});
//   aichat::RegisterTool({.Name = "query_taxes_db", .Execute = ..., .Scopes = {"taxes"}});
//   for (const auto& t : aichat::ListAvailableTools("taxes", user_id)) ...
//
// Every part registers at package start, before the server serves (see
// RegisterBuiltins for this package's own). Nothing is ever removed. Two
// lists in registration order, each under its own read-write lock; the two
// locks are never held together. Every function is thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"

namespace aichat {

/// Per-user prompt text of a scope, added after its static text.
using DynamicContextFunc =
    std::function<global::Result<std::string>(const context::Context& c, std::uint64_t user_id)>;

/// One registered scope; held by value, never serialised.
struct ScopeDescriptor {
  /// Identifier used by callers and stored in the users' scope rows.
  std::string Key;
  /// Name shown to the user.
  std::string Label;
  /// Owning app; empty: no app, always available.
  std::string AppID;
  /// Every registered tool counts as part of this scope.
  bool AllTools = false;
  /// Left out of the scopes offered to users.
  bool Hidden = false;
  /// Fixed text added to the scope's system prompt; may be empty.
  std::string StaticContext;
  /// Per-user prompt text; may be absent.
  DynamicContextFunc DynamicContext;
};

/// Runs one call: the result text is what the model reads; on failure the
/// error's text is the call's output. `conversation_id` is 0 when the turn
/// has no stored conversation. The context carries the turn's allowed URL
/// list and may carry a session confirmation binding.
using ExecuteFunc = std::function<global::Result<std::string>(
    const context::Context& c, std::uint64_t user_id, std::uint64_t conversation_id, std::string_view input)>;

/// One registered tool; held by value.
struct ScopeTool {
  /// Name under which the model calls the tool; also the key of the users'
  /// lists of enabled tools.
  std::string Name;
  /// Name shown to the user; the name when empty.
  std::string Label;
  /// Description for the user's tool picker (may hold Markdown emphasis).
  std::string UIDescription;
  /// Description given to the model.
  std::string Description;
  /// JSON Schema of the input object, given to the model unchanged.
  std::string InputSchema;
  ExecuteFunc Execute;
  /// Scope keys in which the tool is offered: a key K offers it in K and in
  /// every scope "K:...".
  std::vector<std::string> Scopes;
  /// Owning app; empty: no app gate.
  std::string AppID;
  /// Offered even when the user's enabled list leaves it out; never counted
  /// among the tools enabled by default.
  bool AlwaysOn = false;
  /// Reaches outside hosts (shown to the user only).
  bool RequiresNetwork = false;
};

/// The listing form of a tool.
struct ToolInfo {
  std::string Name;
  std::string Label;  // the name when the tool has no label
  std::string UIDescription;
  std::string AppID;
  bool AlwaysOn = false;
  bool RequiresNetwork = false;

  static void Describe(rec::Record<ToolInfo>& r) {
    r.Name("aichat.ToolInfo");
    r.Field("Name", &ToolInfo::Name).Json("name");
    r.Field("Label", &ToolInfo::Label).Json("label");
    r.Field("UIDescription", &ToolInfo::UIDescription).Json("uiDescription");
    r.Field("AppID", &ToolInfo::AppID).Json("appId").OmitEmpty();
    r.Field("AlwaysOn", &ToolInfo::AlwaysOn).Json("alwaysOn").OmitEmpty();
    r.Field("RequiresNetwork", &ToolInfo::RequiresNetwork).Json("requiresNetwork").OmitEmpty();
  }
};

/// Appends a scope. No check: a second descriptor with a known key is
/// appended too (lookups by key then find the first).
void RegisterScope(ScopeDescriptor scope);
/// Appends a tool. No check: empty names, unknown scopes and repeated names
/// are appended (listings then merge by name, the last registration winning
/// at the first one's place).
void RegisterTool(ScopeTool tool);
/// Replaces the model description of the first tool called `name`; false
/// when no tool has that name.
bool SetToolDescription(std::string_view name, std::string description);

/// Every registered scope in registration order except hidden ones and those
/// of an app that is not enabled for the user.
std::vector<ScopeDescriptor> ListAvailableScopes(std::uint64_t user_id);
/// The tools offered in `scope` to the user (scope rule, app gate, name
/// merge), in registration order. The user's enabled list plays no part.
std::vector<ToolInfo> ListAvailableTools(std::string_view scope, std::uint64_t user_id);
/// Hidden of the first scope with that key; false for an unknown key.
bool IsHiddenScope(std::string_view scope);

/// Registers this package's own scope and tools, in order: the scope "ai"
/// ("General"), http_request, write_excel, scrape_url. Called once at
/// start-up before serving (and by tests on a fresh state).
void RegisterBuiltins();

/// Whether the app `app_id` is enabled for the user. Called from any thread
/// that lists or resolves, under a read lock of this registry: it must not
/// register or change scopes or tools.
using AppGate = std::function<bool(std::string_view app_id, std::uint64_t user_id)>;

/// The registry of one server (both lists). A fresh, empty one stays
/// installed until the returned owner ends (start-up's services; tests).
/// Scopes and tools of an app pass `app_gate`; without one (a maintenance
/// command, a test of this package alone) no app counts as enabled.
struct State;
global::Installed<State> InstallState(AppGate app_gate = nullptr);

}  // namespace aichat
