// The typed exchange client: parameter maps out, records back.
#include "datasrc/helpers/exchange/exchange.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "concurrency/worker_pool.hpp"
#include "datasrc/datasrc.hpp"
#include "datasrc/manager.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/format.hpp"
#include "datasrc/internal/log.hpp"
#include "global/logging.hpp"
#include "global/mapstruct.hpp"

namespace datasrc::helpers::exchange {
namespace {

namespace ex = plugin_common::exchange;

// Forwarders of every candle stream in the process, each on a worker for as
// long as its stream lasts: enough workers that a stream never waits for
// another to end, and room for the few that arrive while workers start.
constexpr std::size_t kForwarderThreads = 512;
constexpr std::size_t kForwarderQueue = 16;

// Makes sure the shutdown of the bus in use now (each start-up installs its
// own) stops the forwarders.
void StopWithTheServer() {
  static std::mutex mu;
  static const events::Bus* subscribed = nullptr;
  events::Bus& bus = events::Default();
  std::lock_guard lk(mu);
  if (subscribed == &bus) return;
  subscribed = &bus;
  bus.Subscribe<events::Shutdown>([](const events::Shutdown&) { StopCandleStreams(); });
}

// The pool forwarders start on now; StopCandleStreams ends it (later
// streams get a new one).
concurrency::RenewablePool& CandleForwarders() {
  static concurrency::RenewablePool f(kForwarderThreads, kForwarderQueue);
  return f;
}

core::Response Send(const context::Context& c, const Target& t, std::string name, json::Value params,
                    bool typed_candles = false) {
  auto m = Manager();
  if (!m) return pluginmgr::types::FailureResponse("datasrc not initialized");
  return m->RequestFor(c, t.UserID, t.ConnectionID,
                       {.Name = std::move(name), .Params = std::move(params), .TypedCandles = typed_candles});
}

// The parameter map of a record: its JSON keys, empty omit-if-empty keys
// absent.
template <class T>
global::Result<json::Value> ParamsOf(const T& v) {
  json::Value out;
  if (auto err = global::StructToMap(v, out)) return err;
  return out;
}

// One record from an answer's data: an object in the record's JSON form
// (its JSON keys, "order_id" and the like), else decoded as an option map
// with its lenient conversions; anything else is `unexpected`.
template <class T>
global::Result<T> DecodeRecord(const json::Value& data, const char* unexpected) {
  if (!data.is_object()) return global::Error::New(unexpected);
  T out;
  if (!rec::FromJSONValue(data, out)) return out;
  out = T{};
  if (auto err = global::MapToStruct(data, out)) return err;
  return out;
}

// Option-map key comparison without regard to ASCII case.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads the object `v` into `item` as global::MapToStruct does (each
// field's option-map key, an equal key before one equal without regard to
// case, null and missing keys skipped, weak typing, the first failing field
// ending the read, nothing read from an object nested too deep), but finds
// every field's member in one pass over the object and takes plain strings,
// integers and booleans without the generic readers. Lists get their
// records from here: a thousand candles is a common answer. The validation
// MapToStruct adds is left out, as DecodeList drops its verdict anyway.
// `keys` holds each field's option-map key. False when the record has
// fields this reader does not handle (embedded records).
template <class T>
bool ReadOptionMap(const json::Value& v, const rec::RecordInfo& info, const std::vector<std::string_view>& keys,
                   T& item) {
  constexpr std::size_t kMaxFields = 32;
  const std::size_t n = info.fields.size();
  if (n > kMaxFields) return false;
  const json::Value* exact[kMaxFields] = {};
  const json::Value* folded[kMaxFields] = {};
  bool flat = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    flat = flat && it->is_primitive();
    for (std::size_t i = 0; i < n; ++i) {
      if (exact[i] != nullptr) continue;
      if (key == keys[i]) {
        exact[i] = &*it;
      } else if (folded[i] == nullptr && EqualFold(key, keys[i])) {
        folded[i] = &*it;
      }
    }
  }
  if (!flat && json::CheckDepth(v)) return true;  // too deep: nothing is read
  const rec::TypeInfo* text = rec::TypeOf<std::string>();
  const rec::TypeInfo* integer = rec::TypeOf<std::int64_t>();
  const rec::TypeInfo* flag = rec::TypeOf<bool>();
  for (std::size_t i = 0; i < n; ++i) {
    const json::Value* m = exact[i] != nullptr ? exact[i] : folded[i];
    if (m == nullptr || m->is_null()) continue;
    const rec::FieldInfo& f = info.fields[i];
    void* slot = f.Ptr(static_cast<void*>(&item));
    if (f.type == text && m->is_string()) {
      *static_cast<std::string*>(slot) = m->get_ref<const std::string&>();
    } else if (f.type == integer && m->is_number_integer() && !m->is_number_unsigned()) {
      *static_cast<std::int64_t*>(slot) = m->get<std::int64_t>();
    } else if (f.type == flag && m->is_boolean()) {
      *static_cast<bool*>(slot) = m->get<bool>();
    } else if (f.type->read_weak(*m, slot, std::string(keys[i]))) {
      break;
    }
  }
  return true;
}

// The objects of a list, each decoded as far as it goes; other elements
// are skipped.
template <class T>
std::vector<T> DecodeList(const json::Value& data) {
  std::vector<T> out;
  if (!data.is_array()) return out;
  const rec::RecordInfo& info = rec::Info<T>();
  std::vector<std::string_view> keys;
  bool direct = true;
  for (const auto& f : info.fields) {
    keys.push_back(f.map_key.empty() ? std::string_view(f.name) : std::string_view(f.map_key));
    direct = direct && !(f.column.embedded && f.type->kind == rec::Kind::kRecord);
  }
  out.reserve(data.size());
  for (const json::Value& v : data) {
    if (!v.is_object()) continue;
    T item;
    if (!direct || !ReadOptionMap(v, info, keys, item)) {
      item = T{};
      (void)global::MapToStruct(v, item);
    }
    out.push_back(std::move(item));
  }
  return out;
}

// A command whose answer is one record: "<what>: %s" for a failed answer.
template <class T, class P>
global::Result<T> Call(const Target& t, const char* command, const P& params, const char* what,
                       const char* unexpected) {
  auto map = ParamsOf(params);
  if (!map.ok()) return map.error();
  core::Response r = Send(context::Background(), t, command, std::move(*map));
  if (!r.Result) return global::Errorf("%s: %s", what, r.Error);
  return DecodeRecord<T>(r.Data, unexpected);
}

bool Moveable(const std::string& type) {
  return type == "stop" || type == "limit" || type == "stop_limit" || type == "stop_market" || type == "take_profit" ||
         type == "take_profit_limit" || type == "take_profit_market";
}

// Whether the decimal text reads as a number other than zero.
bool OpenAmount(const std::string& text) {
  if (text.empty()) return false;
  std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  bool digits = false, nonzero = false, dot = false;
  for (; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '.' && !dot) {
      dot = true;
    } else if (ch >= '0' && ch <= '9') {
      digits = true;
      nonzero = nonzero || ch != '0';
    } else {
      return false;
    }
  }
  return digits && nonzero;
}

global::Result<MoveResult> ModifyNative(const ExchangeDataSrc& client, const MoveOrderParams& p) {
  const std::string& old_id = p.Order.OrderID;
  ex::ModifyOrderParams entry{.OrderID = old_id};
  if (p.Order.Type == "limit" || p.Order.Type == "stop_limit") {
    entry.Price = p.NewPrice;
  } else {
    entry.TriggerPrice = p.NewPrice;
  }
  auto map = ParamsOf(ex::ModifyOrdersParams{.Market = p.Market, .Orders = {entry}});
  if (!map.ok()) return map.error();
  core::Response r = Send(context::Background(), client.Of(), "modifyOrders", std::move(*map));
  if (!r.Result) return global::Errorf("failed to modify order %s: %s", old_id, r.Error);
  auto resp = DecodeRecord<account::ModifyOrdersResponse>(r.Data, "unexpected modifyOrders response type");
  if (!resp.ok()) return resp.error();
  if (resp->Results.empty()) return global::Errorf("modify of order %s returned no result", old_id);
  const account::ModifyOrderResult& first = resp->Results.front();
  if (!first.Error.empty()) return global::Errorf("modify of order %s failed: %s", old_id, first.Error);
  if (first.Order && !first.Order->OrderID.empty()) {
    return MoveResult{.OrderID = first.Order->OrderID, .Replaced = first.Order->OrderID != old_id};
  }
  return MoveResult{.OrderID = old_id};
}

global::Result<MoveResult> MoveViaCancelReplace(const ExchangeDataSrc& client, const std::string& open,
                                                const MoveOrderParams& p) {
  auto replacement = BuildReplacementOrder(open, p);
  if (!replacement.ok()) return replacement.error();
  const std::string& id = p.Order.OrderID;
  auto cancelled = client.CancelOrders({.Market = p.Market, .IDs = {id}});
  if (!cancelled.ok()) return global::Errorf("failed to cancel order %s for move: %w", id, cancelled.error());
  for (const auto& r : cancelled->Results) {
    if (!r.Error.empty()) return global::Errorf("cancel of order %s failed: %s", id, r.Error);
  }
  auto created = client.CreateOrders({*replacement}, false);
  if (!created.ok()) return global::Errorf("failed to place replacement order: %w", created.error());
  for (const auto& r : created->Results) {
    if (!r.Error.empty()) return global::Errorf("replacement order rejected: %s", r.Error);
    if (r.Order && !r.Order->OrderID.empty()) return MoveResult{.OrderID = r.Order->OrderID, .Replaced = true};
  }
  return global::Error::New("replacement order returned no order ID");
}

}  // namespace

GetOHLCVOption WithSanitizer(std::shared_ptr<plugin_common::trading::utils::OHLCVSanitizer> s) {
  return [s = std::move(s)](GetOHLCVOptions& o) { o.Sanitizer = s; };
}

std::vector<Market> ExchangeDataSrc::GetMarkets() const {
  core::Response r = Send(context::Background(), target_, "getMarkets", json::Value::object());
  if (!r.Result) {
    Log().Errorf("Failed to fetch markets: %s", r.Error);
    return {};
  }
  return DecodeList<Market>(r.Data);
}

Market ExchangeDataSrc::GetMarket(const std::string& symbol, const std::string& asset_type,
                                  const std::string& address) const {
  json::Value params = json::Value::object();
  if (!symbol.empty()) params["symbol"] = symbol;
  if (!asset_type.empty()) params["assetType"] = asset_type;
  if (!address.empty()) params["address"] = address;
  core::Response r = Send(context::Background(), target_, "getMarket", std::move(params));
  Market m;
  if (!r.Result) {
    Log().Errorf("Failed to fetch market: %s", r.Error);
    return m;
  }
  if (r.Data.is_object()) (void)global::MapToStruct(r.Data, m);  // keeps what decoded
  return m;
}

std::vector<OHLCVRecord> DecodeOHLCV(const json::Value& data) { return DecodeList<OHLCVRecord>(data); }

namespace {

// The candles command asking for typed candles: the answer, or the
// failure's text.
global::Result<core::Response> AskCandles(const context::Context& c, const Target& t, const GetOHLCVParams& p) {
  auto map = ParamsOf(p);
  if (!map.ok()) return map.error();
  core::Response r = Send(c, t, "getOHLCV", std::move(*map), /*typed_candles=*/true);
  if (!r.Result) return global::Errorf("failed to fetch OHLCV data: %s", r.Error);
  return r;
}

global::Result<std::vector<OHLCVRecord>> Sanitized(const GetOHLCVOptions& o, std::vector<OHLCVRecord> candles) {
  auto clean = o.Sanitizer->SanitizeBatch(candles);
  if (!clean.ok()) return global::Errorf("failed to sanitize OHLCV data: %w", clean.error());
  return clean;
}

GetOHLCVOptions OptionsOf(const std::vector<GetOHLCVOption>& options) {
  GetOHLCVOptions o;
  for (const auto& opt : options) opt(o);
  return o;
}

}  // namespace

global::Result<std::vector<OHLCVRecord>> ExchangeDataSrc::GetOHLCV(const context::Context& c, const GetOHLCVParams& p,
                                                                   const std::vector<GetOHLCVOption>& options) const {
  const GetOHLCVOptions o = OptionsOf(options);
  auto r = AskCandles(c, target_, p);
  if (!r.ok()) return r.error();
  std::vector<OHLCVRecord> candles = r->Candles ? r->Candles->Records() : DecodeOHLCV(r->Data);
  if (!o.Sanitizer) return candles;
  return Sanitized(o, std::move(candles));
}

global::Result<plugin_common::trading::OHLCVCandles> ExchangeDataSrc::GetCandles(
    const context::Context& c, const GetOHLCVParams& p, const std::vector<GetOHLCVOption>& options) const {
  using plugin_common::trading::OHLCVCandles;
  const GetOHLCVOptions o = OptionsOf(options);
  auto r = AskCandles(c, target_, p);
  if (!r.ok()) return r.error();
  if (!o.Sanitizer) return r->Candles ? *r->Candles : OHLCVCandles::Own(DecodeOHLCV(r->Data));
  // The sanitizer sorts, drops and fills records; its output is parsed
  // afresh, so both forms of answer give the same candles.
  auto clean = Sanitized(o, r->Candles ? r->Candles->Records() : DecodeOHLCV(r->Data));
  if (!clean.ok()) return clean.error();
  return OHLCVCandles::Own(std::move(clean).value());
}

global::Result<actor::QueuePtr> ExchangeDataSrc::OHLCVStream(const context::Context& c,
                                                             const OHLCVStreamParams& p) const {
  auto map = ParamsOf(p);
  if (!map.ok()) return map.error();
  auto sub = SubscribeFor(target_.UserID, target_.ConnectionID, {.Name = "ohlcvStream", .Params = std::move(*map)});
  if (!sub.ok()) return sub.error();
  auto [in, stream_id] = std::move(*sub);
  auto out = std::make_shared<actor::Queue>(1);
  StopWithTheServer();
  const bool started = CandleForwarders().Submit([outer = c, in, stream_id, out,
                                                  id = target_.ConnectionID](std::stop_token st) {
    // The pool's stop ends the forwarder as the end of its context would.
    auto [halt, halt_now] = context::WithCancel(context::Background());
    std::stop_callback on_stop(st, halt_now);
    auto [c, leave] = context::Join(outer, halt);
    for (;;) {
      auto item = in->Receive(c);
      if (!item.ok()) break;  // the context ended or the stream closed
      if (item->Data.is_object()) {
        OHLCVRecord candle;
        if (global::MapToStruct(item->Data, candle)) continue;  // not a candle
        json::Value data;
        if (global::StructToMap(candle, data)) continue;
        item->Data = std::move(data);
      }
      if (out->Send(std::move(*item), c)) break;
    }
    Unsubscribe(id, stream_id, in);
    out->Close();
    leave();
  });
  if (!started) {
    Unsubscribe(target_.ConnectionID, stream_id, in);
    return global::Error::New("too many candle streams in progress");
  }
  return out;
}

global::Result<account::Account> ExchangeDataSrc::GetAccount(const std::vector<account::ScopeType>& scopes) const {
  return Call<account::Account>(target_, "getAccount", ex::GetAccountParams{.Scopes = scopes},
                                "failed to fetch account", "unexpected account response type");
}

global::Result<account::BalancesResponse> ExchangeDataSrc::GetBalances(
    const std::vector<account::ScopeType>& scopes) const {
  return Call<account::BalancesResponse>(target_, "getBalances", ex::GetBalancesParams{.Scopes = scopes},
                                         "failed to fetch balances", "unexpected balances response type");
}

global::Result<account::PositionsResponse> ExchangeDataSrc::GetPositions(
    const std::vector<account::ScopeType>& scopes) const {
  return Call<account::PositionsResponse>(target_, "getPositions", ex::GetPositionsParams{.Scopes = scopes},
                                          "failed to fetch positions", "unexpected positions response type");
}

global::Result<account::OrdersResponse> ExchangeDataSrc::GetOrders(bool open_only) const {
  return Call<account::OrdersResponse>(target_, "getOrders", ex::GetOrdersParams{.OpenOnly = open_only},
                                       "failed to fetch orders", "unexpected orders response type");
}

global::Result<account::CreateOrdersResponse> ExchangeDataSrc::CreateOrders(const std::vector<CreateOrderParams>& orders,
                                                                            bool cancel_group_on_failure) const {
  return Call<account::CreateOrdersResponse>(
      target_, "createOrders", ex::CreateOrdersParams{.Orders = orders, .CancelGroupOnFailure = cancel_group_on_failure},
      "failed to create orders", "unexpected createOrders response type");
}

global::Result<account::CancelOrdersResponse> ExchangeDataSrc::CancelOrders(const CancelOrdersParams& p) const {
  return Call<account::CancelOrdersResponse>(target_, "cancelOrders", p, "failed to cancel orders",
                                             "unexpected cancelOrders response type");
}

global::Result<CreateOrderParams> BuildReplacementOrder(const std::string& open_quantity, const MoveOrderParams& p) {
  const std::string& type = p.Order.Type;
  CreateOrderParams o{.Market = p.Market, .Side = p.Order.Side, .Quantity = open_quantity};
  if (type == "limit") {
    o.Type = "limit";
    o.Price = p.NewPrice;
  } else if (type == "stop_limit" || type == "stop" || type == "stop_market") {
    o.Type = "stop_market";
    o.StopPrice = p.NewPrice;
    o.ReduceOnly = true;
  } else if (type == "take_profit" || type == "take_profit_limit" || type == "take_profit_market") {
    o.Type = "take_profit_market";
    o.TakeProfitPrice = p.NewPrice;
    o.ReduceOnly = true;
  } else {
    return global::Errorf("unsupported order type for move: %s", type);
  }
  return o;
}

global::Result<MoveResult> ExchangeDataSrc::MoveOrder(const MoveOrderParams& p) const {
  if (!Moveable(p.Order.Type)) return global::Errorf("unsupported order type for move: %s", p.Order.Type);
  const std::string open = p.Order.RemainingQuantity.empty() ? p.Order.Quantity : p.Order.RemainingQuantity;
  if (!OpenAmount(open)) return MoveResult{.FilledDuringMove = true};
  for (const std::string& f : ConnectionFeatures(target_.ConnectionID)) {
    if (f == "modifyOrders") return ModifyNative(*this, p);
  }
  return MoveViaCancelReplace(*this, open, p);
}

void StopCandleStreams() { CandleForwarders().Stop(); }

}  // namespace datasrc::helpers::exchange
