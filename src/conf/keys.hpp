#pragma once
// The keys of the core's own settings: switches of the web client that
// other rows of the catalogue depend on (their editors are shown only while
// the switch is on) and that no server package reads, and the AI tools'
// allowed URLs, which every starter of a turn reads. Every other setting
// of the core catalogue has its key in the `<package>/keys.hpp` of the
// package that reads or computes it; the catalogue and every reader use
// those constants.

#include "conf/key.hpp"

namespace conf::keys {

/// Per user: the AI features (assistant, tools and chat).
inline constexpr BoolKey kAIEnabled{"ai.enabled", true};
/// Per user: old AI conversations are deleted.
inline constexpr BoolKey kAIAutoPurgeEnabled{"ai.autoPurge.enabled", false};
/// Per user: the age in days past which an untouched AI chat is deleted.
inline constexpr IntKey kAIAutoPurgeTTL{"ai.autoPurge.ttl", 30};
inline constexpr BoolKey kHCaptchaEnabled{"hcaptcha.enabled", false};
/// Per user: URL patterns the AI tools may fetch without asking; read by
/// whoever starts a turn with tools (the AI jobs add a job's own).
inline constexpr TextListKey kAIAllowedURLs{"ai.allowedUrls"};

}  // namespace conf::keys
