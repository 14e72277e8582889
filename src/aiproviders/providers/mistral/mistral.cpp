#include "aiproviders/providers/keyed.hpp"
#include "aiproviders/providers/providers.hpp"

namespace aiproviders::providers::mistral {

void Register() {
  registry::Register(registry::EffortProvider("mistral", KeyedBuild("mistral", llm::NewOpenAIChat, "https://api.mistral.ai/v1")));
}

}  // namespace aiproviders::providers::mistral
