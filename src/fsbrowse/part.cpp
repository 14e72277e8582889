#include "fsbrowse/part.hpp"

#include "conf/rows.hpp"
#include "fsbrowse/fsbrowse.hpp"
#include "fsbrowse/keys.hpp"
#include "services/services.hpp"
#include "web/app.hpp"

namespace fsbrowse {

void DeclareSettings(conf::Rows& rows) {
  rows.In(conf::Section::kSecurity, conf::Rank::kSecurityFilePicker);
  // Version 1 brings the directory check to rows stored before it.
  auto& s = rows.AddComputed(kFilePickerRoot, conf::InitialAppDataPath(), "GA", "File Picker Root", 1, 2);
  s.Description =
      "The folder below which the file picker lets users browse. Left at its first value, or set to the appdata "
      "folder, the picker uses its own folder \"filepicker\" inside the appdata folder.";
  s.ValidationRules = {{.Rule = "creatableDir"}};
}

server::Part ServerPart() {
  // Opens the picker root (start-up ends when it cannot).
  return {.name = "file picker",
          .state = [](services::Services& services) { services.Keep(fsbrowse::InstallPickerState()); },
          .settings = &DeclareSettings,
          .routes = server::Hook(&fsbrowse::RegisterRoutes)};
}

}  // namespace fsbrowse
