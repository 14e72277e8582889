#include "aiproviders/providers/keyed.hpp"
#include "aiproviders/providers/providers.hpp"

namespace aiproviders::providers::anthropic {

const std::map<std::string, int>& Budgets() {
  static const std::map<std::string, int> b = {{"low", 2048}, {"medium", 8192}, {"high", 16000}};
  return b;
}

nlohmann::json ThinkingWrap(int budget) {
  return {{"thinking", {{"type", "enabled"}, {"budgetTokens", budget}}}};
}

void Register() {
  registry::Register(registry::BudgetProvider("anthropic", "anthropic",
                                              KeyedBuild("anthropic", llm::NewAnthropic, llm::kAnthropicBaseURL),
                                              Budgets(), ThinkingWrap));
}

}  // namespace aiproviders::providers::anthropic
