#include "aiproviders/providers/keyed.hpp"
#include "aiproviders/providers/providers.hpp"

namespace aiproviders::providers::groq {

void Register() {
  registry::Register(registry::EffortProvider("groq", KeyedBuild("groq", llm::NewOpenAIChat, "https://api.groq.com/openai/v1")));
}

}  // namespace aiproviders::providers::groq
