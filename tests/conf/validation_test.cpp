#include "conf/validation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using conf::ValidationRule;
using json::Value;

struct Case {
  std::string name;
  std::string type;
  Value value;
  std::vector<ValidationRule> rules;
  std::string want;  // empty: passes
};

ValidationRule R(std::string rule, Value param = nullptr, std::string msg = "") {
  return {.Rule = std::move(rule), .Value = std::move(param), .Message = std::move(msg)};
}

TEST(ValidateValue, TypeChecks) {
  const std::vector<Case> cases = {
      {"int from float without fraction", "int", 3.0, {}, ""},
      {"int from int", "int", std::int64_t{-4}, {}, ""},
      {"int with fraction", "int", 3.5, {}, "expected an integer value"},
      {"int from text", "int", "3", {}, "expected an integer value"},
      {"bool", "bool", false, {}, ""},
      {"bool from number", "bool", 1, {}, "expected a boolean value"},
      {"time with fraction", "time", "2024-05-01T10:00:00.5Z", {}, ""},
      {"time date only", "time", "2024-05-01", {}, "expected an RFC3339 timestamp"},
      {"time from number", "time", 17, {}, "expected a timestamp"},
      {"string", "string", "", {}, ""},
      {"string from list", "string", Value::array({"a"}), {}, "expected a string value"},
      {"keyval", "keyval", Value::object(), {}, ""},
      {"keyval from list", "keyval", Value::array(), {}, "expected an object value"},
      {"strings", "strings", Value::array({"a", "b"}), {}, ""},
      {"strings with number first", "strings", Value::array({1, "b"}), {}, "entry 0 is not a string"},
      {"strings with number second", "strings", Value::array({"a", nullptr}), {}, "entry 1 is not a string"},
      {"strings from text", "strings", "a", {}, "expected a list of strings"},
      {"unknown type", "float", 1.5, {}, "unsupported setting type: float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = conf::ValidateValue(c.type, c.value, c.rules);
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(ValidateValue, Rules) {
  const std::vector<Case> cases = {
      {"min passes at limit", "int", 1, {R("min", 1)}, ""},
      {"min default text", "int", 0, {R("min", 1)}, "value must be at least 1"},
      {"min own message", "int", 0, {R("min", 1, "The minimum lifetime must be at least 1 hour.")},
       "The minimum lifetime must be at least 1 hour."},
      {"min float limit printed shortest", "int", 0, {R("min", 0.5)}, "value must be at least 0.5"},
      {"max default text", "int", 11, {R("max", 10)}, "value must be at most 10"},
      {"max on float value read back", "int", 10.0, {R("max", 10)}, ""},
      {"min with text parameter ignores message", "int", 9, {R("min", "5", "never shown")},
       "rule \"min\" requires numeric values"},
      {"max on text value", "string", "x", {R("max", 3)}, "rule \"max\" requires numeric values"},
      {"regex passes unanchored search", "string", "a b", {R("regex", "b")}, ""},
      {"regex anchored fails", "string", "a b", {R("regex", "^[a-z]+$")}, "value does not match the required pattern"},
      {"regex message", "string", "a b", {R("regex", "^[a-z]+$", "letters only")}, "letters only"},
      {"regex non-text parameter is empty pattern", "string", "abc", {R("regex", 5)}, ""},
      {"regex does not compile", "string", "abc", {R("regex", "(")},
       "invalid regex in validation rule: missing ): ("},
      {"regex on keyval", "keyval", Value::object(), {R("regex", ".")}, "rule \"regex\" requires a string value"},
      {"regex over list stops at first failing entry", "strings", Value::array({"ok", "no way", "x y"}),
       {R("regex", "^\\w+$", "entry failed")}, "entry failed"},
      {"regex on a number", "int", 1, {R("regex", ".")}, "rule \"regex\" requires a string value"},
      {"required empty text", "string", "", {R("required")}, "value is required"},
      {"required empty list", "strings", Value::array(), {R("required")}, "value is required"},
      {"required empty map", "keyval", Value::object(), {R("required")}, "value is required"},
      {"required zero", "int", 0, {R("required")}, ""},
      {"required false", "bool", false, {R("required")}, ""},
      {"minLength fails", "string", "ab", {R("minLength", 3)}, "value must be at least 3 characters"},
      {"minLength skips empty", "string", "", {R("minLength", 3)}, ""},
      {"minLength counts code points", "string", "\xc3\xa4\xc3\xb6\xc3\xbc", {R("minLength", 3)}, ""},
      {"minLength list stops at first short entry", "strings", Value::array({"", "abcd", "ab"}),
       {R("minLength", 3, "too short")}, "too short"},
      {"maxLength rounds limit", "string", "abcd", {R("maxLength", 3.4)}, "value must be at most 3 characters"},
      {"maxLength invalid utf8 byte counts once", "string", std::string("ab\xff"), {R("maxLength", 3)}, ""},
      {"maxLength text limit", "string", "abcd", {R("maxLength", "3")}, "rule \"maxLength\" requires a numeric limit"},
      {"unknown rule", "string", "a", {R("pattern", ".")}, "unknown validation rule: pattern"},
      {"first failure wins", "int", 0, {R("min", 1, "first"), R("nonsense")}, "first"},
      {"type check before rules", "int", "x", {R("nonsense")}, "expected an integer value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = conf::ValidateValue(c.type, c.value, c.rules);
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(ValidateValue, LengthRuleOnMapNeedsText) {
  auto err = conf::ValidateValue("keyval", Value::object(), {R("minLength", 1)});
  EXPECT_EQ(err.Text(), "rule \"minLength\" requires a string value");
}

// The directory rule asks the file system; the nearest existing ancestor
// decides whether the rest can be made.
TEST(ValidateValue, CreatableDirRule) {
  testsupport::TempDir tmp;
  const std::string file = tmp / "file";
  std::ofstream(file) << "x";
  const std::vector<Case> cases = {
      {"existing directory", "string", tmp.Path(), {R("creatableDir")}, ""},
      {"missing below an existing directory", "string", tmp / "a/b/c", {R("creatableDir")}, ""},
      {"trailing slash", "string", tmp / "a/", {R("creatableDir")}, ""},
      {"a regular file", "string", file, {R("creatableDir")}, "cannot use the directory: " + file + " is not a directory"},
      {"below a regular file", "string", file + "/sub/dir", {R("creatableDir")},
       "cannot use the directory: a part of " + file + "/sub/dir is not a directory"},
      {"relative", "string", "appdata", {R("creatableDir")}, "cannot use the directory: the path must be absolute"},
      {"empty", "string", "", {R("creatableDir")}, "cannot use the directory: the path must be absolute"},
      {"own message", "string", "", {R("creatableDir", nullptr, "Pick a folder.")}, "Pick a folder."},
      {"on a number", "int", 1, {R("creatableDir")}, "rule \"creatableDir\" requires a string value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conf::ValidateValue(c.type, c.value, c.rules).Text(), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "a"));  // judged, not made
}

}  // namespace
