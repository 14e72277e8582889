#include "zelk5/yqv/strat/proxy_feed.hpp"

#include <optional>

#include "appcore/market_proxy.hpp"
#include "appcore/registry.hpp"
#include "global/format.hpp"
#include "ws/ws.hpp"
#include "zelk5/yqv/helpers/proxy.hpp"

namespace zelk5::yqv::strat {
namespace {

namespace ex = datasrc::helpers::exchange;

class ProxyFeed final : public MarketFeed {
 public:
  explicit ProxyFeed(std::uint64_t user_id) : user_id_(user_id) {}

  ::global::Result<bool> Connect() override {
    auto id = helpers::GetMarketProxyConnID(user_id_);
    if (!id.ok()) return id.error();
    conn_id_ = *id;
    return conn_id_ != 0;
  }

  ::global::Error WaitReady(const context::Context& c, const std::string& key) override {
    auto* registry = apps::Get();
    auto app = registry != nullptr ? registry->GetEnabled("market_proxy", user_id_) : nullptr;
    if (app == nullptr) return ::global::Errorf("market_proxy app is disabled");
    auto proxy = std::dynamic_pointer_cast<apps::MarketProxyApp>(app);
    if (proxy == nullptr) return ::global::Errorf("market_proxy app does not implement apps.MarketProxyApp");
    if (auto err = proxy->WaitForReadyState(c, user_id_, key)) {
      return ::global::Errorf("market proxy not ready for %s: %w", key, err);
    }
    return {};
  }

  ::global::Result<std::vector<OHLCVRecord>> History(const context::Context& c, const std::string& key,
                                                    const std::string& timeframe, const ::global::Time& since,
                                                    int limit) override {
    ex::GetOHLCVParams p;
    p.Market.Symbol = key;
    p.Timeframe = timeframe;
    p.StartTime = since;
    p.Limit = limit;
    p.Sort = "asc";
    return Source().GetOHLCV(c, p);
  }

  ::global::Result<CandleQueuePtr> Stream(const context::Context& c, const std::string& key,
                                          const std::string& timeframe) override {
    ex::OHLCVStreamParams p;
    p.Market.Symbol = key;
    p.Timeframe = timeframe;
    return Source().OHLCVStream(c, p);
  }

 private:
  ex::ExchangeDataSrc Source() const { return ex::ExchangeDataSrc({.UserID = user_id_, .ConnectionID = conn_id_}); }

  std::uint64_t user_id_;
  std::uint64_t conn_id_ = 0;
};

class ExchangeOrderClient final : public OrderClient {
 public:
  explicit ExchangeOrderClient(ex::Target t) : src_(t) {}

  ::global::Result<plugin_common::exchange::account::CreateOrdersResponse> CreateOrders(
      const std::vector<plugin_common::exchange::CreateOrderParams>& orders, bool cancel_group_on_failure) override {
    return src_.CreateOrders(orders, cancel_group_on_failure);
  }
  ::global::Result<plugin_common::exchange::account::CancelOrdersResponse> CancelOrders(
      const plugin_common::exchange::CancelOrdersParams& p) override {
    return src_.CancelOrders(p);
  }
  ::global::Result<ex::MoveResult> MoveOrder(const ex::MoveOrderParams& p) override { return src_.MoveOrder(p); }

 private:
  ex::ExchangeDataSrc src_;
};

class UserMessageSink final : public EventSink {
 public:
  explicit UserMessageSink(EventHook hook) : hook_(std::move(hook)) {}

  void Send(std::uint64_t user_id, std::string_view event, const json::Value& payload) override {
    ws::UserMsg msg{.UserIDs = {user_id}, .Event = std::string(event), .Data = payload};
    (void)msg.Send();  // fails only without a user, which a trigger always has
    if (hook_) hook_(user_id, event, payload);
  }
  // The browsers get the text as it is; only the hook needs it parsed.
  void SendJSON(std::uint64_t user_id, std::string_view event, std::string json_text) override {
    std::optional<json::Value> parsed;
    if (hook_) {
      auto v = json::Parse(json_text);
      if (v.ok()) parsed = std::move(*v);
    }
    ws::UserMsg msg{.UserIDs = {user_id}, .Event = std::string(event), .RawData = json::Raw{std::move(json_text)}};
    (void)msg.Send();
    if (parsed) hook_(user_id, event, *parsed);
  }

 private:
  EventHook hook_;
};

}  // namespace

std::shared_ptr<MarketFeed> NewProxyFeed(std::uint64_t user_id) { return std::make_shared<ProxyFeed>(user_id); }

std::shared_ptr<OrderClient> NewExchangeOrderClient(std::uint64_t user_id, std::uint64_t connection_id) {
  return std::make_shared<ExchangeOrderClient>(ex::Target{.UserID = user_id, .ConnectionID = connection_id});
}

std::shared_ptr<EventSink> NewUserMessageSink(EventHook hook) {
  return std::make_shared<UserMessageSink>(std::move(hook));
}

}  // namespace zelk5::yqv::strat
