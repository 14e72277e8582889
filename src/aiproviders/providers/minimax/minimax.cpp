#include "aiproviders/providers/keyed.hpp"
#include "aiproviders/providers/providers.hpp"

namespace aiproviders::providers::minimax {

// MiniMax speaks the Anthropic Messages dialect under this root.
constexpr const char* kPublicBase = "https://api.minimax.io/anthropic";

void Register() {
  registry::Register(registry::BudgetProvider("minimax", "minimax", KeyedBuild("minimax", llm::NewAnthropic, kPublicBase),
                                              anthropic::Budgets(), anthropic::ThinkingWrap));
}

}  // namespace aiproviders::providers::minimax
