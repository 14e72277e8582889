#include "updatecheck/part.hpp"

#include "conf/rows.hpp"
#include "global/json.hpp"
#include "updatecheck/keys.hpp"

namespace updatecheck {

void DeclareSettings(conf::Rows& rows) {
  rows.In(conf::Section::kSystemUpdates);
  {
    auto& s = rows.Add(kNotifyPhone, "U", "Send Update Notifications to Phone Service", 0, 1);
    s.GuiType = "notificationConfig";
    s.Options = {
        {"supportedTypes", json::Value::array({"ntfy", "telegram"})},
        {"placeholders", json::Value::array({{{"field", "{{.version}}"}, {"description", "The newly available version tag."}},
                                             {{"field", "{{.currentVersion}}"},
                                              {"description", "The version this installation is running."}}})},
        {"notificationTemplates",
         {{"text",
           {{"title", "Update Available"},
            {"message",
             "{{.version}} is available (you are running {{.currentVersion}}).\nPull the new Docker image and "
             "restart your container."}}}}}};
  }
  rows.Add(kEnabled, "GA", "Check for Updates", 0, 3).Description =
      "Ask the release service every two hours whether a newer version is out.";
  rows.Add(kLastNotified, "GH", "Last Notified Update", 0, 2).DefaultValue = nullptr;
}

server::Part ServerPart() { return {.name = "update check", .settings = &DeclareSettings}; }

}  // namespace updatecheck
