#include "session/part.hpp"

#include "conf/rows.hpp"
#include "edition/edition.hpp"
#include "services/services.hpp"
#include "session/keys.hpp"
#include "session/session.hpp"

namespace session {

void DeclareSettings(conf::Rows& rows) {
  using conf::Rows;
  // After the token signer's secret.
  rows.In(conf::Section::kSecurity, conf::Rank::kSecuritySession);
  {
    auto& s = rows.Add(kSessionLifetime, "GAR", "Session Lifetime (Hours)", 0, 4);
    s.Description =
        "How long a sign-in stays valid. The session cookie lives twice as long, so a browser whose sign-in expired "
        "is told so instead of being treated as a stranger.";
    s.Options = {{"unit", "hours"}};
    s.ValidationRules = {Rows::Min(1, "The minimum lifetime must be at least 1 hour."),
                         Rows::Max(1752000, "The maximum lifetime must be at most 1752000 hours.")};
  }
  // After the hCaptcha rows the core declares.
  rows.In(conf::Section::kSecurity, conf::Rank::kSecurityCookies);
  {
    auto& s =
        rows.AddComputed(kCookieName, "brimel-local-" + rows.Edition().ID, "GAR", "User Session Cookie Name", 1);
    s.Description =
        "Name of the session cookie; the CSRF cookie is named after it with \"_csrf\" appended. Browsers scope "
        "cookies per host, not per port, so give each instance on one host its own name. Changing it signs everyone "
        "out.";
    s.ValidationRules = {{.Rule = "regex",
                          .Value = "^[A-Za-z0-9._-]{1,64}$",
                          .Message = "Use 1-64 characters: letters, digits, dots, underscores, or hyphens."}};
  }
  // Made on first use (see session.hpp), sealed at rest.
  rows.Add("auth.cookieHashKey", conf::kTypeString, "", "GAHCE", "Cookie Hash Key", Rows::kSealedSince);
  rows.Add("auth.cookieBlockKey", conf::kTypeString, "", "GAHCE", "Cookie Block Key", Rows::kSealedSince);
}

server::Part ServerPart() {
  return {.name = "sessions",
          .state = [](services::Services& services) { services.Keep(InstallDefaults()); },
          .settings = &DeclareSettings};
}

}  // namespace session
