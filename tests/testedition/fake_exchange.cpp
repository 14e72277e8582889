#include "testedition/fake_exchange.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "datasrc/helpers/exchange/exchange.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "plugin_common/trading/ohlcv_batch.hpp"

namespace testedition {
namespace {

using datasrc::core::Command;
using datasrc::core::Response;

class FakeExchangeSource : public datasrc::core::DataSource {
 public:
  FakeExchangeSource(std::shared_ptr<FakeExchangeScript> script, int number, datasrc::core::Connection conn)
      : script_(std::move(script)), number_(number), conn_(std::move(conn)) {}

  std::vector<datasrc::core::ConfigField> GetConfigFields() override { return FakeExchangeFields(); }
  global::Result<std::vector<std::string>> GetFeatures() override {
    std::vector<std::string> features{"getMarkets", "getOHLCV", "watchOHLCV"};
    std::erase_if(features, [&](const std::string& f) {
      return std::find(script_->dropped_features.begin(), script_->dropped_features.end(), f) !=
             script_->dropped_features.end();
    });
    features.insert(features.end(), script_->extra_features.begin(), script_->extra_features.end());
    if (auto it = script_->connection_features.find(conn_.ID); it != script_->connection_features.end()) {
      features.insert(features.end(), it->second.begin(), it->second.end());
    }
    return features;
  }

  Response HandleCommand(const context::Context& c, const Command& cmd) override {
    if (script_->limits) {
      const auto ids = datasrc::ratelimit::NewIdentityGetter(conn_.ID, "");
      if (auto err = script_->limits->EnforceCommand(c, cmd.Name, ids)) {
        return pluginmgr::types::FailureResponse("rate limit exceeded: " + err.Text());
      }
    }
    ++script_->calls;
    if (auto answered = Account(cmd)) return *answered;
    if (script_->record) {
      std::lock_guard lk(script_->mu);
      script_->seen.push_back(cmd);
    }
    if (script_->hold_until.load() > 0) {
      ++*script_->waiting;
      while (script_->waiting->load() < script_->hold_until.load()) std::this_thread::yield();
    }
    if (script_->record) {
      std::lock_guard lk(script_->mu);
      if (auto it = script_->broken_instance.find(number_); it != script_->broken_instance.end()) {
        return pluginmgr::types::FailureResponse(it->second);
      }
      if (!script_->fail_next.empty()) {
        std::string text = script_->fail_next.front();
        script_->fail_next.pop_front();
        return pluginmgr::types::FailureResponse(std::move(text));
      }
    }
    if (cmd.Name == "getMarkets") {
      if (!script_->hold_markets_while.empty()) {
        std::error_code ec;
        while (std::filesystem::exists(script_->hold_markets_while, ec) && !c.Err()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      Response r{.Result = true,
                 .Data = script_->markets.is_null() ? json::Value::array({"BTC-USD", "ETH-USD"}) : script_->markets};
      if (script_->markets_cache_seconds > 0) r.CacheForSeconds = script_->markets_cache_seconds;
      return r;
    }
    if (cmd.Name == "getMarket" && script_->market) return script_->market(cmd);
    if (cmd.Name == "getOHLCV" && script_->ohlcv) {
      ++script_->ohlcv_calls;
      return script_->ohlcv(cmd);
    }
    if (cmd.Name == "getOHLCV" && !script_->candle_files.empty()) return CandleFile(cmd);
    if (cmd.Name == "getOHLCV" && script_->flat_history) return FlatHistory(cmd);
    if (cmd.Name == "getOHLCV") {
      json::Value candle = {{"openTime", 1700000000}, {"open", "1.5"}, {"close", "2"}, {"instance", number_}};
      return Response{.Result = true, .Data = json::Value::array({candle}), .CacheFor = std::chrono::seconds(30)};
    }
    if (cmd.Name == "getRegion") {
      return Response{.Result = true, .Data = conn_.Configuration.value("region", "")};
    }
    if (cmd.Name == "watchOHLCV" || cmd.Name == "ohlcvStream") {
      const json::Value* replay = nullptr;
      if (cmd.Params.is_object() && cmd.Params.contains("market") && cmd.Params["market"].is_object()) {
        auto it = script_->stream_candles.find(cmd.Params["market"].value("symbol", ""));
        if (it != script_->stream_candles.end() && (it->second.is_array() || it->second.is_object())) {
          replay = &it->second;
        }
      }
      auto ch = std::make_shared<concurrency::Channel<datasrc::core::StreamData>>(1000);
      if (replay != nullptr) {
        // Paced, as a market's updates come: a subscriber's queue holds a
        // hundred items and the fan-out drops what does not fit.
        std::thread([ch, replay = *replay, gap = script_->stream_candle_gap, name = cmd.Name] {
          auto send = [&](const json::Value& candle) {
            if (ch->Closed()) return false;
            (void)ch->TrySend({.StreamID = name, .Data = candle});
            std::this_thread::sleep_for(gap);
            return true;
          };
          if (replay.is_object()) {
            // A held replay: its "move" candles while the file "moveWhile"
            // names exists, its "hold" candles otherwise, each list over and
            // over, so that a walk moves the market when it has seen what
            // it waits for and calms it again.
            const std::string gate = replay.value("moveWhile", "");
            const json::Value& hold = replay.at("hold");
            const json::Value& move = replay.at("move");
            for (std::size_t i = 0;; ++i) {
              std::error_code ec;
              const json::Value& list = std::filesystem::exists(gate, ec) ? move : hold;
              if (!send(list[i % list.size()])) return;
            }
          }
          for (const auto& candle : replay) {
            if (!send(candle)) return;
          }
        }).detach();
      }
      ++script_->stream_opens;
      {
        std::lock_guard lk(script_->mu);
        script_->upstreams.push_back(ch);
      }
      auto script = script_;
      auto cancelled = std::make_shared<std::once_flag>();
      auto stream = std::make_shared<datasrc::core::StreamHandle>(datasrc::core::StreamHandle{
          .Channel = ch, .Cancel = [script, ch, cancelled, replaying = replay != nullptr] {
            std::call_once(*cancelled, [&] {
              ++script->stream_cancels;
              ch->Close();
              // A walk waits for this before it opens the same stream again.
              if (replaying) logging::Infof("fake exchange: a replaying candle stream was cancelled");
            });
          }});
      return Response{.Result = true,
                      .Data = json::Value{{"channel", nullptr}, {"cancel", nullptr}},
                      .Stream = std::move(stream)};
    }
    if (cmd.Name == "getTradeHistory" && !script_->regional_trades.empty()) return RegionalTrades(cmd);
    if (cmd.Name == "getTradeHistory" || cmd.Name == "getOrderHistory" || cmd.Name == "getTransferHistory") {
      const bool trades = cmd.Name == "getTradeHistory";
      const bool transfers = cmd.Name == "getTransferHistory";
      ++(trades ? script_->trade_history_calls
                : transfers ? script_->transfer_history_calls : script_->order_history_calls);
      if (script_->on_history) script_->on_history(cmd);
      std::string cursor;
      if (cmd.Params.is_object() && cmd.Params.contains("cursor") && cmd.Params["cursor"].is_string()) {
        cursor = cmd.Params["cursor"].get<std::string>();
      }
      std::lock_guard lk(script_->mu);
      const auto& pages = trades ? script_->trade_pages : transfers ? script_->transfer_pages : script_->order_pages;
      FakeExchangeScript::HistoryPage page;
      if (auto it = pages.find(cursor); it != pages.end()) page = it->second;
      json::Value data = {{"records", page.records}, {"hasMore", page.has_more}};
      if (!page.next_cursor.empty()) data["nextCursor"] = page.next_cursor;
      return Response{.Result = true, .Data = std::move(data)};
    }
    if (cmd.Name == "createOrders") return CreateOrders(cmd);
    if (cmd.Name == "getPositions") return Positions(cmd);
    if (cmd.Name == "getOrders") {
      std::lock_guard lk(script_->mu);
      return Response{.Result = true,
                      .Data = {{"fetched_at", Now()},
                              {"scopes", {{script_->orders_scope, {{"orders", script_->open_orders}}}}}}};
    }
    if (cmd.Name == "cancelOrders" || cmd.Name == "modifyOrders") return Acknowledge(cmd);
    return pluginmgr::types::FailureResponse("unknown command: " + cmd.Name);
  }

  global::Error Shutdown() override {
    ++script_->shutdowns;
    return {};
  }

 private:
  static std::string Now() { return global::Time::Now().UTC().Format(global::kRFC3339); }

  Response CandleFile(const Command& cmd) {
    ++script_->ohlcv_calls;
    const json::Value& p = cmd.Params;
    std::string symbol;
    std::int64_t limit = 0;
    if (p.is_object() && p.contains("market") && p["market"].is_object()) {
      symbol = p["market"].value("symbol", "");
    }
    if (p.is_object() && p.contains("limit") && p["limit"].is_number_integer()) limit = p["limit"].get<std::int64_t>();
    {
      std::lock_guard lk(script_->mu);
      script_->ohlcv_limits.push_back(limit);
    }
    if (cmd.TypedCandles && !script_->json_candles) {
      if (auto kept = script_->candle_files.Kept(symbol)) {
        const std::size_t n = kept->Records().size();
        const std::size_t count = limit > 0 && static_cast<std::size_t>(limit) < n ? static_cast<std::size_t>(limit) : n;
        return Response{.Result = true,
                        .Candles = std::make_shared<const plugin_common::trading::OHLCVCandles>(
                            kept, n - count, count, script_->candles_newest_first)};
      }
    }
    json::Value out = json::Value::array();
    if (const json::Value* file = script_->candle_files.Find(symbol)) {
      const json::Value& all = *file;
      const std::size_t n = all.size();
      const std::size_t from = limit > 0 && static_cast<std::size_t>(limit) < n ? n - static_cast<std::size_t>(limit) : 0;
      out.get_ref<json::Value::array_t&>().reserve(n - from);
      if (script_->candles_newest_first) {
        for (std::size_t i = n; i > from; --i) out.push_back(all[i - 1]);
      } else {
        for (std::size_t i = from; i < n; ++i) out.push_back(all[i]);
      }
    }
    return Response{.Result = true, .Data = std::move(out)};
  }

  // The trade history of the connection's region, a page from the cursor on.
  Response RegionalTrades(const Command& cmd) {
    ++script_->trade_history_calls;
    const auto it = script_->regional_trades.find(Text(conn_.Configuration, "region"));
    if (it == script_->regional_trades.end()) {
      return Response{.Result = true, .Data = {{"records", json::Value::array()}, {"hasMore", false}}};
    }
    const json::Value& history = it->second;
    if (std::string error = Text(history, "error"); !error.empty()) return pluginmgr::types::FailureResponse(error);
    const json::Value none = json::Value::array();
    const json::Value& records =
        history.contains("records") && history["records"].is_array() ? history["records"] : none;
    const std::size_t n = records.size();
    std::size_t size = n;
    if (history.contains("pageSize") && history["pageSize"].is_number_unsigned()) {
      size = std::max<std::size_t>(1, history["pageSize"].get<std::size_t>());
    }
    const std::string cursor = Text(cmd.Params, "cursor");
    std::size_t from = 0;
    if (!cursor.empty() && std::all_of(cursor.begin(), cursor.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      from = std::min<std::size_t>(n, std::stoull(cursor));
    }
    const std::size_t to = std::min(n, from + size);
    json::Value page = json::Value::array();
    for (std::size_t i = from; i < to; ++i) page.push_back(records[i]);
    json::Value data = {{"records", std::move(page)}, {"hasMore", to < n}};
    if (to < n) data["nextCursor"] = std::to_string(to);
    return Response{.Result = true, .Data = std::move(data)};
  }

  Response CreateOrders(const Command& cmd) {
    json::Value orders = cmd.Params.is_object() && cmd.Params.contains("orders") ? cmd.Params["orders"]
                                                                                : json::Value::array();
    std::lock_guard lk(script_->mu);
    if (KeepsLog()) script_->created.push_back(orders);
    const int call = ++script_->create_calls;
    json::Value results = json::Value::array();
    for (std::size_t i = 0; i < orders.size(); ++i) {
      json::Value r = {{"index", i}};
      if (orders[i].is_object() && orders[i].contains("groupId")) r["group_id"] = orders[i]["groupId"];
      const std::string id = "fake-" + std::to_string(call) + "-" + std::to_string(i);
      // A scripted refusal may carry no reason ("").
      std::optional<std::string> refusal;
      if (auto it = script_->order_rejections.find({call, static_cast<int>(i)});
          it != script_->order_rejections.end()) {
        refusal = it->second;
      } else if (script_->keeps_book) {
        if (std::string why = Book(id, orders[i]); !why.empty()) refusal = std::move(why);
      }
      if (refusal.has_value()) {
        r["success"] = false;
        r["error"] = *refusal;
      } else {
        r["success"] = true;
        r["order"] = {{"order_id", id}};
      }
      results.push_back(std::move(r));
    }
    return Response{.Result = true, .Data = {{"submitted_at", Now()}, {"results", results}}};
  }

  Response Positions(const Command& cmd) {
    std::lock_guard lk(script_->mu);
    std::vector<std::string> asked;
    if (cmd.Params.is_object() && cmd.Params.contains("scopes") && cmd.Params["scopes"].is_array()) {
      for (const auto& s : cmd.Params["scopes"]) {
        if (s.is_string()) asked.push_back(s.get<std::string>());
      }
    }
    if (asked.empty()) {
      for (const auto& [scope, list] : script_->positions) asked.push_back(scope);
    }
    json::Value scopes = json::Value::object();
    for (const auto& scope : asked) {
      auto it = script_->positions.find(scope);
      scopes[scope] = {{"scopeId", scope},
                       {"positions", it == script_->positions.end() ? json::Value::array() : it->second}};
    }
    return Response{.Result = true, .Data = {{"fetchedAt", Now()}, {"scopes", scopes}}};
  }

  // The exchange tools' account script: the command log, venues that are
  // down, scoped and past orders, balances and scripted trade answers.
  std::optional<Response> Account(const Command& cmd) {
    if (!script_->record && !script_->account_script) return std::nullopt;
    std::lock_guard lk(script_->mu);
    script_->command_log.push_back(std::to_string(conn_.ID) + " " + cmd.Name);
    static const std::set<std::string> kAccount = {"getPositions", "getOrders", "getBalances", "createOrders",
                                                   "cancelOrders"};
    if (!kAccount.contains(cmd.Name)) return std::nullopt;
    if (auto it = script_->down_connections.find(conn_.ID); it != script_->down_connections.end()) {
      return pluginmgr::types::FailureResponse(it->second);
    }
    if (cmd.Name == "createOrders" && script_->create_answer) {
      return Response{.Result = true, .Data = script_->create_answer(cmd.Params)};
    }
    if (cmd.Name == "cancelOrders" && script_->cancel_answer) {
      return Response{.Result = true, .Data = script_->cancel_answer(cmd.Params)};
    }
    if (!script_->account_script) return std::nullopt;
    if (cmd.Name == "getOrders") {
      const bool open_only = !(cmd.Params.is_object() && cmd.Params.contains("openOnly") &&
                               cmd.Params["openOnly"].is_boolean() && !cmd.Params["openOnly"].get<bool>());
      json::Value scopes = json::Value::object();
      for (const auto& [scope, orders] : script_->scoped_orders) {
        json::Value list = orders;
        if (!open_only) {
          if (auto past = script_->past_orders.find(scope); past != script_->past_orders.end()) {
            for (const auto& o : past->second) list.push_back(o);
          }
        }
        scopes[scope] = {{"scope_id", scope}, {"orders", list}};
      }
      return Response{.Result = true, .Data = {{"fetched_at", Now()}, {"scopes", scopes}}};
    }
    if (cmd.Name == "getBalances") {
      json::Value scopes = json::Value::object();
      for (const auto& [scope, assets] : script_->balances) {
        json::Value map = json::Value::object();
        for (const auto& [asset, balance] : assets) map[asset] = balance;
        scopes[scope] = {{"scope_id", scope}, {"balances", map}};
      }
      return Response{.Result = true, .Data = {{"fetched_at", Now()}, {"scopes", scopes}}};
    }
    return std::nullopt;
  }

  Response Acknowledge(const Command& cmd) {
    std::lock_guard lk(script_->mu);
    const bool cancel = cmd.Name == "cancelOrders";
    if (KeepsLog()) (cancel ? script_->cancelled : script_->modified).push_back(cmd.Params);
    json::Value results = json::Value::array();
    if (cancel && cmd.Params.is_object() && cmd.Params.contains("ids") && cmd.Params["ids"].is_array()) {
      for (std::size_t i = 0; i < cmd.Params["ids"].size(); ++i) {
        const json::Value& id = cmd.Params["ids"][i];
        bool refused = id.is_string() && script_->cancel_refusals.contains(id.get<std::string>());
        if (!refused && script_->keeps_book) refused = !id.is_string() || !Unbook(id.get<std::string>());
        json::Value r = {{"index", i}, {"order_id", id}, {"success", !refused}};
        if (refused) r["error"] = "unknown order";
        results.push_back(std::move(r));
      }
    }
    if (!cancel && cmd.Params.is_object() && cmd.Params.contains("orders") && cmd.Params["orders"].is_array()) {
      for (std::size_t i = 0; i < cmd.Params["orders"].size(); ++i) {
        const json::Value& o = cmd.Params["orders"][i];
        json::Value id = o.is_object() && o.contains("orderId") ? o["orderId"] : json::Value("");
        if (script_->keeps_book && !(id.is_string() && Move(id.get<std::string>(), o))) {
          results.push_back({{"index", i}, {"order_id", id}, {"success", false}, {"error", "unknown order"}});
          continue;
        }
        results.push_back({{"index", i}, {"order_id", id}, {"success", true}, {"order", {{"order_id", id}}}});
      }
    }
    return Response{.Result = true, .Data = {{"submitted_at", Now()}, {"results", results}}};
  }

  // The calls' parameters are kept unless the venue keeps a book without
  // recording (the served program's venue, which must not grow with use).
  bool KeepsLog() const { return script_->record || !script_->keeps_book; }

  static std::string Text(const json::Value& o, const char* key) {
    if (!o.is_object() || !o.contains(key)) return "";
    const json::Value& v = o[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return "";
  }

  // Books one accepted order (under `mu`); the refusal's text, or "".
  std::string Book(const std::string& id, const json::Value& o) {
    constexpr std::size_t kMostOpenOrders = 1000;
    std::string symbol;
    if (o.is_object() && o.contains("market") && o["market"].is_object()) symbol = o["market"].value("symbol", "");
    const std::string side = Text(o, "side");
    const std::string type = Text(o, "type");
    const std::string quantity = Text(o, "quantity");
    if (symbol.empty() || (side != "buy" && side != "sell") || type.empty()) return "invalid order";
    if (type == "market") {
      Fill(symbol, side, quantity, o.is_object() && o.value("reduceOnly", false));
      return "";
    }
    if (!script_->open_orders.is_array()) script_->open_orders = json::Value::array();
    if (script_->open_orders.size() >= kMostOpenOrders) return "too many open orders";
    std::string trigger = Text(o, "triggerPrice");
    if (trigger.empty()) trigger = Text(o, "stopPrice");
    if (trigger.empty()) trigger = Text(o, "takeProfitPrice");
    script_->open_orders.push_back({{"order_id", id}, {"symbol", symbol}, {"side", side}, {"type", type},
                                    {"status", "open"}, {"quantity", quantity}, {"price", Text(o, "price")},
                                    {"trigger_price", trigger}, {"reduce_only", o.value("reduceOnly", false)}});
    return "";
  }

  // A market fill into the position of `symbol` (under `mu`).
  void Fill(const std::string& symbol, const std::string& side, const std::string& quantity, bool reduce_only) {
    json::Value& list = script_->positions[script_->orders_scope];
    if (!list.is_array()) list = json::Value::array();
    const std::string held_side = side == "buy" ? "long" : "short";
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it).value("symbol", "") != symbol) continue;
      if ((*it).value("side", "") != held_side) list.erase(it);  // the opposite fill closes it
      return;
    }
    if (reduce_only) return;
    list.push_back({{"symbol", symbol}, {"side", held_side}, {"quantity", quantity},
                    {"entryPrice", script_->fill_price}, {"markPrice", script_->fill_price},
                    {"unrealizedPnl", "0"}});
  }

  // Takes an open order off the book (under `mu`); false when none has `id`.
  bool Unbook(const std::string& id) {
    if (!script_->open_orders.is_array()) return false;
    auto& list = script_->open_orders;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it).value("order_id", "") == id) {
        list.erase(it);
        return true;
      }
    }
    return false;
  }

  // Moves an open order's prices (under `mu`); false when none has `id`.
  bool Move(const std::string& id, const json::Value& change) {
    if (!script_->open_orders.is_array()) return false;
    for (auto& o : script_->open_orders) {
      if (o.value("order_id", "") != id) continue;
      if (std::string price = Text(change, "price"); !price.empty()) o["price"] = price;
      if (std::string trigger = Text(change, "triggerPrice"); !trigger.empty()) o["trigger_price"] = trigger;
      return true;
    }
    return false;
  }

  std::shared_ptr<FakeExchangeScript> script_;
  const int number_;
  const datasrc::core::Connection conn_;
};

}  // namespace

json::Value& CandleFiles::operator[](const std::string& symbol) {
  std::lock_guard lk(mu_);
  kept_.clear();
  return files_[symbol];
}

const json::Value* CandleFiles::Find(const std::string& symbol) const {
  auto it = files_.find(symbol);
  return it == files_.end() ? nullptr : &it->second;
}

std::shared_ptr<const plugin_common::trading::OHLCVBatch> CandleFiles::Kept(const std::string& symbol) {
  std::lock_guard lk(mu_);
  if (auto it = kept_.find(symbol); it != kept_.end()) return it->second;
  auto file = files_.find(symbol);
  if (file == files_.end() || !file->second.is_array()) return nullptr;
  std::shared_ptr<const plugin_common::trading::OHLCVBatch> batch;
  const bool objects = std::all_of(file->second.begin(), file->second.end(),
                                   [](const json::Value& v) { return v.is_object(); });
  if (objects) {
    batch = std::make_shared<const plugin_common::trading::OHLCVBatch>(
        datasrc::helpers::exchange::DecodeOHLCV(file->second));
  }
  kept_.emplace(symbol, batch);
  return batch;
}

std::vector<std::string> FakeExchangeScript::Logged(const std::string& name) {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  for (const auto& entry : command_log) {
    if (entry.size() > name.size() && entry.ends_with(" " + name)) out.push_back(entry);
  }
  return out;
}

namespace {

// Unix seconds of a command's time parameter (RFC 3339 text, or seconds or
// milliseconds); `fallback` when absent or unreadable.
std::int64_t TimeParam(const json::Value& params, const char* key, std::int64_t fallback) {
  if (!params.is_object() || !params.contains(key)) return fallback;
  const json::Value& v = params[key];
  if (v.is_number_integer()) {
    const std::int64_t n = v.get<std::int64_t>();
    return n > 100'000'000'000 ? n / 1000 : n;
  }
  if (v.is_string()) {
    auto t = global::ParseRFC3339(v.get<std::string>());
    if (t.ok()) return t->Unix();
  }
  return fallback;
}

// Seconds of one period of the command's timeframe ({"value", "unit"} or
// text such as "15m"); one minute when it names none or none known.
std::int64_t PeriodSeconds(const json::Value& params) {
  std::int64_t value = 1;
  std::string unit = "m";
  if (params.is_object() && params.contains("timeframe")) {
    const json::Value& tf = params["timeframe"];
    if (tf.is_object()) {
      if (tf.contains("value") && tf["value"].is_number_integer()) value = tf["value"].get<std::int64_t>();
      unit = tf.value("unit", "m");
    } else if (tf.is_string() && tf.get<std::string>().size() >= 2) {
      const std::string text = tf.get<std::string>();
      unit = text.substr(text.size() - 1);
      value = std::atoll(text.substr(0, text.size() - 1).c_str());
    }
  }
  static const std::map<std::string, std::int64_t> kUnits = {
      {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}, {"w", 7 * 86400}};
  auto it = kUnits.find(unit);
  if (it == kUnits.end() || value <= 0 || value > 1000) return 60;
  return value * it->second;
}

}  // namespace

datasrc::core::Response FlatHistory(const datasrc::core::Command& cmd) {
  constexpr std::int64_t kMostCandles = 1000;
  const json::Value& p = cmd.Params;
  const std::int64_t period = PeriodSeconds(p);
  const std::int64_t now = global::Time::Now().Unix() / period * period;
  std::int64_t limit = kMostCandles;
  if (p.is_object() && p.contains("limit") && p["limit"].is_number_integer()) {
    limit = std::clamp<std::int64_t>(p["limit"].get<std::int64_t>(), 1, kMostCandles);
  }
  const std::int64_t to = std::min(TimeParam(p, "endTime", now), now) / period * period;
  std::int64_t from = TimeParam(p, "startTime", to - (limit - 1) * period);
  from = (from + period - 1) / period * period;
  json::Value out = json::Value::array();
  for (std::int64_t t = from; t <= to && static_cast<std::int64_t>(out.size()) < limit; t += period) {
    out.push_back(
        {{"openTime", t}, {"open", "105"}, {"high", "106"}, {"low", "104"}, {"close", "105"}, {"volume", "1"}});
  }
  return Response{.Result = true, .Data = std::move(out)};
}

std::vector<datasrc::core::ConfigField> FakeExchangeFields() {
  return {{.Name = "apiKey", .Label = "API key", .Type = "password", .Encrypt = true, .Mask = true},
          {.Name = "region", .Label = "Region", .Type = "text"}};
}

datasrc::core::DataSourceFactory FakeExchangeFactory(std::shared_ptr<FakeExchangeScript> script) {
  return [script](const datasrc::core::Connection& c) -> global::Result<datasrc::core::DataSourcePtr> {
    const int number = ++script->built;
    return datasrc::core::DataSourcePtr(std::make_shared<FakeExchangeSource>(script, number, c));
  };
}

std::shared_ptr<FakeExchangeScript> OfferFakeExchange(std::vector<datasrc::BuiltinRegistrar>& registrars) {
  auto script = std::make_shared<FakeExchangeScript>();
  script->record = false;
  script->keeps_book = true;
  script->flat_history = true;
  script->orders_scope = "futures";
  json::Value markets = json::Value::array();
  for (const auto& [base, tick, qty_tick, min_qty] :
       {std::tuple{"BTC", "0.5", "0.001", "0.002"}, std::tuple{"ETH", "0.05", "0.01", "0.01"}}) {
    markets.push_back({{"symbol", std::string(base) + "-USD"}, {"base", base}, {"quote", "USD"},
                       {"assetType", "spot"}, {"priceTick", tick}, {"quantityTick", qty_tick},
                       {"minQuantity", min_qty}});
  }
  script->markets = std::move(markets);
  registrars.push_back([script](datasrc::core::Registry& registry, const auto&) {
    registry.RegisterBuiltIn("fake_exchange", FakeExchangeFactory(script), FakeExchangeFields,
                             {.Service = "fake_exchange", .Name = "Fake exchange", .Description = "A test venue",
                              .Category = "cex"});
  });
  return script;
}

global::Result<std::map<std::string, json::Value>> ReadStreamCandles(const std::string& path) {
  // A replay is a test's fixture: a few thousand candles at most.
  constexpr std::size_t kMaxBytes = 16 << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) return global::Errorf("%s does not open", path);
  std::string text(kMaxBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxBytes) return global::Errorf("%s is larger than %d bytes", path, static_cast<int>(kMaxBytes));
  json::Value doc = json::Value::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return global::Errorf("%s is not a JSON object", path);
  std::map<std::string, json::Value> out;
  for (auto& [symbol, candles] : doc.items()) {
    if (candles.is_object()) {
      auto list = [&](const char* key) {
        return candles.contains(key) && candles[key].is_array() && !candles[key].empty();
      };
      const bool held = list("hold") && list("move") && candles.contains("moveWhile") &&
                        candles["moveWhile"].is_string() && !candles["moveWhile"].get<std::string>().empty();
      if (!held) {
        return global::Errorf("%s: the held replay of %s needs candles in hold and move and a file moveWhile", path,
                              symbol);
      }
    } else if (!candles.is_array()) {
      return global::Errorf("%s: the candles of %s are not a list", path, symbol);
    }
    out.emplace(symbol, std::move(candles));
  }
  return out;
}

global::Result<std::map<std::string, json::Value>> ReadRegionalTrades(const std::string& path) {
  constexpr std::size_t kMaxBytes = 16 << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) return global::Errorf("%s does not open", path);
  std::string text(kMaxBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxBytes) return global::Errorf("%s is larger than %d bytes", path, static_cast<int>(kMaxBytes));
  json::Value doc = json::Value::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return global::Errorf("%s is not a JSON object", path);
  std::map<std::string, json::Value> out;
  for (auto& [region, history] : doc.items()) {
    if (!history.is_object()) return global::Errorf("%s: the trade history of %s is not an object", path, region);
    out.emplace(region, std::move(history));
  }
  return out;
}

void OfferVenue(std::vector<datasrc::BuiltinRegistrar>& registrars, std::shared_ptr<FakeExchangeScript> script) {
  registrars.push_back([script = std::move(script)](datasrc::core::Registry& registry, const auto&) {
    registry.RegisterBuiltIn("venue", FakeExchangeFactory(script), FakeExchangeFields,
                             {.Service = "venue", .Name = "Venue", .Category = "cex"});
  });
}

}  // namespace testedition
