// Price routes over HTTP in the running test edition, on SQLite and
// PostgreSQL: each user's own list in its order, routes only on the user's
// own connections, updates that keep the order, reorders in one
// transaction, deletes confined to the owner, and test resolution.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/taxes/types/records.hpp"
#include "datasrc/core/connection.hpp"

#include "served_fixture.hpp"

namespace {

using namespace taxestest;
using nlohmann::json;
using taxes::types::PriceRoute;

class TaxesPriceRoutes : public TaxesServed {
 protected:
  void SetUp() override {
    TaxesServed::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    mine_ = AddConnection(uid_);
    second_ = AddConnection(uid_);
    theirs_ = AddConnection(uid_ + 1);
  }


  json Create(const std::string& from, const std::string& to, std::uint64_t conn, json extra = json::object()) {
    json body = {{"fromCurrency", from}, {"toCurrency", to}, {"connectionId", conn}, {"pair", from + "/" + to}};
    body.update(extra);
    return Post("/price-routes/create", body);
  }

  std::vector<std::pair<std::uint64_t, std::int64_t>> Order() {
    json list = Body(admin_->Send("GET", "/api/taxes/price-routes/list"));
    std::vector<std::pair<std::uint64_t, std::int64_t>> out;
    for (const auto& r : list["data"]) out.emplace_back(r["id"].get<std::uint64_t>(), r["sortOrder"].get<std::int64_t>());
    return out;
  }

  std::uint64_t mine_ = 0, second_ = 0, theirs_ = 0;
};

TEST_P(TaxesPriceRoutes, CreatedRoutesGoLastOnTheUsersOwnConnections) {
  auto sock = testsupport::BrowserSocket(server_->Port(), *admin_);
  ASSERT_TRUE(sock);
  json a = Create("BTC", "EUR", mine_, {{"sortOrder", 7}, {"userId", uid_ + 1}, {"id", 55}});
  ASSERT_EQ(a["result"], true) << a;
  EXPECT_EQ(a["data"]["sortOrder"], 0);
  EXPECT_EQ(a["data"]["userId"], uid_);
  EXPECT_NE(a["data"]["id"], 55);
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-price-routes-updated"), "null");
  json b = Create("eth", "btc", second_, {{"sortOrder", 0}, {"address", "0xabc|0xdef"}});
  ASSERT_EQ(b["result"], true) << b;
  EXPECT_EQ(b["data"]["sortOrder"], 1);
  EXPECT_EQ(b["data"]["address"], "0xabc|0xdef");
  EXPECT_EQ(b["data"]["fromCurrency"], "eth") << "codes are stored as entered";

  // Another user's connection and one that does not exist read alike.
  for (std::uint64_t conn : {theirs_, std::uint64_t{987654}}) {
    SCOPED_TRACE(conn);
    json refused = Create("SOL", "EUR", conn);
    EXPECT_EQ(refused["code"], 1018) << refused;
    EXPECT_EQ(refused["data"], "Connection not found");
  }
  EXPECT_EQ(*store_.Count<PriceRoute>(), 2);

  // The list holds the user's own routes only, in their order.
  PriceRoute foreign{.UserID = uid_ + 1, .FromCurrency = "BTC", .ToCurrency = "EUR", .ConnectionID = theirs_,
                     .Pair = "BTC/EUR", .SortOrder = -5};
  ASSERT_FALSE(store_.Insert(foreign));
  const std::uint64_t ida = a["data"]["id"], idb = b["data"]["id"];
  EXPECT_EQ(Order(), (std::vector<std::pair<std::uint64_t, std::int64_t>>{{ida, 0}, {idb, 1}}));
  // A route of another user does not count towards the next sort order.
  EXPECT_EQ(Create("SOL", "EUR", mine_)["data"]["sortOrder"], 2);
}

TEST_P(TaxesPriceRoutes, UpdatesChangeTheRouteButNotItsPlace) {
  json a = Create("BTC", "EUR", mine_);
  json b = Create("ETH", "EUR", mine_);
  const std::uint64_t idb = b["data"]["id"];
  auto sock = testsupport::BrowserSocket(server_->Port(), *admin_);
  ASSERT_TRUE(sock);
  json changed = Post("/price-routes/update", {{"id", idb},
                                                {"fromCurrency", "ETH"},
                                                {"toCurrency", "USDT"},
                                                {"connectionId", second_},
                                                {"pair", "ETHUSDT"},
                                                {"address", "0x1"},
                                                {"sortOrder", 99},
                                                {"userId", uid_ + 1}});
  ASSERT_EQ(changed["result"], true) << changed;
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-price-routes-updated"), "null");
  auto row = store_.First<PriceRoute>("id = ?", {idb});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->ToCurrency, "USDT");
  EXPECT_EQ(row->ConnectionID, second_);
  EXPECT_EQ(row->Pair, "ETHUSDT");
  EXPECT_EQ(row->Address, "0x1");
  EXPECT_EQ(row->SortOrder, 1);
  EXPECT_EQ(row->UserID, uid_);
  EXPECT_EQ(changed["data"]["created"], b["data"]["created"]);

  PriceRoute foreign{.UserID = uid_ + 1, .FromCurrency = "BTC", .ToCurrency = "EUR", .ConnectionID = theirs_,
                     .Pair = "BTC/EUR"};
  ASSERT_FALSE(store_.Insert(foreign));
  struct Case {
    const char* name;
    std::uint64_t id;
    std::uint64_t conn;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"another user's route", foreign.ID, mine_, 1000, "Price route not found"},
      {"an unknown route", 987654, mine_, 1000, "Price route not found"},
      {"moved to another user's connection", idb, theirs_, 1018, "Connection not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json r = Post("/price-routes/update",
                  {{"id", c.id}, {"fromCurrency", "X"}, {"toCurrency", "Y"}, {"connectionId", c.conn}, {"pair", "XY"}});
    EXPECT_EQ(r["code"], c.code) << r;
    EXPECT_EQ(r["data"], c.message);
  }
  EXPECT_EQ(store_.First<PriceRoute>("id = ?", {foreign.ID})->FromCurrency, "BTC");
  EXPECT_EQ(store_.First<PriceRoute>("id = ?", {idb})->ConnectionID, second_);
  EXPECT_EQ(store_.First<PriceRoute>("id = ?", {a["data"]["id"].get<std::uint64_t>()})->FromCurrency, "BTC");
}

TEST_P(TaxesPriceRoutes, ReorderIsOneTransactionAndDeleteTheOwnersOnly) {
  std::vector<std::uint64_t> ids;
  for (const char* from : {"A", "B", "C", "D"}) ids.push_back(Create(from, "EUR", mine_)["data"]["id"]);
  PriceRoute foreign{.UserID = uid_ + 1, .FromCurrency = "BTC", .ToCurrency = "EUR", .ConnectionID = theirs_,
                     .Pair = "BTC/EUR", .SortOrder = 3};
  ASSERT_FALSE(store_.Insert(foreign));
  auto sock = testsupport::BrowserSocket(server_->Port(), *admin_);
  ASSERT_TRUE(sock);

  json moved = Post("/price-routes/reorder", {{"ids", {ids[3], ids[1], foreign.ID, 987654}}});
  ASSERT_EQ(moved["result"], true) << moved;
  EXPECT_TRUE(moved["data"].is_null());
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-price-routes-updated"), "null");
  // Named routes take their positions, the others keep theirs; ties go by id.
  EXPECT_EQ(Order(), (std::vector<std::pair<std::uint64_t, std::int64_t>>{
                         {ids[0], 0}, {ids[3], 0}, {ids[1], 1}, {ids[2], 2}}));
  EXPECT_EQ(store_.First<PriceRoute>("id = ?", {foreign.ID})->SortOrder, 3);

  // A statement refused half-way leaves every sort order as it was.
  if (GetParam() == db::Dialect::kPostgres) {
    ASSERT_TRUE(store_.Exec("CREATE FUNCTION refuse_route() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; "
                            "END $$ LANGUAGE plpgsql").ok());
    ASSERT_TRUE(store_.Exec("CREATE TRIGGER refuse_route BEFORE UPDATE ON taxes_price_route FOR EACH ROW WHEN "
                            "(NEW.id = " + std::to_string(ids[0]) + ") EXECUTE FUNCTION refuse_route()").ok());
  } else {
    ASSERT_TRUE(store_.Exec("CREATE TRIGGER refuse_route BEFORE UPDATE ON taxes_price_route WHEN NEW.id = " +
                            std::to_string(ids[0]) + " BEGIN SELECT RAISE(ABORT, 'refused'); END").ok());
  }
  const auto before = Order();
  json failed = Post("/price-routes/reorder", {{"ids", {ids[2], ids[1], ids[0], ids[3]}}});
  EXPECT_EQ(failed["code"], 1000) << failed;
  EXPECT_EQ(failed["data"], "Failed to reorder price routes");
  EXPECT_EQ(Order(), before);
  ASSERT_TRUE(store_.Exec("DROP TRIGGER refuse_route" +
                          std::string(GetParam() == db::Dialect::kPostgres ? " ON taxes_price_route" : "")).ok());

  for (const char* route : {"/price-routes/reorder", "/price-routes/delete"}) {
    SCOPED_TRACE(route);
    for (const json& body : {json{{"ids", json::array()}}, json::object()}) {
      EXPECT_EQ(Post(route, body)["code"], 1009) << body;
    }
  }

  json none = Post("/price-routes/delete", {{"ids", {foreign.ID, 987654}}});
  EXPECT_EQ(none["data"], json({{"deleted", 0}})) << none;
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-price-routes-updated"), "null") << "sent also when nothing went";
  json two = Post("/price-routes/delete", {{"ids", {ids[0], ids[2], foreign.ID}}});
  EXPECT_EQ(two["data"], json({{"deleted", 2}})) << two;
  EXPECT_EQ(Order(), (std::vector<std::pair<std::uint64_t, std::int64_t>>{{ids[3], 0}, {ids[1], 1}}));
  EXPECT_TRUE(store_.First<PriceRoute>("id = ?", {foreign.ID}).ok());
}

TEST_P(TaxesPriceRoutes, ResolveFollowsTheUsersRoutesInTheirOrder) {
  const std::uint64_t usdc = Create("ETH", "USDC", mine_)["data"]["id"];
  const std::uint64_t usdt = Create("ETH", "USDT", mine_)["data"]["id"];
  Create("USDT", "EUR", second_);
  const std::uint64_t usdc_eur = Create("USDC", "EUR", second_)["data"]["id"];
  // Another user's direct route is never seen.
  PriceRoute foreign{.UserID = uid_ + 1, .FromCurrency = "ETH", .ToCurrency = "EUR", .ConnectionID = theirs_,
                     .Pair = "ETH/EUR"};
  ASSERT_FALSE(store_.Insert(foreign));

  json path = Post("/price-routes/resolve", {{"fromCurrency", "eth"}, {"toCurrency", "EUR"}});
  ASSERT_EQ(path["result"], true) << path;
  EXPECT_EQ(path["data"]["found"], true);
  ASSERT_EQ(path["data"]["hops"].size(), 2u) << path;
  EXPECT_EQ(path["data"]["hops"][0]["routeId"], usdc);
  EXPECT_EQ(path["data"]["hops"][1]["routeId"], usdc_eur);
  EXPECT_EQ(path["data"]["hops"][1]["connectionId"], second_);

  // Moving ETH/USDT first changes which equally short chain wins.
  ASSERT_EQ(Post("/price-routes/reorder", {{"ids", {usdt, usdc}}})["result"], true);
  json reordered = Post("/price-routes/resolve", {{"fromCurrency", "EUR"}, {"toCurrency", "ETH"}});
  ASSERT_EQ(reordered["data"]["hops"].size(), 2u) << reordered;
  EXPECT_EQ(reordered["data"]["hops"][0]["pair"], "USDT/EUR");
  EXPECT_EQ(reordered["data"]["hops"][0]["invert"], true);
  EXPECT_EQ(reordered["data"]["hops"][0]["fromCurrency"], "USDT");
  EXPECT_EQ(reordered["data"]["hops"][1]["routeId"], usdt);

  json none = Post("/price-routes/resolve", {{"fromCurrency", "DOGE"}, {"toCurrency", "EUR"}});
  EXPECT_EQ(none["data"], json({{"hops", nullptr}, {"found", false}})) << none;
  EXPECT_EQ(Post("/price-routes/resolve", {{"fromCurrency", "ETH"}})["code"], 1009);
}

INSTANTIATE_TEST_SUITE_P(Engines, TaxesPriceRoutes, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
