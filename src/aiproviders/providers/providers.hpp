#pragma once
// The built-in AI services. Each package registers its provider with
// `Register`; `all::RegisterAll` calls them once at program start in the
// fixed order (openai, github_copilot, anthropic, google_gemini, groq,
// deepseek, mistral, minimax, ollama, zai).

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace aiproviders::providers {

namespace openai { void Register(); }
namespace github_copilot { void Register(); }
namespace anthropic {
void Register();
/// The token budgets by level of Anthropic's extended thinking.
const std::map<std::string, int>& Budgets();
/// {"thinking": {"type": "enabled", "budgetTokens": budget}}.
nlohmann::json ThinkingWrap(int budget);
}  // namespace anthropic
namespace google_gemini { void Register(); }
namespace groq { void Register(); }
namespace deepseek { void Register(); }
namespace mistral { void Register(); }
namespace minimax { void Register(); }
namespace ollama { void Register(); }
namespace zai { void Register(); }

namespace all {
/// Registers the ten built-in providers in their order; nothing when they
/// are registered already (a second start in one process).
void RegisterAll();
}  // namespace all

}  // namespace aiproviders::providers
