#include "zelk5/yqv/app/stream.hpp"

#include <atomic>
#include <thread>

#include "datasrc/helpers/exchange/exchange.hpp"
#include "datasrc/manager.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/mapstruct.hpp"
#include "global/readjson.hpp"
#include "global/time.hpp"
#include "zelk5/yqv/app/acting.hpp"
#include "zelk5/yqv/app/app.hpp"
#include "zelk5/yqv/global/global.hpp"
#include "zelk5/yqv/helpers/proxy.hpp"

namespace zelk5::yqv::app {

using ::global::Errorf;
using ::global::NewExtError;
using yqv::global::Log;

namespace {

::global::Error Refuse(int code, const ::global::Error& cause, std::string_view sentence) {
  return NewExtError(code, cause, sentence).LogTo(Log());
}

}  // namespace

void SubscribeRequest::Describe(rec::Record<SubscribeRequest>& r) {
  r.Name("zelk5_yqv.SubscribeRequest");
  r.Field("Symbol", &SubscribeRequest::Symbol).Json("symbol").Rules("required,max=200");
  r.Field("AccountID", &SubscribeRequest::AccountID).Json("accountId");
  r.Field("AssetType", &SubscribeRequest::AssetType).Json("assetType").Rules("max=64");
  r.Field("Address", &SubscribeRequest::Address).Json("address").Rules("max=200");
  r.Field("Timeframe", &SubscribeRequest::Timeframe).Json("timeframe").Rules("required,max=16");
}

void UnsubscribeRequest::Describe(rec::Record<UnsubscribeRequest>& r) {
  r.Name("zelk5_yqv.UnsubscribeRequest");
  r.Field("SubscriptionID", &UnsubscribeRequest::SubscriptionID).Json("subscriptionId");
}

void StreamStatus::Describe(rec::Record<StreamStatus>& r) {
  r.Name("zelk5_yqv.StreamStatus");
  r.Field("SubscriptionID", &StreamStatus::SubscriptionID).Json("subscriptionId");
  r.Field("Symbol", &StreamStatus::Symbol).Json("symbol");
  r.Field("Exchange", &StreamStatus::Exchange).Json("exchange");
  r.Field("Timeframe", &StreamStatus::Timeframe).Json("timeframe");
  r.Field("ConnID", &StreamStatus::ConnID).Json("connId");
  r.Field("Created", &StreamStatus::Created).Json("created");
}

struct StreamManager::Sub {
  Request req;
  std::string id;
  std::string exchange;
  std::int64_t created = 0;
  strat::CandleQueuePtr stream;
  context::Context ctx;
  context::CancelFn cancel;  // ends the stream and the pump; safe to call again
};

StreamManager::StreamManager(Options o) : o_(std::move(o)) {
  if (!o_.open) o_.open = ProxyStreamOpener();
  if (!o_.market_info) o_.market_info = ProxyMarketInfo();
}

StreamManager::~StreamManager() { Stop(); }

::global::Result<std::string> StreamManager::Subscribe(const Request& r) {
  if (r.DeviceID.empty()) {
    // A subscription must end with its client; without a device nothing
    // would end it.
    return Refuse(::global::kCodeInvalidInput, Errorf("subscription without a device"),
                  "Live candles need a signed-in device or an API key");
  }
  {
    // Checked before the stream opens, and again when it is registered.
    std::shared_lock lock(mu_);
    if (stopped_) return Refuse(::global::kCodeInternal, Errorf("stream manager stopped"), "Failed to create OHLCV subscription");
    auto dev = devices_.find(r.DeviceID);
    if (dev != devices_.end() && dev->second.size() >= o_.max_per_device) {
      return Refuse(::global::kCodeInvalidInput,
                    Errorf("device %s holds %d subscriptions", r.DeviceID, dev->second.size()),
                    ::global::Sprintf("This device already follows %d live candle streams; unsubscribe one first",
                                      o_.max_per_device));
    }
    auto user = per_user_.find(r.UserID);
    if (user != per_user_.end() && user->second >= o_.max_per_user) {
      return Refuse(::global::kCodeInvalidInput, Errorf("user %d holds %d subscriptions", r.UserID, user->second),
                    ::global::Sprintf("You already follow %d live candle streams; unsubscribe one first",
                                      o_.max_per_user));
    }
  }
  auto s = std::make_shared<Sub>();
  s->req = r;
  // Descends from no request: the stream lives on after the reply.
  std::tie(s->ctx, s->cancel) = context::WithCancel(context::Background());
  auto stream = o_.open(s->ctx, r.UserID, r.ConnID, r.ProxySymbol, r.Timeframe);
  if (!stream.ok()) {
    s->cancel();
    return Refuse(::global::kCodeInternal, stream.error(), "Failed to create OHLCV subscription");
  }
  s->stream = *stream;
  s->created = ::global::Time::Now().Unix();
  s->exchange = ::global::Sprintf("conn_%d", r.ConnID);
  const std::string base = ::global::Sprintf("ohlcv_%s_%s_%d_%d", r.Symbol, r.Timeframe, r.UserID, s->created);
  {
    std::unique_lock lock(mu_);
    auto& device = devices_[r.DeviceID];
    std::size_t& held = per_user_[r.UserID];
    std::string refusal;
    if (stopped_) {
      refusal = "stopped";
    } else if (device.size() >= o_.max_per_device || held >= o_.max_per_user) {
      refusal = "limit";  // another request of the same client came first
    }
    if (!refusal.empty()) {
      if (device.empty()) devices_.erase(r.DeviceID);
      if (held == 0) per_user_.erase(r.UserID);
      lock.unlock();
      s->cancel();
      if (refusal == "stopped") {
        return Refuse(::global::kCodeInternal, Errorf("stream manager stopped"), "Failed to create OHLCV subscription");
      }
      return Refuse(::global::kCodeInvalidInput, Errorf("subscription limit reached for %s", r.DeviceID),
                    "Too many live candle streams; unsubscribe one first");
    }
    // Two subscriptions of one market made within the same second are kept
    // apart by a suffix.
    s->id = base;
    for (int n = 2; subs_.contains(s->id); ++n) s->id = ::global::Sprintf("%s_%d", base, n);
    subs_[s->id] = s;
    device[s->id] = s;
    ++held;
    // Counted before the lock goes, so that Stop waits for this pump too.
    std::lock_guard pumps(pumps_mu_);
    ++pumps_;
  }
  {
    std::lock_guard lock(pumps_mu_);
    // Threads whose pump has returned are joined here, so the list holds
    // the live subscriptions' pumps and those leaving.
    std::erase_if(pump_threads_, [](const PumpThread& p) { return p.returned->load(); });
    auto returned = std::make_shared<std::atomic<bool>>(false);
    // Lasts as long as the subscription; Stop joins every pump.
    pump_threads_.push_back({returned, std::jthread([this, s, returned]() mutable {
                               Pump(std::move(s));
                               returned->store(true);
                             })});
  }
  Log().Infof("Live candles %s for user %d on device %s", s->id, r.UserID, r.DeviceID);
  return s->id;
}

bool StreamManager::Forget(const SubPtr& s) {
  auto it = subs_.find(s->id);
  if (it == subs_.end() || it->second != s) return false;
  subs_.erase(it);
  if (auto dev = devices_.find(s->req.DeviceID); dev != devices_.end()) {
    dev->second.erase(s->id);
    if (dev->second.empty()) devices_.erase(dev);
  }
  if (auto user = per_user_.find(s->req.UserID); user != per_user_.end() && --user->second == 0) {
    per_user_.erase(user);
  }
  return true;
}

void StreamManager::Pump(SubPtr s) {
  std::optional<json::Value> info =
      o_.market_info(s->ctx, s->req.UserID, s->req.ConnID, s->req.Symbol, s->req.AssetType, s->req.Address);
  for (;;) {
    auto item = s->stream->Receive(s->ctx);
    if (!item.ok()) break;  // ended, or the upstream closed
    plugin_common::trading::OHLCVRecord candle;
    if (!item->Data.is_object() || ::global::MapToStruct(item->Data, candle)) continue;
    json::Value data;
    if (::global::StructToMap(candle, data)) continue;
    json::Value payload{{"subscriptionId", s->id},
                        {"symbol", s->req.Symbol},
                        {"timeframe", s->req.Timeframe},
                        {"connId", s->req.ConnID},
                        {"data", std::move(data)},
                        {"timestamp", ::global::Time::Now().Unix()}};
    if (info) payload["marketInfo"] = *info;
    if (o_.events) o_.events->Send(s->req.UserID, kEventOHLCVUpdate, payload);
  }
  {
    std::unique_lock lock(mu_);
    Forget(s);
  }
  s->cancel();
  std::lock_guard lock(pumps_mu_);
  --pumps_;
  pumps_cv_.notify_all();
}

::global::Error StreamManager::Unsubscribe(std::uint64_t user_id, const std::string& id) {
  if (id.empty()) return Refuse(::global::kCodeInvalidInput, Errorf("missing subscription ID"), "SubscriptionId is required");
  SubPtr s;
  {
    std::unique_lock lock(mu_);
    auto it = subs_.find(id);
    if (it == subs_.end()) {
      return Refuse(::global::kCodeNotFound, Errorf("subscription not found"), "Subscription not found");
    }
    if (it->second->req.UserID != user_id) {
      return Refuse(::global::kCodeInvalidInput, Errorf("access denied"), "Access denied");
    }
    s = it->second;
    Forget(s);
  }
  s->cancel();
  return {};
}

std::vector<StreamStatus> StreamManager::Status(const std::string& device_id) const {
  std::vector<StreamStatus> out;
  std::shared_lock lock(mu_);
  auto dev = devices_.find(device_id);
  if (dev == devices_.end()) return out;
  for (const auto& [id, s] : dev->second) {
    out.push_back({.SubscriptionID = id,
                   .Symbol = s->req.Symbol,
                   .Exchange = s->exchange,
                   .Timeframe = s->req.Timeframe,
                   .ConnID = s->req.ConnID,
                   .Created = s->created});
  }
  return out;
}

void StreamManager::CleanupDeviceStreams(const std::string& device_id) {
  std::vector<SubPtr> ended;
  {
    std::unique_lock lock(mu_);
    auto dev = devices_.find(device_id);
    if (dev == devices_.end()) return;
    for (const auto& [id, s] : dev->second) ended.push_back(s);
    for (const auto& s : ended) Forget(s);
  }
  for (const auto& s : ended) s->cancel();
  if (!ended.empty()) Log().Infof("Ended %d live candle streams of device %s", ended.size(), device_id);
}

void StreamManager::Stop() {
  std::vector<SubPtr> ended;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    for (const auto& [id, s] : subs_) ended.push_back(s);
    for (const auto& s : ended) Forget(s);
  }
  for (const auto& s : ended) s->cancel();
  std::vector<PumpThread> threads;
  {
    std::unique_lock lock(pumps_mu_);
    pumps_cv_.wait(lock, [&] { return pumps_ == 0; });
    threads.swap(pump_threads_);
  }
  threads.clear();  // each has left its pump; joined here
}

std::size_t StreamManager::Count() const {
  std::shared_lock lock(mu_);
  return subs_.size();
}

std::size_t StreamManager::RunningPumps() const {
  std::lock_guard lock(pumps_mu_);
  return pumps_;
}

bool StreamManager::WaitPumpsDone(std::chrono::milliseconds most) const {
  std::unique_lock lock(pumps_mu_);
  return pumps_cv_.wait_for(lock, most, [&] { return pumps_ == 0; });
}

StreamManager::Opener ProxyStreamOpener() {
  return [](const context::Context& c, std::uint64_t user_id, std::uint64_t conn_id, const std::string& proxy_symbol,
            const std::string& timeframe) -> ::global::Result<strat::CandleQueuePtr> {
    datasrc::helpers::exchange::OHLCVStreamParams p;
    p.Market.Symbol = proxy_symbol;
    p.Timeframe = timeframe;
    return datasrc::helpers::exchange::ExchangeDataSrc({.UserID = user_id, .ConnectionID = conn_id})
        .OHLCVStream(c, p);
  };
}

StreamManager::MarketInfo ProxyMarketInfo() {
  return [](const context::Context& c, std::uint64_t user_id, std::uint64_t conn_id, const std::string& symbol,
            const std::string& asset_type, const std::string& address) -> std::optional<json::Value> {
    auto manager = datasrc::Manager();
    if (!manager) return std::nullopt;
    auto r = manager->RequestFor(c, user_id, conn_id, {.Name = "getMarkets"});
    if (!r.Result || !r.Data.is_array()) return std::nullopt;
    for (const auto& item : r.Data) {
      plugin_common::trading::Market m;
      if (!item.is_object() || ::global::MapToStruct(item, m)) continue;
      if (m.Symbol != symbol) continue;
      if (!asset_type.empty() && m.AssetType != asset_type) continue;
      if (!address.empty() && m.Address != address) continue;
      return json::Value{{"symbol", m.Symbol}, {"base", m.Base}, {"quote", m.Quote}, {"assetType", m.AssetType},
                         {"label", m.Label}};
    }
    return std::nullopt;
  };
}

// ---- the routes ----

void YqvApp::SubscribeOHLCVHandler(web::Ctx& c) {
  const std::uint64_t uid = ::externalapi::CallerUserID(c);
  const std::string device = ResolveDeviceID(c);
  SubscribeRequest body;
  if (!::global::ReadJSON(c, body)) return;
  auto conn = GetMarketProxyConnID(uid);
  if (!conn.ok() || *conn == 0) {
    return Answer(c, Refuse(::global::kCodeInvalidInput,
                            conn.ok() ? Errorf("user %d has no market-proxy connection", uid) : conn.error(),
                            "market_proxy datasource connection not found"));
  }
  plugin_common::trading::Market m;
  m.Symbol = body.Symbol;
  m.AssetType = body.AssetType;
  m.Address = body.Address;
  auto id = Streams().Subscribe({.UserID = uid,
                                 .DeviceID = device,
                                 .Symbol = body.Symbol,
                                 .AssetType = body.AssetType,
                                 .Address = body.Address,
                                 .Timeframe = body.Timeframe,
                                 .ConnID = *conn,
                                 .ProxySymbol = helpers::YqvProxySymbol(body.AccountID, m)});
  if (!id.ok()) return Answer(c, id.error());
  ::global::ReplyOK(c, json::Value{{"subscriptionId", *id}, {"success", true},
                                   {"message", "OHLCV stream subscription created"}});
}

void YqvApp::UnsubscribeOHLCVHandler(web::Ctx& c) {
  const std::uint64_t uid = ::externalapi::CallerUserID(c);
  UnsubscribeRequest body;
  if (!::global::ReadJSON(c, body)) return;
  if (auto err = Streams().Unsubscribe(uid, body.SubscriptionID)) return Answer(c, err);
  ::global::ReplyOK(c, json::Value{{"success", true}, {"message", "Successfully unsubscribed"}});
}

void YqvApp::StreamStatusHandler(web::Ctx& c) {
  auto list = Streams().Status(ResolveDeviceID(c));
  json::Value subs = json::Value::array();
  for (const auto& s : list) {
    json::Value one;
    (void)::global::StructToMap(s, one);
    subs.push_back(std::move(one));
  }
  const std::size_t count = list.size();
  ::global::ReplyOK(c, json::Value{{"subscriptions", std::move(subs)}, {"count", count}});
}

}  // namespace zelk5::yqv::app
