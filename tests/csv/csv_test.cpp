// Records as RFC 4180 writes them: quoting only where needed, doubled quotes.

#include "csv/csv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CSV, QuotesFieldsThatHoldSpecialCharacters) {
  struct Case {
    std::string name;
    std::vector<std::string_view> fields;
    char delimiter;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", {"1", "INFO", "started"}, ',', "1,INFO,started\n"},
      {"empty fields", {"", "x", ""}, ',', ",x,\n"},
      {"comma", {"a,b"}, ',', "\"a,b\"\n"},
      {"quote doubled", {R"(say "hi")"}, ',', "\"say \"\"hi\"\"\"\n"},
      {"line feed", {"two\nlines"}, ',', "\"two\nlines\"\n"},
      {"carriage return", {"a\rb"}, ',', "\"a\rb\"\n"},
      {"leading blank", {" padded"}, ',', "\" padded\"\n"},
      {"leading tab", {"\tx"}, ',', "\"\tx\"\n"},
      {"leading no-break space", {"\xC2\xA0x"}, ',', "\"\xC2\xA0x\"\n"},
      {"leading ideographic space", {"\xE3\x80\x80x"}, ',', "\"\xE3\x80\x80x\"\n"},
      {"inner blank stays bare", {"a b"}, ',', "a b\n"},
      {"other leading multibyte stays bare", {"\xE2\x82\xAC" "5"}, ',', "\xE2\x82\xAC" "5\n"},
      {"backslash full stop", {"\\."}, ',', "\"\\.\"\n"},
      {"backslash full stop inside", {"a\\."}, ',', "a\\.\n"},
      {"other delimiter leaves commas", {"a,b", "c;d"}, ';', "a,b;\"c;d\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    csv::AppendRecord(out, c.fields, c.delimiter);
    EXPECT_EQ(out, c.want);
  }
}

TEST(CSV, AppendsRecordsOneAfterAnother) {
  std::string out;
  csv::AppendRecord(out, {"ID", "Message"});
  csv::AppendRecord(out, {"7", "x,y"});
  EXPECT_EQ(out, "ID,Message\n7,\"x,y\"\n");
}

}  // namespace
