#pragma once
// The core settings of the accounts: registration, the sign-in
// notification, avatars and each user's date and time format.

#include <string_view>

#include "conf/key.hpp"

namespace user {

inline constexpr conf::BoolKey kRegistrationEnabled{"registration.enabled", true};
inline constexpr conf::BoolKey kSignInNotificationEnabled{"auth.signinNotification.enabled", false};
inline constexpr conf::IntKey kSignInNotificationServiceID{"auth.signinNotification.serviceId", 0};
inline constexpr conf::TextKey kSignInNotificationRecipient{"auth.signinNotification.rcpt", ""};
inline constexpr conf::IntKey kAvatarMaxSizeKB{"avatar.maxSizeKB", 1024};
inline constexpr std::string_view kAvatarTypes[] = {"image/jpeg", "image/png", "image/gif"};
inline constexpr conf::TextListKey kAvatarAllowedFileTypes{"avatar.allowedFileTypes", kAvatarTypes};
inline constexpr conf::TextKey kDateFormat{"appearance.dateFormat", "MM/dd/yyyy"};
inline constexpr conf::TextKey kTimeFormat{"appearance.timeFormat", "HH:mm"};

}  // namespace user
