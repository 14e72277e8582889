// The market list as a new user meets it, on SQLite and PostgreSQL: sign-up
// seeds it from a product list served on loopback, then the routes list,
// group, save and delete rows, and the reset setting brings the default
// back. The server in miniature is the account routes' (sessions, token and
// access checks on /api) plus the market routes.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "accessctl/access_fixture.hpp"
#include "accessctl/signed_in.hpp"
#include "auth/jwt.hpp"
#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "conf/config.hpp"
#include "conf/rows.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "files/files.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "markets/markets.hpp"
#include "markets/part.hpp"
#include "support/loopback.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"
#include "user/part.hpp"
#include "user/user.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace {

const std::filesystem::path kTestData = MARKETS_TESTDATA_DIR;

std::string TestData(const std::string& name) {
  std::string text = testsupport::ReadFile((kTestData / name).string());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class MarketRoutesTest : public accesstest::AccessDBTest {
 protected:
  void SetUp() override {
    accesstest::AccessDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    ASSERT_FALSE(enc::Init({.encryption_secret = *secret}));
    conf::Init();
    // The markets' own rows, and the accounts' that the sign-up writes.
    conf::SetPartRows({user::ServerPart().settings, markets::ServerPart().settings});
    conf::SetupSettings();
    data_ = std::filesystem::temp_directory_path() / ("terminal-markets-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(data_);
    files::SetAppDataBaseDir(data_.string());

    products_ = std::make_unique<testsupport::LoopbackHTTPServer>([this](const testsupport::Request&) {
      std::lock_guard lock(mu_);
      return reply_;
    });
    reply_.body = testsupport::ReadFile((kTestData / "products").string());
    reply_.headers = {{"Content-Type", "application/json"}};
    markets::Init({.products_base_url = products_->URL()});

    app_ = std::make_unique<web::App>();
    sessions_ = std::make_unique<accesstest::SignedIn>(*app_);
    web::RouteGroup api = app_->Group("/api");
    ASSERT_FALSE(auth::EnableJWTWith(api, {.secret = "market-tests", .clock = &clock_, .executor = &executor_}));
    api.Use(accessctl::AclMiddleware());
    user::RegisterUserRoutes(*app_, api, {.clock = &clock_, .executor = &executor_});
    markets::RegisterRoutes(api);
    client_ = std::make_unique<web::TestClient>(*app_);
  }

  void TearDown() override {
    client_.reset();
    app_.reset();
    sessions_.reset();
    products_.reset();
    accounts_.Reset();
    tokens_.Reset();
    settings_.Reset();
    bus_.Reset();
    encryptors_.Reset();
    std::error_code ec;
    if (!data_.empty()) std::filesystem::remove_all(data_, ec);
    accesstest::AccessDBTest::TearDown();
  }

  struct Answer {
    int status = 0;
    std::string body;
    json::Value json;
  };

  Answer Post(const std::string& target, const std::string& body) {
    auto res = client_->Do(
        {.method = "POST", .target = target, .headers = {{"Content-Type", "application/json"}}, .body = body});
    return {res.status, res.body, json::Value::parse(res.body, nullptr, false)};
  }
  Answer Post(const std::string& target, const json::Value& body) { return Post(target, body.dump()); }
  Answer Get(const std::string& target) {
    auto res = client_->Get(target);
    return {res.status, res.body, json::Value::parse(res.body, nullptr, false)};
  }

  /// Signs up through the account routes (which publishes UserRegistered)
  /// and signs in; returns the new user's ID.
  std::uint64_t SignUpAndIn(const std::string& name) {
    auto up = Post("/signup/email", json::Value{{"email", name + "@example.org"},
                                                {"username", name + "smith"},
                                                {"password", "Secret-123"},
                                                {"dateFormat", "yyyy-MM-dd"},
                                                {"timeFormat", "HH:mm"}});
    EXPECT_EQ(up.json["result"], true) << up.body;
    SignIn(name);
    return up.json["data"]["user"]["id"].get<std::uint64_t>();
  }

  /// Signs in as a user signed up before, in place of the session's user.
  void SignIn(const std::string& name) {
    client_->ClearCookies();
    auto in = Post("/signin/email", json::Value{{"email", name + "@example.org"}, {"password", "Secret-123"}});
    EXPECT_EQ(in.json["result"], true) << in.body;
  }

  void Serve(int status, std::string body) {
    std::lock_guard lock(mu_);
    reply_.status = status;
    reply_.body = std::move(body);
  }

  static json::Value Refusal(int code, const std::string& sentence) {
    return {{"result", false}, {"data", sentence}, {"code", code}};
  }

  /// The symbols of a market data object's rows, in order.
  static std::vector<std::string> Symbols(const json::Value& data) {
    std::vector<std::string> out;
    for (const auto& m : data["markets"]) out.push_back(m["symbol"].get<std::string>());
    return out;
  }

  /// A market data object without the row IDs (which a reset renumbers).
  static json::Value WithoutIDs(json::Value data) {
    for (auto& m : data["markets"]) m.erase("id");
    return data;
  }

  clk::Fake clock_{clk::FromUnix(1'700'000'000)};
  clk::ScopedDefault default_clock_{clock_};
  concurrency::Executor executor_{clock_};
  global::Installed<enc::Master> encryptors_ = enc::InstallMaster();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<auth::JWTState> tokens_ = auth::InstallJWTState();
  global::Installed<user::RouteState> accounts_ = user::InstallRouteState();
  std::filesystem::path data_;
  std::mutex mu_;
  testsupport::Reply reply_;
  std::unique_ptr<testsupport::LoopbackHTTPServer> products_;
  std::unique_ptr<web::App> app_;
  std::unique_ptr<accesstest::SignedIn> sessions_;
  std::unique_ptr<web::TestClient> client_;
};

TEST_P(MarketRoutesTest, SignUpSeedsTheDefaultMarketsFromTheProductList) {
  logging::Capture log;
  const auto ann = SignUpAndIn("ann");
  ASSERT_EQ(ann, 1u) << "the golden list names user 1";

  // One plain GET of the product list.
  const auto requests = products_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/products");
  EXPECT_TRUE(log.Contains(logging::Level::kInfo, "Added 6 initial markets")) << log.Text();

  // Six of the seven identifiers are listed (BNB-USD is not; "btc-usd" is
  // another product), in the venue's order as IDs; the list comes sorted by
  // label. SOL-USD is online with trading disabled: "ONLINE".
  auto list = Get("/api/markets");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"({"result":true,"data":)" + TestData("seeded_markets.json") + R"(,"code":0})");

  EXPECT_EQ(Get("/api/markets/categories").body, R"({"result":true,"data":["spot"],"code":0})");

  // The user-registered event again: the user has markets, so nothing is
  // fetched or added.
  events::Default().Publish(events::UserRegistered{.UserID = ann, .RoleID = admin_role_});
  EXPECT_EQ(products_->Requests().size(), 1u);
  EXPECT_EQ(*db::MainDB().Count<markets::Market>("user_id = ?", {ann}), 6);
}

TEST_P(MarketRoutesTest, SaveAddsARowOrChangesOnlyLabelVenueAndCategory) {
  const auto ann = SignUpAndIn("ann");
  // Bob's list is empty: his product list request fails.
  Serve(500, "<html>busy</html>");
  const auto bob = SignUpAndIn("bob");
  EXPECT_EQ(*db::MainDB().Count<markets::Market>("user_id = ?", {bob}), 0);

  // A new row belongs to the session user whatever the body says.
  auto added = Post("/api/markets/save", R"({"id":0,"userId":)" + std::to_string(ann) +
                                             R"(,"exchange":"kraken","category":"futures","label":"BTC perp",)"
                                             R"("symbol":"PF_XBTUSD","assetType":"perpetual","priceTick":"0.5",)"
                                             R"("quantityDenomination":"contracts","contractSize":"1"})");
  ASSERT_EQ(added.json["result"], true) << added.body;
  EXPECT_EQ(added.json["data"]["markets"].size(), 1u);
  EXPECT_EQ(added.json["data"]["categories"], json::Value::array({"futures"}));
  auto stored = db::MainDB().First<markets::Market>("user_id = ?", {bob});
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  EXPECT_EQ(stored->Key(), "perpetual:PF_XBTUSD");
  EXPECT_TRUE(stored->UsesContracts());
  EXPECT_EQ(stored->Instrument.ContractSize, "1");

  // An existing row: label, exchange and category change, the symbol and
  // the rest of the market stay.
  auto changed = Post("/api/markets/save", json::Value{{"id", stored->ID},
                                                       {"exchange", "binance"},
                                                       {"category", "alpha"},
                                                       {"label", "Renamed"},
                                                       {"symbol", "CHANGED"},
                                                       {"priceTick", "9"}});
  ASSERT_EQ(changed.json["result"], true) << changed.body;
  const auto& row = changed.json["data"]["markets"][0];
  EXPECT_EQ(row["label"], "Renamed");
  EXPECT_EQ(row["exchange"], "binance");
  EXPECT_EQ(row["category"], "alpha");
  EXPECT_EQ(row["symbol"], "PF_XBTUSD");
  EXPECT_EQ(row["priceTick"], "0.5");
  EXPECT_EQ(row["quantityDenomination"], "contracts");

  // Ann's market through Bob's session: not found, and unchanged.
  auto anns = db::MainDB().First<markets::Market>("user_id = ? AND symbol = ?", {ann, "BTC-USD"});
  ASSERT_TRUE(anns.ok());
  EXPECT_EQ(Post("/api/markets/save", json::Value{{"id", anns->ID}, {"exchange", "x"}, {"category", "y"}}).json,
            Refusal(1018, "Market not found"));
  auto after = db::MainDB().First<markets::Market>("id = ?", {anns->ID});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->UserID, ann);
  EXPECT_EQ(after->Exchange, "coinbase");

  // Required fields and undecodable bodies.
  EXPECT_EQ(Post("/api/markets/save", json::Value{{"exchange", ""}, {"category", ""}}).json,
            json::Value::parse(R"({"result":false,"code":1009,)"
                               R"("data":[{"field":"Exchange","tag":"required"},{"field":"Category","tag":"required"}]})"));
  auto broken = Post("/api/markets/save", std::string("{\"exchange\":"));
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, "");
  EXPECT_EQ(*db::MainDB().Count<markets::Market>("user_id = ?", {bob}), 1);
}

TEST_P(MarketRoutesTest, ListsOrderRowsAndNameCategoriesAndVenuesInThatOrder) {
  SignUpAndIn("ann");
  for (const char* body : {R"({"exchange":"zeta","category":"b","label":"B2","symbol":"S1"})",
                           R"({"exchange":"alpha","category":"b","label":"B1","symbol":"S2"})",
                           R"({"exchange":"kraken","category":"a","label":"A1","symbol":"S3"})"}) {
    ASSERT_EQ(Post("/api/markets/save", std::string(body)).json["result"], true);
  }
  auto data = Get("/api/markets").json["data"];
  EXPECT_EQ(Symbols(data), (std::vector<std::string>{"S3", "S2", "S1", "ADA-USD", "BTC-USD", "DOGE-USD", "ETH-USD",
                                                     "SOL-USD", "XRP-USD"}));
  EXPECT_EQ(data["categories"], json::Value::array({"a", "b", "spot"}));
  // Venues as their rows come, not by name.
  EXPECT_EQ(data["exchanges"], json::Value::array({"kraken", "alpha", "zeta", "coinbase"}));
  EXPECT_EQ(Get("/api/markets/categories").json["data"], json::Value::array({"a", "b", "spot"}));
}

TEST_P(MarketRoutesTest, DeleteRemovesOnlyTheUsersOwnRow) {
  const auto ann = SignUpAndIn("ann");
  SignUpAndIn("bob");
  auto anns = db::MainDB().First<markets::Market>("user_id = ? AND symbol = ?", {ann, "ETH-USD"});
  ASSERT_TRUE(anns.ok());
  const auto bobs_before = Get("/api/markets").json["data"];
  ASSERT_EQ(bobs_before["markets"].size(), 6u);

  // Another user's ID and an unknown ID delete nothing and still succeed.
  for (std::uint64_t id : {anns->ID, std::uint64_t{999}}) {
    SCOPED_TRACE(id);
    auto res = Post("/api/markets/delete", json::Value{{"id", id}});
    EXPECT_EQ(res.json["result"], true) << res.body;
    EXPECT_EQ(res.json["data"], bobs_before);
  }
  EXPECT_TRUE(db::MainDB().First<markets::Market>("id = ?", {anns->ID}).ok());

  const auto bobs_eth = bobs_before["markets"][3];
  ASSERT_EQ(bobs_eth["symbol"], "ETH-USD");
  auto res = Post("/api/markets/delete", json::Value{{"id", bobs_eth["id"]}});
  ASSERT_EQ(res.json["result"], true) << res.body;
  EXPECT_EQ(Symbols(res.json["data"]),
            (std::vector<std::string>{"ADA-USD", "BTC-USD", "DOGE-USD", "SOL-USD", "XRP-USD"}));

  EXPECT_EQ(Post("/api/markets/delete", json::Value::object()).json,
            json::Value::parse(R"({"result":false,"code":1009,"data":[{"field":"ID","tag":"required"}]})"));
}

TEST_P(MarketRoutesTest, ResetSettingPutsTheDefaultListBack) {
  const auto ann = SignUpAndIn("ann");
  const auto bob = SignUpAndIn("bob");
  const auto bobs = Get("/api/markets").json["data"];
  SignIn("ann");
  const auto seeded = Get("/api/markets").json["data"];

  ASSERT_EQ(Post("/api/markets/save", std::string(R"({"exchange":"kraken","category":"mine","label":"X","symbol":"X"})"))
                .json["result"],
            true);
  ASSERT_EQ(Post("/api/markets/delete", json::Value{{"id", seeded["markets"][0]["id"]}}).json["result"], true);
  ASSERT_NE(WithoutIDs(Get("/api/markets").json["data"]), WithoutIDs(seeded));

  // Any stored change of the button resets, whatever its value.
  logging::Capture log;
  ASSERT_FALSE(conf::Instance("app").SetBool(ann, "settings.resetMarkets", false));
  EXPECT_EQ(WithoutIDs(Get("/api/markets").json["data"]), WithoutIDs(seeded));
  EXPECT_TRUE(log.Contains(logging::Level::kInfo, "Added 6 initial markets")) << log.Text();
  EXPECT_EQ(products_->Requests().size(), 3u);

  // Only Ann's list was touched.
  SignIn("bob");
  EXPECT_EQ(Get("/api/markets").json["data"], bobs);
  EXPECT_EQ(*db::MainDB().Count<markets::Market>("user_id = ?", {bob}), 6);

  // A reset whose seeding fails leaves the user with no markets.
  Serve(200, "[]");
  ASSERT_FALSE(conf::Instance("app").SetBool(bob, "settings.resetMarkets", true));
  EXPECT_EQ(Get("/api/markets").body, R"({"result":true,"data":{"markets":[],"categories":[],"exchanges":[]},"code":0})");
}

INSTANTIATE_TEST_SUITE_P(Dialects, MarketRoutesTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
