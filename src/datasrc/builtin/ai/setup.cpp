#include "datasrc/builtin/ai/setup.hpp"

#include "aiproviders/descriptors.hpp"
#include "datasrc/builtin/ai/aiplugin.hpp"
#include "datasrc/builtin/ai/sources.hpp"

#include <cstdlib>

#include "aiproviders/catalog/catalog.hpp"
#include "aiproviders/providers/providers.hpp"
#include "aiproviders/usermodels.hpp"
#include "datasrc/commands/commands.hpp"
#include "datasrc/datasrc.hpp"
#include "datasrc/manager.hpp"

namespace datasrc::builtin::ai {
namespace {

// A mirror of the public model list (tests point it at a loopback fake).
constexpr const char* kListURLVariable = "KVT_TERMINAL_AI_CATALOG_URL";

}  // namespace

void Install() {
  aiproviders::providers::all::RegisterAll();
  if (const char* url = std::getenv(kListURLVariable); url != nullptr && *url != '\0') {
    aiproviders::catalog::SetListURL(url);
  }
  Hooks& hooks = StartupHooks();
  hooks.ensure_ai_tables = []() -> global::Error {
    if (global::Error err = aiproviders::catalog::EnsureTable()) return err;
    if (global::Error err = aiproviders::EnsureUserModelsTable()) return err;
    return aiproviders::EnsureDescriptorsTable();
  };
  hooks.restore_descriptors = [](core::Registry& registry) -> global::Error {
    auto m = Manager();
    return LoadProviderDataSources(registry, m ? m->RateLimiter() : nullptr);
  };
  hooks.register_artifact_category = [] { return RegisterAIProviderArtifactCategory(); };
  // A new descriptor (one without a stored row) may not take the service
  // of another data source ("acp", "github_copilot_cli", ...).
  aiproviders::SetServiceTakenCheck([](const std::string& service) {
    if (auto m = Manager()) return m->Registry().GetBuiltIns().contains(service);
    return service == "acp" || service == "github_copilot_cli";
  });
  // The last step of Init: the manager (and its shared limiter) exists.
  // The AI services join the registry here rather than in the built-in
  // registrars, whose form is being reworked.
  hooks.setup_catalog_sync = []() -> global::Error {
    if (auto m = Manager()) {
      if (global::Error err = RegisterSources(m->RateLimiter())) return err;
    }
    return aiproviders::catalog::SetupSync();
  };
  static bool mounted = [] {
    DatasrcMounts().push_back([](web::RouteGroup& g) { commands::RegisterRoutes(g); });
    return true;
  }();
  (void)mounted;
}

}  // namespace datasrc::builtin::ai
