#include "plugin_common/tax/records.hpp"

#include <gtest/gtest.h>

#include "golden.hpp"

namespace plugin_common::tax {
namespace {

using plugin_common::testing::ExpectGolden;

// Golden files checked by hand against the record declarations: keys in
// declared order, "matches", "records", "keys", "id", "value" and "error"
// absent when empty, every decimal a JSON string.
TEST(TaxRecordsTest, AnswersMatchTheirGoldenForms) {
  FifoDisposeResponse none{.Result = true, .MatchedAmount = "0", .UnmatchedAmount = "2.5"};
  ExpectGolden("tax_dispose_no_matches", rec::ToJSON(none));

  auto l2_ts = global::ParseRFC3339("2024-02-01T11:00:00.75+01:00");
  ASSERT_TRUE(l2_ts.ok());
  FifoDisposeResponse two{.Result = true,
                          .Matches = {{"L1", FormatTime(global::Time::Date(2024, 1, 1, 10, 0, 0, 0, global::Location::UTC())),
                                       "1", "100", "1", 60},
                                      {"L2", FormatTime(*l2_ts), "0.5", "75", "0", 29}},
                          .MatchedAmount = "1.5",
                          .UnmatchedAmount = "0"};
  ExpectGolden("tax_dispose_matches", rec::ToJSON(two));

  FifoDisposeResponse failed{.Error = "invalid amount: can't convert x to decimal"};
  ExpectGolden("tax_dispose_error", rec::ToJSON(failed));

  ExpectGolden("tax_records_empty",
               rec::ToJSON(PluginGetRecordsResponse{.Result = true, .Page = 1, .PageSize = 100}));
  ExpectGolden("tax_kv_list_empty", rec::ToJSON(PluginKVListResponse{.Result = true}));
  ExpectGolden("tax_submit_skipped", rec::ToJSON(PluginSubmitResult{.Result = true}));
  ExpectGolden("tax_submit_created", rec::ToJSON(PluginSubmitResult{.Result = true, .ID = 42}));
  ExpectGolden("tax_kv_get_found", rec::ToJSON(PluginKVGetResponse{
                                       .Result = true, .Value = "AAEC/w==", .Found = true}));
  ExpectGolden("tax_kv_get_missing", rec::ToJSON(PluginKVGetResponse{.Result = true}));
  ExpectGolden("tax_move_empty", rec::ToJSON(FifoMoveLotsResponse{
                                     .Result = true, .MovedAmount = "0", .Shortfall = "3"}));

  PluginRecord transfer{.ID = 7, .UID = "transfer:7", .TxID = "t-7", .Ts = "2024-05-01T08:00:00Z",
                        .Account = "Kraken", .RecordType = "transfer", .Asset = "BTC", .Amount = "0.25",
                        .Action = 1, .OrderType = -1, .Price = "0", .PriceC = "61000", .Value = "0",
                        .ValueC = "15250", .QuotePriceC = "0", .Fee = "0.0001", .FeeCurrency = "BTC",
                        .FeeC = "6.1", .FeePriceC = "61000", .QuoteFeeAmount = "0", .Source = "Kraken",
                        .Destination = "wallet", .TransferCategory = "self", .Status = "converted"};
  ExpectGolden("tax_record_transfer", rec::ToJSON(transfer));
}

// Requests as plugins send them: what the strict reader accepts and what it
// refuses as invalid JSON.
TEST(TaxRecordsTest, ReaderIsStrictAboutDecimalsAndBase64) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"decimal as text", R"({"account":"A","asset":"BTC","ts":"2024-01-01T00:00:00Z","amount":"1.5"})", true},
      {"decimal as number", R"({"account":"A","asset":"BTC","ts":"2024-01-01T00:00:00Z","amount":1.5})", false},
      {"whole number as decimal", R"({"amount":2})", false},
      {"unknown key ignored", R"({"amount":"1","extra":[1,2]})", true},
      {"key in other case", R"({"AMOUNT":"3"})", true},
      {"not an object", R"([1])", false},
      {"broken text", R"({"amount":"1")", false},
  };
  for (const auto& c : cases) {
    FifoDisposeRequest req;
    auto err = ReadRequest(c.json, req);
    EXPECT_EQ(!err, c.ok) << c.name << ": " << (err ? err.Text() : "");
  }
  FifoDisposeRequest upper;
  ASSERT_FALSE(ReadRequest(R"({"AMOUNT":"3"})", upper));
  EXPECT_EQ(upper.Amount, "3");

  struct KVCase {
    const char* value;
    bool ok;
    std::string bytes;
  };
  const std::vector<KVCase> kv = {
      {"AAEC/w==", true, std::string("\x00\x01\x02\xff", 4)},
      {"", true, ""},
      {"AAEC/w", false, ""},     // padding missing
      {"AAEC_w==", false, ""},   // URL alphabet
      {"not base64!", false, ""},
  };
  for (const auto& c : kv) {
    PluginKVPutRequest req;
    auto err = ReadRequest(std::string(R"({"namespace":"n","key":"k","value":")") + c.value + "\"}", req);
    EXPECT_EQ(!err, c.ok) << c.value;
    if (c.ok) EXPECT_EQ(req.Bytes, c.bytes) << c.value;
  }
  PluginKVPutRequest numeric;
  EXPECT_TRUE(ReadRequest(R"({"namespace":"n","key":"k","value":1234})", numeric));

  PluginTrade trade;
  ASSERT_FALSE(ReadRequest(R"({"tx_id":"x","fee_decimals":8,"is_margin_trade":true,"price":"10"})", trade));
  EXPECT_EQ(trade.FeeDecimals, 8);
  EXPECT_TRUE(trade.IsMarginTrade);
  EXPECT_TRUE(ReadRequest(R"({"fee_decimals":"8"})", trade));
}

TEST(TaxRecordsTest, DecimalsAndMomentsInTheHostsForms) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {"1.50", "1.5"},   {"2.000", "2"},   {"1E+3", "1000"},       {"-0.250", "-0.25"},
      {"0.000", "0"},    {"-0", "0"},      {"+7", "7"},            {"12e-3", "0.012"},
      {"1e999999999", nullptr},            {"abc", nullptr},       {"1.2.3", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto d = ParseDecimal(c.in);
    if (!c.out) {
      ASSERT_FALSE(d.ok()) << c.in;
      EXPECT_EQ(d.error().Text(), std::string("can't convert ") + c.in + " to decimal");
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.in;
    EXPECT_EQ(FormatDecimal(*d), c.out) << c.in;
  }
  auto offset = global::ParseRFC3339("2024-03-01T12:00:00.123456+01:00");
  ASSERT_TRUE(offset.ok());
  EXPECT_EQ(FormatTime(*offset), "2024-03-01T12:00:00+01:00");
  auto utc = global::ParseRFC3339("2024-03-01T12:00:59.9Z");
  ASSERT_TRUE(utc.ok());
  EXPECT_EQ(FormatTime(*utc), "2024-03-01T12:00:59Z");
}

}  // namespace
}  // namespace plugin_common::tax
