#include "notifications/types.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "enc/enc.hpp"
#include "global/format.hpp"

namespace notifications {

void ServiceConnection::Describe(rec::Record<ServiceConnection>& r) {
  r.Name("types.ServiceConnection");
  r.Table("notification_services");
  r.Field("ID", &ServiceConnection::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("Label", &ServiceConnection::Label).Json("label");
  r.Field("Type", &ServiceConnection::Type).Json("type").Index();
  r.Field("Enabled", &ServiceConnection::Enabled).Json("enabled");
  r.Field("CreatedAt", &ServiceConnection::CreatedAt).Json("createdAt");
  r.Field("Config", &ServiceConnection::Config).Json("config").JsonColumn();
  r.Field("UserID", &ServiceConnection::UserID).NoJson().Index();
}

void Message::Describe(rec::Record<notifications::Message>& r) {
  r.Name("types.Message");
  r.Field("Title", &Message::Title).Json("title");
  r.Field("Message", &Message::Message).Json("message");
  r.Field("Rcpt", &Message::Rcpt).Json("rcpt");
}

void NotificationConfig::Describe(rec::Record<NotificationConfig>& r) {
  r.Name("types.NotificationConfig");
  r.Field("ID", &NotificationConfig::ID).Json("id").Rules("required");
  r.Field("Name", &NotificationConfig::Name).Json("name").Rules("required");
  r.Field("Type", &NotificationConfig::Type).Json("type").Rules("required");
  r.Field("Config", &NotificationConfig::Config).Json("config").Rules("required");
}

void SupportedService::Describe(rec::Record<SupportedService>& r) {
  r.Name("types.SupportedService");
  r.Field("Type", &SupportedService::Type).Json("type");
  r.Field("Label", &SupportedService::Label).Json("label");
  r.Field("Description", &SupportedService::Description).Json("description");
  r.Field("Icon", &SupportedService::Icon).Json("icon");
  r.Field("MessageType", &SupportedService::MessageType).Json("messageType");
  r.Field("SystemInternal", &SupportedService::SystemInternal).Json("systemInternal");
}

const std::vector<SupportedService>& SupportedServices() {
  static const std::vector<SupportedService> kList = {
      {std::string(kTypeDesktop), "Desktop Notification", "Classic desktop notifictions", "desktop-notification",
       "text", true},
      {std::string(kTypeEmail), "Email", "Send notifications via email", "email", "text", false},
      {std::string(kTypeNtfy), "Ntfy", "Send notifications via NTFY", "bell", "text", false},
      {std::string(kTypeTelegram), "Telegram", "Send notifications via Telegram", "telegram", "text", false},
      {std::string(kTypeWebhook), "Webhook", "Send HTTP requests to custom endpoints", "web", "json", false},
  };
  return kList;
}

bool IsSupportedType(std::string_view type) {
  for (const auto& s : SupportedServices()) {
    if (s.Type == type) return true;
  }
  return false;
}

struct SecretTable {
  std::shared_mutex mu;
  std::map<std::string, std::vector<std::string>, std::less<>> by_type = {
      {std::string(kTypeEmail), {"password"}},
      {std::string(kTypeNtfy), {"token"}},
      {std::string(kTypeTelegram), {"token"}},
  };
};

global::Installed<SecretTable> InstallSecretTable() { return global::Install<SecretTable>(); }

namespace {

SecretTable& Secrets() { return global::SlotOf<SecretTable>().Get(); }

}  // namespace

void RegisterSecretFields(std::string_view type, std::vector<std::string> keys) {
  std::unique_lock lock(Secrets().mu);
  Secrets().by_type[std::string(type)] = std::move(keys);
}

std::vector<std::string> SecretFields(std::string_view type) {
  std::shared_lock lock(Secrets().mu);
  auto it = Secrets().by_type.find(type);
  return it == Secrets().by_type.end() ? std::vector<std::string>{} : it->second;
}

global::Error SealSecrets(ServiceConnection& c) {
  if (!c.Config.is_object()) return {};
  const auto keys = SecretFields(c.Type);
  if (keys.empty()) return {};
  for (const auto& key : keys) {
    auto it = c.Config.find(key);
    if (it == c.Config.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return global::Errorf("config field %q requires encryption but value is not a string", key);
    }
    const auto& plain = it->get_ref<const std::string&>();
    if (plain.empty()) continue;
    auto sealed = enc::ForUser(c.UserID)->Encrypt(plain);
    if (!sealed.ok()) return global::Errorf("failed to encrypt config field %q: %w", key, sealed.error());
    *it = std::move(*sealed);
  }
  return {};
}

void OpenSecrets(ServiceConnection& c) {
  if (!c.Config.is_object()) return;
  const auto keys = SecretFields(c.Type);
  if (keys.empty()) return;
  for (const auto& key : keys) {
    auto it = c.Config.find(key);
    if (it == c.Config.end() || !it->is_string()) continue;
    const auto& sealed = it->get_ref<const std::string&>();
    if (sealed.empty()) continue;
    auto plain = enc::ForUser(c.UserID)->Decrypt(sealed);
    if (plain.ok()) *it = std::move(*plain);
  }
}

namespace {

ServiceConnection Masked(const ServiceConnection& c) {
  ServiceConnection out = c;
  if (!out.Config.is_object()) return out;
  for (const auto& key : SecretFields(c.Type)) {
    auto it = out.Config.find(key);
    if (it != out.Config.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      *it = std::string(kMaskedSecret);
    }
  }
  return out;
}

}  // namespace

json::Raw MaskedJSON(const ServiceConnection& c) { return {rec::ToJSON(Masked(c))}; }

json::Raw MaskedJSON(const std::vector<ServiceConnection>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    rec::AppendJSON(out, Masked(list[i]));
  }
  out += ']';
  return {std::move(out)};
}

}  // namespace notifications
