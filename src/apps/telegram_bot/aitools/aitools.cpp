#include "apps/telegram_bot/aitools/aitools.hpp"

#include <nlohmann/json.hpp>

#include "aichat/registry.hpp"
#include "aichat/resolve.hpp"
#include "global/format.hpp"

namespace telegram_bot::aitools {

namespace {

constexpr std::string_view kInputSchema = R"({"type":"object","properties":{"scope":{"type":"string","description":"The scope key to load context for, e.g. \"yqv\" or \"taxes\"."}},"required":["scope"]})";

}  // namespace

std::string StaticContext() {
  return "You are an assistant for the Brimel Terminal trading platform, accessed via Telegram.\n"
         "Tools from multiple domain scopes are available to you. Each scope has specialised context (vocabulary, "
         "rules, live data) required to act correctly.\n"
         "Rule: before using any tool that belongs to a domain scope other than \"telegram\", call "
         "load_scope_context for that scope first and make sure to obey the rules and guidelines in the loaded "
         "context.\n\n"
         "Formatting: Telegram renders legacy Markdown only. NEVER use markdown tables — format lists as plain lines "
         "instead. Keep every _ * and backtick PAIRED: a bare underscore (as in market_proxy) makes the message "
         "undeliverable; wrap such names in backticks.";
}

std::string BuildTelegramScopeIndex(std::uint64_t user_id) {
  std::string lines;
  for (const auto& s : aichat::ListAvailableScopes(user_id)) {
    if (s.Key == kScopeKey) continue;
    const auto tools = aichat::ListAvailableTools(s.Key, user_id);
    if (tools.empty()) continue;
    std::string names;
    for (const auto& t : tools) names += (names.empty() ? "" : ", ") + t.Name;
    if (!lines.empty()) lines += "\n";
    lines += global::Sprintf("- %s (%s): %s", s.Key, s.Label, names);
  }
  if (lines.empty()) return {};
  return "Available domain scopes (call load_scope_context before using their tools):\n" + lines;
}

global::Result<std::string> LoadScopeContext(const context::Context& c, std::uint64_t user_id,
                                             std::string_view input) {
  std::string scope;
  try {
    const auto j = nlohmann::json::parse(input);
    if (!j.is_object()) return global::Errorf("invalid params: %w", global::Error::New("input is not a JSON object"));
    if (auto it = j.find("scope"); it != j.end() && !it->is_null()) scope = it->get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return global::Errorf("invalid params: %w", global::Error::New(e.what()));
  }
  if (scope.empty()) return global::Error::New("scope is required");
  bool found = false;
  for (const auto& s : aichat::ListAvailableScopes(user_id)) {
    if (s.Key == scope) found = true;
  }
  if (!found) return global::Errorf("scope %q not found or not accessible", scope);
  std::string text = aichat::AssembleContext(c, scope, user_id);
  if (text.empty()) return global::Sprintf("No additional context available for scope %q.", scope);
  return text;
}

void Register() {
  aichat::RegisterScope({.Key = std::string(kScopeKey),
                         .Label = "Telegram Bot",
                         .AppID = std::string(kAppID),
                         .AllTools = true,
                         .StaticContext = StaticContext(),
                         .DynamicContext = [](const context::Context&, std::uint64_t user) -> global::Result<std::string> {
                           return BuildTelegramScopeIndex(user);
                         }});
  aichat::RegisterTool(
      {.Name = std::string(kToolName),
       .Label = "Load Scope Context",
       .UIDescription = "Retrieves domain-specific context and live data for a tool scope before using its tools.",
       .Description = "Retrieves domain knowledge and live state for a given tool scope. Call this before using "
                      "tools from any domain scope you have not yet loaded context for in this conversation.",
       .InputSchema = std::string(kInputSchema),
       .Execute = [](const context::Context& c, std::uint64_t user, std::uint64_t,
                     std::string_view input) { return LoadScopeContext(c, user, input); },
       .Scopes = {std::string(kScopeKey)},
       .AlwaysOn = true});
}

}  // namespace telegram_bot::aitools
