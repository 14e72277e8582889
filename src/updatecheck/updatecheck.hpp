#pragma once
// Asks the maker's release service every two hours whether a newer
// container image exists on this build's release channel, and announces a
// newer version once per instance: an app-log entry and a push to every
// active user who configured a phone notification channel for it. The
// announced tag is kept in "updateCheck.lastNotified".

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "context/context.hpp"
#include "global/error.hpp"
#include "global/semver.hpp"
#include "scheduler/scheduler.hpp"

namespace updatecheck {

inline constexpr std::string_view kTaskID = "update-check";

/// This build's release channel ("" when none).
std::string_view ReleaseChannel();

/// What a check uses; the defaults are this build's.
struct Options {
  std::string channel{ReleaseChannel()};
  std::string version;  // empty: the program's version
  /// The online services' base URL; none: the effective setting.
  std::function<std::string()> base_url;
};

/// Registers the callback and creates the "update-check" task on `s`
/// (2 hours, locked, first run at once) unless it exists, and logs whether
/// the check is on. Each run asks only while "updateCheck.enabled" is on.
/// Nothing is scheduled without a release channel.
void Init(scheduler::Scheduler* s, Options options = {});

/// One run of the check (the task's callback body).
void Check(const context::Context& ctx, const Options& options);

/// A newer tag from the release service.
struct Latest {
  std::string tag;
  bool newer = false;
};

/// The latest tag of `channel`; none for 404, 429, a reply with "result"
/// false, an empty tag or a tag that is no version.
global::Result<std::optional<Latest>> CheckLatest(const context::Context& ctx, std::string_view base_url,
                                                  std::string_view channel, const global::Semver& running);

/// Whether `release` is newer than `running` by major, minor and patch
/// numbers (pre-release and build parts are not compared).
bool IsNewer(const global::Semver& release, const global::Semver& running);

}  // namespace updatecheck
