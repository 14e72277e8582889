#include "aiproviders/providers/providers.hpp"
#include "aiproviders/registry/registry.hpp"

namespace aiproviders::providers::all {

void RegisterAll() {
  // A second server start in one process (tests) finds them registered.
  if (registry::Lookup("openai")) return;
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
