#include "apps/agents/exchange/ta_tools.hpp"

#include <string>
#include <utility>

#include "apps/agents/exchange/aitools.hpp"
#include "apps/agents/exchange/market_input.hpp"
#include "apps/agents/exchange/ta_core.hpp"
#include "global/format.hpp"
#include "global/rec.hpp"
#include "mcp/builder.hpp"

namespace agents::exchange {

namespace {

constexpr std::string_view kChatScope = "ai";
constexpr const char* kMCPScope = "agents.marketdata.read";
constexpr std::string_view kDivergenceNote = "heuristic structure analysis — confirm on the chart";
constexpr std::string_view kUnroundedNote =
    "market metadata unavailable — quantity is NOT tick-rounded; verify before ordering";
constexpr std::size_t kMaxChatOverview = 4;

// The two surfaces differ in a few replies.
enum class Surface { kChat, kMCP };

// ---- inputs: the MCP schemas come from these records; the chat decodes
// the same keys ----

struct CandlesInput {
  std::uint64_t ConnectionID = 0;
  ExchangeMarketInput Market;
  std::string Timeframe;
  std::int64_t Limit = 0;
  static void Describe(rec::Record<CandlesInput>& r) {
    r.Name("agents.taMCPCandlesInput");
    r.Field("ConnectionID", &CandlesInput::ConnectionID)
        .Json("connectionId")
        .OmitEmpty()
        .Doc("optional connection id from exchange_connections; omit to auto-pick");
    r.Field("Market", &CandlesInput::Market).Json("market");
    r.Field("Timeframe", &CandlesInput::Timeframe).Json("timeframe").Doc("candle timeframe: 1m 5m 15m 30m 1h 4h 1d 1w …");
    r.Field("Limit", &CandlesInput::Limit).Json("limit").OmitEmpty().Doc("candles to return (max 500, default 100)");
  }
};

struct IndicatorInput {
  std::uint64_t ConnectionID = 0;
  ExchangeMarketInput Market;
  std::string Timeframe;
  std::string Indicator;
  int Period = 0;
  int DPeriod = 0;
  double Mult = 0;
  int Tail = 0;
  static void Describe(rec::Record<IndicatorInput>& r) {
    r.Name("agents.taMCPIndicatorInput");
    r.Field("ConnectionID", &IndicatorInput::ConnectionID).Json("connectionId").OmitEmpty();
    r.Field("Market", &IndicatorInput::Market).Json("market");
    r.Field("Timeframe", &IndicatorInput::Timeframe).Json("timeframe");
    r.Field("Indicator", &IndicatorInput::Indicator)
        .Json("indicator")
        .Doc("sma | ema | rsi | macd | atr | bollinger | stochastic | adx | obv | vwap | roc | aroon");
    r.Field("Period", &IndicatorInput::Period).Json("period").OmitEmpty().Doc("main period (indicator-specific default)");
    r.Field("DPeriod", &IndicatorInput::DPeriod).Json("dPeriod").OmitEmpty().Doc("stochastic %D length");
    r.Field("Mult", &IndicatorInput::Mult).Json("mult").OmitEmpty().Doc("bollinger multiplier");
    r.Field("Tail", &IndicatorInput::Tail).Json("tail").OmitEmpty().Doc("series values to return");
  }
};

struct PivotsInput {
  std::uint64_t ConnectionID = 0;
  ExchangeMarketInput Market;
  std::string Timeframe;
  int Window = 0;
  double TolerancePercent = 0;
  static void Describe(rec::Record<PivotsInput>& r) {
    r.Name("agents.taMCPPivotsInput");
    r.Field("ConnectionID", &PivotsInput::ConnectionID).Json("connectionId").OmitEmpty();
    r.Field("Market", &PivotsInput::Market).Json("market");
    r.Field("Timeframe", &PivotsInput::Timeframe).Json("timeframe");
    r.Field("Window", &PivotsInput::Window).Json("window").OmitEmpty().Doc("bars left/right of a pivot (default 5)");
    r.Field("TolerancePercent", &PivotsInput::TolerancePercent)
        .Json("tolerancePercent")
        .OmitEmpty()
        .Doc("cluster distance percent (default 0.5)");
  }
};

struct OverviewInput {
  std::uint64_t ConnectionID = 0;
  ExchangeMarketInput Market;
  std::vector<std::string> Timeframes;
  static void Describe(rec::Record<OverviewInput>& r) {
    r.Name("agents.taMCPOverviewInput");
    r.Field("ConnectionID", &OverviewInput::ConnectionID).Json("connectionId").OmitEmpty();
    r.Field("Market", &OverviewInput::Market).Json("market");
    r.Field("Timeframes", &OverviewInput::Timeframes).Json("timeframes").OmitEmpty().Doc("default [1h, 4h, 1d], max 4");
  }
};

struct DivergenceInput {
  std::uint64_t ConnectionID = 0;
  ExchangeMarketInput Market;
  std::string Timeframe;
  std::string Oscillator;
  int Window = 0;
  static void Describe(rec::Record<DivergenceInput>& r) {
    r.Name("agents.taMCPDivergenceInput");
    r.Field("ConnectionID", &DivergenceInput::ConnectionID).Json("connectionId").OmitEmpty();
    r.Field("Market", &DivergenceInput::Market).Json("market");
    r.Field("Timeframe", &DivergenceInput::Timeframe).Json("timeframe");
    r.Field("Oscillator", &DivergenceInput::Oscillator).Json("oscillator").OmitEmpty().Doc("rsi (default) or macd");
    r.Field("Window", &DivergenceInput::Window).Json("window").OmitEmpty();
  }
};

struct ProfileInput {
  std::uint64_t ConnectionID = 0;
  ExchangeMarketInput Market;
  std::string Timeframe;
  int Bins = 0;
  std::int64_t Limit = 0;
  static void Describe(rec::Record<ProfileInput>& r) {
    r.Name("agents.taMCPProfileInput");
    r.Field("ConnectionID", &ProfileInput::ConnectionID).Json("connectionId").OmitEmpty();
    r.Field("Market", &ProfileInput::Market).Json("market");
    r.Field("Timeframe", &ProfileInput::Timeframe).Json("timeframe");
    r.Field("Bins", &ProfileInput::Bins).Json("bins").OmitEmpty().Doc("price bins (default 24)");
    r.Field("Limit", &ProfileInput::Limit).Json("limit").OmitEmpty().Doc("candles in the window (default 200)");
  }
};

struct SizeInput {
  std::uint64_t ConnectionID = 0;
  ExchangeMarketInput Market;
  std::string Timeframe;
  std::string RiskAmount;
  std::string StopPrice;
  double ATRMultiple = 0;
  static void Describe(rec::Record<SizeInput>& r) {
    r.Name("agents.taMCPPositionSizeInput");
    r.Field("ConnectionID", &SizeInput::ConnectionID).Json("connectionId").OmitEmpty();
    r.Field("Market", &SizeInput::Market).Json("market");
    r.Field("Timeframe", &SizeInput::Timeframe)
        .Json("timeframe")
        .OmitEmpty()
        .Doc("timeframe for the ATR stop (default 1h)");
    r.Field("RiskAmount", &SizeInput::RiskAmount)
        .Json("riskAmount")
        .Doc("quote-currency amount to risk, decimal string");
    r.Field("StopPrice", &SizeInput::StopPrice).Json("stopPrice").OmitEmpty().Doc("explicit stop price");
    r.Field("ATRMultiple", &SizeInput::ATRMultiple)
        .Json("atrMultiple")
        .OmitEmpty()
        .Doc("stop distance = ATR(14) × multiple");
  }
};

// ---- the analyses, shared by both surfaces ----

global::Result<std::string> Envelope(const TAFetchContext& fc, const ExchangeMarketInput& m, std::string_view tf,
                                     std::map<std::string, std::string> fields) {
  return TAEnvelope(fc, m.Symbol, m.AssetType, m.Address, tf, std::move(fields));
}

global::Result<TAFetchContext> Fetch(std::uint64_t uid, std::uint64_t conn, const ExchangeMarketInput& m,
                                     std::string_view tf, std::int64_t limit) {
  return TAFetchCandles(uid, conn, m.Symbol, m.AssetType, m.Address, tf, limit);
}

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

global::Result<std::string> RunCandles(std::uint64_t uid, const CandlesInput& in) {
  const std::int64_t limit = in.Limit >= 1 && in.Limit <= 500 ? in.Limit : 100;
  auto fc = Fetch(uid, in.ConnectionID, in.Market, in.Timeframe, limit);
  if (!fc.ok()) return fc.error();
  return Envelope(*fc, in.Market, in.Timeframe,
                  {{"candles", TACandleRows(fc->Candles, static_cast<std::size_t>(limit))},
                   {"count", std::to_string(fc->Candles.size())}});
}

global::Result<std::string> RunIndicator(std::uint64_t uid, const IndicatorInput& in) {
  auto fc = TAFetchForIndicator(uid, in.ConnectionID, in.Market.Symbol, in.Market.AssetType, in.Market.Address,
                                in.Timeframe, in.Indicator, in.Period);
  if (!fc.ok()) return fc.error();
  auto r = TAComputeIndicator(fc->Candles, in.Indicator, in.Period, in.DPeriod, in.Tail, in.Mult);
  if (!r.ok()) return r.error();
  return Envelope(*fc, in.Market, in.Timeframe, {{"result", r->ToJSON()}});
}

global::Result<std::string> RunPivots(std::uint64_t uid, const PivotsInput& in, Surface surface) {
  const std::int64_t window = in.Window <= 0 ? 5 : in.Window;
  const double tolerance = in.TolerancePercent <= 0 ? 0.5 : in.TolerancePercent;
  auto fc = Fetch(uid, in.ConnectionID, in.Market, in.Timeframe, 300);
  if (!fc.ok()) return fc.error();
  const num::Num& close = fc->Candles.back().Close;
  const std::vector<TAPivot> pivots = TASwingPivots(fc->Candles, window);
  const std::vector<TALevel> levels = TAClusterLevels(pivots, close, tolerance);
  std::string list = "[";
  for (const TALevel& l : levels) list += (list.size() > 1 ? "," : "") + l.ToJSON();
  list += "]";
  std::map<std::string, std::string> fields = {{"levels", list}, {"pivotCount", std::to_string(pivots.size())}};
  if (surface == Surface::kMCP) {
    fields["lastClose"] = Quoted(num::Print(close));
  } else {
    fields["lastClose"] = Quoted(TADecimalText(close));
    // Levels come highest first: the last one above the close is the
    // nearest resistance, the first one at or below it the nearest support.
    const TALevel* resistance = nullptr;
    const TALevel* support = nullptr;
    for (const TALevel& l : levels) {
      const num::Num price = num::FromString(l.Price);
      if (num::Gt(price, close)) {
        resistance = &l;
      } else if (support == nullptr) {
        support = &l;
      }
    }
    if (resistance != nullptr) fields["nearestResistance"] = resistance->ToJSON();
    if (support != nullptr) fields["nearestSupport"] = support->ToJSON();
  }
  return Envelope(*fc, in.Market, in.Timeframe, std::move(fields));
}

global::Result<std::string> RunOverview(std::uint64_t uid, const OverviewInput& in, Surface surface) {
  std::vector<std::string> tfs = in.Timeframes;
  if (tfs.empty()) tfs = {"1h", "4h", "1d"};
  if (surface == Surface::kChat && tfs.size() > kMaxChatOverview) {
    return global::Error::New("at most 4 timeframes per overview");
  }
  std::optional<TAFetchContext> first;
  json::Value rows = json::Value::array();
  std::string joined;
  for (const std::string& tf : tfs) {
    auto fc = Fetch(uid, in.ConnectionID, in.Market, tf, 200);
    if (!fc.ok()) return fc.error();
    rows.push_back(TAOverviewRow(fc->Candles, tf));
    if (!first) first = std::move(fc).value();
    joined += (joined.empty() ? "" : "/") + tf;
  }
  return Envelope(*first, in.Market, joined, {{"timeframes", json::Dump(rows)}});
}

global::Result<std::string> RunDivergence(std::uint64_t uid, const DivergenceInput& in) {
  const std::string oscillator = in.Oscillator.empty() ? "rsi" : in.Oscillator;
  const std::int64_t window = in.Window < 1 ? 5 : in.Window;
  auto fc = Fetch(uid, in.ConnectionID, in.Market, in.Timeframe, 400);
  if (!fc.ok()) return fc.error();
  auto found = TADivergences(fc->Candles, oscillator, window);
  if (!found.ok()) return found.error();
  return Envelope(*fc, in.Market, in.Timeframe,
                  {{"oscillator", Quoted(oscillator)},
                   {"divergences", json::Dump(*found)},
                   {"note", Quoted(kDivergenceNote)}});
}

global::Result<std::string> RunProfile(std::uint64_t uid, const ProfileInput& in) {
  const std::int64_t bins = in.Bins >= 1 && in.Bins <= 100 ? in.Bins : 24;
  const std::int64_t limit = in.Limit >= 1 && in.Limit <= 500 ? in.Limit : 200;
  auto fc = Fetch(uid, in.ConnectionID, in.Market, in.Timeframe, limit);
  if (!fc.ok()) return fc.error();
  auto profile = TAVolumeProfile(fc->Candles, bins);
  if (!profile.ok()) return profile.error();
  return Envelope(*fc, in.Market, in.Timeframe, {{"profile", json::Dump(*profile)}});
}

global::Result<std::string> RunPositionSize(std::uint64_t uid, const SizeInput& in, Surface surface) {
  const std::string tf = in.Timeframe.empty() ? "1h" : in.Timeframe;
  auto fc = Fetch(uid, in.ConnectionID, in.Market, tf, 200);
  if (!fc.ok()) return fc.error();
  auto sizing = TAPositionSize(fc->Candles, in.RiskAmount, in.StopPrice, fc->MarketMeta, in.ATRMultiple);
  if (!sizing.ok()) return sizing.error();
  std::map<std::string, std::string> fields = {{"sizing", json::Dump(*sizing)}};
  if (surface == Surface::kChat && !fc->MarketMeta) fields["note"] = Quoted(kUnroundedNote);
  return Envelope(*fc, in.Market, tf, std::move(fields));
}

// ---- the chat's tools ----

template <class T, class Run>
aichat::ExecuteFunc Chat(Run run) {
  return [run](const context::Context&, std::uint64_t user_id, std::uint64_t,
               std::string_view input) -> global::Result<std::string> {
    T in;
    if (auto err = DecodeToolInput(input, in)) return err;
    return run(user_id, in);
  };
}

std::string EnumText(const std::vector<std::string_view>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i > 0 ? "," : "") + Quoted(values[i]);
  return out + "]";
}

const std::vector<std::string_view> kFrom5m = {"5m", "15m", "30m", "1h", "2h", "4h", "6h", "12h", "1d", "1w"};
const std::vector<std::string_view> kFrom15m = {"15m", "30m", "1h", "2h", "4h", "6h", "12h", "1d", "1w"};

// One property line: "name": {"type":...,"enum":...,"description":...}.
std::string Prop(std::string_view name, std::string_view type, std::string_view description = "",
                 const std::vector<std::string_view>* values = nullptr) {
  std::string out = Quoted(name) + ": {\"type\":" + Quoted(type);
  if (values != nullptr) out += ",\"enum\":" + EnumText(*values);
  if (!description.empty()) out += ",\"description\":" + Quoted(description);
  return out + "}";
}

std::string MarketProp() { return "\"market\": {\"$ref\":\"#/$defs/market\"}"; }

// The schema text, one member per line with tab indentation.
std::string Schema(const std::vector<std::string>& properties, const std::vector<std::string_view>& required) {
  std::string out = "{\n\t\"type\": \"object\",\n\t\"properties\": {\n";
  for (std::size_t i = 0; i < properties.size(); ++i) {
    out += "\t\t" + properties[i] + (i + 1 < properties.size() ? ",\n" : "\n");
  }
  out += "\t},\n\t\"required\": " + EnumText(required) + ",\n";
  out += "\t\"$defs\": {\n\t\t\"market\": " + std::string(kMarketSchemaFragment) + "\n\t},\n";
  out += "\t\"additionalProperties\": false\n}";
  return out;
}

}  // namespace

std::vector<aichat::ScopeTool> TAAITools() {
  const std::vector<std::string> scopes = {std::string(kChatScope)};
  const std::vector<std::string_view>& all = TATimeframes();
  const std::vector<std::string_view> indicators = {"sma", "ema",        "rsi", "macd", "atr",  "bollinger",
                                                    "stochastic", "adx", "obv", "vwap", "roc", "aroon"};
  const std::vector<std::string_view> oscillators = {"rsi", "macd"};
  std::vector<aichat::ScopeTool> tools;
  tools.push_back({
      .Name = "market_candles",
      .Label = "Market candles",
      .UIDescription = "Fetches OHLCV candles for a market from your datasource connections. **Read-only.**",
      .Description = "Fetch OHLCV candles (ascending) for one market identified by symbol + assetType. Use for price "
                     "structure questions you want to reason about yourself; prefer the ta_* tools for computed "
                     "indicators.",
      .InputSchema = Schema({Prop("connectionId", "integer",
                                  "optional connection id from exchange_connections; omit to auto-pick"),
                             MarketProp(), Prop("timeframe", "string", "", &all),
                             Prop("limit", "integer", "candles to return (max 500; default 100)")},
                            {"market", "timeframe"}),
      .Execute = Chat<CandlesInput>(&RunCandles),
      .Scopes = scopes,
  });
  tools.push_back({
      .Name = "ta_indicator",
      .Label = "Technical indicator",
      .UIDescription = "Computes a technical indicator server-side over candles from your connections: SMA, EMA, "
                       "RSI, MACD, ATR, Bollinger, Stochastic, ADX, OBV, VWAP, ROC, Aroon. **Read-only.**",
      .Description = "Compute a technical indicator for a market (symbol + assetType) on a timeframe. Deterministic "
                     "decimal math server-side — never compute indicators yourself. Returns the current value(s), a "
                     "short series tail, and a plain-language reading. Indicators: sma, ema (period, default 20), "
                     "rsi (14), macd (12/26/9), atr (14), bollinger (20, mult 2), stochastic (14, d 3), adx (14), "
                     "obv, vwap (rolling, 20), roc (14), aroon (14).",
      .InputSchema = Schema({Prop("connectionId", "integer", "optional connection id from exchange_connections"),
                             MarketProp(), Prop("timeframe", "string", "", &all),
                             Prop("indicator", "string", "", &indicators),
                             Prop("period", "integer", "main period (indicator-specific default)"),
                             Prop("dPeriod", "integer", "stochastic %D length (default 3)"),
                             Prop("mult", "number", "bollinger multiplier (default 2)"),
                             Prop("tail", "integer", "series values to return (default 20, max 100)")},
                            {"market", "timeframe", "indicator"}),
      .Execute = Chat<IndicatorInput>(&RunIndicator),
      .Scopes = scopes,
  });
  tools.push_back({
      .Name = "ta_pivots",
      .Label = "Swing pivots & levels",
      .UIDescription = "Finds swing highs/lows and clusters them into support/resistance levels with touch counts. "
                       "**Read-only.**",
      .Description = "Find swing pivot highs/lows (fractal pivots with a left/right window) for a market and cluster "
                     "them into support/resistance levels: price, touch count, kind (support below / resistance "
                     "above the last close), last touch time, plus the nearest level on each side.",
      .InputSchema = Schema({Prop("connectionId", "integer"), MarketProp(), Prop("timeframe", "string", "", &kFrom5m),
                             Prop("window", "integer", "bars left/right of a pivot (default 5)"),
                             Prop("tolerancePercent", "number", "cluster distance in percent (default 0.5)")},
                            {"market", "timeframe"}),
      .Execute = Chat<PivotsInput>([](std::uint64_t uid, const PivotsInput& in) {
        return RunPivots(uid, in, Surface::kChat);
      }),
      .Scopes = scopes,
  });
  tools.push_back({
      .Name = "ta_overview",
      .Label = "Multi-timeframe overview",
      .UIDescription =
          "One dashboard row per timeframe: trend, RSI, MACD, ATR%, Bollinger position, ADX. **Read-only.**",
      .Description = "Multi-timeframe technical dashboard for a market: per timeframe (default 1h/4h/1d) — last "
                     "close, trend (EMA20/EMA50 alignment + price position), RSI14, MACD histogram, ATR% of price, "
                     "Bollinger %B, ADX14. The one-shot answer to 'is it overbought / what is the setup'.",
      .InputSchema = Schema({Prop("connectionId", "integer"), MarketProp(),
                             "\"timeframes\": {\"type\":\"array\",\"items\":{\"type\":\"string\",\"enum\":" +
                                 EnumText(kFrom15m) + "},\"description\":\"default [1h, 4h, 1d], max 4\"}"},
                            {"market"}),
      .Execute = Chat<OverviewInput>([](std::uint64_t uid, const OverviewInput& in) {
        return RunOverview(uid, in, Surface::kChat);
      }),
      .Scopes = scopes,
  });
  tools.push_back({
      .Name = "ta_divergence",
      .Label = "RSI/MACD divergence",
      .UIDescription = "Detects divergence between price pivots and RSI or MACD. Heuristic — always confirm on the "
                       "chart. **Read-only.**",
      .Description = "Detect divergence between price swing pivots and an oscillator (rsi or macd) on one timeframe: "
                     "price making a higher high while the oscillator makes a lower high (bearish), or a lower low "
                     "with a higher oscillator low (bullish). Heuristic structure analysis — present it as such.",
      .InputSchema = Schema({Prop("connectionId", "integer"), MarketProp(),
                             Prop("timeframe", "string", "", &kFrom15m),
                             Prop("oscillator", "string", "default rsi", &oscillators),
                             Prop("window", "integer", "pivot window (default 5)")},
                            {"market", "timeframe"}),
      .Execute = Chat<DivergenceInput>(&RunDivergence),
      .Scopes = scopes,
  });
  tools.push_back({
      .Name = "volume_profile",
      .Label = "Volume profile",
      .UIDescription = "Volume-by-price histogram with POC and value area over a candle window. **Read-only.**",
      .Description = "Volume profile for a market: volume bucketed by price bins over the window, the point of "
                     "control (highest-volume bin) and the 70% value area (VAH/VAL). Price levels where volume "
                     "concentrated act as magnets/support-resistance.",
      .InputSchema = Schema({Prop("connectionId", "integer"), MarketProp(),
                             Prop("timeframe", "string", "", &kFrom15m),
                             Prop("bins", "integer", "price bins (default 24, max 100)"),
                             Prop("limit", "integer", "candles in the window (default 200, max 500)")},
                            {"market", "timeframe"}),
      .Execute = Chat<ProfileInput>(&RunProfile),
      .Scopes = scopes,
  });
  tools.push_back({
      .Name = "position_size",
      .Label = "Position size",
      .UIDescription = "Risk-based position sizing: risk amount ÷ stop distance, clipped to the market's min "
                       "quantity and quantity tick. **Read-only math — no order is placed.**",
      .Description = "Compute a position size from a risk amount and a stop: qty = riskAmount / stopDistance where "
                     "the stop distance comes from an explicit stopPrice (vs the latest close) or an ATR multiple on "
                     "a timeframe. The result is floored to the market's quantityTick and rejected when below its "
                     "minimum quantity. No order is placed — feed the result to exchange_place_order yourself.",
      .InputSchema = Schema({Prop("connectionId", "integer"), MarketProp(),
                             Prop("timeframe", "string", "timeframe for the ATR stop (required with atrMultiple)"),
                             Prop("riskAmount", "string", "quote-currency amount you are willing to lose, decimal string"),
                             Prop("stopPrice", "string", "explicit stop price, decimal string"),
                             Prop("atrMultiple", "number", "stop distance = ATR(14) × multiple (e.g. 1.5)")},
                            {"market", "riskAmount"}),
      .Execute = Chat<SizeInput>([](std::uint64_t uid, const SizeInput& in) {
        return RunPositionSize(uid, in, Surface::kChat);
      }),
      .Scopes = scopes,
  });
  return tools;
}

void RegisterTATools() {
  for (auto& tool : TAAITools()) aichat::RegisterTool(std::move(tool));
}

// ---- the MCP server's tools ----

namespace {

template <class T, class Run>
global::Error Declare(const char* name, double rps, int burst, const char* description, Run run) {
  return ::mcp::RegisterTool<T>()
      .AppWithIDs("brimel_agents", "agents")
      .Tool(name)
      .Description(description)
      .Scope(kMCPScope)
      .RateLimit(rps, burst, "api_key")
      .RequireAuth(true)
      .Handler([run](const context::Context&, const ::mcp::CallToolRequest&, const T& in,
                     const externalapi::APIKey& key) -> global::Result<::mcp::CallToolResult> {
        auto text = run(key.UserID, in);
        if (!text.ok()) return text.error();
        return ::mcp::TextResult(std::move(text).value());
      })
      .Build();
}

}  // namespace

global::Error RegisterTAMCPTools() {
  if (auto err = Declare<CandlesInput>(
          "market_candles", 5, 10,
          "Fetch OHLCV candles (ascending) for a market identified by symbol + assetType. Use for price structure "
          "reasoning; prefer the ta_* tools for computed indicators.",
          &RunCandles)) {
    return err;
  }
  if (auto err = Declare<IndicatorInput>(
          "ta_indicator", 5, 10,
          "Compute a technical indicator (sma ema rsi macd atr bollinger stochastic adx obv vwap roc aroon) for a "
          "market on a timeframe. Deterministic decimal math server-side. Returns current value(s), a series tail "
          "and a plain-language reading.",
          &RunIndicator)) {
    return err;
  }
  if (auto err = Declare<PivotsInput>(
          "ta_pivots", 5, 10,
          "Find swing pivot highs/lows for a market and cluster them into support/resistance levels with touch "
          "counts; reports the nearest level on each side of price.",
          [](std::uint64_t uid, const PivotsInput& in) { return RunPivots(uid, in, Surface::kMCP); })) {
    return err;
  }
  if (auto err = Declare<OverviewInput>(
          "ta_overview", 2, 5,
          "Multi-timeframe technical dashboard (default 1h/4h/1d): per timeframe — close, trend (EMA20/50 "
          "alignment), RSI14, MACD histogram, ATR%, Bollinger %B, ADX14. The one-shot answer to 'is it overbought / "
          "what is the setup'.",
          [](std::uint64_t uid, const OverviewInput& in) { return RunOverview(uid, in, Surface::kMCP); })) {
    return err;
  }
  if (auto err = Declare<DivergenceInput>(
          "ta_divergence", 5, 10,
          "Detect divergence between price swing pivots and RSI or MACD on one timeframe (bearish: higher price "
          "high + lower oscillator high; bullish dual). Heuristic — confirm on the chart.",
          &RunDivergence)) {
    return err;
  }
  if (auto err = Declare<ProfileInput>(
          "volume_profile", 5, 10,
          "Volume-by-price histogram over a candle window with the point of control (POC) and the 70% value area "
          "(VAH/VAL).",
          &RunProfile)) {
    return err;
  }
  return Declare<SizeInput>(
      "position_size", 5, 10,
      "Risk-based position sizing: qty = riskAmount / stopDistance (explicit stopPrice or ATR(14)×multiple), "
      "floored to the market's quantityTick and rejected below its minimum quantity. Read-only math — no order is "
      "placed.",
      [](std::uint64_t uid, const SizeInput& in) { return RunPositionSize(uid, in, Surface::kMCP); });
}

}  // namespace agents::exchange
