#include "zelk5/yqv/strat/notifier.hpp"

#include "conf/config.hpp"
#include "global/format.hpp"
#include "global/rec.hpp"
#include "notifications/registry.hpp"
#include "notifications/types.hpp"
#include "zelk5/yqv/strat/sizing.hpp"

namespace zelk5::yqv::strat {
namespace {

using yqv::global::Log;
using yqv::global::StratLog;

std::string Percent(double fraction) { return ::global::Sprintf("%.0f%%", fraction * 100); }

class ChannelNotifier final : public Notifier {
 public:
  explicit ChannelNotifier(NotifySettings settings) : settings_(std::move(settings)) {}

  void Trade(const trigger::Trigger& t, const TradeNotice& n) override {
    if (!settings_.enabled(t.UserID, kKeyEnableTradeNotification)) {
      StratLog().Debugf("Trade notification is disabled, skipping notification for trade ID %d", n.TradeID);
      return;
    }
    if (auto err = Deliver(t.UserID, settings_.config(t.UserID, kKeyTradeNotification), TradeData(t, n),
                           "Failed to unmarshal notification config: %v")) {
      StratLog().Errorf("Failed to send trade notification: %v", err);
    }
  }

  void ScaleOut(const trigger::Trigger& t, const ScaleOutNotice& n) override {
    if (!settings_.enabled(t.UserID, kKeyEnableScaleOutNotification)) {
      StratLog().Debugf("Scale-out notification is disabled, skipping notification for level %d", n.Level);
      return;
    }
    if (auto err = Deliver(t.UserID, settings_.config(t.UserID, kKeyScaleOutNotification), ScaleOutData(t, n),
                           "Failed to unmarshal scale-out notification config: %v")) {
      StratLog().Errorf("Failed to send scale-out notification: %v", err);
    }
  }

 private:
  // Renders and sends one message; only a failed send is returned, the
  // other misses are logged or silent as they are.
  ::global::Error Deliver(std::uint64_t user_id, const std::string& config, notifications::MessageContext data,
                          const char* bad_config) const {
    if (config.empty() || config == "{}") return {};
    notifications::NotificationConfig nc;
    if (auto err = rec::FromJSON(config, nc)) {
      Log().Errorf(bad_config, err);
      return {};
    }
    // Only a channel of the trigger's owner: another user's ID finds nothing.
    auto svc = notifications::DefaultRegistry().GetForUser(user_id, nc.ID);
    if (!svc.ok() || !*svc) return {};
    auto built = notifications::NewMessage()
                     .SetTitle(nc.Config.Title)
                     .SetMessage(nc.Config.Message)
                     .SetRcpt(nc.Config.Rcpt)
                     .SetContext(std::move(data))
                     .Build();
    return (*svc)->Send(built.title, built.message, built.rcpt);
  }

  NotifySettings settings_;
};

}  // namespace

notifications::MessageContext TradeData(const trigger::Trigger& t, const TradeNotice& n) {
  const auto& m = t.Market;
  return {{"id", n.TradeID},
          {"symbol", m.Symbol},
          {"size", FmtQty(m, n.Sig.Quantity)},
          {"avgEntryPrice", FmtPrice(m, n.Sig.Price)},
          {"direction", n.Sig.Direction},
          {"sl", FmtPrice(m, n.Sig.StopLoss)},
          {"tp", FmtPrice(m, n.Sig.TakeProfit)},
          {"opened", n.Sig.Timestamp.UTC().Format(::global::kRFC3339)},
          {"timeRange", t.FormatTimeRange()},
          {"failed", n.Failed},
          {"error", n.Message}};
}

notifications::MessageContext ScaleOutData(const trigger::Trigger& t, const ScaleOutNotice& n) {
  return {{"symbol", t.Market.Symbol},
          {"levelIdx", n.Level},
          {"progress", Percent(n.Progress)},
          {"amount", Percent(n.Amount)},
          {"qty", FmtQty(t.Market, n.Quantity)},
          {"failed", !n.Error.empty()},
          {"error", n.Error}};
}

NotifySettings AppNotifySettings() {
  return {.enabled = [](std::uint64_t user_id, std::string_view key) {
            return conf::Instance(yqv::global::kAppID).GetBool(user_id, key, false);
          },
          .config = [](std::uint64_t user_id, std::string_view key) {
            return conf::Instance(yqv::global::kAppID).GetString(user_id, key, "{}");
          }};
}

std::shared_ptr<Notifier> NewChannelNotifier(NotifySettings settings) {
  return std::make_shared<ChannelNotifier>(std::move(settings));
}

}  // namespace zelk5::yqv::strat
