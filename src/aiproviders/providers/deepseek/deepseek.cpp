#include "aiproviders/providers/keyed.hpp"
#include "aiproviders/providers/providers.hpp"

namespace aiproviders::providers::deepseek {

void Register() {
  registry::Register(registry::EffortProvider("deepseek", KeyedBuild("deepseek", llm::NewOpenAIChat, "https://api.deepseek.com/v1")));
}

}  // namespace aiproviders::providers::deepseek
