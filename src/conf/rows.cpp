#include "conf/rows.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "conf/internal/registry.hpp"

namespace conf {
namespace {

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

}  // namespace

SectionHeading HeadingOf(Section section, std::string_view product) {
  switch (section) {
    case Section::kClientState: return {"", ""};
    case Section::kGeneral: return {"", ""};
    case Section::kSecurity: return {"Security", ""};
    case Section::kSecurityTLS: return {"Security", "TLS"};
    case Section::kSecurityConnections: return {"Security", "Connections"};
    case Section::kSecuritySignInNotification: return {"Security", "Sign-In Notification"};
    case Section::kProfilePicture: return {"Profile", "Profile Picture"};
    case Section::kRegistration: return {"Registration", ""};
    case Section::kStorage: return {"Storage", ""};
    case Section::kAI: return {"AI", ""};
    case Section::kAIChatHistory: return {"AI", "Chat History"};
    case Section::kAIDictation: return {"AI", "Dictation"};
    case Section::kAppearanceTheme: return {"Appearance", "Theme"};
    case Section::kAppearanceBranding: return {"Appearance", "Branding"};
    case Section::kAppearanceDateTime: return {"Appearance", "Date and Time"};
    case Section::kAppearanceNumbers: return {"Appearance", "Numbers"};
    case Section::kNotifications: return {"Notifications", ""};
    case Section::kScheduler: return {"Scheduler", ""};
    case Section::kSystemMonitor: return {"System", "Monitor"};
    case Section::kSystemUpdates: return {"System", "Updates"};
    case Section::kDeveloper: return {"Developer", ""};
    case Section::kOnlineServices: return {std::string(product) + " Online Services", ""};
    case Section::kDDNS: return {"DDNS", ""};
    case Section::kLoggingOutput: return {"Logging", "Output Destinations"};
    case Section::kLoggingDatabase: return {"Logging", "Database Logging"};
    case Section::kLoggingRequest: return {"Logging", "Request Logging"};
  }
  return {"", ""};
}

Rows::Rows(edition::Edition edition) : edition_(std::move(edition)) {}

void Rows::In(Section section, Rank rank) {
  section_ = section;
  rank_ = rank;
}

Setting& Rows::Add(std::string key, const char* type, json::Value value, std::string_view flags, std::string label,
                   int version, int order) {
  Setting s = Define(std::move(key), type, std::move(value));
  s.Label = std::move(label);
  s.Version = version;
  s.Order = order;
  auto heading = HeadingOf(section_, edition_.Branding.ProductName);
  s.Category = std::move(heading.category);
  s.Subcategory = std::move(heading.subcategory);
  for (char f : flags) {
    switch (f) {
      case 'U': s.IsUserSpecific = true; break;
      case 'I': s.IncludeInUserSettings = true; break;
      case 'A': s.Advanced = true; break;
      case 'H': s.HideFromSettingsUI = true; break;
      case 'R': s.RequiresRestart = true; break;
      case 'C': s.Confidential = true; break;
      case 'E': s.Encrypted = true; break;
      default: break;  // 'G': global is the default
    }
  }
  rows_.push_back({section_, rank_, std::move(s)});
  return rows_.back().setting;
}

Setting& Rows::Add(const IntKey& k, std::string_view flags, std::string label, int version, int order) {
  return Add(std::string(k.name), kTypeInt, k.fallback, flags, std::move(label), version, order);
}
Setting& Rows::Add(const BoolKey& k, std::string_view flags, std::string label, int version, int order) {
  return Add(std::string(k.name), kTypeBool, k.fallback, flags, std::move(label), version, order);
}
Setting& Rows::Add(const TextKey& k, std::string_view flags, std::string label, int version, int order) {
  return Add(std::string(k.name), kTypeString, std::string(k.fallback), flags, std::move(label), version, order);
}
Setting& Rows::Add(const TextListKey& k, std::string_view flags, std::string label, int version, int order) {
  json::Value list = json::Value::array();
  for (auto v : k.fallback) list.push_back(std::string(v));
  return Add(std::string(k.name), kTypeStrings, std::move(list), flags, std::move(label), version, order);
}
Setting& Rows::Add(const KeyValKey& k, std::string_view flags, std::string label, int version, int order) {
  return Add(std::string(k.name), kTypeKeyVal, json::Value::object(), flags, std::move(label), version, order);
}
Setting& Rows::Add(const TimeKey& k, std::string_view flags, std::string label, int version, int order) {
  return Add(std::string(k.name), kTypeTime, kZeroTime, flags, std::move(label), version, order);
}
Setting& Rows::AddComputed(const TextKey& k, json::Value value, std::string_view flags, std::string label,
                           int version, int order) {
  return Add(std::string(k.name), kTypeString, std::move(value), flags, std::move(label), version, order);
}

void Rows::FollowsEdition(std::string_view key) { followers_.emplace_back(key); }

void Rows::Generated(std::string_view key) { generated_.emplace_back(key); }

void Rows::WasDefault(std::string_view key, json::Value earlier, json::Value now) {
  earlier_.push_back({std::string(key), std::move(earlier), std::move(now)});
}

ValidationRule Rows::Min(std::int64_t v, std::string msg) {
  return {.Rule = "min", .Value = v, .Message = std::move(msg)};
}
ValidationRule Rows::Max(std::int64_t v, std::string msg) {
  return {.Rule = "max", .Value = v, .Message = std::move(msg)};
}
DependencyRule Rows::On(std::string_view key, std::string effect) {
  return {.Key = "app." + std::string(key), .Value = true, .Values = {}, .Effect = std::move(effect)};
}

std::vector<Setting> Rows::Take() {
  std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
    if (a.section != b.section) return static_cast<int>(a.section) < static_cast<int>(b.section);
    return static_cast<int>(a.rank) < static_cast<int>(b.rank);
  });
  std::vector<Setting> out;
  out.reserve(rows_.size());
  for (auto& r : rows_) out.push_back(std::move(r.setting));
  rows_.clear();
  return out;
}

std::function<std::optional<Setting>(const Setting& stored, const Setting& candidate)> UpgradeEarlierDefaults(
    std::string_view app_id, std::vector<EarlierDefault> earlier) {
  for (auto& e : earlier) e.key = std::string(app_id) + "." + e.key;
  return [earlier = std::move(earlier)](const Setting& stored, const Setting& candidate) -> std::optional<Setting> {
    Setting out = candidate;
    for (const auto& e : earlier) {
      if (stored.Key != e.key || stored.Value != e.was) continue;
      out.Value = e.now.is_null() ? candidate.DefaultValue : e.now;
      break;
    }
    return out;
  };
}

std::string InitialAppDataPath() {
  std::error_code ec;
  auto p = std::filesystem::absolute("./appdata", ec);
  if (ec) return "./appdata";
  return p.lexically_normal().string();
}

void SetPartRows(std::vector<RowDeclarer> declarers) {
  auto& st = internal::State();
  std::lock_guard lock(st.part_rows_mu);
  st.part_rows = std::move(declarers);
}

std::vector<RowDeclarer> PartRows() {
  auto& st = internal::State();
  std::lock_guard lock(st.part_rows_mu);
  return st.part_rows;
}

}  // namespace conf
