#include "plugin_common/utils/parsing.hpp"

#include <gtest/gtest.h>

#include "plugin_common/utils/map_parsing.hpp"

namespace plugin_common::utils {
namespace {

json::Value J(std::string_view text) { return json::Parse(text).value(); }

TEST(NormalizeStringsAny, KeepsTrimmedTextsOfALooseList) {
  struct Case {
    const char* input;
    std::vector<std::string> want;
  } cases[] = {
      {R"([" a ", "", 5, "b"])", {"a", "b"}},
      {R"(["x", null, true, {"k":"v"}, ["y"], "\t y \n"])", {"x", "y"}},
      {R"(["\u00a0nbsp\u3000", "\u2003"])", {"nbsp"}},  // Unicode spaces trim too
      {R"([])", {}},
      {R"("single text")", {}},
      {R"(null)", {}},
      {R"(42)", {}},
      {R"({"a":"b"})", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.input);
    EXPECT_EQ(NormalizeStringsAny(J(tc.input)), tc.want);
  }
}

TEST(TrimSpace, StopsAtTheFirstNonSpace) {
  EXPECT_EQ(TrimSpace("  a b  "), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0" "x" "\xE2\x80\x80"), "x");
  // A lone continuation byte or a truncated sequence is not a space.
  EXPECT_EQ(TrimSpace("\xA0x\xE2\x80"), "\xA0x\xE2\x80");
  EXPECT_EQ(TrimSpace(" \t\r\n"), "");
}

struct Probe {
  std::int64_t Limit = 0;
  std::string Name;
  std::string Code;
  global::Time At;
  bool Flag = false;
  static void Describe(rec::Record<Probe>& r) {
    r.Name("utils.Probe");
    r.Field("Limit", &Probe::Limit).Json("limit").Map("limit");
    r.Field("Name", &Probe::Name).Json("name").Map("name").Rules("required");
    r.Field("Code", &Probe::Code).Json("code");  // no map key: found by its name, any case
    r.Field("At", &Probe::At).Json("at").Map("at");
    r.Field("Flag", &Probe::Flag).Json("flag").Map("flag");
  }
};

TEST(MapToStruct, ConvertsWeaklyAndMatchesKeysWithoutCase) {
  Probe p;
  auto err = MapToStruct(J(R"({"limit":"100","NAME":"n","code":42,"at":"2024-03-10T23:30:00.123456789Z",
                               "flag":"true","unknown":1})"),
                         p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p.Limit, 100);
  EXPECT_EQ(p.Name, "n");
  EXPECT_EQ(p.Code, "42");
  EXPECT_EQ(p.At.UnixNano(), 1710113400123456789);
  EXPECT_TRUE(p.Flag);
}

TEST(MapToStruct, ReportsDecodingAndValidationFailures) {
  Probe p;
  auto missing = MapToStruct(J(R"({"limit":1})"), p);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Text().rfind("validation failed: ", 0), 0u) << missing.Text();
  EXPECT_NE(missing.Text().find("Name"), std::string::npos) << missing.Text();
  EXPECT_TRUE(missing.Unwrap()) << "the validator's error stays reachable";

  auto bad = MapToStruct(J(R"({"limit":"ten","name":"n"})"), p);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Text().rfind("failed to parse map into struct: ", 0), 0u) << bad.Text();

  auto bad_time = MapToStruct(J(R"({"name":"n","at":"10/03/2024"})"), p);
  ASSERT_TRUE(bad_time);
  EXPECT_EQ(bad_time.Text().rfind("failed to parse map into struct: ", 0), 0u) << bad_time.Text();
}

}  // namespace
}  // namespace plugin_common::utils
