#pragma once
// The trader's trade and scale-out notifications: the owner's switches and
// templates are read from the strategy app's settings, the channel is
// looked up among the owner's own channels only, and the message is the
// configured title, text and recipient rendered over the outcome's data.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "notifications/message/message_builder.hpp"
#include "zelk5/yqv/strat/interfaces.hpp"

namespace zelk5::yqv::strat {

/// The per-user settings of the strategy app the notifier reads.
inline constexpr const char* kKeyEnableTradeNotification = "enableTradeNotification";
inline constexpr const char* kKeyTradeNotification = "tradeNotification";
inline constexpr const char* kKeyEnableScaleOutNotification = "enableScaleOutNotification";
inline constexpr const char* kKeyScaleOutNotification = "scaleOutNotification";

/// How the notifier reads a user's switch (default false) and
/// configuration (default "{}") of the strategy app.
struct NotifySettings {
  std::function<bool(std::uint64_t user_id, std::string_view key)> enabled;
  std::function<std::string(std::uint64_t user_id, std::string_view key)> config;
};
/// The strategy app's settings store.
NotifySettings AppNotifySettings();

/// Notifications configured through `settings`, sent over the owner's
/// channel from the process's channel registry.
std::shared_ptr<Notifier> NewChannelNotifier(NotifySettings settings);

/// The data a trade notification's templates read: id, symbol, size,
/// avgEntryPrice, direction, sl, tp, opened, timeRange, failed, error.
notifications::MessageContext TradeData(const trigger::Trigger& t, const TradeNotice& n);
/// The data of a scale-out notification: symbol, levelIdx, progress and
/// amount as whole percents ("50%"), qty, failed, error.
notifications::MessageContext ScaleOutData(const trigger::Trigger& t, const ScaleOutNotice& n);

}  // namespace zelk5::yqv::strat
