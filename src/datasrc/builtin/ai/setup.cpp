#include "datasrc/builtin/ai/setup.hpp"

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
    return aiproviders::EnsureUserModelsTable();
  };
  hooks.setup_catalog_sync = [] { return aiproviders::catalog::SetupSync(); };
  static bool mounted = [] {
    DatasrcMounts().push_back([](web::RouteGroup& g) { commands::RegisterRoutes(g); });
    return true;
  }();
  (void)mounted;
}

}  // namespace datasrc::builtin::ai
