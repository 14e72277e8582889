#include "notifications/part.hpp"

#include "conf/rows.hpp"
#include "enc/enc.hpp"
#include "global/format.hpp"
#include "notifications/channels.hpp"
#include "notifications/keys.hpp"
#include "notifications/notifications.hpp"
#include "notifications/registry.hpp"
#include "notifications/types.hpp"
#include "services/services.hpp"
#include "user/user.hpp"
#include "web/app.hpp"

namespace notifications {

void DeclareSettings(conf::Rows& rows) {
  // Before the Bot API address, which the core declares.
  rows.In(conf::Section::kNotifications, conf::Rank::kNotificationsChannels);
  rows.Add(kBrowserNotificationsAllow, "U", "Desktop Notifications").GuiType = "browserNotifications";
  rows.Add(kTelegramChatIDs, "U", "Telegram Chat IDs").Options = {{"keyLabel", "Chat Label"},
                                                                  {"valueLabel", "Chat ID"},
                                                                  {"keyPlaceholder", "Label for the Chat"},
                                                                  {"valuePlaceholder", "Chat ID"}};
}

server::Part ServerPart() {
  return {.name = "notifications",
          .state =
              [](services::Services& services) {
                services.Keep(notifications::InstallSecretTable());
                services.Keep(notifications::InstallRegistry());
                services.Keep(notifications::InstallEndpointState());
              },
          .settings = &DeclareSettings,
          .routes = server::Hook([](web::RouteGroup& api) -> global::Error {
            if (auto err = notifications::RegisterRoutes(api)) return err;
            // Sign-in notifications go only through the signed-in user's own
            // channel.
            user::SetSignInNotifier([](std::uint64_t user_id, std::int64_t service_id, const std::string& title,
                                       const std::string& message, const std::string& rcpt) -> global::Error {
              if (service_id <= 0) return global::Errorf("notification service %d not found", service_id);
              return notifications::SendForUser(user_id, static_cast<std::uint64_t>(service_id), title, message, rcpt);
            });
            return global::Error();
          }),
          .rotate_label = "notification services",
          .rotate = notifications::RotateEncryption};
}

}  // namespace notifications
