#pragma once
// The records of the notification channels: a user's stored channel
// (`ServiceConnection`, table "notification_services"), the live channel
// contract (`Service`), the static list of channel types, and the texts
// that other parts keep to say where a notification goes.
//
// Secret settings of a channel (an SMTP password, a bot token) are sealed
// with the owner's encryptor at rest and plain in memory; `SealSecrets` and
// `OpenSecrets` convert, `MaskedJSON` writes a connection for a reply with
// each non-empty secret shown as "********".

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"
#include "global/time.hpp"

namespace telegram {
class Client;
}  // namespace telegram

namespace notifications {

/// The text that stands for a stored secret in replies; a save that sends
/// it back keeps the stored value.
inline constexpr std::string_view kMaskedSecret = "********";

/// The five channel types.
inline constexpr std::string_view kTypeDesktop = "desktopNotification";
inline constexpr std::string_view kTypeEmail = "email";
inline constexpr std::string_view kTypeNtfy = "ntfy";
inline constexpr std::string_view kTypeTelegram = "telegram";
inline constexpr std::string_view kTypeWebhook = "webhook";

/// One user's channel as stored. `Config` is a JSON object of the type's
/// settings.
struct ServiceConnection {
  std::uint64_t ID = 0;
  std::string Label;
  std::string Type;
  json::Value Config = json::Value::object();
  std::uint64_t UserID = 0;
  bool Enabled = false;
  global::Time CreatedAt;

  static void Describe(rec::Record<ServiceConnection>& r);
};

/// The texts of one notification: title, message and recipient.
struct Message {
  std::string Title;
  std::string Message;
  std::string Rcpt;

  static void Describe(rec::Record<notifications::Message>& r);
};

/// Which channel a notification goes to and with which texts (templates
/// that the caller renders before sending). Other parts keep it in their
/// settings and rows.
struct NotificationConfig {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Type;
  notifications::Message Config;

  static void Describe(rec::Record<NotificationConfig>& r);
};

/// The static description of one channel type.
struct SupportedService {
  std::string Type;
  std::string Label;
  std::string Description;
  std::string Icon;
  std::string MessageType;
  bool SystemInternal = false;

  static void Describe(rec::Record<SupportedService>& r);
};

/// The five channel types in their fixed order.
const std::vector<SupportedService>& SupportedServices();
/// True when `type` is one of the five.
bool IsSupportedType(std::string_view type);

/// A user's connections grouped by type.
using ServicesByType = std::map<std::string, std::vector<ServiceConnection>>;

/// A live channel. Instances are shared by the registry and the callers
/// that send through them; every operation may be called from any thread.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::uint64_t GetID() const = 0;
  virtual std::string GetType() const = 0;
  virtual std::uint64_t GetUserID() const = 0;
  /// Whether the channel counts as enabled (per type).
  virtual bool IsEnabled() const = 0;
  virtual std::string Label() const = 0;
  /// Delivers one notification. A failure is an ExtError whose code and
  /// sentence callers pass on unchanged.
  virtual global::Error Send(const std::string& title, const std::string& message, const std::string& rcpt) = 0;
  /// Releases what the instance holds (a running poller); safe to call
  /// more than once.
  virtual global::Error Shutdown() = 0;
};

using ServicePtr = std::shared_ptr<Service>;

/// Offered by the channels that talk through a Telegram bot, for callers
/// that need more than `Send` (an inline keyboard): a dynamic_cast of the
/// channel finds it. The bot may be absent (null).
class BotHolder {
 public:
  virtual ~BotHolder() = default;
  virtual std::shared_ptr<::telegram::Client> Bot() const = 0;
};

/// Names the config keys that hold secrets for `type`; called at start,
/// before any connection is read or written.
void RegisterSecretFields(std::string_view type, std::vector<std::string> keys);
/// The secret keys of `type` (empty for types without secrets or unknown
/// ones).
std::vector<std::string> SecretFields(std::string_view type);

struct SecretTable;
/// Installs the built-in types' secret keys (email, ntfy, Telegram) for the
/// owner's lifetime; RegisterSecretFields adds to it.
global::Installed<SecretTable> InstallSecretTable();

/// Seals every present, non-null secret value of `c.Config` with the
/// owner's encryptor. A non-string value fails with "config field %q
/// requires encryption but value is not a string"; an empty text stays
/// empty.
global::Error SealSecrets(ServiceConnection& c);
/// Opens every non-empty secret text of `c.Config`; a value that does not
/// open stays as stored. Never fails.
void OpenSecrets(ServiceConnection& c);

/// The connection as a reply shows it: "id", "label", "type", "enabled",
/// "createdAt", "config", each non-empty secret text as "********"; the
/// owner is never written.
json::Raw MaskedJSON(const ServiceConnection& c);
/// A list of connections in masked form.
json::Raw MaskedJSON(const std::vector<ServiceConnection>& list);

}  // namespace notifications
