#include "user/part.hpp"

#include "concurrency/executor.hpp"
#include "conf/rows.hpp"
#include "enc/enc.hpp"
#include "services/services.hpp"
#include "user/keys.hpp"
#include "user/user.hpp"
#include "web/app.hpp"

namespace user {

void DeclareSettings(conf::Rows& rows) {
  using conf::Rows;
  using conf::Section;
  rows.In(Section::kSecuritySignInNotification);
  rows.Add(kSignInNotificationEnabled, "U", "Enable Sign-In Notification", 0, 1).Description =
      "Send a notification whenever someone signs in to your account.";
  {
    auto& s = rows.Add(kSignInNotificationServiceID, "U", "Notification Service", 0, 2);
    s.GuiType = "signinNotification";
    s.Dependencies = {Rows::On(kSignInNotificationEnabled.name)};
  }
  rows.Add(kSignInNotificationRecipient, "U", "Recipient", 0, 3).Dependencies = {
      Rows::On(kSignInNotificationEnabled.name)};

  rows.In(Section::kProfilePicture);
  {
    auto& s = rows.Add(kAvatarMaxSizeKB, "G", "Max Size (KB)");
    s.Options = {{"unit", "KB"}};
    s.ValidationRules = {Rows::Min(50, "The maximum size must be at least 50 KB."),
                         Rows::Max(5120, "The maximum size must be at most 5 MB.")};
  }
  rows.Add(kAvatarAllowedFileTypes, "GA", "Allowed File Types");

  rows.In(Section::kRegistration, conf::Rank::kRegistrationSignUp);
  rows.Add(kRegistrationEnabled, "G", "Registration Enabled", 5).Description = "Allow new users to sign up.";

  rows.In(Section::kAppearanceDateTime);
  rows.Add(kDateFormat, "U", "Date Format", 2, 2).GuiType = "dateFormat";
  rows.Add(kTimeFormat, "U", "Time Format", 0, 3).GuiType = "timeFormat";
}

server::Part ServerPart() {
  return {.name = "users",
          // The account routes' limiters, their executor and the sign-in
          // notifier.
          .state = [](services::Services& services) { services.Keep(InstallRouteState()); },
          .settings = &DeclareSettings,
          .routes = server::Hook([](server::PartContext& p) {
            return user::RegisterUserRoutes(p.app, p.api, {.executor = &p.timers});
          }),
          .rotate_label = "user totp secrets",
          .rotate = user::RotateEncryption};
}

server::Part AdminPart() {
  return {.name = "user administration", .routes = server::Hook(&user::RegisterUserAdminRoutes)};
}

}  // namespace user
