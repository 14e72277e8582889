#pragma once
// Sessions configured from the core settings: `auth.cookieName`,
// `auth.session.lifetime` and the two cookie keys `auth.cookieHashKey` and
// `auth.cookieBlockKey` (global values).

#include <string_view>

#include "global/error.hpp"
#include "session/session.hpp"

namespace session {

/// Reads and writes the global core settings "auth.<name>".
SettingsAccess CoreSettingsAccess();

/// Checks that a cookie of this name with the value "probe" is a valid
/// cookie: a non-empty token without separators, controls or blanks.
global::Error CheckCookieName(std::string_view name);

/// EnableSessions with the cookie name and lifetime read from the settings
/// store. `options.cookie_name` and `options.lifetime_hours` are replaced;
/// sessions are cached with the default bounds unless `options.cache` says
/// otherwise.
StorePtr EnableSessionsFromSettings(web::App& app, StorePtr store, EnableOptions options);

}  // namespace session
