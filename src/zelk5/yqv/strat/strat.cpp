#include "zelk5/yqv/strat/strat.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "global/format.hpp"
#include "global/mapstruct.hpp"
#include "plugin_common/datasrc/exchange/order_builder.hpp"
#include "zelk5/yqv/helpers/proxy.hpp"
#include "zelk5/yqv/strat/sizing.hpp"
#include "zelk5/yqv/types/events.hpp"

namespace zelk5::yqv::strat {
namespace {

namespace rp = rangeprovider;
using ::global::Time;
using yqv::global::Log;
using yqv::global::LiveLog;
using yqv::global::StratLog;

constexpr std::size_t kMaxPastRanges = 10;
constexpr auto kDefaultHistoryDepth = std::chrono::hours(14 * 24);
constexpr auto kReconnectFirst = std::chrono::seconds(1);
constexpr auto kReconnectMost = std::chrono::seconds(30);

std::string Plain(const num::Num& x) { return PlainText(x); }

num::Num ReadDecimal(const std::string& text) { return num::FromString(text, {num::Zero()}); }

// "HH:MM" one minute later, or none when the text is not of that form.
std::optional<std::string> MinuteLater(const std::string& text) {
  int h = 0;
  int m = 0;
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (std::size_t i : {0U, 1U, 3U, 4U}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  h = (text[0] - '0') * 10 + (text[1] - '0');
  m = (text[3] - '0') * 10 + (text[4] - '0');
  int total = (h * 60 + m + 1) % (24 * 60);
  return ::global::Sprintf("%02d:%02d", total / 60, total % 60);
}

std::chrono::minutes DepthOf(const rp::Provider& p) {
  auto d = p.HistoryDepth();
  return d.count() == 0 ? std::chrono::minutes(kDefaultHistoryDepth) : std::chrono::minutes(d);
}

// A closed candle record as candle processing reads it: the four prices,
// the open time and the index. Volume and close time, which the processing
// never reads, are left out. None when a price does not read as a finite
// decimal.
std::optional<market::Candle> ReadPrices(const OHLCVRecord& r) {
  std::optional<market::Candle> out(std::in_place);
  market::Candle& c = *out;
  for (auto [text, to] : {std::pair{&r.Open, &c.Open}, std::pair{&r.High, &c.High}, std::pair{&r.Low, &c.Low},
                          std::pair{&r.Close, &c.Close}}) {
    *to = num::FromString(*text);
    if (!IsFinite(*to)) return std::nullopt;
  }
  c.OpenTime = Time::FromUnix(r.OpenTime);
  c.IsClosed = r.IsClosed;
  c.Index = r.OpenTime;
  return out;
}

}  // namespace

std::optional<market::Candle> ConvertToMarketCandle(const OHLCVRecord& r, const timeframes::Timeframe& tf) {
  auto c = ReadPrices(r);
  if (!c) return c;
  c->Vol = num::FromString(r.Volume);
  if (!IsFinite(c->Vol)) c->Vol = num::Zero();
  c->CloseTime = c->OpenTime.Add(std::chrono::minutes(tf.ToMinutes(c->OpenTime)));
  return c;
}

std::shared_ptr<YQVStrat> YQVStrat::New(const context::Context& ctx, const yqv::global::Account& account,
                                        const trigger::Trigger& t, Deps deps) {
  auto tf = timeframes::TimeframeFromString(t.Timeframe.String());
  if (!tf.ok() || tf->IsZero()) return nullptr;
  return std::shared_ptr<YQVStrat>(new YQVStrat(ctx, account, t, std::move(deps), *tf));
}

YQVStrat::YQVStrat(const context::Context& ctx, const yqv::global::Account& account, const trigger::Trigger& t,
                   Deps deps, timeframes::Timeframe tf)
    : trigger_(t), market_(t.Market), account_(account), tf_(std::move(tf)), deps_(std::move(deps)) {
  auto [child, cancel] = context::WithCancel(ctx);
  ctx_ = std::move(child);
  cancel_ = std::move(cancel);
  proxy_key_ = helpers::YqvProxySymbol(trigger_.AccountID, trigger_.Market);
  req_delta_ = FloatDecimal(trigger_.ReqBreakoutDelta);
  max_delta_ = FloatDecimal(trigger_.MaxBreakoutDelta);
  multiples_ = Multiples::Of(trigger_);
  ticks_ = MarketTicks::Of(trigger_.Market);
}

YQVStrat::~YQVStrat() { Stop(); }

void YQVStrat::Stop() {
  cancel_();
  std::jthread task;
  {
    std::lock_guard lock(tasks_mu_);
    // Stopped from the live task itself (one of its callbacks): the cancel
    // ends the task, and the task stays here for the next Stop from another
    // thread, or the destructor, to join.
    if (live_task_.get_id() == std::this_thread::get_id()) return;
    task = std::move(live_task_);
  }
  if (task.joinable()) task.join();
}

Time YQVStrat::Now() const {
  const clk::Clock& c = deps_.clock != nullptr ? *deps_.clock : clk::Default();
  return Time::FromSys(c.Now());
}

void YQVStrat::SetOnFailure(std::function<void(const ::global::Error&)> fn) {
  std::unique_lock lock(l_);
  on_failure_ = std::move(fn);
}

std::string YQVStrat::GetExecutionState() const {
  std::shared_lock lock(l_);
  return executionState_;
}

void YQVStrat::SetExecutionState(const std::string& state) {
  {
    std::unique_lock lock(l_);
    executionState_ = state;
  }
  Emit(types::kEventStratStateUpdate, {{"triggerId", trigger_.ID}, {"executionState", state}});
}

void YQVStrat::Emit(std::string_view event, const json::Value& payload) {
  if (deps_.events) deps_.events->Send(trigger_.UserID, event, payload);
}

void YQVStrat::SendRangeUpdated() {
  Emit(types::kEventRangeUpdated, {{"triggerId", trigger_.ID},
                                   {"breakerCount", state_ ? state_->breakerCount : 0},
                                   {"maxFlips", trigger_.MaxFlips}});
}

::global::Result<rp::ProviderPtr> YQVStrat::BuildRangeProvider() const {
  std::string end = trigger_.EndTime;
  if (!end.empty() && end == trigger_.StartTime) {
    if (auto later = MinuteLater(end)) end = *later;
  }
  auto p = rp::NewProvider(trigger_.RangeType, trigger_.StartDay, trigger_.EndDay, trigger_.StartTime, end,
                           trigger_.DayOfMonth, trigger_.SelectedDays, trigger_.CustomRangeTop,
                           trigger_.CustomRangeBottom);
  if (!p.ok()) return ::global::Errorf("failed to create range provider (%s): %w", trigger_.RangeType, p.error());
  return *p;
}

std::optional<StratState> YQVStrat::NewStratState() const {
  auto provider = BuildRangeProvider();
  if (!provider.ok()) {
    StratLog().Errorf("Cannot initialise strategy state for trigger %d: %v", trigger_.ID, provider.error());
    return std::nullopt;
  }
  StratState s;
  s.provider = *provider;
  double depth = static_cast<double>(DepthOf(*s.provider).count());
  auto tf_minutes = static_cast<double>(std::max<std::int64_t>(1, tf_.ToMinutes(Now())));
  auto capacity = static_cast<std::int64_t>(std::floor(depth * 1.2 / tf_minutes));
  s.candles = std::make_shared<CandleWindow>(std::max<std::int64_t>(capacity, 100));
  return s;
}

std::optional<StratState> YQVStrat::StateSnapshot() const {
  std::shared_lock lock(l_);
  return state_;
}

void YQVStrat::OnOHLCV(const OHLCVRecord& candle, bool live) {
  std::unique_lock lock(l_);
  ProcessCandle(candle, live);
}

void YQVStrat::ProcessCandle(const OHLCVRecord& rec, bool live) {
  if (!state_) {
    state_ = NewStratState();
    if (!state_) return;
  }
  if (!rec.IsClosed) return;
  auto c = ReadPrices(rec);
  if (!c) {
    StratLog().Warnf("Skipping candle at %d for trigger %d (%s): a price is not a decimal", rec.OpenTime,
                     trigger_.ID, trigger_.Market.Symbol);
    return;
  }
  state_->candles->Add(c->OpenTime, *c->High, *c->Low);
  state_->lastClose = c->Close;
  if (state_->provider->IsStatic()) {
    HandleStaticRange(*c, live);
  } else {
    HandleDynamicRange(*c, live);
  }
  if (live) CheckScaleOut(*c);
}

void YQVStrat::HandleStaticRange(const market::Candle& c, bool live) {
  StratState& s = *state_;
  rp::WindowResult w = s.provider->GetWindows(c.OpenTime);
  if (!rp::IsValid(s.activeRange)) {
    s.activeRange = w.ActiveWindow;
    if (rp::IsValid(s.activeRange)) {
      (void)deps_.persister->UpsertRange(s.activeRange);
      SendRangeUpdated();
    }
  }
  if (rp::IsValid(s.activeRange)) CheckBreakout(c, live);
}

void YQVStrat::HandleDynamicRange(const market::Candle& c, bool live) {
  StratState& s = *state_;
  const std::int64_t t = c.OpenTime.Unix();
  // The bounds alone: a record is made only for a window the state keeps.
  if (t < s.spansFrom || t >= s.spans.until) {
    s.spans = s.provider->Spans(c.OpenTime);
    s.spansFrom = t;
  }
  const rp::WindowSpans& w = s.spans;
  bool forming = w.next && w.next->start <= t && t < w.next->end;

  if (forming && s.nextRange == nullptr) s.nextRange = rp::ToRange(w.next);
  if (!forming && s.nextRange != nullptr && s.nextRange->Status == rp::kIncomplete) {
    s.nextRange->Status = rp::kActive;
    if (rp::IsValid(s.activeRange)) {
      s.activeRange->Status = rp::kPast;
      s.pastRanges.push_back(s.activeRange);
      if (s.pastRanges.size() > kMaxPastRanges) {
        s.pastRanges.erase(s.pastRanges.begin(),
                           s.pastRanges.begin() + static_cast<std::ptrdiff_t>(s.pastRanges.size() - kMaxPastRanges));
      }
    }
    s.activeRange = s.nextRange;
    s.nextRange = nullptr;
    s.breakerCount = 0;
    s.curBreakDir = 0;
    (void)deps_.persister->UpsertRange(s.activeRange);
    SendRangeUpdated();
  }
  if (forming && s.nextRange != nullptr) rp::UpdateBoundaries(s.nextRange, c.High, c.Low);

  if (!rp::IsValid(s.activeRange) && s.candles->Length() > 0) {
    CalculateRangeFromHistory(rp::ToRange(w.active));
    if (rp::IsValid(s.activeRange) && deps_.persister->UpsertRange(s.activeRange).ok()) SendRangeUpdated();
  }
  if (w.next) return;
  if (rp::IsValid(s.activeRange)) CheckBreakout(c, live);
}

void YQVStrat::CalculateRangeFromHistory(const rp::RangePtr& window) {
  StratState& s = *state_;
  std::int64_t n = s.candles->Length();
  if (window == nullptr || n == 0 || !window->EndTime.After(window->StartTime)) return;
  if (s.candles->Get(n - 1).OpenTime.After(window->StartTime)) return;
  const decimal::Decimal* high = nullptr;
  const decimal::Decimal* low = nullptr;
  int count = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const StoredCandle& c = s.candles->Get(i);
    if (c.OpenTime.Before(window->StartTime) || !c.OpenTime.Before(window->EndTime)) continue;
    if (count == 0 || decimal::Decimal::Compare(c.High, *high) > 0) high = &c.High;
    if (count == 0 || decimal::Decimal::Compare(c.Low, *low) < 0) low = &c.Low;
    ++count;
  }
  constexpr const char* kLayout = "2006-01-02 15:04";
  if (count > 0) {
    auto r = std::make_shared<rp::Range>();
    r->Top = num::Make(*high);
    r->Bottom = num::Make(*low);
    r->StartTime = window->StartTime;
    r->EndTime = window->EndTime;
    r->Status = rp::kActive;
    s.activeRange = r;
    StratLog().Debugf("Calculated active range from history (%s to %s): Top=%s, Bottom=%s, Candles=%d",
                      window->StartTime.UTC().Format(kLayout), window->EndTime.UTC().Format(kLayout), Plain(r->Top),
                      Plain(r->Bottom), count);
    return;
  }
  if (window->StartTime.Unix() == s.lastLoggedRangeKey) return;
  s.lastLoggedRangeKey = window->StartTime.Unix();
  StratLog().Debugf("No candles found in range window (%s to %s), will try again with more data",
                    window->StartTime.UTC().Format(kLayout), window->EndTime.UTC().Format(kLayout));
}

void YQVStrat::CheckBreakout(const market::Candle& c, bool live) {
  StratState& s = *state_;
  auto stored = deps_.persister->UpsertRange(s.activeRange);
  std::uint64_t range_id = stored.ok() ? *stored : 0;

  const num::Num& top = s.activeRange->Top;
  const num::Num& bottom = s.activeRange->Bottom;
  bool up = num::Gt(c.Close, top) && num::Lte(c.Open, top);
  bool down = num::Lt(c.Close, bottom) && num::Gte(c.Open, bottom);
  if (!up && !down) return;
  int d = up ? 1 : -1;
  const num::Num& level = d == -1 ? bottom : top;
  num::Num height = num::Abs(num::Sub(top, bottom));
  num::Num depth = num::Div(num::Abs(num::Sub(c.Close, level)), height);

  if (num::Gt(req_delta_, num::Zero()) && num::Lt(depth, req_delta_)) return;
  if (num::Gt(max_delta_, num::Zero()) && num::Gt(depth, max_delta_)) return;

  if (trigger_.AllowedDir == "long only" && d != 1) return;
  if (trigger_.AllowedDir == "short only" && d != -1) return;

  if (d == s.curBreakDir) return;
  if (trigger_.MaxFlips < s.breakerCount) return;
  s.curBreakDir = d;
  if (live || !trigger_.ResetStateOnLive) ++s.breakerCount;

  s.hardSlPrice = CalcHardSlPrice(multiples_, s.activeRange, d == 1, d == -1, height);
  s.tpPrice = CalcTPPrice(multiples_, trigger_.TpFromClose, s.activeRange, d == 1, d == -1, height, c.Close);
  num::Num quantity = CalcPosSize(multiples_, c.Close, s.hardSlPrice);

  Signal sig;
  sig.Direction = d == 1 ? "buy" : "sell";
  sig.BaseCurrency = trigger_.Market.Base;
  sig.QuoteAmount = num::Mul(quantity, c.Close);
  sig.Quantity = num::Copy(quantity);
  sig.StopLoss = num::Copy(s.hardSlPrice);
  sig.TakeProfit = num::Copy(s.tpPrice);
  sig.Timestamp = c.OpenTime.UTC();
  sig.Price = num::Copy(c.Close);
  HandleSignal(range_id, sig, live);
}

void YQVStrat::HandleSignal(std::uint64_t range_id, const Signal& s, bool live) {
  // A live signal places orders: its lines are the live trading's.
  const ::logging::Logger& log = live ? LiveLog() : StratLog();
  log.Infof("Signal generated: Market=%s Direction=%s Entry=%s Amount=%s SL=%s TP=%s", trigger_.Market.Symbol,
            s.Direction, Plain(s.Price), Plain(s.Quantity), Plain(s.StopLoss), Plain(s.TakeProfit));
  log.Infof("Insert signal for trigger %d (%s)", trigger_.ID, trigger_.Market.Symbol);
  auto id = deps_.persister->InsertSignal(range_id, s, s.Timestamp);
  if (!id.ok()) {
    log.Errorf("failed to persist signal: %v", id.error());
    return;
  }
  Emit(types::kEventSignalCreated,
       {{"triggerId", trigger_.ID},
        {"breakerCount", state_ ? state_->breakerCount : 0},
        {"maxFlips", trigger_.MaxFlips},
        {"live", live},
        {"signal",
         {{"dir", s.Direction},
          {"generatedAt", s.Timestamp.UTC().Format(::global::kRFC3339)},
          {"price", Plain(s.Price)},
          {"stopLoss", Plain(s.StopLoss)},
          {"takeProfit", Plain(s.TakeProfit)}}}});
  log.Infof("Inserted signal for trigger %d (%s)", trigger_.ID, trigger_.Market.Symbol);
  if (live) ExecuteLive(range_id, *id, s);
}

void YQVStrat::ExecuteLive(std::uint64_t range_id, std::uint64_t signal_id, const Signal& s) {
  namespace ex = plugin_common::exchange;
  const auto& m = trigger_.Market;
  if (positionUpdated_.IsZero()) {
    LiveLog().Infof("Position data not yet available, skipping order placement");
    SendTradeNotification(0, s, true, "Initial position data not available.");
    return;
  }
  const std::string side = position_ ? position_->Side : "";
  if ((side == "long" && s.Direction == "buy") || (side == "short" && s.Direction == "sell")) {
    LiveLog().Infof("Signal ignored - already in position (%s)", side);
    SendTradeNotification(0, s, true, "Already in position in the same direction.");
    return;
  }
  if ((side == "long" && s.Direction == "sell") || (side == "short" && s.Direction == "buy")) {
    if (!CloseOpposite(s, side)) return;
  }

  EntryPlan plan = PlanEntry(ticks_, s.Quantity, s.StopLoss, s.TakeProfit, s.Price);
  if (plan.belowMinimum) {
    LiveLog().Errorf("Order quantity %s is below minimum %s, skipping order", Plain(plan.quantity),
                     Plain(plan.minimum));
    SendTradeNotification(0, s, true,
                          ::global::Sprintf("Calculated order quantity %s is below minimum %s for this market.",
                                            Plain(plan.quantity), Plain(plan.minimum)));
    return;
  }
  auto builder = ex::NewOrder(market_, s.Direction == "buy" ? "buy" : "sell");
  builder.Market(Plain(plan.quantity))
      .GroupID(GroupIDFor(trigger_.ID, s.Timestamp.UnixMilli()))
      .WithStopLoss(Plain(plan.stop))
      .WithTakeProfit(Plain(plan.target));
  auto group = builder.TakeGroup();
  if (!group.ok()) {
    LiveLog().Errorf("Failed to build order group: %v", group.error());
    SendTradeNotification(0, s, true, ::global::Sprintf("Failed to build order group: %v", group.error()));
    return;
  }
  auto placed = deps_.client ? deps_.client->CreateOrders(*group, false)
                             : ::global::Result<ex::account::CreateOrdersResponse>(
                                   ::global::Errorf("no order client for account %d", trigger_.AccountID));
  if (!placed.ok()) {
    LiveLog().Errorf("Failed to place market order: %v", placed.error());
    SendTradeNotification(0, s, true, ::global::Sprintf("Failed to place market order: %v", placed.error()));
    return;
  }
  std::vector<std::string> rejected;
  for (const auto& r : placed->Results) {
    if (!r.Error.empty()) {
      LiveLog().Errorf("Order failed: %s", r.Error);
      rejected.push_back(r.Error);
    } else if (r.Order) {
      LiveLog().Infof("Order placed successfully: OrderID=%s", r.Order->OrderID);
    } else {
      LiveLog().Infof("Order placed successfully");
    }
  }
  LiveLog().Infof("Finished processing signal for trigger %d (%s)", trigger_.ID, m.Symbol);
  if (!rejected.empty()) CancelAcceptedLegs(*group, *placed);

  std::uint64_t trade_id = 0;
  auto trade = deps_.persister->InsertTrade(range_id, signal_id, s, Plain(plan.notional), s.Timestamp);
  if (trade.ok()) {
    trade_id = *trade;
  } else {
    LiveLog().Errorf("failed to persist trade: %v", trade.error());
  }
  std::string message;
  for (const auto& text : rejected) message += (message.empty() ? "" : "; ") + text;
  SendTradeNotification(trade_id, s, !rejected.empty(), message);
  if (rejected.empty() && trigger_.ScaleOutEnabled && !trigger_.ScaleOutLevels.empty() && state_) {
    PlaceScaleOutLimitOrders(s, plan.quantity);
    state_->scaleOut = ScaleOutState{.entryPrice = num::Copy(s.Price),
                                     .initialQty = num::Copy(plan.quantity),
                                     .levelsHit = std::vector<bool>(trigger_.ScaleOutLevels.size(), false)};
  }
}

bool YQVStrat::CloseOpposite(const Signal& s, const std::string& side) {
  namespace ex = plugin_common::exchange;
  LiveLog().Infof("Closing existing %s position before entering new %s position", side, s.Direction);
  num::Num held = num::Abs(ReadDecimal(position_->Quantity));
  if (!IsFinite(held)) held = num::Zero();
  num::Num quantity = RoundToTick(held, ticks_.quantity);
  ex::CreateOrderParams close;
  close.Market = market_;
  close.Side = side == "long" ? "sell" : "buy";
  close.Type = "market";
  close.Quantity = Plain(quantity);
  close.ReduceOnly = true;
  LiveLog().Infof("Placing reduce-only market order to close existing %s position (qty=%s)", side,
                  Plain(quantity));
  auto placed = deps_.client ? deps_.client->CreateOrders({close}, false)
                             : ::global::Result<ex::account::CreateOrdersResponse>(
                                   ::global::Errorf("no order client for account %d", trigger_.AccountID));
  if (!placed.ok()) {
    LiveLog().Errorf("Failed to close existing %s position: %v", side, placed.error());
    SendTradeNotification(0, s, true, ::global::Sprintf("Failed to close existing position: %v", placed.error()));
    return false;
  }
  std::string joined;
  for (const auto& r : placed->Results) {
    if (!r.Error.empty()) {
      LiveLog().Errorf("Close order failed: %s", r.Error);
      joined += (joined.empty() ? "" : "; ") + r.Error;
    } else {
      LiveLog().Infof("Closed existing %s position (qty=%s) with reduce-only market order", side,
                      Plain(quantity));
    }
  }
  if (!joined.empty()) {
    LiveLog().Errorf(
        "Failed to close existing position, aborting new order placement to avoid conflicting positions: %s",
        joined);
    SendTradeNotification(0, s, true, ::global::Sprintf("Failed to close existing position: %s", joined));
    return false;
  }
  LiveLog().Infof("Clearing local position data after successful close order");
  if (auto err = deps_.persister->CloseOpenTrade()) {
    StratLog().Errorf("Failed to close open trade records for trigger %d: %v", trigger_.ID, err);
  }
  if (on_position_closed_) on_position_closed_();
  return true;
}

void YQVStrat::CancelAcceptedLegs(const std::vector<plugin_common::exchange::CreateOrderParams>& group,
                                  const plugin_common::exchange::account::CreateOrdersResponse& placed) {
  // Only an entry that went through while its stop leg did not leaves an
  // unprotected position behind; a rejected entry has nothing to protect.
  const plugin_common::exchange::account::CreateOrderResult* entry = nullptr;
  bool stop_refused = false;
  std::vector<std::string> accepted_legs;
  for (const auto& r : placed.Results) {
    if (r.Index < 0 || static_cast<std::size_t>(r.Index) >= group.size()) continue;
    const auto& order = group[static_cast<std::size_t>(r.Index)];
    if (r.Index == 0) {
      entry = &r;
      continue;
    }
    if (!r.Error.empty()) {
      stop_refused = stop_refused || std::string(order.Type) == "stop_market";
      continue;
    }
    std::string id = r.Order ? r.Order->OrderID : "";
    if (id.empty()) id = r.ClientOrderID;
    if (!id.empty()) accepted_legs.push_back(id);
  }
  if (entry == nullptr || !entry->Error.empty() || !stop_refused) return;
  LiveLog().Errorf("Entry of trigger %d was placed but its stop was refused; cancelling %d remaining "
                   "leg(s); the position stays open without protection",
                   trigger_.ID, accepted_legs.size());
  if (accepted_legs.empty() || !deps_.client) return;
  plugin_common::exchange::CancelOrdersParams cancel{.Market = trigger_.Market, .IDs = accepted_legs};
  auto done = deps_.client->CancelOrders(cancel);
  if (!done.ok()) {
    LiveLog().Errorf("Failed to cancel the remaining legs of trigger %d: %v", trigger_.ID,
                     done.error());
    return;
  }
  for (const auto& r : done->Results) {
    if (!r.Error.empty()) LiveLog().Errorf("Cancel of order %s failed: %s", r.OrderID, r.Error);
  }
}

::global::Error YQVStrat::ClosePosition() {
  namespace ex = plugin_common::exchange;
  std::optional<ex::account::Position> pos;
  {
    std::shared_lock lock(l_);
    pos = position_;
  }
  if (!pos) return ::global::Errorf("no position data available");
  if (pos->Side != "long" && pos->Side != "short") return ::global::Errorf("no open position to close");
  num::Num held = num::Abs(ReadDecimal(pos->Quantity));
  if (!IsFinite(held) || num::Eq(held, num::Zero())) return ::global::Errorf("position quantity is zero");
  const num::Num quantity = RoundToTick(held, ticks_.quantity);
  ex::CreateOrderParams close;
  close.Market = market_;
  close.Side = pos->Side == "long" ? "sell" : "buy";
  close.Type = "market";
  close.Quantity = Plain(quantity);
  close.ReduceOnly = true;
  if (!deps_.client) {
    return ::global::Errorf("failed to place close order: %w", ::global::Errorf("no order client"));
  }
  auto placed = deps_.client->CreateOrders({close}, false);
  if (!placed.ok()) return ::global::Errorf("failed to place close order: %w", placed.error());
  for (const auto& r : placed->Results) {
    if (!r.Error.empty()) return ::global::Errorf("close order failed: %s", r.Error);
  }
  StratLog().Infof("Manually closed %s position on %s (qty=%s)", pos->Side, trigger_.Market.Symbol,
                   Plain(quantity));
  return {};
}

::global::Error YQVStrat::CancelOrder(const std::string& order_id) {
  if (order_id.empty()) return ::global::Errorf("empty order ID");
  if (!deps_.client) return ::global::Errorf("failed to cancel order %s: %w", order_id, ::global::Errorf("no order client"));
  plugin_common::exchange::CancelOrdersParams p{.Market = trigger_.Market, .IDs = {order_id}};
  auto done = deps_.client->CancelOrders(p);
  if (!done.ok()) return ::global::Errorf("failed to cancel order %s: %w", order_id, done.error());
  for (const auto& r : done->Results) {
    if (!r.Error.empty()) return ::global::Errorf("cancel of order %s failed: %s", order_id, r.Error);
  }
  StratLog().Infof("Manually canceled order %s on %s (trigger %d)", order_id, trigger_.Market.Symbol,
                   trigger_.ID);
  return {};
}

::global::Result<datasrc::helpers::exchange::MoveResult> YQVStrat::MoveOrder(
    const std::string& new_price, const plugin_common::exchange::account::Order& order) {
  if (order.OrderID.empty()) return ::global::Errorf("empty order ID");
  if (new_price.empty()) return ::global::Errorf("empty price");
  if (!deps_.client) {
    return ::global::Errorf("failed to move order %s: %w", order.OrderID, ::global::Errorf("no order client"));
  }
  auto moved = deps_.client->MoveOrder({.Market = trigger_.Market, .Order = order, .NewPrice = new_price});
  if (!moved.ok()) return ::global::Errorf("failed to move order %s: %w", order.OrderID, moved.error());
  StratLog().Infof("Manually moved order %s on %s (trigger %d) to %s", order.OrderID, trigger_.Market.Symbol,
                   trigger_.ID, new_price);
  return std::move(*moved);
}

void YQVStrat::SendTradeNotification(std::uint64_t trade_id, const Signal& s, bool failed,
                                     const std::string& message) {
  EmitTradeEvent(trade_id, s, failed, message);
  if (deps_.notifier) {
    deps_.notifier->Trade(trigger_, {.TradeID = trade_id, .Sig = s, .Failed = failed, .Message = message});
  }
}

void YQVStrat::EmitTradeEvent(std::uint64_t trade_id, const Signal& s, bool failed, const std::string& message) {
  if (failed) {
    Emit(types::kEventTradeFailed, {{"triggerId", trigger_.ID},
                                    {"symbol", trigger_.Market.Symbol},
                                    {"direction", s.Direction},
                                    {"error", message}});
    return;
  }
  Emit(types::kEventTradeOpened, {{"triggerId", trigger_.ID},
                                  {"tradeId", trade_id},
                                  {"symbol", trigger_.Market.Symbol},
                                  {"direction", s.Direction},
                                  {"quantity", FmtQty(trigger_.Market, s.Quantity)},
                                  {"entryPrice", FmtPrice(trigger_.Market, s.Price)},
                                  {"stopLoss", FmtPrice(trigger_.Market, s.StopLoss)},
                                  {"takeProfit", FmtPrice(trigger_.Market, s.TakeProfit)},
                                  {"timestamp", s.Timestamp.UTC().Format(::global::kRFC3339)}});
}

void YQVStrat::SubmitSignal(std::uint64_t range_id, const Signal& s, bool live) {
  std::unique_lock lock(l_);
  HandleSignal(range_id, s, live);
}

::global::Result<std::pair<Signal, std::uint64_t>> YQVStrat::ComputeManualSignal(const std::string& direction) {
  if (!state_) return ::global::Errorf("strategy state is not initialized");
  StratState& s = *state_;
  if (!rp::IsValid(s.activeRange) || !IsFinite(s.activeRange->Top) || !IsFinite(s.activeRange->Bottom)) {
    return ::global::Errorf("no valid active range \u2014 cannot calculate SL/TP");
  }
  if (!s.candles || s.candles->Length() == 0) return ::global::Errorf("no candle data available");
  if (!IsFinite(s.lastClose) || num::Eq(s.lastClose, num::Zero())) {
    return ::global::Errorf("latest candle has no valid close price");
  }
  const num::Num& entry = s.lastClose;
  const num::Num height = num::Abs(num::Sub(s.activeRange->Top, s.activeRange->Bottom));
  const num::Num stop_distance = num::Mul(height, multiples_.hardStop);
  const num::Num target_distance = num::Mul(height, multiples_.tp);
  const bool buy = direction == "buy";
  num::Num stop = buy ? num::Sub(entry, stop_distance) : num::Add(entry, stop_distance);
  num::Num target = buy ? num::Add(entry, target_distance) : num::Sub(entry, target_distance);
  if (!IsFinite(stop) || !IsFinite(target)) return ::global::Errorf("failed to compute SL/TP from active range");
  num::Num size = CalcPosSize(multiples_, entry, stop);
  if (!IsFinite(size) || num::Eq(size, num::Zero())) {
    return ::global::Errorf("calculated position size is zero (risk amount may be zero)");
  }
  auto stored = deps_.persister->UpsertRange(s.activeRange);
  const std::uint64_t range_id = stored.ok() ? *stored : 0;
  Signal sig;
  sig.Direction = direction;
  sig.BaseCurrency = trigger_.Market.Base;
  sig.QuoteAmount = num::Mul(size, entry);
  sig.Quantity = std::move(size);
  sig.StopLoss = std::move(stop);
  sig.TakeProfit = std::move(target);
  sig.Timestamp = Now().UTC();
  sig.Price = num::Copy(entry);
  return std::pair{std::move(sig), range_id};
}

::global::Error YQVStrat::ManualSignal(const std::string& direction) {
  std::unique_lock lock(l_);
  auto computed = ComputeManualSignal(direction);
  if (!computed.ok()) return computed.error();
  const auto& [sig, range_id] = *computed;
  StratLog().Infof("Manual %s signal: Market=%s Entry=%s SL=%s TP=%s Qty=%s", direction, trigger_.Market.Symbol,
                   Plain(sig.Price), Plain(sig.StopLoss), Plain(sig.TakeProfit), Plain(sig.Quantity));
  HandleSignal(range_id, sig, true);
  return {};
}

void YQVStrat::SetOnPositionClosed(std::function<void()> fn) {
  std::unique_lock lock(l_);
  on_position_closed_ = std::move(fn);
}

void YQVStrat::UpdatePosition(const std::optional<plugin_common::exchange::account::Position>& position) {
  std::unique_lock lock(l_);
  if (position) {
    nilPosCount_ = 0;
  } else {
    ++nilPosCount_;
    if (nilPosCount_ >= 2 && deps_.persister) {
      if (auto err = deps_.persister->CloseOpenTrade()) {
        StratLog().Errorf("Failed to close open trade records for trigger %d: %v", trigger_.ID, err);
      }
    }
  }
  SetPosition(position);
}

void YQVStrat::SetPosition(const std::optional<plugin_common::exchange::account::Position>& position) {
  positionUpdated_ = Now();
  position_ = position;
  if (!state_) return;
  if (!position) {
    state_->scaleOut.reset();
    return;
  }
  if (!trigger_.ScaleOutEnabled || trigger_.ScaleOutLevels.empty()) return;
  if (!state_->scaleOut) {
    auto trade = deps_.persister->LoadOpenTrade();
    if (!trade.ok()) {
      StratLog().Errorf("Scale-out: failed to load open trade for trigger %d: %v", trigger_.ID, trade.error());
      return;
    }
    if (!*trade) return;
    InitScaleOutFromTrade(**trade);
    if (!state_->scaleOut) return;
  }
  RatchetScaleOutLevels(*position);
  num::Num entry = num::FromString(position->EntryPrice);
  if (IsFinite(entry) && !num::Eq(entry, num::Zero())) state_->scaleOut->entryPrice = entry;
}

void YQVStrat::InitScaleOutFromTrade(const yqv::global::Trade& t) {
  num::Num entry = num::FromString(t.AvgEntryPrice);
  if (!IsFinite(entry) || num::Eq(entry, num::Zero())) return;
  num::Num size = num::FromString(t.Size, {num::Zero()});
  state_->scaleOut = ScaleOutState{.entryPrice = entry,
                                   .initialQty = num::Div(size, entry),
                                   .levelsHit = std::vector<bool>(trigger_.ScaleOutLevels.size(), false)};
}

void YQVStrat::RatchetScaleOutLevels(const plugin_common::exchange::account::Position& p) {
  ScaleOutState& so = *state_->scaleOut;
  if (!IsFinite(so.initialQty) || num::Eq(so.initialQty, num::Zero())) return;
  num::Num held = num::Abs(num::FromString(p.Quantity, {num::Zero()}));
  if (!IsFinite(held)) held = num::Zero();
  num::Num closed = num::Div(num::Sub(so.initialQty, held), so.initialQty);
  if (!num::Gt(closed, num::Zero())) return;
  const auto& levels = trigger_.ScaleOutLevels;
  std::vector<std::size_t> order(levels.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return levels[a].Progress < levels[b].Progress; });
  num::Num sum = num::Zero();
  for (std::size_t i : order) {
    sum = num::Add(sum, FloatDecimal(levels[i].Amount));
    if (num::Lte(sum, closed) && i < so.levelsHit.size()) so.levelsHit[i] = true;
  }
}

void YQVStrat::PlaceScaleOutLimitOrders(const Signal& s, const num::Num& placed) {
  namespace ex = plugin_common::exchange;
  const std::string side = s.Direction == "sell" ? "buy" : "sell";
  const num::Num span = num::Sub(s.TakeProfit, s.Price);
  const num::Num& price_tick = ticks_.price;
  const num::Num& qty_tick = ticks_.quantity;
  const num::Num& minimum = ticks_.minimum;
  std::vector<ex::CreateOrderParams> orders;
  for (std::size_t i = 0; i < trigger_.ScaleOutLevels.size(); ++i) {
    const auto& level = trigger_.ScaleOutLevels[i];
    if (level.OrderType != "limit") continue;
    num::Num price = RoundToTick(num::Add(s.Price, num::Mul(FloatDecimal(level.Progress), span)), price_tick);
    if (!IsFinite(price)) {
      // Without a target there is no price to rest at; the venue would get
      // "NaN".
      StratLog().Warnf("Scale-out level %d: limit price is not a number (no target), skipping limit placement",
                       i);
      continue;
    }
    num::Num qty = RoundToTick(num::Mul(placed, FloatDecimal(level.Amount)), qty_tick);
    if (num::Gt(minimum, num::Zero()) && num::Lt(qty, minimum)) {
      StratLog().Warnf("Scale-out level %d: close qty %s below min %s, skipping limit placement", i, Plain(qty),
                       Plain(minimum));
      continue;
    }
    ex::CreateOrderParams o;
    o.Market = market_;
    o.Side = side;
    o.Type = "limit";
    o.Quantity = Plain(qty);
    o.Price = Plain(price);
    o.ReduceOnly = true;
    orders.push_back(std::move(o));
    StratLog().Infof("Scale-out level %d: placed passive limit %s %s @ %s (progress=%.2f)", i, side, Plain(qty),
                     Plain(price), level.Progress);
  }
  if (orders.empty() || !deps_.client) return;
  auto placed_orders = deps_.client->CreateOrders(orders, false);
  if (!placed_orders.ok()) {
    StratLog().Errorf("Failed to place scale-out limit orders: %v", placed_orders.error());
    return;
  }
  for (const auto& r : placed_orders->Results) {
    if (!r.Error.empty()) StratLog().Errorf("Scale-out limit order failed: %s", r.Error);
  }
}

void YQVStrat::CheckScaleOut(const market::Candle& c) {
  namespace ex = plugin_common::exchange;
  if (!trigger_.ScaleOutEnabled || trigger_.ScaleOutLevels.empty() || !state_ || !state_->scaleOut) return;
  ScaleOutState& so = *state_->scaleOut;
  if (!IsFinite(so.entryPrice) || !IsFinite(state_->tpPrice)) return;
  if (!position_ || (position_->Side != "long" && position_->Side != "short")) return;
  num::Num d = num::Sub(state_->tpPrice, so.entryPrice);
  if (num::Eq(d, num::Zero())) return;
  num::Num p = num::Div(num::Sub(c.Close, so.entryPrice), d);
  if (!num::Gt(p, num::Zero())) return;
  const num::Num& qty_tick = ticks_.quantity;
  const num::Num& minimum = ticks_.minimum;
  for (std::size_t i = 0; i < trigger_.ScaleOutLevels.size() && i < so.levelsHit.size(); ++i) {
    const auto& level = trigger_.ScaleOutLevels[i];
    if (level.OrderType == "limit" || so.levelsHit[i]) continue;
    if (num::Lt(p, FloatDecimal(level.Progress))) continue;
    num::Num qty = RoundToTick(num::Mul(so.initialQty, FloatDecimal(level.Amount)), qty_tick);
    if (num::Gt(minimum, num::Zero()) && num::Lt(qty, minimum)) {
      StratLog().Warnf("Scale-out level %d: close qty %s is below market minimum %s, skipping", i, Plain(qty),
                       Plain(minimum));
      so.levelsHit[i] = true;
      continue;
    }
    ex::CreateOrderParams o;
    o.Market = market_;
    o.Side = position_->Side == "short" ? "buy" : "sell";
    o.Type = "market";
    o.Quantity = Plain(qty);
    o.ReduceOnly = true;
    if (!deps_.client) return;
    auto placed = deps_.client->CreateOrders({o}, false);
    if (!placed.ok()) {
      StratLog().Errorf("Scale-out level %d: failed to place order: %v", i, placed.error());
      continue;
    }
    std::string error;
    for (const auto& r : placed->Results) {
      if (!r.Error.empty()) {
        StratLog().Errorf("Scale-out level %d: order failed: %s", i, r.Error);
        error = r.Error;
      } else {
        StratLog().Infof("Scale-out level %d: closed %s%% (market, progress=%.2f, qty=%s)", i,
                         Plain(num::Mul(FloatDecimal(level.Amount), num::FromInt(100))), level.Progress, Plain(qty));
      }
    }
    if (error.empty()) so.levelsHit[i] = true;
    SendScaleOutNotification(i, qty, error, level.Progress, level.Amount);
  }
}

void YQVStrat::SendScaleOutNotification(std::size_t level, const num::Num& qty, const std::string& error,
                                        double progress, double amount) {
  Emit(types::kEventScaleOutExecuted, {{"triggerId", trigger_.ID},
                                       {"symbol", trigger_.Market.Symbol},
                                       {"level", level + 1},
                                       {"progress", progress},
                                       {"amount", amount},
                                       {"quantity", FmtQty(trigger_.Market, qty)},
                                       {"error", error}});
  if (deps_.notifier) {
    deps_.notifier->ScaleOut(
        trigger_, {.Level = level, .Quantity = qty, .Error = error, .Progress = progress, .Amount = amount});
  }
}

ActiveRangeInfo YQVStrat::GetActiveRange() const {
  std::shared_lock lock(l_);
  ActiveRangeInfo out;
  if (!state_) return out;
  out.hasState = true;
  if (rp::IsValid(state_->activeRange)) {
    out.top = state_->activeRange->Top;
    out.bottom = state_->activeRange->Bottom;
    out.startTime = state_->activeRange->StartTime;
  } else {
    out.top = num::NaN();
    out.bottom = num::NaN();
  }
  out.breakDir = state_->curBreakDir;
  out.breakerCount = state_->breakerCount;
  out.hardSlPrice = state_->hardSlPrice;
  out.tpPrice = state_->tpPrice;
  return out;
}

void YQVStrat::ResetFlips() {
  std::unique_lock lock(l_);
  if (!state_) return;
  state_->breakerCount = 0;
  state_->curBreakDir = 0;
  SendRangeUpdated();
}

::global::Error YQVStrat::Start() {
  auto found = deps_.feed->Connect();
  if (!found.ok()) return ::global::Errorf("market_proxy connection lookup failed: %w", found.error());
  if (!*found) return ::global::Errorf("market_proxy datasource connection not found");
  SetExecutionState(kStateWaitingForProxy);

  if (auto err = deps_.feed->WaitReady(ctx_, proxy_key_)) return err;
  SetExecutionState(kStateWarmingUp);

  auto provider = BuildRangeProvider();
  if (!provider.ok()) {
    return ::global::Errorf("failed to calculate start time: %w",
                            ::global::Errorf("range provider: %w", provider.error()));
  }
  Time now = Now();
  Time start = now.Add(-DepthOf(**provider)).Add(-std::chrono::minutes(10 * tf_.ToMinutes(now)));

  auto batches = std::make_shared<concurrency::Channel<HistoricalBatch>>(1);
  std::jthread history([this, start, batches] { FetchHistoricalData(start, batches); });
  for (;;) {
    auto batch = batches->Receive(ctx_);
    if (!batch.ok()) {
      if (ctx_.IsDone()) return ctx_.Err();
      break;  // the history is complete
    }
    if (batch->Error) return ::global::Errorf("failed to fetch historical data: %w", batch->Error);
    for (const auto& c : batch->Data) {
      if (ctx_.IsDone()) return ctx_.Err();
      OnOHLCV(c, false);
    }
  }
  history.join();

  {
    std::unique_lock lock(l_);
    if (trigger_.ResetStateOnLive && state_) {
      state_->curBreakDir = 0;
      state_->breakerCount = 0;
    }
  }
  SetExecutionState(kStateLive);

  auto stream = deps_.feed->Stream(ctx_, proxy_key_, tf_.String());
  if (!stream.ok()) return ::global::Errorf("failed to start OHLCV stream: %w", stream.error());
  std::lock_guard lock(tasks_mu_);
  live_task_ = std::jthread([this, q = *stream] { ProcessLiveStream(q); });
  return {};
}

void YQVStrat::FetchHistoricalData(const Time& start, const std::shared_ptr<concurrency::Channel<HistoricalBatch>>& out) {
  Time since = start;
  std::int64_t previous_last = 0;
  Time now = Now();
  const std::int64_t step_minutes = tf_.ToMinutes();
  while (!ctx_.IsDone()) {
    auto page = deps_.feed->History(ctx_, proxy_key_, tf_.String(), since, kHistoryPageSize);
    if (!page.ok()) {
      (void)out->Send(HistoricalBatch{.Data = {}, .Error = page.error()}, ctx_);
      break;
    }
    if (page->empty()) {
      since = since.Add(std::chrono::minutes(step_minutes * kHistoryPageSize));
      if (since.After(now)) break;
      continue;
    }
    std::int64_t last = page->back().OpenTime;
    std::size_t size = page->size();
    if (out->Send(HistoricalBatch{.Data = std::move(*page), .Error = {}}, ctx_)) break;
    if (last == previous_last) break;
    std::int64_t minutes = size < static_cast<std::size_t>(kHistoryPageSize)
                               ? trigger_.Timeframe.ToMinutes(Time::FromUnix(last))
                               : step_minutes;
    if (now.Unix() - last <= 2 * minutes * 60) break;
    since = Time::FromUnix(last).Add(std::chrono::minutes(step_minutes));
    previous_last = last;
  }
  out->Close();
}

void YQVStrat::Fail(const ::global::Error& err) {
  StratLog().Errorf("Live processing failed for trigger %d (%s): %v", trigger_.ID, trigger_.Market.Symbol, err);
  SetExecutionState(kStateError);
  std::function<void(const ::global::Error&)> fn;
  {
    std::shared_lock lock(l_);
    fn = on_failure_;
  }
  if (fn) fn(err);
}

void YQVStrat::ProcessLiveStream(CandleQueuePtr stream) {
  auto wait = kReconnectFirst;
  const clk::Clock& clock = deps_.clock != nullptr ? *deps_.clock : clk::Default();
  for (;;) {
    auto item = stream->Receive(ctx_);
    if (!item.ok()) {
      if (ctx_.IsDone()) {
        StratLog().Infof("Live stream stopped for trigger %d (%s)", trigger_.ID, trigger_.Market.Symbol);
        return;
      }
      StratLog().Warnf("Stream channel closed unexpectedly for trigger %d (%s); reconnecting", trigger_.ID,
                       trigger_.Market.Symbol);
      for (;;) {
        if (ctx_.Wait(wait, clock)) {
          StratLog().Infof("Live stream stopped for trigger %d (%s)", trigger_.ID, trigger_.Market.Symbol);
          return;
        }
        wait = std::min<std::chrono::seconds>(wait * 2, kReconnectMost);
        auto again = deps_.feed->Stream(ctx_, proxy_key_, tf_.String());
        if (again.ok()) {
          stream = *again;
          break;
        }
        StratLog().Warnf("Reopening the stream of trigger %d failed: %v", trigger_.ID, again.error());
      }
      continue;
    }
    wait = kReconnectFirst;
    OHLCVRecord rec;
    if (!item->Data.is_object() || ::global::MapToStruct(item->Data, rec)) continue;
    try {
      OnOHLCV(rec, true);
    } catch (const std::exception& e) {
      Fail(::global::Error::New(e.what()));
      return;
    } catch (...) {
      Fail(::global::Error::New("unknown failure"));
      return;
    }
  }
}

}  // namespace zelk5::yqv::strat
