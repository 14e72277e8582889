#include "aiproviders/providers/providers.hpp"

namespace aiproviders::providers::all {

void RegisterAll() {
  openai::Register();
  github_copilot::Register();
  anthropic::Register();
  google_gemini::Register();
  groq::Register();
  deepseek::Register();
  mistral::Register();
  minimax::Register();
  ollama::Register();
  zai::Register();
}

}  // namespace aiproviders::providers::all
