// The manual operations on a trigger's running strategy: a buy or sell
// signal at the latest close, closing the reported position, and acting on
// the trigger's open orders: cancel one and move one to a new price. The
// order operations accept only an order that the account monitor last saw
// open for that trigger (the orders cache), so a body cannot reach another
// order of the account, let alone another user's.

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "global/ext_error.hpp"
#include "global/readjson.hpp"
#include "global/rec.hpp"
#include "zelk5/yqv/app/handler_support.hpp"
#include "zelk5/yqv/app/acting.hpp"
#include "zelk5/yqv/app/app.hpp"
#include "zelk5/yqv/app/triggers.hpp"
#include "zelk5/yqv/manager/manager.hpp"
#include "zelk5/yqv/strat/strat.hpp"

namespace zelk5::yqv::app {

using ::global::Error;
using yqv::global::Log;
namespace account = plugin_common::exchange::account;

namespace {

// The order types a move accepts: resting orders with a price to change.
constexpr std::array<std::string_view, 7> kMovableTypes = {
    "stop", "limit", "stop_limit", "stop_market", "take_profit", "take_profit_limit", "take_profit_market"};

void Fail(web::Ctx& c, int code, std::string_view sentence, Error cause = {}) {
  ::global::ReplyFail(c, Log(), code, sentence, std::move(cause));
}

struct SignalBody {
  std::uint64_t ID = 0;
  std::string Direction;
  static void Describe(rec::Record<SignalBody>& r) {
    r.Name("zelk5_yqv.manualSignalBody");
    r.Field("ID", &SignalBody::ID).Json("id");
    r.Field("Direction", &SignalBody::Direction).Json("direction");
  }
};

struct OrderBody {
  std::uint64_t TriggerID = 0;
  std::string OrderID;
  static void Describe(rec::Record<OrderBody>& r) {
    r.Name("zelk5_yqv.orderBody");
    r.Field("TriggerID", &OrderBody::TriggerID).Json("triggerID").Rules("required");
    r.Field("OrderID", &OrderBody::OrderID).Json("orderID").Rules("required");
  }
};

struct MoveBody {
  std::uint64_t TriggerID = 0;
  std::string OrderID;
  std::string Price;
  static void Describe(rec::Record<MoveBody>& r) {
    r.Name("zelk5_yqv.moveOrderBody");
    r.Field("TriggerID", &MoveBody::TriggerID).Json("triggerID").Rules("required");
    r.Field("OrderID", &MoveBody::OrderID).Json("orderID").Rules("required");
    r.Field("Price", &MoveBody::Price).Json("price").Rules("required");
  }
};

}  // namespace

bool YqvApp::CallersTrigger(web::Ctx& c, std::uint64_t trigger_id) {
  if (trigger_id == 0) {
    Fail(c, ::global::kCodeInvalidInput, "Invalid trigger ID");
    return false;
  }
  if (auto t = OwnedTrigger(DB(), ::externalapi::CallerUserID(c), trigger_id); !t.ok()) {
    Refused(c, t.error());
    return false;
  }
  return true;
}

std::optional<account::Order> YqvApp::CachedOpenOrder(web::Ctx& c, std::uint64_t trigger_id,
                                                      const std::string& order_id) {
  if (auto t = OwnedTrigger(DB(), ::externalapi::CallerUserID(c), trigger_id); !t.ok()) {
    Refused(c, t.error());
    return std::nullopt;
  }
  if (auto cache = Manager().GetCache(); !cache.ok()) {
    Fail(c, ::global::kCodeInternal, "Failed to initialize orders cache", cache.error());
    return std::nullopt;
  }
  auto entry = Manager().CachedOrders(trigger_id);
  if (!entry.ok()) {
    Fail(c, ::global::kCodeInvalidInput, "No open orders for this trigger", entry.error());
    return std::nullopt;
  }
  if (entry->Orders) {
    for (const account::Order& o : *entry->Orders) {
      if (o.OrderID == order_id) return o;
    }
  }
  Fail(c, ::global::kCodeInvalidInput, "Order not found among this trigger's open orders",
       ::global::Errorf("order %s is not a cached open order of trigger %d", order_id, trigger_id));
  return std::nullopt;
}

void YqvApp::ManualSignalHandler(web::Ctx& c) {
  SignalBody body;
  if (!::global::ReadJSON(c, body)) return;
  if (!CallersTrigger(c, body.ID)) return;
  const std::uint64_t uid = ::externalapi::CallerUserID(c);
  if (body.Direction != "buy" && body.Direction != "sell") {
    return Fail(c, ::global::kCodeInvalidInput, "Direction must be 'buy' or 'sell'",
                ::global::Errorf("manual signal direction %q", body.Direction));
  }
  auto s = Manager().GetStrategy(body.ID);
  if (!s.ok()) return Fail(c, ::global::kCodeInvalidInput, "Strategy is not running for this trigger", s.error());
  if (auto err = (*s)->ManualSignal(body.Direction)) return Fail(c, ::global::kCodeInternal, err.Text(), err);
  Log().Infof("Manual %s signal triggered for trigger %d by user %d", body.Direction, body.ID, uid);
  ::global::ReplyOK(c, json::Value{{"id", body.ID}, {"direction", body.Direction}});
}

void YqvApp::ClosePositionHandler(web::Ctx& c) {
  internal::IDBody body;
  if (!::global::ReadJSON(c, body)) return;
  if (!CallersTrigger(c, body.ID)) return;
  const std::uint64_t uid = ::externalapi::CallerUserID(c);
  auto s = Manager().GetStrategy(body.ID);
  if (!s.ok()) return Fail(c, ::global::kCodeInvalidInput, "Strategy is not running for this trigger", s.error());
  if (auto err = (*s)->ClosePosition()) return Fail(c, ::global::kCodeInternal, err.Text(), err);
  Log().Infof("Manual close position for trigger %d by user %d", body.ID, uid);
  ::global::ReplyOK(c, json::Value{{"id", body.ID}});
}

void YqvApp::CancelOrderHandler(web::Ctx& c) {
  OrderBody body;
  if (!::global::ReadJSON(c, body)) return;
  if (!CachedOpenOrder(c, body.TriggerID, body.OrderID)) return;
  auto s = Manager().GetStrategy(body.TriggerID);
  if (!s.ok()) return Fail(c, ::global::kCodeInvalidInput, "Strategy is not running for this trigger", s.error());
  if (auto err = (*s)->CancelOrder(body.OrderID)) return Fail(c, ::global::kCodeInternal, err.Text(), err);
  Log().Infof("Manual order cancel on trigger %d by user %d: order %s", body.TriggerID, ::externalapi::CallerUserID(c),
              body.OrderID);
  ::global::ReplyOK(c, json::Value{{"triggerID", body.TriggerID}, {"orderID", body.OrderID}});
}

void YqvApp::MoveOrderHandler(web::Ctx& c) {
  MoveBody body;
  if (!::global::ReadJSON(c, body)) return;
  auto order = CachedOpenOrder(c, body.TriggerID, body.OrderID);
  if (!order) return;
  if (std::find(kMovableTypes.begin(), kMovableTypes.end(), order->Type) == kMovableTypes.end()) {
    return Fail(c, ::global::kCodeInvalidInput, "Unsupported order type for move",
                ::global::Errorf("order %s of type %q cannot be moved", body.OrderID, order->Type));
  }
  auto s = Manager().GetStrategy(body.TriggerID);
  if (!s.ok()) return Fail(c, ::global::kCodeInvalidInput, "Strategy is not running for this trigger", s.error());
  auto moved = (*s)->MoveOrder(body.Price, *order);
  if (!moved.ok()) return Fail(c, ::global::kCodeInternal, moved.error().Text(), moved.error());
  Log().Infof("Manual order move on trigger %d by user %d: order %s -> %s (new order %s)", body.TriggerID,
              ::externalapi::CallerUserID(c), body.OrderID, body.Price, moved->OrderID);
  ::global::ReplyOK(c, json::Value{{"triggerID", body.TriggerID},
                                   {"orderID", body.OrderID},
                                   {"newOrderID", moved->OrderID},
                                   {"replaced", moved->Replaced},
                                   {"filledDuringMove", moved->FilledDuringMove}});
}

}  // namespace zelk5::yqv::app
