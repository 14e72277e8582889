// The CSV import's pieces without a server: timestamps, cell conversions,
// column keys and the text of script results.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "apps/taxes/csv_import.hpp"
#include "support/temp_dir.hpp"

namespace {

using taxes::FieldMap;

TEST(TaxesCsvImport, TimestampsInTheNineFormsAndNothingElse) {
  struct Case {
    std::string text;
    std::string want;  // RFC 3339 in the parsed zone; empty: refused
  };
  const std::vector<Case> cases = {
      {"2024-03-15T14:30:00Z", "2024-03-15T14:30:00Z"},
      {"2024-03-15T14:30:00+02:00", "2024-03-15T14:30:00+02:00"},
      {"2024-03-15T14:30:00", "2024-03-15T14:30:00Z"},
      {"2024-03-15 14:30:00", "2024-03-15T14:30:00Z"},
      {"2024-03-15 14:30:00.250", "2024-03-15T14:30:00.25Z"},
      {"2024-03-15 9:30:00", "2024-03-15T09:30:00Z"},
      {"2024-03-15 14:30", "2024-03-15T14:30:00Z"},
      {"2024-03-15", "2024-03-15T00:00:00Z"},
      {"15.03.2024 14:30:00", "2024-03-15T14:30:00Z"},
      {"15.03.2024", "2024-03-15T00:00:00Z"},
      {"03/15/2024 14:30:00", "2024-03-15T14:30:00Z"},
      {"03/15/2024", "2024-03-15T00:00:00Z"},
      {"2024-3-15", ""},
      {"15.3.2024", ""},
      {"", ""},
      {"yesterday", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = taxes::ParseTimestamp(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().Text(), "unrecognized time format");
    } else {
      ASSERT_TRUE(t.ok()) << t.error().Text();
      EXPECT_EQ(t->Format(global::kRFC3339Nano), c.want);
    }
  }
}

TEST(TaxesCsvImport, CellsConvertByTheirTargetField) {
  const global::Time now = global::Time::Date(2025, 1, 1, 0, 0, 0, 0, global::Location::UTC());
  auto t = taxes::BuildTradeFromMap({{"action", "SELL"}, {"orderType", "Maker"}, {"price", "1,234.5"},
                                     {"amount", "1e-3"}, {"isDerivative", "1"}, {"isPhysical", "TRUE"},
                                     {"isMarginTrade", "true"}, {"feeAmount", "0.5"}, {"unknown", "x"}},
                                    9, now);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Action, taxes::types::TradeAction::kSell);
  EXPECT_EQ(t->OrderType, taxes::types::OrderType::kMaker);
  EXPECT_EQ(t->Price.String(), "0") << "unparsable decimals are zero";
  EXPECT_EQ(t->Amount.String(), "0.001");
  EXPECT_TRUE(t->Props.IsDerivative);
  EXPECT_FALSE(t->Props.IsPhysical) << "flags are not lower-cased";
  EXPECT_TRUE(t->Props.IsMarginTrade);
  EXPECT_EQ(t->Fee.Amount.String(), "0.5");
  EXPECT_EQ(t->UserID, 9u);
  EXPECT_EQ(t->Status, "imported");
  EXPECT_EQ(t->ImportedAt, now);
  EXPECT_EQ(taxes::BuildTradeFromMap({{"action", "short"}}, 9, now)->Action, taxes::types::TradeAction::kBuy);

  struct Case {
    std::string action;
    taxes::types::TransferAction want;
  };
  for (const Case& c : std::vector<Case>{{"Withdrawal", taxes::types::TransferAction::kWithdrawal},
                                         {"1", taxes::types::TransferAction::kWithdrawal},
                                         {"withdraw", taxes::types::TransferAction::kDeposit},
                                         {"DEPOSIT", taxes::types::TransferAction::kDeposit}}) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(taxes::BuildTransferFromMap({{"action", c.action}}, 1, now)->Action, c.want);
  }
  auto bad = taxes::BuildTransferFromMap({{"ts", "2024-3-15"}}, 1, now);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "invalid timestamp \"2024-3-15\": unrecognized time format");
}

TEST(TaxesCsvImport, ColumnsAreKeyedByHeaderElseByIndex) {
  auto data = taxes::ParseCsvData("a\t\tc\n1\t2\t3\n", "tab", true);
  ASSERT_TRUE(data.ok());
  ASSERT_TRUE(data->headers);
  EXPECT_EQ(taxes::RowToMap(data->headers, data->rows[0]),
            (taxes::RowMap{{"a", "1"}, {"1", "2"}, {"c", "3"}}));
  auto bare = taxes::ParseCsvData("1;2\n", ";;", false);
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->headers);
  EXPECT_EQ(taxes::RowToMap(bare->headers, bare->rows[0]), (taxes::RowMap{{"0", "1"}, {"1", "2"}}));
  auto dup = taxes::ParseCsvData("x,x\n1,2\n", "", true);
  EXPECT_EQ(taxes::RowToMap(dup->headers, dup->rows[0]), (taxes::RowMap{{"x", "2"}})) << "the later column wins";
  auto only_header = taxes::ParseCsvData("a,b\n", ",", true);
  ASSERT_TRUE(only_header.ok());
  EXPECT_TRUE(only_header->rows.empty());
  EXPECT_EQ(*only_header->headers, (csv::Record{"a", "b"}));
}

TEST(TaxesCsvImport, ScriptNumbersAreShortestWithExponentsOutsideTheEverydayRange) {
  struct Case {
    double v;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{123456789012345680000.0, "123456789012345680000"},
                                         {1e20, "100000000000000000000"},
                                         {1e21, "1e+21"},
                                         {1.5e21, "1.5e+21"},
                                         {0.0001, "0.0001"},
                                         {0.00012, "0.00012"},
                                         {0.00009999, "9.999e-05"},
                                         {0.00001, "1e-05"},
                                         {0.000001, "1e-06"},
                                         {1e-7, "1e-07"},
                                         {-2.5e-7, "-2.5e-07"},
                                         {1e-10, "1e-10"},
                                         {42, "42"},
                                         {-1234.5, "-1234.5"},
                                         {0.1 + 0.2, "0.30000000000000004"},
                                         {1.5e300, "1.5e+300"},
                                         {1.7976931348623157e308, "1.7976931348623157e+308"},
                                         {5e-324, "5e-324"},
                                         {1152921504606846976.0, "1152921504606847000"},
                                         {-0.0, "0"},
                                         {std::nan(""), "NaN"},
                                         {HUGE_VAL, "Infinity"},
                                         {-HUGE_VAL, "-Infinity"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(taxes::FormatScriptNumber(c.v), c.want);
  }
}

// node's shortest digits (toExponential without an argument) laid out in
// the cell form: plain for decimal exponents from -4 to 20, else the
// mantissa and an exponent of at least two digits.
TEST(TaxesCsvImport, ScriptNumbersMatchNodesShortestDigitsOnRandomDoubles) {
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "no node to compare with";
  // Doubles of every magnitude from their bit patterns (seeded: the same
  // run every time), with the finite ones kept.
  std::mt19937_64 gen(20240611);
  std::vector<double> values;
  std::string input;
  while (values.size() < 3000) {
    const std::uint64_t bits = gen();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    // Every fourth one from the everyday range, where plain digits apply.
    if (values.size() % 4 == 0) v = std::ldexp(v, -std::ilogb(v)) * std::pow(10.0, static_cast<int>(gen() % 40) - 12);
    values.push_back(v);
    char hex[32];
    std::uint64_t written = 0;
    std::memcpy(&written, &v, sizeof v);
    std::snprintf(hex, sizeof hex, "%016llx\n", static_cast<unsigned long long>(written));
    input += hex;
  }
  testsupport::TempDir dir;
  const std::string in = dir.Write("in.txt", input);
  const std::string js = dir.Write(
      "print.js",
      "const lines=require('fs').readFileSync(process.argv[2],'utf8').trim().split('\\n');\n"
      "const b=Buffer.alloc(8);\n"
      "const form=v=>{const [m,e]=v.toExponential().split('e');const x=parseInt(e);\n"
      "  if(x<-4||x>=21)return m+'e'+(x<0?'-':'+')+String(Math.abs(x)).padStart(2,'0');return String(v);};\n"
      "process.stdout.write(lines.map(h=>{b.writeBigUInt64BE(BigInt('0x'+h));return form(b.readDoubleBE());})"
      ".join('\\n')+'\\n');\n");
  FILE* p = ::popen(("/usr/bin/node " + js + " " + in).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  std::size_t pos = 0;
  for (double v : values) {
    const std::size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    ASSERT_EQ(taxes::FormatScriptNumber(v), out.substr(pos, nl - pos)) << std::hexfloat << v;
    pos = nl + 1;
  }
}

}  // namespace
