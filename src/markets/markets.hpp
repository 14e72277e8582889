#pragma once
// Each user's list of markets: the contract's market record plus the venue
// and a free grouping category, kept in the main database's `markets` table.
//
// A new user gets seven spot markets whose data comes from the Coinbase
// Exchange public product list; the per-user button setting
// "app.settings.resetMarkets" puts that default back. The routes list,
// group, save and delete entries, and answer every change with the whole
// list:
//
//   GET  /api/markets             {"markets":[...],"categories":[...],"exchanges":[...]}
//   GET  /api/markets/categories  ["spot", ...]
//   POST /api/markets/save        a row; id 0 adds it
//   POST /api/markets/delete      {"id": 7}

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "plugin_common/trading/market.hpp"

namespace web {
class RouteGroup;
}

namespace markets {

/// Where the product list for seeding comes from (GET <base>/products).
inline constexpr std::string_view kCoinbaseBaseURL = "https://api.exchange.coinbase.com";
/// Largest product list accepted: the real one is well under 1 MiB.
inline constexpr std::uint64_t kMaxProductListBytes = std::uint64_t{8} << 20;
/// Overall time limit of the product-list request.
inline constexpr std::chrono::seconds kFetchTimeout{30};
/// The product identifiers a new list holds, as compiled into the program.
inline constexpr std::string_view kInitialMarkets =
    R"(["BTC-USD","ETH-USD","SOL-USD","BNB-USD","XRP-USD","ADA-USD","DOGE-USD"])";

/// One row of a user's list. In JSON one flat object: id, userId, exchange,
/// category, then the keys of the market record.
struct Market {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Exchange;  ///< the venue's name ("coinbase" for seeded rows)
  std::string Category;  ///< a free grouping label ("spot" for seeded rows)
  plugin_common::trading::Market Instrument;  ///< embedded: its fields are this row's

  std::string Key() const { return Instrument.Key(); }
  bool UsesContracts() const { return Instrument.UsesContracts(); }

  static void Describe(rec::Record<Market>& r);
};

/// What the list routes answer.
struct MarketData {
  std::vector<Market> Markets;     ///< by category, label, exchange
  std::vector<std::string> Categories;  ///< distinct, in the order of Markets
  std::vector<std::string> Exchanges;   ///< distinct, in the order of Markets

  static void Describe(rec::Record<MarketData>& r);
};

/// Options of Init.
struct InitOptions {
  /// Base address of the product list; tests point it at a loopback server.
  std::string products_base_url = std::string(kCoinbaseBaseURL);
  std::chrono::milliseconds fetch_timeout = kFetchTimeout;
  std::uint64_t max_product_list_bytes = kMaxProductListBytes;
  /// Asked at each sign-up; false leaves the new account's list empty
  /// without asking the venue (a reset its user asks for still fetches).
  /// None: always on.
  std::function<bool()> seed_enabled;
};

/// Brings the `markets` table up to date on the main database (a failure
/// ends the process) and subscribes the seeding to UserRegistered and the
/// reset to SettingChanged on the default bus. Call once at start-up.
void Init(const InitOptions& options = {});

/// Mounts the four routes on the signed-in API group.
global::Error RegisterRoutes(web::RouteGroup& api);

/// Seeds `user_id`'s list from the product list unless the user already has
/// a market. Never fails towards the caller: every failure is one error line
/// in the log and leaves the table as it was.
void CreateDefaultMarkets(const db::DB& h, std::uint64_t user_id, const InitOptions& options);

/// Deletes the user's markets and seeds the list again.
void ResetMarkets(const db::DB& h, std::uint64_t user_id, const InitOptions& options);

/// The user's rows ordered by category, label and exchange, with the
/// distinct categories and exchanges in the order they first appear.
global::Result<MarketData> LoadMarketData(const db::DB& h, std::uint64_t user_id);

}  // namespace markets
