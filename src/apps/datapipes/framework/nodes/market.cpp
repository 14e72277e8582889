#include "apps/datapipes/framework/nodes/market.hpp"

#include <algorithm>

#include "apps/datapipes/framework/envelope/envelope.hpp"
#include "apps/datapipes/internal/log.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/helpers/exchange/exchange.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "global/mapstruct.hpp"

namespace datapipes::nodes {

namespace hx = datasrc::helpers::exchange;

namespace {

const Value* Member(const Record& r, std::string_view name) { return r.Get(name); }

std::string TextOf(const Record& r, std::string_view name) {
  const Value* v = Member(r, name);
  if (v == nullptr) return "";
  if (const auto* t = v->Text()) return *t;
  return v->String();
}

global::Result<num::Num> Decimal(const std::string& text, std::string_view what) {
  num::Num d = num::FromString(text);
  if (num::IsNaN(d)) return global::Errorf("%s %q is not a decimal number", what, text);
  return d;
}

}  // namespace

bool UsesConnection(std::string_view type) {
  return type == "ohlcvProvider" || type == "order" || type == "position";
}

global::Error CheckConnectionOwner(const db::DB& h, std::uint64_t id, std::uint64_t owner) {
  auto rows = datasrc::core::FindConnections(h, "id = ? AND user_id = ?", {id, owner});
  if (!rows.ok()) return global::Errorf("connection %d: %w", id, rows.error());
  if (rows->empty()) return global::Errorf("connection %d not found", id);
  return {};
}

namespace {
struct ConnectionRef {
  std::uint64_t ConnectionID = 0;
  static void Describe(rec::Record<ConnectionRef>& r) {
    r.Name("nodes.ConnectionRef");
    r.Field("ConnectionID", &ConnectionRef::ConnectionID).Json("connectionId").Map("connectionId");
  }
};
}  // namespace

global::Error CheckConnectionOwner(const db::DB& h, const json::Value& config, std::uint64_t owner) {
  ConnectionRef ref;
  if (auto err = global::MapToStruct(config, ref)) return err;
  return CheckConnectionOwner(h, ref.ConnectionID, owner);
}

Value CandleValue(std::int64_t open_time, std::string open, std::string high, std::string low, std::string close,
                  std::string volume) {
  return Value::MakeRecord(std::string(kCandleType), {{"openTime", Value(open_time)},
                                                     {"open", Value(std::move(open))},
                                                     {"high", Value(std::move(high))},
                                                     {"low", Value(std::move(low))},
                                                     {"close", Value(std::move(close))},
                                                     {"volume", Value(std::move(volume))},
                                                     {"isClosed", Value(false)}});
}

// ---- provider ----

OHLCVProvider::OHLCVProvider(types::OHLCVProviderConfig config)
    : connection_id_(config.ConnectionID), config_(std::move(config)) {}

global::Error OHLCVProvider::Prepare(const executer::Node& node) {
  // The configuration names a connection; only one of the owner's may be used.
  return CheckConnectionOwner(db::MainDB(), connection_id_, node.OwnerID);
}

global::Error OHLCVProvider::Process(const context::Context& c, executer::Node& node) {
  if (serving_) return {};
  serving_ = true;
  Serve(c, node);
  return {};
}

void OHLCVProvider::Serve(const context::Context& c, executer::Node& node) {
  hx::Market market;
  if (auto err = global::MapToStruct(config_.Market, market)) {
    Log().Errorf("failed to parse market for OHLCV stream: %v", err);
    return;
  }
  const std::string timeframe = config_.Timeframe.String();
  const hx::ExchangeDataSrc ex({.UserID = node.OwnerID, .ConnectionID = connection_id_});
  auto stream = ex.OHLCVStream(c, {.Market = market, .Timeframe = timeframe});
  if (!stream.ok()) {
    Log().Errorf("failed to subscribe to OHLCV stream: %v", stream.error());
    return;
  }
  Log().Infof("OHLCV provider subscribed to stream for connection %d", connection_id_);
  for (;;) {
    auto item = (*stream)->Receive(c);
    if (!item.ok()) {
      if (c.IsDone()) {
        Log().Infof("OHLCV provider context cancelled for connection %d", connection_id_);
      } else {
        Log().Warnf("OHLCV stream channel closed for connection %d", connection_id_);
      }
      return;
    }
    hx::OHLCVRecord candle;
    if (!item->Data.is_object() || global::MapToStruct(item->Data, candle)) {
      Log().Warnf("received unexpected data type from OHLCV stream: %s", Value::FromJSON(item->Data).TypeName());
      continue;
    }
    Value rec = CandleValue(candle.OpenTime, candle.Open, candle.High, candle.Low, candle.Close, candle.Volume);
    node.Emit("output", Value(NewEnvelope(rec.RecordRef(), {{"exchange", config_.Service},
                                                              {"symbol", market.Symbol},
                                                              {"timeframe", timeframe}})));
  }
}

// ---- filter ----

global::Error OHLCVFilter::Process(const context::Context&, executer::Node& node) {
  const Value v = node.GetInputValue("input");
  auto got = Unwrap(v, kCandleType);
  if (got.err) {
    NoteInstance(node.InstanceID, global::Sprintf("OHLCV filter failed to unwrap input: %v", got.err));
    return got.err;
  }
  auto close = Decimal(TextOf(*got.record, "close"), "OHLCV filter: close");
  if (!close.ok()) return close.error();
  auto open = Decimal(TextOf(*got.record, "open"), "OHLCV filter: open");
  if (!open.ok()) return open.error();
  const bool green = num::Gte(*close, *open);
  const bool matches = config_.Filter == "isGreen" ? green : !green;
  node.Emit(matches ? "matching" : "non-matching", v);
  return {};
}

// ---- indicator ----

void IndicatorConfig::Describe(rec::Record<IndicatorConfig>& r) {
  r.Name("indicator.IndicatorConfig");
  r.Field("Indicator", &IndicatorConfig::Indicator).Json("indicator").Map("indicator")
      .Rules("required,oneof=sma ema rsi");
  r.Field("Period", &IndicatorConfig::Period).Json("period").Map("period").Rules("required,min=1");
  r.Field("Source", &IndicatorConfig::Source).Json("source").Map("source");
}

types::ParseResult IndicatorConfig::Parse(const json::Value& config) {
  if (auto err = global::MapToStruct(config, *this)) return {std::nullopt, err};
  if (Source.empty()) Source = "close";
  return {};
}

std::size_t IndicatorHistory(std::int64_t period) {
  return static_cast<std::size_t>(std::max<std::int64_t>(3 * period, 20));
}

IndicatorProcessor::IndicatorProcessor(IndicatorConfig config)
    : config_(std::move(config)),
      n_(num::FromInt(config_.Period)),
      n_less_one_(num::FromInt(config_.Period - 1)),
      k_(num::Div(num::FromInt(2), num::FromInt(config_.Period + 1))),
      one_less_k_(num::Sub(num::One(), k_)) {}

global::Result<std::string> IndicatorProcessor::ExtractPrice(const Value& raw) const {
  Value v = raw;
  if (auto env = raw.AsEnvelope()) v = Value(env->data);
  std::string text;
  if (const Record* r = v.AsRecord(); r != nullptr && r->type == kCandleType) {
    const std::string& s = config_.Source;
    const char* field = s == "open" ? "open" : s == "high" ? "high" : s == "low" ? "low" : s == "volume" ? "volume" : "close";
    text = TextOf(*r, field);
  } else if (const Map* m = v.AsMap()) {
    auto it = m->find(config_.Source);
    if (it == m->end()) return global::Errorf("field %q not found", config_.Source);
    text = it->second.String();
  } else {
    return global::Errorf("cannot extract price from %s", v.TypeName());
  }
  if (auto d = Decimal(text, "price"); !d.ok()) return d.error();
  return text;
}

global::Error IndicatorProcessor::Process(const context::Context&, executer::Node& node) {
  const Value v = node.GetInputValue("input");
  if (v.IsNone()) return {};
  auto price = ExtractPrice(v);
  if (!price.ok()) {
    NoteInstance(node.InstanceID, global::Sprintf("Indicator: failed to extract price: %v", price.error()));
    return {};
  }
  std::lock_guard lk(mu_);
  auto out = Add(*price);
  if (!out.ok()) {
    const std::string text = global::Sprintf("Indicator %s computation failed: %v", config_.Indicator, out.error());
    NoteInstance(node.InstanceID, text);
    node.Emit("error", Value(text));
    return out.error();
  }
  if (*out) node.Emit("output", Value(std::move(**out)));
  return {};
}

global::Result<std::optional<std::string>> IndicatorProcessor::Add(const std::string& price) {
  prices_.push_back(num::FromString(price));
  const std::size_t cap = IndicatorHistory(config_.Period);
  if (prices_.size() > cap) {
    const std::size_t dropped = prices_.size() - cap;
    prices_.erase(prices_.begin(), prices_.begin() + static_cast<std::ptrdiff_t>(dropped));
    // The position of the last folded change moves with the front.
    rsi_count_ = rsi_count_ >= dropped ? rsi_count_ - dropped : 0;
  }
  if (prices_.size() < static_cast<std::size_t>(config_.Period)) return std::optional<std::string>();
  auto text = Compute();
  if (!text.ok()) return text.error();
  return std::optional<std::string>(std::move(*text));
}

global::Result<std::string> IndicatorProcessor::Compute() {
  const auto n = static_cast<std::size_t>(config_.Period);
  const std::string& kind = config_.Indicator;
  if (kind == "sma") {
    num::Num sum = num::Zero();
    for (std::size_t i = prices_.size() - n; i < prices_.size(); ++i) sum = num::Add(sum, prices_[i]);
    return num::Print(num::Div(sum, n_));
  }
  if (kind == "ema") {
    if (!has_ema_) {
      // Seeded once with the mean of the first prices; every later price
      // updates the average once, in arrival order.
      num::Num sum = num::Zero();
      for (std::size_t i = 0; i < n; ++i) sum = num::Add(sum, prices_[i]);
      prev_ema_ = num::Div(sum, n_);
      has_ema_ = true;
      return num::Print(prev_ema_);
    }
    prev_ema_ = num::Add(num::Mul(prices_.back(), k_), num::Mul(prev_ema_, one_less_k_));
    return num::Print(prev_ema_);
  }
  if (kind == "rsi") {
    if (prices_.size() < n + 1) return std::string("50");
    auto fold = [&](std::size_t i) {
      const num::Num change = num::Sub(prices_[i], prices_[i - 1]);
      const bool up = num::Gte(change, num::Zero());
      const num::Num gain = up ? change : num::Zero();
      const num::Num loss = up ? num::Zero() : num::Abs(change);
      prev_gain_ = num::Div(num::Add(num::Mul(prev_gain_, n_less_one_), gain), n_);
      prev_loss_ = num::Div(num::Add(num::Mul(prev_loss_, n_less_one_), loss), n_);
    };
    if (!has_rsi_) {
      num::Num gains = num::Zero(), losses = num::Zero();
      for (std::size_t i = 1; i <= n; ++i) {
        const num::Num change = num::Sub(prices_[i], prices_[i - 1]);
        if (num::Gte(change, num::Zero())) {
          gains = num::Add(gains, change);
        } else {
          losses = num::Add(losses, num::Abs(change));
        }
      }
      prev_gain_ = num::Div(gains, n_);
      prev_loss_ = num::Div(losses, n_);
      has_rsi_ = true;
      rsi_count_ = n;
    }
    for (std::size_t i = rsi_count_ + 1; i < prices_.size(); ++i) fold(i);
    rsi_count_ = prices_.size() - 1;
    if (num::Eq(prev_loss_, num::Zero())) return std::string("100");
    const num::Num rs = num::Div(prev_gain_, prev_loss_);
    const num::Num hundred = num::FromInt(100);
    return num::Print(num::Sub(hundred, num::Div(hundred, num::Add(num::One(), rs))));
  }
  return global::Errorf("unknown indicator: %s", kind);
}

std::vector<std::pair<std::string, Built>> MarketBehaviours() {
  return {{"ohlcvProvider", ConfigBuilt<types::OHLCVProviderConfig>(true, [](std::uint64_t, types::OHLCVProviderConfig c) {
             return std::make_shared<OHLCVProvider>(std::move(c));
           })},
          {"ohlcvFilter", ConfigBuilt<types::OHLCVFilterConfig>(false, [](std::uint64_t, types::OHLCVFilterConfig c) {
             return std::make_shared<OHLCVFilter>(std::move(c));
           })},
          {"indicator", ConfigBuilt<IndicatorConfig>(false, [](std::uint64_t, IndicatorConfig c) {
             return std::make_shared<IndicatorProcessor>(std::move(c));
           })}};
}

}  // namespace datapipes::nodes
