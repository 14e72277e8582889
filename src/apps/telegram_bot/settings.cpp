#include "apps/telegram_bot/settings.hpp"

namespace telegram_bot {

namespace {

conf::Setting Base(std::string_view key, std::string label, const char* type, json::Value def, std::string category,
                   std::string description) {
  conf::Setting s = conf::Define(std::string(key), type, std::move(def));
  s.Label = std::move(label);
  s.Category = std::move(category);
  s.Description = std::move(description);
  s.IsUserSpecific = true;
  return s;
}

}  // namespace

std::vector<conf::Setting> SettingDefinitions() {
  conf::Setting token = Base(kToken.name, "Bot Token", conf::kTypeString, "", "Bot",
                             "Telegram bot API token issued by @BotFather. Leave empty to disable the bot for this user.");
  token.Encrypted = true;
  conf::Setting keep = Base(kKeepAlive.name, "Keep In Memory", conf::kTypeBool, false, "Performance",
                            "If enabled, the Telegram Bot app UI will be kept in memory for faster subsequent access.");
  keep.Advanced = true;
  conf::Setting enabled = Base(kEnabled.name, "Bot Enabled", conf::kTypeBool, true, "", "");
  enabled.HideFromSettingsUI = true;
  conf::Setting tutorial = Base(kShowTutorial.name, "Show Tutorial", conf::kTypeBool, true, "", "");
  tutorial.HideFromSettingsUI = true;
  return {token, keep, enabled, tutorial};
}

}  // namespace telegram_bot
