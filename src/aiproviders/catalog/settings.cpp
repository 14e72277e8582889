// The model catalogue's rows of the core settings catalogue.

#include "aiproviders/catalog/catalog.hpp"
#include "aiproviders/catalog/keys.hpp"
#include "conf/keys.hpp"
#include "conf/rows.hpp"

namespace aiproviders::catalog {

void DeclareSettings(conf::Rows& rows) {
  // Among the web client's own state, after the AI panel's last choices.
  rows.In(conf::Section::kClientState, conf::Rank::kClientModelSync);
  rows.Add(kLastSyncAt, "GHC", "Last AI Model Sync");
  // The first rows of the AI section.
  rows.In(conf::Section::kAI, conf::Rank::kAIModelSync);
  {
    auto& s = rows.Add(kForceSync, "G", "Force Model Sync", 6, 1);
    s.GuiType = "button";
    s.Options = {{"label", "Force Sync"},
                 {"confirmation",
                  "Are you sure you want to force a sync of the AI model catalog? This will update the list of "
                  "available models immediately."},
                 {"confirmButtonLabel", "Yes, Force Sync"},
                 {"cancelButtonLabel", "Cancel"}};
    s.Dependencies = {conf::Rows::On(conf::keys::kAIEnabled.name)};
  }
  rows.Add(kModelSyncEnabled, "GA", "Automatic Model Sync", 0, 2).Description =
      "Refresh the AI model catalog (context windows, prices) once a day from the public LiteLLM list. Force Sync "
      "still works while this is off.";
}

}  // namespace aiproviders::catalog
