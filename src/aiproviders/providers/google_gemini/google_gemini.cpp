#include "aiproviders/providers/keyed.hpp"
#include "aiproviders/providers/providers.hpp"

namespace aiproviders::providers::google_gemini {
namespace {

const std::map<std::string, int>& Budgets() {
  static const std::map<std::string, int> b = {{"low", 1024}, {"medium", 8192}, {"high", 24576}};
  return b;
}

nlohmann::json thinkingWrap(int budget) { return {{"google", {{"thinkingConfig", {{"thinkingBudget", budget}}}}}}; }

}  // namespace

void Register() {
  registry::Register(registry::BudgetProvider("google_gemini", "gemini",
                                              KeyedBuild("google_gemini", llm::NewGemini, llm::kGeminiBaseURL),
                                              Budgets(), thinkingWrap));
}

}  // namespace aiproviders::providers::google_gemini
