#include "settings/part.hpp"

#include "conf/rows.hpp"
#include "settings/keys.hpp"
#include "settings/settings.hpp"
#include "web/app.hpp"

namespace settings {

void DeclareSettings(conf::Rows& rows) {
  rows.In(conf::Section::kAppearanceBranding);
  auto& s = rows.Add(kBrandingLogo, "G", "Logo", 1, 1);
  s.GuiType = "imageUpload";
  s.Options = {{"uploadUrl", "/api/settings/branding/logo"},
               {"removeUrl", "/api/settings/branding/logo/remove"},
               {"previewUrl", "/public/logo.svg"},
               {"outputWidth", 512},
               {"outputHeight", 512}};
}

server::Part ServerPart() {
  return {.name = "settings routes", .settings = &DeclareSettings, .routes = server::Hook(&settings::RegisterRoutes)};
}

}  // namespace settings
