#pragma once
// The setting record: one definition as a part declares it and one stored
// row of table `settings`. Values, options, defaults, rules and dependency
// rules are kept as JSON text.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "global/json.hpp"
#include "global/rec.hpp"

namespace conf {

/// The six setting types.
inline constexpr const char* kTypeString = "string";
inline constexpr const char* kTypeStrings = "strings";
inline constexpr const char* kTypeInt = "int";
inline constexpr const char* kTypeBool = "bool";
inline constexpr const char* kTypeKeyVal = "keyval";
inline constexpr const char* kTypeTime = "time";

/// One check applied to every write of a setting (see ValidateValue).
struct ValidationRule {
  std::string Rule;
  json::Value Value;  // a number limit or a pattern text
  std::string Message;  // replaces the rule's default failure text when set

  static void Describe(rec::Record<ValidationRule>& r);
};

/// A display condition on another setting's value; kept and returned, never
/// evaluated here.
struct DependencyRule {
  std::string Key;  // full key of the other setting
  json::Value Value;
  std::vector<json::Value> Values;
  std::string Effect;  // "hide", "dim" or empty

  static void Describe(rec::Record<DependencyRule>& r);
};

/// A setting definition and a stored row. Plain value.
struct Setting {
  std::int64_t ID = 0;
  std::string Label;
  int Order = 0;
  std::int64_t UserID = 0;
  bool IsUserSpecific = false;
  bool IncludeInUserSettings = false;
  std::string Category;
  std::string Subcategory;
  std::string Key;
  json::Value Value;
  std::string Type;
  std::string GuiType;
  std::map<std::string, json::Value> Options;
  json::Value DefaultValue;
  std::string Description;
  std::string AppID;
  bool Advanced = false;
  bool HideFromSettingsUI = false;
  bool Confidential = false;
  bool Encrypted = false;
  bool HasEncryptedValue = false;  // listings only; not stored
  bool RequiresRestart = false;
  int Version = 0;
  std::vector<ValidationRule> ValidationRules;
  std::vector<DependencyRule> Dependencies;

  static constexpr const char* kTypeName = "conf.Setting";
  static void Describe(rec::Record<Setting>& r);

  /// Called after a row is read: a "bool" value stored as a number becomes
  /// a boolean (exactly 1 is true, any other number false).
  void AfterFind();
};

/// A definition with its key, type, and both its value and default set to
/// `value`; every other field is left at its zero value.
Setting Define(std::string key, std::string type, json::Value value);

}  // namespace conf
