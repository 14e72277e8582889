#include "testedition/fake_exchange.hpp"

#include <thread>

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
    features.insert(features.end(), script_->extra_features.begin(), script_->extra_features.end());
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
      Response r{.Result = true,
                 .Data = script_->markets.is_null() ? json::Value::array({"BTC-USD", "ETH-USD"}) : script_->markets};
      if (script_->markets_cache_seconds > 0) r.CacheForSeconds = script_->markets_cache_seconds;
      return r;
    }
    if (cmd.Name == "getOHLCV" && script_->ohlcv) {
      ++script_->ohlcv_calls;
      return script_->ohlcv(cmd);
    }
    if (cmd.Name == "getOHLCV") {
      json::Value candle = {{"openTime", 1700000000}, {"open", "1.5"}, {"close", "2"}, {"instance", number_}};
      return Response{.Result = true, .Data = json::Value::array({candle}), .CacheFor = std::chrono::seconds(30)};
    }
    if (cmd.Name == "getRegion") {
      return Response{.Result = true, .Data = conn_.Configuration.value("region", "")};
    }
    if (cmd.Name == "watchOHLCV" || cmd.Name == "ohlcvStream") {
      auto ch = std::make_shared<concurrency::Channel<datasrc::core::StreamData>>(1000);
      ++script_->stream_opens;
      {
        std::lock_guard lk(script_->mu);
        script_->upstreams.push_back(ch);
      }
      auto script = script_;
      auto cancelled = std::make_shared<std::once_flag>();
      auto stream = std::make_shared<datasrc::core::StreamHandle>(datasrc::core::StreamHandle{
          .Channel = ch, .Cancel = [script, ch, cancelled] {
            std::call_once(*cancelled, [&] {
              ++script->stream_cancels;
              ch->Close();
            });
          }});
      return Response{.Result = true,
                      .Data = json::Value{{"channel", nullptr}, {"cancel", nullptr}},
                      .Stream = std::move(stream)};
    }
    if (cmd.Name == "getTradeHistory" || cmd.Name == "getOrderHistory") {
      const bool trades = cmd.Name == "getTradeHistory";
      ++(trades ? script_->trade_history_calls : script_->order_history_calls);
      std::string cursor;
      if (cmd.Params.is_object() && cmd.Params.contains("cursor") && cmd.Params["cursor"].is_string()) {
        cursor = cmd.Params["cursor"].get<std::string>();
      }
      std::lock_guard lk(script_->mu);
      const auto& pages = trades ? script_->trade_pages : script_->order_pages;
      FakeExchangeScript::HistoryPage page;
      if (auto it = pages.find(cursor); it != pages.end()) page = it->second;
      json::Value data = {{"records", page.records}, {"hasMore", page.has_more}};
      if (!page.next_cursor.empty()) data["nextCursor"] = page.next_cursor;
      return Response{.Result = true, .Data = std::move(data)};
    }
    if (cmd.Name == "createOrders") return Response{.Result = true, .Data = json::Value{{"placed", true}}};
    return pluginmgr::types::FailureResponse("unknown command: " + cmd.Name);
  }

  global::Error Shutdown() override {
    ++script_->shutdowns;
    return {};
  }

 private:
  std::shared_ptr<FakeExchangeScript> script_;
  const int number_;
  const datasrc::core::Connection conn_;
};

}  // namespace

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
  registrars.push_back([script](datasrc::core::Registry& registry, const auto&) {
    registry.RegisterBuiltIn("fake_exchange", FakeExchangeFactory(script), FakeExchangeFields,
                             {.Service = "fake_exchange", .Name = "Fake exchange", .Description = "A test venue",
                              .Category = "cex"});
  });
  return script;
}

void OfferVenue(std::vector<datasrc::BuiltinRegistrar>& registrars, std::shared_ptr<FakeExchangeScript> script) {
  registrars.push_back([script = std::move(script)](datasrc::core::Registry& registry, const auto&) {
    registry.RegisterBuiltIn("venue", FakeExchangeFactory(script), FakeExchangeFields,
                             {.Service = "venue", .Name = "Venue", .Category = "cex"});
  });
}

}  // namespace testedition
