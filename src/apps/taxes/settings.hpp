#pragma once
// The taxes app's settings (namespace "brimel_taxes"), every one per user.
// The server reads the keys below; the rest belong to the web client.

#include <array>
#include <string_view>
#include <vector>

#include "conf/key.hpp"
#include "conf/setting.hpp"

namespace taxes {

inline constexpr conf::BoolKey kKeepAlive{"component.keepAlive", false};
inline constexpr conf::TextKey kDateTimeFormat{"display.dateTimeFormat", "yyyy-MM-dd HH:mm:ss"};
inline constexpr conf::TextKey kTimezone{"display.timezone", ""};
inline constexpr conf::TextKey kCostBasisCurrency{"costBasisCurrency", "EUR"};
inline constexpr conf::TextKey kPriceSource{"conversion.priceSource", "open"};
inline constexpr std::array<std::string_view, 6> kDefaultMarkColors{"#e63946", "#f4a261", "#f9c74f",
                                                                     "#52b788", "#4cc9f0", "#b5179e"};
inline constexpr conf::TextListKey kMarkColors{"display.markColors", kDefaultMarkColors};
/// Writing either button setting deletes all the user's trades,
/// respectively transfers.
inline constexpr conf::BoolKey kPurgeTrades{"purgeTrades", false};
inline constexpr conf::BoolKey kPurgeTransfers{"purgeTransfers", false};

/// The fifteen definitions in their declaration order.
std::vector<conf::Setting> SettingDefinitions();

}  // namespace taxes
