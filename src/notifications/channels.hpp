#pragma once
// The five channel types. Each `NewFromConnection` builds a live channel
// from a stored connection whose secrets are already open; a failure is an
// ExtError (code 1009 for a missing or refused setting, 1015 when a remote
// end refuses at construction).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "global/error.hpp"
#include "global/slot.hpp"
#include "notifications/types.hpp"

namespace notifications {

/// Where the remote channels connect. The defaults are the real services;
/// tests point them at loopback peers before building channels.
struct Endpoints {
  /// Scheme of the ntfy publish URL ("https://<host>/<topic>").
  std::string ntfy_scheme = "https";
  /// Base of the Telegram Bot API; the bot token follows as "/bot<token>/".
  /// Empty: the administrator's base (telegram::kAPIBaseURL).
  std::string telegram_base_url;
  /// Certificates (PEM file) the TLS channels (SMTP, ntfy, webhook) trust
  /// in place of the system's; empty: the system's.
  std::string ca_file;
  /// Pause after a poll that brought no update (a long-poll server answers
  /// at once when it has nothing).
  std::chrono::milliseconds telegram_idle_pause{500};
};

/// Replaces the endpoints for channels built afterwards (a self-hosted
/// relay, a private CA).
void SetEndpoints(Endpoints endpoints);
struct EndpointState;
/// Installs the build's endpoints for the owner's lifetime.
global::Installed<EndpointState> InstallEndpointState();
/// The endpoints in force.
Endpoints CurrentEndpoints();

namespace desktop {
/// Pushes "show-desktop-notification" {"title","message","rcpt"} to the
/// owner's browsers; enabled while the owner's "browser.notifications.allow"
/// is on. Never fails.
ServicePtr NewFromConnection(const ServiceConnection& c);
}  // namespace desktop

namespace webhook {
/// Settings "url" (required) and "method" ("GET" or "POST", any case;
/// "POST" when empty). Calls http(s) URLs only, redirects included, with a
/// 30-second limit; a 2xx status is success.
global::Result<ServicePtr> NewFromConnection(const ServiceConnection& c);
}  // namespace webhook

namespace ntfy {
/// Settings "url" (the server's host name, with port if needed, nothing
/// else) and "token"; publishes to the topic given as rcpt with a 10-second
/// limit; the reply must be 200 with a JSON body.
global::Result<ServicePtr> NewFromConnection(const ServiceConnection& c);
}  // namespace ntfy

namespace email {

/// A message of the advanced send.
struct MailMessage {
  std::string From;
  std::vector<std::string> To;
  std::vector<std::string> Cc;
  std::vector<std::string> Bcc;
  std::string Subject;
  std::string BodyPlain;
  std::string BodyHTML;
};

/// How the SMTP connection uses TLS.
enum class TLSPolicy { kMandatory, kOpportunistic, kNone };
/// "none" and "opportunistic" (any case) select those; anything else is
/// mandatory.
TLSPolicy ParseTLSPolicy(std::string_view text);

/// The e-mail channel's extra operation.
class Mailer {
 public:
  virtual ~Mailer() = default;
  /// Sends a MIME message: multipart/alternative when both bodies are set,
  /// Bcc recipients in the envelope only. Failures carry code 1023.
  virtual global::Error SendAdvanced(const MailMessage& m) = 0;
};

/// Settings "smtpHost", "smtpPort" (required), "username", "password"
/// (required with "useAuth", default on), "fromAddr", "tlsPolicy". The
/// instance also implements Mailer.
global::Result<ServicePtr> NewFromConnection(const ServiceConnection& c);
}  // namespace email

namespace telegram {
/// Setting "token" (required). Asks the Bot API for the bot at once (1015
/// "Failed to create Telegram bot" when it refuses), then polls for updates
/// on a thread of its own until Shutdown, answering "/chatid" with the chat's
/// ID. The token never appears in logs or errors.
global::Result<ServicePtr> NewFromConnection(const ServiceConnection& c);
}  // namespace telegram

}  // namespace notifications
