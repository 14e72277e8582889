#include "aiproviders/part.hpp"

#include "aiproviders/catalog/catalog.hpp"
#include "aiproviders/catalog/keys.hpp"
#include "aiproviders/descriptors.hpp"
#include "aiproviders/registry/registry.hpp"
#include "conf/keys.hpp"
#include "conf/rows.hpp"
#include "services/services.hpp"

namespace aiproviders {

void DeclareSettings(conf::Rows& rows) {
  // Among the web client's own state, after the AI panel's last choices.
  rows.In(conf::Section::kClientState, conf::Rank::kClientModelSync);
  rows.Add(catalog::kLastSyncAt, "GHC", "Last AI Model Sync");
  // The first rows of the AI section.
  rows.In(conf::Section::kAI, conf::Rank::kAIModelSync);
  {
    auto& s = rows.Add(catalog::kForceSync, "G", "Force Model Sync", 6, 1);
    s.GuiType = "button";
    s.Options = {{"label", "Force Sync"},
                 {"confirmation",
                  "Are you sure you want to force a sync of the AI model catalog? This will update the list of "
                  "available models immediately."},
                 {"confirmButtonLabel", "Yes, Force Sync"},
                 {"cancelButtonLabel", "Cancel"}};
    s.Dependencies = {conf::Rows::On(conf::keys::kAIEnabled.name)};
  }
  rows.Add(catalog::kModelSyncEnabled, "GA", "Automatic Model Sync", 0, 2).Description =
      "Refresh the AI model catalog (context windows, prices) once a day from the public LiteLLM list. Force Sync "
      "still works while this is off.";
}

server::Part StatePart() {
  return {.name = "AI providers",
          .state =
              [](services::Services& services) {
                services.Keep(aiproviders::registry::InstallState());
                // The catalogue's forced sync runs on its own worker, which
                // its end cancels and waits for.
                services.Keep(aiproviders::catalog::InstallState());
                services.Keep(aiproviders::InstallDescriptorState());
              },
          .settings = &DeclareSettings};
}

}  // namespace aiproviders
