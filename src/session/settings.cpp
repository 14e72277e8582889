#include "session/settings.hpp"

#include "conf/config.hpp"
#include "global/format.hpp"
#include "session/keys.hpp"

namespace session {

namespace {

std::string AuthKey(std::string_view name) { return "auth." + std::string(name); }

}  // namespace

SettingsAccess CoreSettingsAccess() {
  return {
      .get = [](std::string_view name) { return conf::GetString(0, AuthKey(name)); },
      .set = [](std::string_view name, std::string value) {
        return conf::Instance(conf::kCoreAppID).SetString(0, AuthKey(name), std::move(value));
      },
  };
}

global::Error CheckCookieName(std::string_view name) {
  if (name.empty()) return global::Error::New("http: invalid cookie name");
  // RFC 6265 cookie-name is an RFC 7230 token.
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  for (char ch : name) {
    auto u = static_cast<unsigned char>(ch);
    if (u <= 0x20 || u >= 0x7F || kSeparators.find(ch) != std::string_view::npos)
      return global::Error::New("http: invalid cookie name");
  }
  return {};
}

StorePtr EnableSessionsFromSettings(web::App& app, StorePtr store, EnableOptions options) {
  options.cookie_name = conf::Instance(conf::kCoreAppID).Get(0, session::kCookieName);
  options.lifetime_hours = conf::Instance(conf::kCoreAppID).Get(0, session::kSessionLifetime);
  // Every signed-in request reads its session several times (the token
  // check, the access check, the handler); from memory, none of that is a
  // query.
  if (!options.cache) options.cache = CacheLimits{};
  return EnableSessions(app, std::move(store), CoreSettingsAccess(), std::move(options));
}

}  // namespace session
