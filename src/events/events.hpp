#pragma once
// The payload records of the in-process event bus. Each record type is its
// own topic (see events/bus.hpp). Records are plain values; subscribers get
// them by const reference.
//
// Publication mode: a record publishes in the background when it declares
//   static constexpr PublishMode kPublishMode = PublishMode::kBackground;
// every other record publishes waiting (subscribers run on the publisher's
// thread before Publish returns).

#include <cstdint>
#include <string>
#include <string_view>

#include "clk/clock.hpp"

namespace events {

enum class PublishMode {
  kWait,        // subscribers run one after another on the publisher's thread
  kBackground,  // each subscriber runs on a thread of its own; Publish returns at once
};

/// The user a change is attributed to. `Email` may be empty.
struct ExistingUser {
  static constexpr std::string_view kTypeName = "events.ExistingUser";
  std::uint64_t ID = 0;
  std::string Email;

  /// "7" when Email is empty, else "a@b.c (id=7)".
  std::string String() const;
};

/// The server is stopping.
struct Shutdown {
  static constexpr std::string_view kTypeName = "events.Shutdown";
};

/// Start-up finished: the task scheduler has loaded its stored tasks.
struct MainSchedulerReady {
  static constexpr std::string_view kTypeName = "events.MainSchedulerReady";
};

/// A setting was stored and cached. `Key` is the full key (app ID, a dot,
/// the key); `User.ID` is 0 for a global value.
struct SettingChanged {
  static constexpr std::string_view kTypeName = "events.SettingChanged";
  std::string Key;
  ExistingUser User;
};

/// A user switched an app on.
struct AppEnabled {
  static constexpr std::string_view kTypeName = "events.AppEnabled";
  std::string AppID;
  std::uint64_t UserID = 0;
};

/// A user switched an app off.
struct AppDisabled {
  static constexpr std::string_view kTypeName = "events.AppDisabled";
  std::string AppID;
  std::uint64_t UserID = 0;
};

/// Something the user's app menu shows for this app changed.
struct AppUpdated {
  static constexpr std::string_view kTypeName = "events.AppUpdated";
  std::string AppID;
  std::uint64_t UserID = 0;
};

/// A new account was created and committed.
struct UserRegistered {
  static constexpr std::string_view kTypeName = "events.UserRegistered";
  std::uint64_t UserID = 0;
  std::uint64_t RoleID = 0;
};

/// A sign-in completed.
struct UserSignedIn {
  static constexpr std::string_view kTypeName = "events.UserSignedIn";
  std::uint64_t UserID = 0;
  std::string IPAddr;   // the request's remote address
  std::string Browser;  // the formatted user agent
  clk::TimePoint Timestamp{};
};

/// One browser-socket connection of the user closed.
struct UserDisconnected {
  static constexpr std::string_view kTypeName = "events.UserDisconnected";
  static constexpr PublishMode kPublishMode = PublishMode::kBackground;
  std::uint64_t UserID = 0;
  std::string DeviceID;
};

/// The user has no browser-socket connection left.
struct UserFullyDisconnected {
  static constexpr std::string_view kTypeName = "events.UserFullyDisconnected";
  static constexpr PublishMode kPublishMode = PublishMode::kBackground;
  std::uint64_t UserID = 0;
};

/// A notification service (a user's channel) was saved.
struct NotificationServiceUpdated {
  static constexpr std::string_view kTypeName = "events.NotificationServiceUpdated";
  std::uint64_t ServiceID = 0;
};

/// The user's link to the maker's online services was completed.
struct OnlineServicesLinked {
  static constexpr std::string_view kTypeName = "events.OnlineServicesLinked";
  std::uint64_t UserID = 0;
};

/// The user's link to the maker's online services was removed.
struct OnlineServicesUnlinked {
  static constexpr std::string_view kTypeName = "events.OnlineServicesUnlinked";
  std::uint64_t UserID = 0;
};

/// A plugin row was created.
struct PluginInstalled {
  static constexpr std::string_view kTypeName = "events.PluginInstalled";
  std::uint64_t ID = 0;  // row ID
  std::string PluginID;
  std::string AppID;
  std::string Category;
};

/// An installed plugin was replaced by a new release.
struct PluginUpdated {
  static constexpr std::string_view kTypeName = "events.PluginUpdated";
  std::uint64_t ID = 0;
  std::string PluginID;
  std::string AppID;
  std::string Category;
};

/// A plugin was removed.
struct PluginDeleted {
  static constexpr std::string_view kTypeName = "events.PluginDeleted";
  std::uint64_t ID = 0;
  std::string PluginID;
  std::string AppID;
  std::string Category;
};

/// The publication mode of record type T (kWait unless T declares
/// kPublishMode).
template <class T>
constexpr PublishMode PublishModeOf() {
  if constexpr (requires { T::kPublishMode; }) {
    return T::kPublishMode;
  } else {
    return PublishMode::kWait;
  }
}

}  // namespace events
