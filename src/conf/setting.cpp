#include "conf/setting.hpp"

namespace conf {

void ValidationRule::Describe(rec::Record<ValidationRule>& r) {
  r.Name("conf.ValidationRule");
  r.Field("Rule", &ValidationRule::Rule).Json("rule");
  r.Field("Value", &ValidationRule::Value).Json("value");
  r.Field("Message", &ValidationRule::Message).Json("message");
}

void DependencyRule::Describe(rec::Record<DependencyRule>& r) {
  r.Name("conf.DependencyRule");
  r.Field("Key", &DependencyRule::Key).Json("key");
  r.Field("Value", &DependencyRule::Value).Json("value");
  r.Field("Values", &DependencyRule::Values).Json("values");
  r.Field("Effect", &DependencyRule::Effect).Json("effect");
}

void Setting::Describe(rec::Record<Setting>& r) {
  r.Name("conf.Setting").Table("settings");
  r.Field("ID", &Setting::ID).Json("id").Column("id").PrimaryKey().AutoIncrement();
  r.Field("Label", &Setting::Label).Json("label").Column("label").Rules("required");
  r.Field("Order", &Setting::Order).Json("order").Column("order").Rules("gte=0");
  r.Field("UserID", &Setting::UserID).Json("userId").Column("user_id").Index().Rules("gte=0");
  r.Field("IsUserSpecific", &Setting::IsUserSpecific).Json("isUserSpecific").Column("is_user_specific").Index();
  r.Field("IncludeInUserSettings", &Setting::IncludeInUserSettings)
      .Json("includeInUserSettings")
      .Column("include_in_user_settings");
  r.Field("Category", &Setting::Category).Json("category").Column("category");
  r.Field("Subcategory", &Setting::Subcategory).Json("subcategory").Column("subcategory");
  r.Field("Key", &Setting::Key).Json("key").Column("key").Index();
  r.Field("Value", &Setting::Value).Json("value").Column("value");
  r.Field("Type", &Setting::Type)
      .Json("type")
      .Column("type")
      .Rules("required,oneof=string strings int bool keyval time");
  r.Field("GuiType", &Setting::GuiType)
      .Json("guiType")
      .Column("gui_type")
      .Rules("omitempty,oneof=dateFormat timeFormat themeSelector signinNotification notificationService "
             "notificationConfig browserNotifications button pluginRepoDirectory colorpicker imageUpload");
  r.Field("Options", &Setting::Options).Json("options").Column("options");
  r.Field("DefaultValue", &Setting::DefaultValue).Json("defaultValue").Column("default_value");
  r.Field("Description", &Setting::Description).Json("description").Column("description");
  r.Field("AppID", &Setting::AppID).Json("appId").Column("app_id");
  r.Field("Advanced", &Setting::Advanced).Json("advanced").Column("advanced");
  r.Field("HideFromSettingsUI", &Setting::HideFromSettingsUI)
      .Json("hideFromSettingsUI")
      .Column("hide_from_settings_ui");
  r.Field("Confidential", &Setting::Confidential).Json("confidential").Column("confidential");
  r.Field("Encrypted", &Setting::Encrypted).Json("encrypted").Column("encrypted");
  r.Field("HasEncryptedValue", &Setting::HasEncryptedValue).Json("hasEncryptedValue").NoColumn();
  r.Field("RequiresRestart", &Setting::RequiresRestart).Json("requiresRestart").Column("requires_restart");
  r.Field("Version", &Setting::Version).Json("version").Column("version").Rules("gte=0");
  r.Field("ValidationRules", &Setting::ValidationRules).Json("validationRules").Column("validation_rules");
  r.Field("Dependencies", &Setting::Dependencies).Json("dependencies").Column("dependencies");
}

void Setting::AfterFind() {
  if (Type != kTypeBool || !Value.is_number()) return;
  if (Value.is_number_float()) {
    Value = Value.get<double>() == 1.0;
  } else if (Value.is_number_unsigned()) {
    Value = Value.get<std::uint64_t>() == 1;
  } else {
    Value = Value.get<std::int64_t>() == 1;
  }
}

Setting Define(std::string key, std::string type, json::Value value) {
  Setting s;
  s.Key = std::move(key);
  s.Type = std::move(type);
  s.DefaultValue = value;
  s.Value = std::move(value);
  return s;
}

}  // namespace conf
