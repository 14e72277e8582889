#include "aiproviders/providers/keyed.hpp"
#include "aiproviders/providers/providers.hpp"

namespace aiproviders::providers::openai {

void Register() {
  registry::Register(registry::EffortProvider("openai", KeyedBuild("openai", llm::NewOpenAIChat, llm::kOpenAIBaseURL)));
}

}  // namespace aiproviders::providers::openai
