// The technical-analysis tools of the AI chat through the real data-source
// manager on both databases, against the fake exchange serving candle
// files: the fetch (timeframes, connection choice, limits, order, market
// metadata), the tools' defaults and limits, their replies against an
// independent decimal oracle, and their schemas.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "aichat/registry.hpp"
#include "apps/agents/exchange/ta_core.hpp"
#include "apps/agents/exchange/ta_tools.hpp"
#include "datasrc/connections_fixture.hpp"
#include "datasrc/datasrc.hpp"
#include "datasrc/helpers/exchange/exchange.hpp"
#include "mcp/manager.hpp"
#include "mcp/session.hpp"
#include "support/temp_dir.hpp"
#include "testedition/fake_exchange.hpp"

namespace {

namespace core = datasrc::core;
namespace ex = agents::exchange;
using core::Response;

constexpr std::uint64_t kOwner = 1;
constexpr std::uint64_t kStranger = 2;
const std::string kData = TA_TESTDATA_DIR;
const std::vector<std::string> kFiles = {"trend", "range", "novolume", "outside", "equalhighs"};

// A candle file as venue records, oldest first.
json::Value Records(const std::string& name) {
  std::ifstream in(kData + "/ta/" + name + ".csv");
  json::Value out = json::Value::array();
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::int64_t t = 0;
    std::string o, h, l, c, v;
    fields >> t >> o >> h >> l >> c >> v;
    out.push_back({{"openTime", t}, {"open", o}, {"high", h}, {"low", l}, {"close", c}, {"volume", v}});
  }
  return out;
}

json::Value MarketRecord(const std::string& symbol, const std::string& type, const std::string& tick = "0.001",
                         const std::string& min = "0.01") {
  return {{"symbol", symbol}, {"assetType", type},   {"priceTick", "0.01"},
          {"quantityTick", tick}, {"minQuantity", min}, {"pricePrecision", 2}, {"quantityPrecision", 3}};
}

class TAToolsTest : public datasrctest::ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(Home() / "datasrc");
    auto m = datasrc::DataSourceManager::New({.data_dir = (Home() / "datasrc").string()});
    ASSERT_TRUE(m.ok()) << m.error().Text();
    manager_ = *m;
    datasrc::SetManager(manager_);
    manager_->Registry().RegisterBuiltIn("venue", testedition::FakeExchangeFactory(script_),
                                         testedition::FakeExchangeFields,
                                         {.Service = "venue", .Name = "venue", .Category = "cex"});
    script_->markets = json::Value::array();
    for (const std::string& f : kFiles) {
      std::string symbol = f;
      for (char& ch : symbol) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      script_->candle_files[symbol] = Records(f);
      script_->markets.push_back(MarketRecord(symbol, "perpetual"));
    }
    script_->candle_files["SOLUSDT"] = Records("trend");
    script_->markets.push_back(MarketRecord("SOLUSDT", "spot"));
    script_->markets.push_back(MarketRecord("SOLUSDT", "perpetual"));
    script_->candle_files["UNLISTED"] = Records("range");
  }
  void TearDown() override {
    datasrc::SetManager(nullptr);
    if (manager_) (void)manager_->Shutdown();
    manager_.reset();
    ConnectionsTest::TearDown();
  }

  std::uint64_t Add(const std::string& label, std::uint64_t user = kOwner) {
    core::Connection c{.Label = label, .UserID = user, .Type = "builtin", .Service = "venue", .Category = "cex"};
    EXPECT_FALSE(core::InsertConnection(db::MainDB(), c));
    return c.ID;
  }

  global::Result<std::string> Call(const std::string& name, const json::Value& args, std::uint64_t user = kOwner) {
    for (const auto& t : tools_) {
      if (t.Name == name) return t.Execute(context::Background(), user, 0, json::Dump(args));
    }
    return global::Error::New("no tool " + name);
  }

  json::Value Reply(const std::string& name, const json::Value& args) {
    auto r = Call(name, args);
    EXPECT_TRUE(r.ok()) << name << " " << args << ": " << r.error().Text();
    if (!r.ok()) return {};
    auto j = json::Parse(*r);
    EXPECT_TRUE(j.ok()) << *r;
    return j.ok() ? *j : json::Value();
  }

  std::int64_t LastLimit() {
    std::lock_guard lk(script_->mu);
    return script_->ohlcv_limits.empty() ? -1 : script_->ohlcv_limits.back();
  }

  std::shared_ptr<testedition::FakeExchangeScript> script_ = std::make_shared<testedition::FakeExchangeScript>();
  std::shared_ptr<datasrc::DataSourceManager> manager_;
  std::vector<aichat::ScopeTool> tools_ = ex::TAAITools();
};

const json::Value kTrend = {{"symbol", "TREND"}, {"assetType", "perpetual"}};

TEST_P(TAToolsTest, FetchChecksTheTimeframeChoosesTheConnectionAndBoundsTheLimit) {
  // The timeframe is checked before anything else, exactly.
  for (const char* tf : {"1H", " 1h", "2d", ""}) {
    auto r = ex::TAFetchCandles(kOwner, 0, "TREND", "perpetual", "", tf, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), global::Sprintf("unsupported timeframe %q (want one of 1m 5m 15m 30m 1h 4h 1d 1w …)", tf));
  }
  EXPECT_EQ(ex::TAFetchCandles(kOwner, 0, "TREND", "perpetual", "", "1M", 10).error().Text(),
            "no exchange (cex/dex) connections configured");
  EXPECT_EQ(script_->ohlcv_calls.load(), 0);

  const std::uint64_t first = Add("Watcher");
  const std::uint64_t second = Add("Trader");
  const std::uint64_t theirs = Add("Theirs", kStranger);
  script_->connection_features[second] = {"createOrders"};
  auto got = ex::TAFetchCandles(kOwner, 0, " TREND ", "perpetual", "", "1M", 10);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Connection.Label, "Trader");
  auto named = ex::TAFetchCandles(kOwner, first, "TREND", "perpetual", "", "1h", 10);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->Connection.Label, "Watcher");
  EXPECT_EQ(ex::TAFetchCandles(kOwner, theirs, "TREND", "perpetual", "", "1h", 10).error().Text(),
            "connection " + std::to_string(theirs) + " not found");

  struct Limit {
    std::int64_t asked, sent;
  };
  for (const Limit& l : {Limit{0, 300}, Limit{-5, 300}, Limit{1001, 300}, Limit{1000, 1000}, Limit{7, 7}}) {
    auto r = ex::TAFetchCandles(kOwner, 0, "TREND", "perpetual", "", "1h", l.asked);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(LastLimit(), l.sent) << l.asked;
  }

  EXPECT_EQ(ex::TAFetchCandles(kOwner, 0, "SOLUSDT", "", "", "1h", 10).error().Text(),
            "market \"SOLUSDT\" is ambiguous on this connection (assetTypes: perpetual, spot) — specify assetType");
  EXPECT_EQ(ex::TAFetchCandles(kOwner, 0, "GHOST", "spot", "", "1h", 10).error().Text(),
            "no candles returned for GHOST 1h");
}

TEST_P(TAToolsTest, CandlesComeOldestFirstWithTheMarketsMetadata) {
  Add("Main");
  script_->candles_newest_first = true;
  const json::Value asc = Reply("market_candles", {{"market", "TREND perpetual"}, {"timeframe", "1h"}, {"limit", 3}});
  ASSERT_EQ(asc["candles"].size(), 3u) << asc;
  const json::Value all = Records("trend");
  EXPECT_EQ(asc["candles"][0]["time"], all[all.size() - 3]["openTime"]);
  EXPECT_EQ(asc["candles"][2]["close"], all[all.size() - 1]["close"]);
  EXPECT_EQ(asc["market"], "perpetual:TREND");
  EXPECT_EQ(asc["timeframe"], "1h");
  EXPECT_EQ(asc["connection"], "Main");
  EXPECT_EQ(asc["marketInfo"], json::Value({{"pricePrecision", 2},
                                             {"quantityPrecision", 3},
                                             {"priceTick", "0.01"},
                                             {"quantityTick", "0.001"}}));

  // The limits of the candle tool; "count" is what the venue returned.
  for (int limit : {0, 700}) {
    const json::Value r = Reply("market_candles", {{"market", kTrend}, {"timeframe", "1h"}, {"limit", limit}});
    EXPECT_EQ(r["candles"].size(), 100u);
    EXPECT_EQ(r["count"], 100);
    EXPECT_EQ(LastLimit(), 100);
  }
  // A market the list does not hold, with an asset type: no metadata.
  const json::Value bare = Reply("market_candles", {{"market", {{"symbol", "UNLISTED"}, {"assetType", "spot"}}},
                                                    {"timeframe", "1h"}});
  EXPECT_FALSE(bare.contains("marketInfo")) << bare;
  // Without an asset type the market is written as the bare symbol.
  const json::Value resolved = Reply("market_candles", {{"market", {{"symbol", "TREND"}}}, {"timeframe", "1h"}});
  EXPECT_EQ(resolved["market"], "TREND");
  EXPECT_TRUE(resolved.contains("marketInfo"));

  auto bad = Call("market_candles", {{"market", "  "}, {"timeframe", "1h"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("invalid parameters: ", 0), 0u) << bad.error().Text();
}

TEST_P(TAToolsTest, AnUnparsableCandleFailsTheFetchNamingTheField) {
  Add("Main");
  json::Value broken = Records("trend");
  broken[broken.size() - 5]["high"] = "1.2.3";
  script_->candle_files["TREND"] = broken;
  auto r = Call("ta_indicator", {{"market", kTrend}, {"timeframe", "1h"}, {"indicator", "rsi"}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("fetch candles: "), std::string::npos);
  EXPECT_NE(r.error().Text().find("high \"1.2.3\" is not a decimal"), std::string::npos) << r.error().Text();
}

TEST_P(TAToolsTest, TypedAndJSONCandleAnswersGiveTheSameCandles) {
  namespace hx = datasrc::helpers::exchange;
  namespace trading = plugin_common::trading;
  const std::uint64_t id = Add("Main");
  const hx::ExchangeDataSrc src({.UserID = kOwner, .ConnectionID = id});
  // The newest 50 of the trend file hold a repeated open time with other
  // prices, for the sanitizer to drop.
  json::Value file = Records("trend");
  json::Value repeat = file[file.size() - 20];
  repeat["close"] = "77.70";
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(file.size() - 19), repeat);
  script_->candle_files["TREND"] = file;
  const std::int64_t first_open = file[file.size() - 50]["openTime"].get<std::int64_t>();
  // A sanitizer that delivered one candle four hours before the window, so
  // it fills three flat candles whose texts the file never had.
  auto sanitizer = [&] {
    auto s = std::make_shared<trading::utils::OHLCVSanitizer>(trading::Timeframe{.Value = 1, .Unit = "h"});
    std::vector<trading::OHLCVRecord> before = {
        {.OpenTime = first_open - 4 * 3600, .Open = "99", .High = "99.5", .Low = "98", .Close = "99.25", .Volume = "3"}};
    EXPECT_TRUE(s->SanitizeBatch(before).ok());
    return s;
  };
  trading::Market m;
  m.Symbol = "TREND";
  m.AssetType = "perpetual";
  const hx::GetOHLCVParams params{.Market = m, .Timeframe = "1h", .Limit = 50};

  struct Got {
    std::vector<trading::OHLCVRecord> records;  // GetOHLCV
    std::string candles;                        // GetCandles, then TACandlesFrom
    std::string fetched;                        // TAFetchCandles (no sanitizer)
  };
  std::map<std::pair<bool, bool>, Got> by_form[2];
  for (const bool json_form : {false, true}) {
    for (const bool newest_first : {false, true}) {
      for (const bool sanitize : {false, true}) {
        SCOPED_TRACE(::testing::Message() << (json_form ? "json" : "typed") << (newest_first ? " newest first" : " ascending")
                                          << (sanitize ? " sanitized" : ""));
        script_->json_candles = json_form;
        script_->candles_newest_first = newest_first;
        // The answer's form is the one under test.
        const Response raw = manager_->Request(
            context::Background(), id,
            {.Name = "getOHLCV", .Params = {{"market", {{"symbol", "TREND"}}}, {"limit", 50}}, .TypedCandles = true});
        ASSERT_TRUE(raw.Result) << raw.Error;
        EXPECT_EQ(raw.Candles != nullptr, !json_form);

        std::vector<hx::GetOHLCVOption> options;
        if (sanitize) options.push_back(hx::WithSanitizer(sanitizer()));
        auto records = src.GetOHLCV(context::Background(), params, options);
        ASSERT_TRUE(records.ok()) << records.error().Text();
        if (sanitize) options = {hx::WithSanitizer(sanitizer())};
        auto candles = src.GetCandles(context::Background(), params, options);
        ASSERT_TRUE(candles.ok()) << candles.error().Text();
        EXPECT_EQ(candles->Records(), *records);
        auto parsed = ex::TACandlesFrom(*candles);
        ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
        Got& got = by_form[json_form][{newest_first, sanitize}];
        got.records = *records;
        got.candles = ex::TACandleRows(*parsed, parsed->size());
        if (!sanitize) {
          auto fetched = ex::TAFetchCandles(kOwner, id, "TREND", "perpetual", "", "1h", 50);
          ASSERT_TRUE(fetched.ok()) << fetched.error().Text();
          got.fetched = ex::TACandleRows(fetched->Candles, 1000);
        }

        // What either form must give: the newest 50 records in the order
        // asked, or sanitized: three flat fills, then the window ascending
        // without the repeat.
        const std::size_t want = sanitize ? 50 - 1 + 3 : 50;
        ASSERT_EQ(records->size(), want);
        if (sanitize) {
          EXPECT_EQ(records->front().OpenTime, first_open - 3 * 3600);
          EXPECT_EQ(records->front().Close, "99.25");
          EXPECT_EQ(records->front().Volume, trading::utils::kFlatVolume);
          EXPECT_EQ(records->back().OpenTime, file.back()["openTime"].get<std::int64_t>());
        } else {
          const json::Value& first = file[newest_first ? file.size() - 1 : file.size() - 50];
          EXPECT_EQ(records->front().OpenTime, first["openTime"].get<std::int64_t>());
          EXPECT_EQ(records->front().Close, first["close"].get<std::string>());
          // The candles' decimals spell the records' texts, oldest first.
          const json::Value rows = json::Value::parse(got.candles);
          ASSERT_EQ(rows.size(), 50u);
          EXPECT_EQ(rows[0]["close"], file[file.size() - 50]["close"]);
          EXPECT_EQ(rows[49]["volume"], file.back()["volume"]);
          EXPECT_EQ(got.fetched, got.candles);
        }
      }
    }
  }
  for (const auto& [key, typed] : by_form[0]) {
    SCOPED_TRACE(::testing::Message() << "newest first " << key.first << ", sanitized " << key.second);
    const Got& json_got = by_form[1].at(key);
    EXPECT_EQ(typed.records, json_got.records);
    EXPECT_EQ(typed.candles, json_got.candles);
    EXPECT_EQ(typed.fetched, json_got.fetched);
  }
}

TEST_P(TAToolsTest, ABadDecimalFailsTheFetchInEitherAnswerForm) {
  Add("Main");
  struct Case {
    const char* field;
    const char* text;
  };
  // Specials and oversized exponents are not decimals either: a source
  // handing candles over typed cannot bring in a NaN or an infinity.
  const Case cases[] = {{"open", ""},          {"high", "1.2.3"},     {"low", "NaN"},
                        {"close", "Infinity"}, {"volume", "1e9999999"}, {"close", "sNaN"}};
  for (const bool json_form : {false, true}) {
    for (const bool newest_first : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (json_form ? "json " : "typed ") << newest_first << " " << c.field << " "
                                          << c.text);
        json::Value file = Records("trend");
        file[file.size() - 5][c.field] = c.text;
        // A later field of the same candle is bad too: the first one is named.
        if (std::string(c.field) == "open") file[file.size() - 5]["close"] = "x";
        script_->candle_files["TREND"] = file;
        script_->json_candles = json_form;
        script_->candles_newest_first = newest_first;
        auto r = ex::TAFetchCandles(kOwner, 0, "TREND", "perpetual", "", "1h", 160);
        ASSERT_FALSE(r.ok());
        // The index counts in the answer's order.
        const int index = newest_first ? 4 : 155;
        EXPECT_EQ(r.error().Text(), "fetch candles: candle " + std::to_string(index) + ": " + c.field + " \"" + c.text +
                                        "\" is not a decimal");
      }
    }
  }
}

TEST_P(TAToolsTest, ToolDefaultsLimitsAndNotes) {
  Add("Main");
  // Overview: at most four timeframes, refused before any fetch; none means
  // 1h, 4h and 1d.
  auto five = Call("ta_overview", {{"market", kTrend}, {"timeframes", {"1h", "4h", "1d", "1w", "15m"}}});
  ASSERT_FALSE(five.ok());
  EXPECT_EQ(five.error().Text(), "at most 4 timeframes per overview");
  EXPECT_EQ(script_->ohlcv_calls.load(), 0);
  const json::Value ov = Reply("ta_overview", {{"market", kTrend}, {"timeframes", json::Value::array()}});
  EXPECT_EQ(ov["timeframe"], "1h/4h/1d");
  ASSERT_EQ(ov["timeframes"].size(), 3u);
  EXPECT_EQ(ov["timeframes"][2]["timeframe"], "1d");
  EXPECT_EQ(LastLimit(), 200);

  // Divergence: rsi by default, an empty list when none is found.
  const json::Value div = Reply("ta_divergence", {{"market", kTrend}, {"timeframe", "1h"}});
  EXPECT_EQ(div["oscillator"], "rsi");
  EXPECT_TRUE(div["divergences"].is_array());
  EXPECT_EQ(div["note"], "heuristic structure analysis — confirm on the chart");
  EXPECT_EQ(LastLimit(), 400);
  const json::Value flat = Reply("ta_divergence", {{"market", {{"symbol", "NOVOLUME"}, {"assetType", "perpetual"}}},
                                                   {"timeframe", "1h"}, {"window", 20}});
  EXPECT_EQ(flat["divergences"], json::Value::array());

  // Sizing without metadata: unrounded, with the note.
  const json::Value unlisted =
      Reply("position_size", {{"market", {{"symbol", "UNLISTED"}, {"assetType", "spot"}}}, {"riskAmount", "100"},
                              {"atrMultiple", 1.5}});
  EXPECT_EQ(unlisted["timeframe"], "1h");
  EXPECT_EQ(unlisted["note"], "market metadata unavailable — quantity is NOT tick-rounded; verify before ordering");
  EXPECT_EQ(unlisted["sizing"]["quantity"], unlisted["sizing"]["rawQuantity"]);
  EXPECT_FALSE(unlisted["sizing"].contains("quantityTick"));
  const json::Value listed = Reply("position_size", {{"market", kTrend}, {"riskAmount", "100"}, {"atrMultiple", 1.5}});
  EXPECT_FALSE(listed.contains("note"));
  EXPECT_EQ(listed["sizing"]["quantityTick"], "0.001");

  // Pivots below every level: a resistance and no support.
  json::Value falling = Records("range");
  for (int i = 0; i < 3; ++i) {
    falling.push_back({{"openTime", falling.back()["openTime"].get<std::int64_t>() + 3600},
                       {"open", "50"}, {"high", "51"}, {"low", "40"}, {"close", "41"}, {"volume", "1"}});
  }
  script_->candle_files["RANGE"] = falling;
  const json::Value piv = Reply("ta_pivots", {{"market", "RANGE perpetual"}, {"timeframe", "1h"}});
  ASSERT_TRUE(piv.contains("nearestResistance")) << piv;
  EXPECT_FALSE(piv.contains("nearestSupport"));
  EXPECT_EQ(piv["nearestResistance"], piv["levels"][piv["levels"].size() - 1]);
  EXPECT_EQ(LastLimit(), 300);

  const json::Value prof = Reply("volume_profile", {{"market", kTrend}, {"timeframe", "1h"}, {"bins", 101}});
  EXPECT_EQ(prof["profile"]["bins"].size(), 24u);
  EXPECT_EQ(LastLimit(), 200);
  Reply("ta_indicator", {{"market", kTrend}, {"timeframe", "1h"}, {"indicator", "sma"}, {"period", 200}});
  EXPECT_EQ(LastLimit(), 470);
}

// Every call of the oracle's table, compared digit for digit.
TEST_P(TAToolsTest, RepliesMatchTheDecimalOracle) {
  Add("Main");
  testsupport::TempDir dir;
  std::string files;
  for (const std::string& f : kFiles) files += " " + kData + "/ta/" + f + ".csv";
  const std::string out = dir / "oracle.json";
  const std::string cmd = "/usr/bin/python3 " + kData + "/../ta_oracle.py" + files + " > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto oracle = json::Parse(testsupport::ReadFile(out));
  ASSERT_TRUE(oracle.ok());
  const json::Value& calls = (*oracle)["calls"];
  ASSERT_GT(calls.size(), 100u);
  std::map<std::string, int> compared;
  for (const json::Value& c : calls) {
    const std::string tool = c["tool"];
    const std::string where = c["file"].get<std::string>() + " " + tool + " " + json::Dump(c["args"]);
    auto got = Call(tool, c["args"]);
    if (c.contains("error")) {
      ASSERT_FALSE(got.ok()) << where;
      EXPECT_EQ(got.error().Text(), c["error"].get<std::string>()) << where;
      ++compared[tool];
      continue;
    }
    ASSERT_TRUE(got.ok()) << where << ": " << got.error().Text();
    const json::Value reply = json::Value::parse(*got);
    for (const auto& [path, want] : c["expect"].items()) {
      const json::Value* at = &reply;
      std::string rest = path;
      bool found = true;
      while (found && !rest.empty()) {
        const auto dot = rest.find('.');
        const std::string key = rest.substr(0, dot);
        rest = dot == std::string::npos ? "" : rest.substr(dot + 1);
        found = at->contains(key);
        if (found) at = &(*at)[key];
      }
      if (want.is_null()) {
        EXPECT_FALSE(found) << where << " " << path;
        continue;
      }
      ASSERT_TRUE(found) << where << " " << path;
      if (want.is_object() && path.find('.') != std::string::npos) {
        // A subset of the reply's object.
        for (const auto& [k, v] : want.items()) EXPECT_EQ((*at)[k], v) << where << " " << path << "." << k;
      } else {
        EXPECT_EQ(*at, want) << where << " " << path;
      }
    }
    ++compared[tool];
  }
  for (const char* tool : {"ta_pivots", "ta_divergence", "volume_profile", "position_size", "ta_indicator",
                           "ta_overview"}) {
    EXPECT_GT(compared[tool], 4) << tool;
  }
}

// The same analyses on the MCP server, called through a session the way a
// client's key reaches them: scope check, derived schemas, the key owner's
// connections, and the replies that differ from the chat's.
class TAMCPToolsTest : public TAToolsTest {
 protected:
  void SetUp() override {
    TAToolsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    previous_ = mcp::ReplaceManager(std::make_shared<mcp::Manager>());
    ASSERT_FALSE(ex::RegisterTAMCPTools());
  }
  void TearDown() override {
    mcp::ReplaceManager(previous_);
    TAToolsTest::TearDown();
  }

  externalapi::APIKey Key(std::uint64_t user, std::vector<std::string> scopes) {
    externalapi::APIKey k;
    k.ID = 10 + user;
    k.UserID = user;
    k.Enabled = true;
    k.Source = "mcp";
    k.Scopes = std::move(scopes);
    return k;
  }

  // The "result" of a JSON-RPC call, or the RPC error's message.
  json::Value Rpc(const externalapi::APIKey& key, const std::string& method, const json::Value& params) {
    mcp::SessionServer server;
    mcp::GetManager()->FillSessionServer(server, key.UserID);
    mcp::RPCError rpc;
    auto got = server.Dispatch(context::Background(), method, params, key, &rpc);
    if (!got.ok()) return {{"rpcError", got.error().Text()}};
    return *got;
  }

  json::Value CallTool(const externalapi::APIKey& key, const std::string& name, const json::Value& args) {
    return Rpc(key, "tools/call", {{"name", name}, {"arguments", args}});
  }

  static std::string Text(const json::Value& result) {
    if (!result.contains("content") || result["content"].empty()) return result.dump();
    return result["content"][0].value("text", "");
  }

  std::shared_ptr<mcp::Manager> previous_;
};

TEST_P(TAMCPToolsTest, SevenToolsWithDerivedSchemasForTheMarketDataScope) {
  Add("Main");
  const auto key = Key(kOwner, {"agents.marketdata.read"});
  const json::Value list = Rpc(key, "tools/list", json::Value::object());
  std::map<std::string, json::Value> tools;
  for (const auto& t : list["tools"]) tools[t["name"]] = t;
  for (const char* name : {"market_candles", "ta_indicator", "ta_pivots", "ta_overview", "ta_divergence",
                           "volume_profile", "position_size"}) {
    ASSERT_TRUE(tools.contains(name)) << name << " " << list;
  }
  const json::Value& size = tools["position_size"]["inputSchema"];
  EXPECT_EQ(size["required"], json::Value({"market", "riskAmount"})) << size;
  EXPECT_EQ(size["properties"]["riskAmount"]["description"], "quote-currency amount to risk, decimal string");
  EXPECT_EQ(tools["ta_overview"]["inputSchema"]["required"], json::Value({"market"}));
  EXPECT_EQ(tools["market_candles"]["inputSchema"]["properties"]["limit"]["description"],
            "candles to return (max 500, default 100)");
  std::map<std::string, std::pair<double, int>> limits;
  for (const auto& c : mcp::GetManager()->ListTools()) {
    if (c.AppID != "brimel_agents") continue;
    EXPECT_EQ(c.Scope, "agents.marketdata.read");
    EXPECT_TRUE(c.RequireAuth);
    EXPECT_FALSE(c.Destructive);
    ASSERT_TRUE(c.RateLimit.has_value()) << c.Name;
    EXPECT_EQ(c.RateLimit->Scope, "api_key");
    limits[c.Name] = {c.RateLimit->RPS, c.RateLimit->Burst};
  }
  EXPECT_EQ(limits.size(), 7u);
  EXPECT_EQ(limits["ta_overview"], std::make_pair(2.0, 5));
  EXPECT_EQ(limits["ta_pivots"], std::make_pair(5.0, 10));

  // Pivots: the standard text form of the close and no nearest levels.
  json::Value tiny = Records("trend");
  tiny.push_back({{"openTime", tiny.back()["openTime"].get<std::int64_t>() + 3600},
                  {"open", "0.00000012"}, {"high", "0.00000013"}, {"low", "0.00000011"}, {"close", "0.00000012"},
                  {"volume", "1"}});
  script_->candle_files["TREND"] = tiny;
  const json::Value piv = json::Value::parse(
      Text(CallTool(key, "ta_pivots", {{"market", kTrend}, {"timeframe", "1h"}})));
  EXPECT_TRUE(piv.contains("levels"));
  EXPECT_TRUE(piv.contains("pivotCount"));
  EXPECT_EQ(piv["lastClose"], "1.2E-7");
  const json::Value chat = Reply("ta_pivots", {{"market", kTrend}, {"timeframe", "1h"}});
  EXPECT_EQ(chat["lastClose"], "0.00000012");
  script_->candle_files["TREND"] = Records("trend");
  EXPECT_FALSE(piv.contains("nearestResistance"));
  EXPECT_FALSE(piv.contains("nearestSupport"));

  // The overview has no cap: six timeframes, six fetches, six rows.
  const int before = script_->ohlcv_calls.load();
  const json::Value six = json::Value::parse(Text(CallTool(
      key, "ta_overview", {{"market", kTrend}, {"timeframes", {"15m", "30m", "1h", "4h", "1d", "1w"}}})));
  EXPECT_EQ(six["timeframes"].size(), 6u) << six;
  EXPECT_EQ(six["timeframe"], "15m/30m/1h/4h/1d/1w");
  EXPECT_EQ(script_->ohlcv_calls.load() - before, 6);

  // No note without metadata.
  const json::Value sized = json::Value::parse(Text(CallTool(
      key, "position_size",
      {{"market", {{"symbol", "UNLISTED"}, {"assetType", "spot"}}}, {"riskAmount", "50"}, {"atrMultiple", 2}})));
  EXPECT_TRUE(sized.contains("sizing")) << sized;
  EXPECT_FALSE(sized.contains("note"));
}

TEST_P(TAMCPToolsTest, KeysWithoutTheScopeAndOtherUsersConnectionsAreRefused) {
  const std::uint64_t mine = Add("Main");
  const std::uint64_t theirs = Add("Theirs", kStranger);
  const json::Value args = {{"market", kTrend}, {"timeframe", "1h"}};
  for (const auto& scopes : {std::vector<std::string>{"agents.read"}, std::vector<std::string>{"agents.market.*"},
                             std::vector<std::string>{}}) {
    const json::Value r = CallTool(Key(kOwner, scopes), "market_candles", args);
    EXPECT_EQ(r.value("isError", false), true) << r;
    EXPECT_EQ(Text(r), "Insufficient permissions for tool: market_candles");
  }
  const json::Value wildcard = CallTool(Key(kOwner, {"agents.*"}), "market_candles", args);
  EXPECT_EQ(json::Value::parse(Text(wildcard))["connection"], "Main") << wildcard;

  json::Value other = args;
  other["connectionId"] = theirs;
  const json::Value refused = CallTool(Key(kOwner, {"agents.marketdata.read"}), "market_candles", other);
  EXPECT_EQ(refused.value("isError", false), true) << refused;
  EXPECT_NE(Text(refused).find("connection " + std::to_string(theirs) + " not found"), std::string::npos)
      << refused;
  other["connectionId"] = mine;
  const json::Value ok = CallTool(Key(kOwner, {"agents.marketdata.read"}), "market_candles", other);
  EXPECT_EQ(json::Value::parse(Text(ok))["count"], 100) << ok;
}

INSTANTIATE_TEST_SUITE_P(Engines, TAMCPToolsTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

// The schemas are the golden texts and valid Draft 2020-12 schemas that
// accept the object and shorthand forms of a market and refuse what they
// leave out.
// A market on a market-proxy connection names one of the user's proxies
// by its symbol first, then by the instrument the proxy records.
TEST(TAProxyMarkets, AMarketNamesAProxyBySymbolThenByInstrument) {
  auto proxy = [](std::string label, std::string symbol, std::string type) {
    ex::Market m;
    m.Label = std::move(label);
    m.Symbol = std::move(symbol);
    m.AssetType = std::move(type);
    return m;
  };
  const std::vector<ex::Market> mine = {proxy("BTC1", "BTCUSDT", "perpetual"), proxy("btc2", "BTCUSDT", "spot"),
                                        proxy("Imported", "Imported", ""), proxy("ETHUSDT", "ETH-USD", "spot")};
  struct Case {
    const char* name;
    std::vector<ex::Market> markets;
    std::string symbol, type;
    std::string want;   // the proxy's symbol
    std::string error;  // or the failure
  };
  const Case cases[] = {
      {"exact proxy symbol", mine, "BTC1", "", "BTC1", ""},
      {"proxy symbol in another case", mine, "IMPORTED", "spot", "Imported", ""},
      {"the proxy symbol wins over an instrument", mine, "ETHUSDT", "perpetual", "ETHUSDT", ""},
      {"the instrument of one proxy", mine, "ETH-USD", "", "ETHUSDT", ""},
      {"the instrument with its asset type", mine, "BTCUSDT", "spot", "btc2", ""},
      {"an instrument several proxies record", mine, "BTCUSDT", "", "",
       "market \"BTCUSDT\" names several of your market proxies (BTC1, btc2) — name one"},
      {"an instrument of another asset type", mine, "ETH-USD", "perpetual", "",
       "no market \"ETH-USD\" among your market proxies (BTC1, btc2, Imported, ETHUSDT)"},
      {"unknown", mine, "SOL", "", "", "no market \"SOL\" among your market proxies (BTC1, btc2, Imported, ETHUSDT)"},
      {"no proxies", {}, "BTC1", "", "", "no market \"BTC1\": you have no market proxies"},
  };
  std::vector<ex::Market> many;
  std::string first20;
  for (int i = 0; i < 25; ++i) {
    many.push_back(proxy("P" + std::to_string(i), "X", "spot"));
    if (i < 20) first20 += (i > 0 ? ", P" : "P") + std::to_string(i);
  }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"a long list is cut", many, "SOL", "", "",
                 "no market \"SOL\" among your market proxies (" + first20 + ", …)"});
  all.push_back({"the last of many", many, "p24", "", "P24", ""});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    ex::Market identity;
    identity.Symbol = c.symbol;
    identity.AssetType = c.type;
    auto got = ex::TAPickProxyMarket(c.markets, identity);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->Label, c.want);
  }
}

TEST(TASchemas, GoldenTextsValidForJSONSchema) {
  const auto tools = ex::TAAITools();
  const std::vector<std::string> names = {"market_candles", "ta_indicator", "ta_pivots", "ta_overview",
                                          "ta_divergence", "volume_profile", "position_size"};
  ASSERT_EQ(tools.size(), names.size());
  testsupport::TempDir dir;
  json::Value cases = json::Value::array();
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& t = tools[i];
    EXPECT_EQ(t.Name, names[i]);
    EXPECT_EQ(t.Scopes, std::vector<std::string>{"ai"});
    EXPECT_TRUE(t.AppID.empty());
    EXPECT_FALSE(t.AlwaysOn);
    EXPECT_EQ(t.InputSchema + "\n", testsupport::ReadFile(kData + "/ta_schemas/" + t.Name + ".json")) << t.Name;
    cases.push_back({{"schema", t.InputSchema}, {"args", json::Value::array()}});
  }
  // Arguments and the verdict the schema must give.
  const json::Value sol = {{"symbol", "SOLUSDT"}, {"assetType", "perpetual"}};
  const std::vector<std::tuple<std::size_t, json::Value, bool>> args = {
      {0, {{"market", sol}, {"timeframe", "1M"}}, true},
      {0, {{"market", "SOL/USDT perpetual"}, {"timeframe", "1h"}, {"limit", 5}}, true},
      {0, {{"market", sol}, {"timeframe", "1H"}}, false},
      {0, {{"market", {{"symbol", "SOLUSDT"}}}, {"timeframe", "1h"}}, false},
      {1, {{"market", sol}, {"timeframe", "1h"}, {"indicator", "wma"}}, false},
      {1, {{"market", sol}, {"timeframe", "1h"}, {"indicator", "bollinger"}, {"mult", 2.5}}, true},
      {3, {{"market", sol}, {"timeframes", {"1h", "1d"}}}, true},
      {3, {{"market", sol}, {"timeframes", {"1m"}}}, false},
      {4, {{"market", sol}, {"timeframe", "1h"}, {"oscillator", "stoch"}}, false},
      {6, {{"market", sol}, {"riskAmount", "100"}, {"atrMultiple", 1.5}}, true},
      {6, {{"market", sol}, {"stopPrice", "10"}}, false},
      {6, {{"market", sol}, {"riskAmount", "1"}, {"extra", 1}}, false},
  };
  for (const auto& [tool, a, ok] : args) cases[tool]["args"].push_back({{"value", a}, {"valid", ok}});
  const std::string in = dir.Write("cases.json", json::Dump(cases));
  const std::string out = dir / "verdicts.txt";
  const std::string cmd = "/usr/bin/python3 " + kData + "/../ta_schema_check.py < " + in + " > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << testsupport::ReadFile(out);
  EXPECT_EQ(testsupport::ReadFile(out), "7 schemas, 12 verdicts as expected\n");
}

INSTANTIATE_TEST_SUITE_P(Engines, TAToolsTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
