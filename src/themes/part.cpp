#include "themes/part.hpp"

#include "conf/rows.hpp"
#include "themes/keys.hpp"
#include "themes/themes.hpp"
#include "web/app.hpp"

namespace themes {

void DeclareSettings(conf::Rows& rows) {
  const std::string& theme = rows.Edition().DefaultTheme;
  rows.In(conf::Section::kAppearanceTheme);
  {
    auto& s = rows.AddComputed(kActiveTheme, theme, "U", "Active Theme", 0, 1);
    s.GuiType = "themeSelector";
    s.Description = "The active color theme.";
  }
  rows.AddComputed(kDefaultTheme, theme, "G", "Sign-In Theme", 1, 2).GuiType = "themeSelector";
  // An instance first started by another edition takes this one's sign-in
  // theme where nobody chose one.
  rows.FollowsEdition(kDefaultTheme.name);
}

server::Part ServerPart() {
  return {.name = "themes", .settings = &DeclareSettings, .routes = server::Hook(&themes::RegisterRoutes)};
}

}  // namespace themes
