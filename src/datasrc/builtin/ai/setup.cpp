#include "datasrc/builtin/ai/setup.hpp"

#include "aiproviders/descriptors.hpp"
#include "datasrc/builtin/ai/aiplugin.hpp"
#include "datasrc/builtin/ai/copilot_cli.hpp"
#include "datasrc/builtin/ai/sources.hpp"

#include <cstdlib>

#include "aiproviders/aiproviders.hpp"
#include "aiproviders/catalog/catalog.hpp"
#include "aiproviders/providers/providers.hpp"
#include "aiproviders/usermodels.hpp"
#include "datasrc/commands/commands.hpp"
#include "datasrc/datasrc.hpp"
#include "datasrc/manager.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"

namespace datasrc::builtin::ai {
namespace {

// A mirror of the public model list (tests point it at a loopback fake).
constexpr const char* kListURLVariable = "KVT_TERMINAL_AI_CATALOG_URL";

// The built-in registrars are one function or a list of them: appends to a
// list, or chains after the function already there.
template <class Slot, class F>
void AddRegistrar(Slot& slot, F f) {
  if constexpr (requires { slot.push_back(f); }) {
    slot.push_back(std::move(f));
  } else {
    slot = [prev = slot, f = std::move(f)](core::Registry& r,
                                           const std::shared_ptr<datasrc::ratelimit::RateLimiter>& l) {
      if (prev) prev(r, l);
      f(r, l);
    };
  }
}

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
  hooks.setup_catalog_sync = [] { return aiproviders::catalog::SetupSync(); };
  SetCopilotCliFactory(ProcessCliFactory());
  // Lists that a second start under the same services must not grow.
  if (FirstFill("ai")) {
    AddRegistrar(hooks.register_builtins,
                 [](core::Registry& registry, const std::shared_ptr<datasrc::ratelimit::RateLimiter>& limiter) {
                   RegisterSources(registry, limiter);
                 });
    DatasrcMounts().push_back([](web::RouteGroup& g) { commands::RegisterRoutes(g); });
    // Streamed answers still under way end with the server, before the
    // objects their models use go.
    events::Default().Subscribe<events::Shutdown>([](const events::Shutdown&) { aiproviders::StopStreams(); });
  }
}

}  // namespace datasrc::builtin::ai
