// Reading CSV with relaxed quotes and trimmed leading white space, checked
// against Python's csv module (skipinitialspace, blank lines skipped) where
// the two agree, and against fixed answers where a relaxed quote differs.

#include "csv/reader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Records = std::vector<std::vector<std::string>>;

// Python's reading of `text` with `delimiter`; blank lines left out.
Records PythonRecords(const std::string& text, char delimiter) {
  const auto path = std::filesystem::temp_directory_path() / ("csv-oracle-" + std::to_string(::getpid()) + ".csv");
  std::ofstream(path, std::ios::binary) << text;
  const std::string cmd = "/usr/bin/python3 -c 'import csv,json,sys; "
                          "f=open(sys.argv[1],newline=\"\"); "
                          "print(json.dumps([r for r in csv.reader(f, delimiter=chr(int(sys.argv[2])), skipinitialspace=True) if r]))' " +
                          path.string() + " " + std::to_string(static_cast<int>(delimiter));
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove(path);
  auto j = nlohmann::json::parse(out, nullptr, false);
  EXPECT_TRUE(j.is_array()) << "oracle said: " << out;
  return j.is_array() ? j.get<Records>() : Records{};
}

Records Read(const std::string& text, char delimiter) {
  csv::Reader r(text, {.delimiter = delimiter, .lazy_quotes = true, .trim_leading_space = true});
  auto got = r.ReadAll();
  EXPECT_TRUE(got.ok()) << got.error().Text();
  return got.ok() ? *got : Records{};
}

TEST(CSVReader, AgreesWithPythonOnDelimitersQuotesAndLineBreaks) {
  struct Case {
    std::string name;
    std::string text;
    char delimiter;
  };
  const std::vector<Case> cases = {
      {"comma with header", "ts,asset,amount\n2024-01-01,BTC,1.5\n2024-01-02,ETH,2\n", ','},
      {"tab", "a\tb\tc\n1\t 2\t3\n", '\t'},
      {"empty tab fields survive the trimming", "a\t\tc\n\t\t3\n", '\t'},
      {"semicolon keeps commas", "price;note\n1,5;\"a;b\"\n", ';'},
      {"quoted line break", "id,text\n1,\"two\nlines\"\n2,plain\n", ','},
      {"doubled quotes", "q\n\"say \"\"hi\"\"\"\n", ','},
      {"leading blanks dropped, trailing kept", "a,b\n  x , y\n", ','},
      {"blank lines skipped", "a,b\n\n1,2\n\n\n3,4\n", ','},
      {"crlf line ends", "a,b\r\n1,2\r\n", ','},
      {"no final line break", "a,b\n1,2", ','},
      {"empty fields", ",,\n1,,3\n", ','},
      {"quote after blanks opens a quoted field", "a,b\n1, \"x,y\"\n", ','},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.text, c.delimiter), PythonRecords(c.text, c.delimiter));
  }
}

TEST(CSVReader, RelaxedQuotesKeepStrayQuotesAsText) {
  struct Case {
    std::string name;
    std::string text;
    Records want;
  };
  const std::vector<Case> cases = {
      {"quote inside a quoted field", "\"ab\"c\",d\n", {{"ab\"c", "d"}}},
      {"quote inside an unquoted field", "5\" disk,x\n", {{"5\" disk", "x"}}},
      {"unterminated quote runs to the end", "a,\"open\n", {{"a", "open\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.text, ','), c.want);
  }
}

TEST(CSVReader, ARecordWithAnotherFieldCountStopsTheReadNamingItsLine) {
  csv::Reader r("a,b\n1,2\n1,2,3\n4,5\n", {.lazy_quotes = true, .trim_leading_space = true});
  auto got = r.ReadAll();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "record on line 3: wrong number of fields");

  // The line is where the record starts, past a quoted line break.
  csv::Reader spanning("a,b\n\"x\ny\",2\n1\n", {.lazy_quotes = true});
  auto err = spanning.ReadAll();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Text(), "record on line 4: wrong number of fields");
}

TEST(CSVReader, StrictQuotesRefuseStrayQuotes) {
  csv::Reader bare("a\"b,c\n", {});
  auto got = bare.ReadAll();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "parse error on line 1, column 2: bare \" in non-quoted field");
}

TEST(CSVReader, RecordCapIsEnforced) {
  csv::Reader r("1\n2\n3\n", {.max_records = 2});
  auto got = r.ReadAll();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "too many records");
  csv::Reader fits("1\n2\n", {.max_records = 2});
  EXPECT_TRUE(fits.ReadAll().ok());
}

}  // namespace
