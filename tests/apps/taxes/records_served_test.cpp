// Trades, transfers and the unified history over HTTP in the running test
// edition, on SQLite and PostgreSQL: the lists' filters, orders and pages,
// the single-record routes with their events, and the history's deletes,
// batch edits and marks.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "apps/taxes/types/records.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"

#include "served_fixture.hpp"

namespace {

using namespace taxestest;
using nlohmann::json;
using TradeRow = taxes::types::Trade;
using taxes::types::Transfer;

constexpr auto kNoPush = std::chrono::milliseconds(400);

class TaxesRecordRoutes : public TaxesServed {
 protected:
  // `n` trades of `user`, the i-th at 2024-01-01 plus i hours with amount
  // i + 1 and tx id "t<i>".
  std::vector<TradeRow> AddTrades(std::uint64_t user, int n, std::string account = "Kraken") {
    std::vector<TradeRow> rows;
    for (int i = 0; i < n; ++i) {
      TradeRow t;
      t.UserID = user;
      t.TxID = "t" + std::to_string(i);
      t.Account = account;
      t.Asset = "BTC";
      t.Status = "manual";
      t.Amount = *taxes::types::Decimal::Parse(std::to_string(i + 1));
      t.Ts = global::Time::Date(2024, 1, 1, 0, 0, 0, 0, global::Location::UTC()).Add(std::chrono::hours(i));
      rows.push_back(std::move(t));
    }
    EXPECT_FALSE(store_.InsertMany(rows));
    return rows;
  }

  Transfer NewTransfer(std::uint64_t user, std::string tx, int hour = 0) {
    Transfer t;
    t.UserID = user;
    t.TxID = std::move(tx);
    t.Asset = "ETH";
    t.Account = "Wallet";
    t.Amount = *taxes::types::Decimal::Parse("1");
    t.Ts = global::Time::Date(2024, 2, 1, hour, 0, 0, 0, global::Location::UTC());
    return t;
  }

  // The tx ids of a list reply's rows, in order.
  static std::vector<std::string> TxIDs(const json& reply) {
    std::vector<std::string> out;
    for (const auto& row : reply["data"]["data"]) out.push_back(row["txId"]);
    return out;
  }
};

TEST_P(TaxesRecordRoutes, TradeListsFilterOrderNumericallyAndPageBy50) {
  AddTrades(uid_, 120);
  AddTrades(uid_ + 1, 3, "Other");  // another user's rows never show

  json all = Post("/trades/page", json::object());
  ASSERT_EQ(all["result"], true) << all;
  EXPECT_EQ(all["data"]["totalCount"], 120);
  EXPECT_EQ(all["data"]["page"], 1);
  EXPECT_EQ(all["data"]["pageSize"], 0);
  EXPECT_EQ(all["data"]["totalPages"], 0);
  ASSERT_EQ(all["data"]["data"].size(), 120u);
  EXPECT_EQ(all["data"]["data"][0]["txId"], "t119") << "newest first by default";

  json second = Post("/trades/page", {{"page", 2}, {"pageSize", 0}});
  EXPECT_EQ(second["data"]["pageSize"], 50);
  EXPECT_EQ(second["data"]["totalPages"], 3);
  ASSERT_EQ(second["data"]["data"].size(), 50u);
  EXPECT_EQ(second["data"]["data"][0]["txId"], "t69") << "row 51 of the newest-first order";
  EXPECT_EQ(second["data"]["data"][49]["txId"], "t20") << "row 100";
  json first = Post("/trades/page", {{"page", 0}, {"pageSize", 20}});
  EXPECT_EQ(first["data"]["page"], 1);
  EXPECT_EQ(first["data"]["data"].size(), 20u);

  // Amount 2 before 10 (as text "10" sorts first); DESC only when written so.
  json by_amount = Post("/trades/page", {{"orderBy", "amount"}, {"orderDir", "asc"}, {"page", 1}, {"pageSize", 10}});
  EXPECT_EQ(TxIDs(by_amount), (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"}));
  json big = Post("/trades/page", {{"orderBy", "amount"}, {"orderDir", "DESC"}, {"page", 1}, {"pageSize", 1}});
  EXPECT_EQ(TxIDs(big), (std::vector<std::string>{"t119"}));

  json numeric = Post("/trades/page", {{"filterGroup", {{"filters", {{{"field", "amount"}, {"operator", ">="}, {"value", 115}}}}}}});
  EXPECT_EQ(numeric["data"]["totalCount"], 6) << numeric;
  json contains = Post("/trades/page", {{"filterGroup", {{"filters", {{{"field", "tx_id"}, {"operator", "LIKE"}, {"value", "11"}}}}}}});
  EXPECT_EQ(contains["data"]["totalCount"], 11) << "t11 and t110 to t119";

  struct Refused {
    json body;
    const char* why;
  };
  const Refused refused[] = {
      {{{"orderBy", "tx_id"}}, "tx_id is a filter, not an order key"},
      {{{"filterGroup", {{"filters", {{{"field", "comment"}, {"operator", "="}, {"value", "x"}}}}}}}, "comment: LIKE only"},
      {{{"filterGroup", {{"filters", {{{"field", "user_id"}, {"operator", "="}, {"value", 1}}}}}}}, "not a filter key"},
  };
  for (const auto& r : refused) {
    json got = Post("/trades/page", r.body);
    EXPECT_EQ(got["code"], 1000) << r.why << got;
    EXPECT_EQ(got["data"], "Failed to build query") << r.why;
  }

  // Transfers order their fee numerically as well.
  for (const char* fee : {"10", "2", "0.5"}) {
    Transfer t = NewTransfer(uid_, std::string("f") + fee);
    t.Fee = *taxes::types::Decimal::Parse(fee);
    ASSERT_FALSE(taxes::types::InsertTransfer(store_, t));
  }
  json fees = Post("/transfers/page", {{"orderBy", "fee"}});
  EXPECT_EQ(TxIDs(fees), (std::vector<std::string>{"f0.5", "f2", "f10"}));
  EXPECT_EQ(Post("/transfers/page", {{"orderBy", "price"}})["data"], "Failed to build query");
}

TEST_P(TaxesRecordRoutes, SingleRecordRoutesActForTheOwnerAndTellTheirBrowsers) {
  auto sock = testsupport::BrowserSocket(server_->Port(), *admin_);
  ASSERT_TRUE(sock);
  json trade = {{"txId", "abc"}, {"ts", "2024-03-15T10:00:00Z"}, {"account", "Kraken"}, {"asset", "BTC"},
                {"amount", "1.5"}, {"userId", 999}, {"id", 555}};
  json created = Post("/trades/create", trade);
  ASSERT_EQ(created["result"], true) << created;
  const std::uint64_t id = created["data"]["id"];
  EXPECT_NE(id, 555u) << "the body's id is cleared";
  EXPECT_EQ(created["data"]["userId"], uid_);
  EXPECT_EQ(created["data"]["status"], "manual");
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-trades-updated"), "null");

  json again = Post("/trades/create", trade);
  EXPECT_EQ(again["code"], 1017) << again;
  EXPECT_EQ(again["data"], "A trade with this transaction ID already exists");
  trade["txId"] = "";
  EXPECT_EQ(Post("/trades/create", trade)["result"], true);
  EXPECT_EQ(Post("/trades/create", trade)["result"], true) << "empty transaction ids never collide";
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-trades-updated"), "null");
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-trades-updated"), "null");

  json got = Body(admin_->Send("GET", "/api/taxes/trades/" + std::to_string(id)));
  EXPECT_EQ(got["data"]["amount"], "1.5") << got;
  EXPECT_EQ(Body(admin_->Send("GET", "/api/taxes/trades/0"))["data"], "Invalid trade ID");

  TradeRow theirs;
  theirs.UserID = uid_ + 1;
  theirs.TxID = "abc";
  ASSERT_FALSE(taxes::types::InsertTrade(store_, theirs)) << "another user may use the same tx id";
  json foreign = Body(admin_->Send("GET", "/api/taxes/trades/" + std::to_string(theirs.ID)));
  EXPECT_EQ(foreign["code"], 1000);
  EXPECT_EQ(foreign["data"], "Trade not found");
  json steal = Post("/trades/update", {{"id", theirs.ID}, {"txId", "mine"}});
  EXPECT_EQ(steal["code"], 1018);
  EXPECT_EQ(steal["data"], "Trade not found");
  EXPECT_EQ(Post("/trades/update", {{"txId", "x"}})["code"], 1009);
  EXPECT_EQ(store_.First<TradeRow>("id = ?", {theirs.ID})->TxID, "abc");

  auto before = store_.First<TradeRow>("id = ?", {id});
  ASSERT_TRUE(before.ok());
  json replaced = Post("/trades/update", {{"id", id}, {"txId", "abc"}, {"ts", "2024-03-16T10:00:00Z"},
                                          {"asset", "ETH"}, {"userId", uid_ + 1}});
  ASSERT_EQ(replaced["result"], true) << replaced;
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-trades-updated"), "null");
  auto after = store_.First<TradeRow>("id = ?", {id});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->UserID, uid_) << "the owner stays";
  EXPECT_EQ(after->Asset, "ETH");
  EXPECT_EQ(after->Account, "") << "the whole row is replaced";
  EXPECT_EQ(after->Amount.String(), "0");
  EXPECT_GT(after->Updated.UnixNano(), before->Updated.UnixNano());

  json none = Post("/trades/delete", {{"ids", {theirs.ID}}});
  EXPECT_EQ(none["data"], json({{"deleted", 0}}));
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-trades-updated", kNoPush), "") << "nothing removed, nothing sent";
  EXPECT_EQ(Post("/trades/delete", {{"ids", json::array()}})["code"], 1009);
  json gone = Post("/trades/delete", {{"ids", {id, theirs.ID}}});
  EXPECT_EQ(gone["data"], json({{"deleted", 1}}));
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-trades-updated"), "null");
  EXPECT_EQ(*store_.Count<TradeRow>("id = ?", {theirs.ID}), 1);

  // Transfers: the same rules on their own table and event.
  json transfer = {{"txId", "tx-1"}, {"ts", "2024-03-15T10:00:00Z"}, {"asset", "ETH"}, {"amount", "2"}};
  json tr = Post("/transfers/create", transfer);
  ASSERT_EQ(tr["result"], true) << tr;
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-transfers-updated"), "null");
  EXPECT_EQ(Post("/transfers/create", transfer)["code"], 1017);
  Transfer other = NewTransfer(uid_ + 1, "tx-9");
  ASSERT_FALSE(taxes::types::InsertTransfer(store_, other));
  EXPECT_EQ(Post("/transfers/update", {{"id", other.ID}})["code"], 1018);
  EXPECT_EQ(Body(admin_->Send("GET", "/api/taxes/transfers/" + std::to_string(other.ID)))["data"], "Transfer not found");
  json read = Body(admin_->Send("GET", "/api/taxes/transfers/" + std::to_string(tr["data"]["id"].get<std::uint64_t>())));
  EXPECT_EQ(read["data"]["amount"], "2");
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-transfers-updated", kNoPush), "") << "reads send nothing";
  EXPECT_EQ(Post("/transfers/delete", {{"ids", {tr["data"]["id"], other.ID}}})["data"], json({{"deleted", 1}}));
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-transfers-updated"), "null");
}

TEST_P(TaxesRecordRoutes, PurgingTransfersDeletesOnlyThatUsersTransfers) {
  for (std::uint64_t user : {std::uint64_t{7}, std::uint64_t{8}}) {
    Transfer t = NewTransfer(user, "p");
    ASSERT_FALSE(taxes::types::InsertTransfer(store_, t));
  }
  AddTrades(7, 2);
  events::Default().Publish(events::SettingChanged{.Key = "brimel_taxes.purgeTransfers", .User = {.ID = 7}});
  EXPECT_EQ(*store_.Count<Transfer>("user_id = 7"), 0);
  EXPECT_EQ(*store_.Count<Transfer>("user_id = 8"), 1);
  EXPECT_EQ(*store_.Count<TradeRow>("user_id = 7"), 2) << "trades stay";
}

TEST_P(TaxesRecordRoutes, HistoryPagesBothKindsNewestFirstInPagesOfTen) {
  AddTrades(uid_, 25);
  for (int h = 0; h < 10; ++h) {
    Transfer t = NewTransfer(uid_, "x" + std::to_string(h), h);
    t.Status = h < 3 ? "error" : "manual";
    ASSERT_FALSE(taxes::types::InsertTransfer(store_, t));
  }
  Transfer theirs = NewTransfer(uid_ + 1, "theirs");
  ASSERT_FALSE(taxes::types::InsertTransfer(store_, theirs)) << "another user's record counts nowhere";
  json page = Post("/history/page", {{"page", 3}, {"pageSize", 0}, {"orderDir", "ASC"}});
  ASSERT_EQ(page["result"], true) << page;
  EXPECT_EQ(page["data"]["pageSize"], 10);
  EXPECT_EQ(page["data"]["totalCount"], 35);
  EXPECT_EQ(page["data"]["totalPages"], 4);
  // Transfers (February) come first, then the trades from t24 down: rows 21 to 30 are t14 .. t5.
  EXPECT_EQ(TxIDs(page), (std::vector<std::string>{"t14", "t13", "t12", "t11", "t10", "t9", "t8", "t7", "t6", "t5"}));
  EXPECT_EQ(page["data"]["data"][0]["uid"].get<std::string>().rfind("trade:", 0), 0u);
  // A page across both kinds, whose ids overlap, holds each record its place names, in order.
  json mixed = Post("/history/page", {{"page", 1}, {"pageSize", 12}});
  EXPECT_EQ(TxIDs(mixed), (std::vector<std::string>{"x9", "x8", "x7", "x6", "x5", "x4", "x3", "x2", "x1", "x0", "t24", "t23"}));
  json sorted = Post("/history/page", {{"page", 2}, {"pageSize", 4}, {"orderBy", "recordType"}, {"orderDir", "DESC"},
                                       {"filterGroup", {{"filters", {{{"field", "status"}, {"operator", "="}, {"value", "manual"}}}}}}});
  // 25 trades and 7 transfers are manual; transfers sort first, so rows 5 to 8 are 3 transfers and a trade.
  EXPECT_EQ(sorted["data"]["totalCount"], 32) << sorted;
  std::vector<std::string> kinds;
  for (const auto& row : sorted["data"]["data"]) {
    kinds.push_back(row["recordType"]);
    EXPECT_EQ(row["status"], "manual");
    EXPECT_EQ(row["txId"].get<std::string>()[0], row["recordType"] == "trade" ? 't' : 'x') << row;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"transfer", "transfer", "transfer", "trade"}));
  EXPECT_EQ(Post("/history/page", {{"page", 9}, {"pageSize", 10}})["data"]["data"], json::array()) << "past the last page";

  json transfers = Post("/history/page", {{"filterGroup", {{"filters", {{{"field", "recordType"}, {"operator", "="}, {"value", "transfer"}}}}}}});
  EXPECT_EQ(transfers["data"]["totalCount"], 10);
  for (const auto& row : transfers["data"]["data"]) EXPECT_EQ(row["recordType"], "transfer");
  json healthy = Post("/history/page", {{"filterGroup", {{"filters", {{{"field", "status"}, {"operator", "NOT_IN"}, {"value", {"error"}}}}}}}});
  EXPECT_EQ(healthy["data"]["totalCount"], 32);
  EXPECT_EQ(Post("/history/page", {{"orderBy", "amount"}})["data"], "Failed to fetch history");

  Transfer unnamed = NewTransfer(uid_, "y");
  unnamed.Account = "";
  ASSERT_FALSE(taxes::types::InsertTransfer(store_, unnamed));
  json accounts = Body(admin_->Send("GET", "/api/taxes/history/accounts"));
  EXPECT_EQ(accounts["data"], json({"", "Kraken", "Wallet"})) << accounts;
}

// Pages of the orders below, with and without a filter, put together equal one
// sort of all the user's records by the key, then the id, then the kind, in
// the direction asked: over records whose times, keys and ids repeat across
// the two kinds, so that no row repeats or goes missing between pages.
TEST_P(TaxesRecordRoutes, HistoryPagesTogetherEqualOneFullSortOfTheRecords) {
  struct Row {
    std::string kind;
    std::uint64_t id;
    global::Time ts;
    std::string asset, account, tx, source;
    int order_type;
    std::string uid() const { return kind + ":" + std::to_string(id); }
  };
  const global::Time t0 = global::Time::Date(2024, 1, 1, 0, 0, 0, 0, global::Location::UTC());
  const std::vector<std::string> assets{"BTC", "ETH", "SOL"}, accounts{"Kraken", "Binance", "Wallet"};
  std::vector<Row> model;
  // Four times only, so that most rows share theirs with others of both kinds.
  std::vector<TradeRow> trades;
  for (int i = 0; i < 18; ++i) {
    TradeRow t;
    t.UserID = uid_;
    t.TxID = "t" + std::to_string(i);
    t.Asset = assets[i % 3];
    t.Account = accounts[(i / 2) % 3];
    t.Amount = *taxes::types::Decimal::Parse("1");
    t.Ts = t0.Add(std::chrono::hours((i + 1) % 4));
    t.OrderType = i % 2 ? taxes::types::OrderType::kMaker : taxes::types::OrderType::kTaker;
    trades.push_back(std::move(t));
  }
  ASSERT_FALSE(store_.InsertMany(trades));
  for (const TradeRow& t : trades) {
    model.push_back({"trade", t.ID, t.Ts, t.Asset, t.Account, t.TxID, "", static_cast<int>(t.OrderType)});
  }
  for (int j = 0; j < 12; ++j) {
    Transfer t = NewTransfer(uid_, "x" + std::to_string(j));
    t.Asset = assets[(j + 1) % 3];
    t.Account = accounts[j % 3];
    t.Ts = t0.Add(std::chrono::hours((j + 1) % 4));
    t.Source = j % 4 ? accounts[j % 2] : "";
    ASSERT_FALSE(taxes::types::InsertTransfer(store_, t));
    model.push_back({"transfer", t.ID, t.Ts, t.Asset, t.Account, t.TxID, t.Source, -1});
  }
  AddTrades(uid_ + 1, 5, "Kraken");
  Transfer theirs = NewTransfer(uid_ + 1, "theirs");
  theirs.Ts = t0;
  ASSERT_FALSE(taxes::types::InsertTransfer(store_, theirs));
  // The fixture holds what the test is about: a trade and a transfer with
  // the same id and the same time.
  ASSERT_TRUE(std::any_of(model.begin(), model.end(), [&](const Row& a) {
    return a.kind == "trade" && std::any_of(model.begin(), model.end(), [&](const Row& b) {
             return b.kind == "transfer" && b.id == a.id && b.ts == a.ts;
           });
  }));

  using Key = std::function<std::string(const Row&)>;
  const std::map<std::string, Key> keys{
      {"ts", [](const Row& r) { return r.ts.Format("2006-01-02T15:04:05.000000000Z07:00"); }},
      {"asset", [](const Row& r) { return r.asset; }},
      {"account", [](const Row& r) { return r.account; }},
      {"recordType", [](const Row& r) { return r.kind; }},
      {"txId", [](const Row& r) { return r.tx; }},
      {"source", [](const Row& r) { return r.source; }},
      // One digit each (-1 for transfers), so that text order is number order.
      {"orderType", [](const Row& r) { return std::to_string(r.order_type); }},
  };
  struct Filter {
    const char* what;
    json group;
    std::function<bool(const Row&)> keeps;
  };
  const std::vector<Filter> filters{
      {"no filter", json::object(), [](const Row&) { return true; }},
      {"asset is ETH", {{"filters", {{{"field", "asset"}, {"operator", "="}, {"value", "ETH"}}}}},
       [](const Row& r) { return r.asset == "ETH"; }},
      {"from 02:00 on",
       {{"filters", {{{"field", "ts"}, {"operator", ">="}, {"value", "2024-01-01T02:00:00.000000000Z"}}}}},
       [&](const Row& r) { return !r.ts.Before(t0.Add(std::chrono::hours(2))); }},
      {"transfers", {{"filters", {{{"field", "recordType"}, {"operator", "="}, {"value", "transfer"}}}}},
       [](const Row& r) { return r.kind == "transfer"; }},
  };
  for (const auto& [key, of] : keys) {
    for (const bool desc : {false, true}) {
      for (const Filter& f : filters) {
        std::vector<Row> want;
        std::copy_if(model.begin(), model.end(), std::back_inserter(want), f.keeps);
        std::sort(want.begin(), want.end(), [&, of = of](const Row& a, const Row& b) {
          auto ka = std::make_tuple(of(a), a.id, a.kind), kb = std::make_tuple(of(b), b.id, b.kind);
          return desc ? kb < ka : ka < kb;
        });
        std::vector<std::string> want_uids, got_uids;
        for (const Row& r : want) want_uids.push_back(r.uid());
        const std::string what = key + (desc ? " DESC, " : " ASC, ") + f.what;
        for (int page = 1; page <= 6; ++page) {
          json reply = Post("/history/page", {{"page", page}, {"pageSize", 7}, {"orderBy", key},
                                              {"orderDir", desc ? "desc" : "ASC"}, {"filterGroup", f.group}});
          ASSERT_EQ(reply["result"], true) << what << ": " << reply;
          EXPECT_EQ(reply["data"]["totalCount"], want.size()) << what;
          for (const auto& row : reply["data"]["data"]) got_uids.push_back(row["uid"]);
        }
        EXPECT_EQ(got_uids, want_uids) << what;
      }
    }
  }
  // No order given is newest first, whatever the direction says.
  json first = Post("/history/page", {{"page", 1}, {"pageSize", 30}, {"orderDir", "ASC"}});
  json newest = Post("/history/page", {{"page", 1}, {"pageSize", 30}, {"orderBy", "ts"}, {"orderDir", "DESC"}});
  ASSERT_EQ(first["data"]["data"].size(), model.size());
  EXPECT_EQ(first["data"]["data"], newest["data"]["data"]);
}

TEST_P(TaxesRecordRoutes, HistoryDeletesBothKindsByIdsOrFilter) {
  auto sock = testsupport::BrowserSocket(server_->Port(), *admin_);
  ASSERT_TRUE(sock);
  auto trades = AddTrades(uid_, 3);
  AddTrades(uid_ + 1, 2);
  Transfer tr = NewTransfer(uid_, "x");
  ASSERT_FALSE(taxes::types::InsertTransfer(store_, tr));
  Transfer theirs = NewTransfer(uid_ + 1, "x");
  ASSERT_FALSE(taxes::types::InsertTransfer(store_, theirs));

  EXPECT_EQ(Post("/history/delete", {{"tradeIds", json::array()}})["data"], "No IDs provided");
  json both = Post("/history/delete", {{"tradeIds", {trades[0].ID}}, {"transferIds", {tr.ID, theirs.ID}}});
  EXPECT_EQ(both["data"], json({{"deleted", 2}})) << both;
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-trades-updated"), "null");
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-transfers-updated"), "null");

  auto filter = [](const char* tx) {
    return json{{"filterGroup", {{"filters", {{{"field", "txId"}, {"operator", "="}, {"value", tx}}}}}}};
  };
  EXPECT_EQ(Post("/history/delete-filtered", filter("nothing"))["data"], json({{"deleted", 0}}));
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-trades-updated", kNoPush), "");
  json bad = Post("/history/delete-filtered", {{"orderBy", "amount"}});
  EXPECT_EQ(bad["code"], 1009);
  EXPECT_EQ(bad["data"], "Invalid filter");
  EXPECT_EQ(Post("/history/delete-filtered", filter("t1"))["data"], json({{"deleted", 1}}));
  EXPECT_EQ(*store_.Count<TradeRow>("user_id = ?", {uid_}), 1);

  EXPECT_EQ(Post("/history/delete-filtered", json::object())["data"], json({{"deleted", 1}})) << "all of the user's";
  EXPECT_EQ(*store_.Count<TradeRow>("user_id = ?", {uid_}), 0);
  EXPECT_EQ(*store_.Count<TradeRow>(), 2) << "the other user's trades stay";
  EXPECT_EQ(*store_.Count<Transfer>(), 1);
}

TEST_P(TaxesRecordRoutes, BatchEditChangesTheSelectedKindsAndRefreshesTheirUpdateTime) {
  auto sock = testsupport::BrowserSocket(server_->Port(), *admin_);
  ASSERT_TRUE(sock);
  // A trade and a transfer with the same id 7, and two more trades.
  TradeRow seven;
  seven.ID = 7;
  seven.UserID = uid_;
  seven.Ticker = "OLD";
  ASSERT_FALSE(taxes::types::InsertTrade(store_, seven));
  Transfer seven_tr = NewTransfer(uid_, "s7");
  seven_tr.ID = 7;
  ASSERT_FALSE(taxes::types::InsertTransfer(store_, seven_tr));
  auto more = AddTrades(uid_, 2);
  auto stranger = AddTrades(uid_ + 1, 1);

  struct Refused {
    json body;
    const char* message;
  };
  const Refused refused[] = {
      {{{"column", "price"}, {"mode", "selected"}, {"recordIds", {"trade:7"}}}, "Invalid column"},
      {{{"column", "ticker"}, {"mode", "all"}}, "Mode must be 'selected' or 'filtered'"},
      {{{"column", "ticker"}, {"mode", "selected"}}, "No records selected"},
      {{{"column", "ticker"}, {"mode", "filtered"}, {"filterGroup", {{"filters", {{{"field", "price"}, {"operator", "="}, {"value", 1}}}}}}},
       "Invalid filter"},
  };
  for (const auto& r : refused) {
    json got = Post("/history/batch-edit", r.body);
    EXPECT_EQ(got["code"], 1009) << r.message;
    EXPECT_EQ(got["data"], r.message);
  }
  json ambiguous = Post("/history/batch-edit", {{"column", "comment"}, {"value", "x"}, {"mode", "selected"}, {"recordIds", {7}}});
  EXPECT_EQ(ambiguous["code"], 1009) << "a bare 7 names a trade and a transfer";
  EXPECT_EQ(*store_.Count<TradeRow>("comment = 'x'"), 0);

  // "transfer:7" changes the transfer only.
  json one = Post("/history/batch-edit", {{"column", "comment"}, {"value", "only"}, {"mode", "selected"}, {"recordIds", {"transfer:7"}}});
  EXPECT_EQ(one["data"], json({{"updated", 1}})) << one;
  EXPECT_EQ(store_.First<Transfer>("id = 7")->Comment, "only");
  EXPECT_EQ(store_.First<TradeRow>("id = 7")->Comment, "");
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-records-updated"), "null");

  // Two trades and one transfer: the ticker exists on trades only. A bare
  // id of one record works; another user's record is left alone.
  auto before = store_.First<TradeRow>("id = ?", {more[0].ID});
  json tickers = Post("/history/batch-edit", {{"column", "ticker"}, {"value", "NEW"}, {"mode", "selected"},
                                              {"recordIds", {"trade:7", more[0].ID, "transfer:7", "trade:" + std::to_string(stranger[0].ID)}}});
  EXPECT_EQ(tickers["data"], json({{"updated", 2}})) << tickers;
  EXPECT_EQ(*store_.Count<TradeRow>("ticker = 'NEW'"), 2);
  EXPECT_GT(store_.First<TradeRow>("id = ?", {more[0].ID})->Updated.UnixNano(), before->Updated.UnixNano());

  const struct {
    const char* value;
    bool stored;
  } flags[] = {{"true", true}, {"True", false}, {"1", false}, {"", false}};
  for (const auto& f : flags) {
    json got = Post("/history/batch-edit", {{"column", "isPhysical"}, {"value", f.value}, {"mode", "selected"}, {"recordIds", {"trade:7"}}});
    EXPECT_EQ(got["data"], json({{"updated", 1}})) << f.value;
    EXPECT_EQ(store_.First<TradeRow>("id = 7")->Props.IsPhysical, f.stored) << f.value;
  }

  json everything = Post("/history/batch-edit", {{"column", "account"}, {"value", "Main"}, {"mode", "filtered"}});
  EXPECT_EQ(everything["data"], json({{"updated", 4}})) << everything;
  EXPECT_EQ(*store_.Count<TradeRow>("account = 'Main'"), 3);
  EXPECT_EQ(*store_.Count<Transfer>("account = 'Main'"), 1);
  EXPECT_EQ(store_.First<TradeRow>("id = ?", {stranger[0].ID})->Account, "Kraken");
}

TEST_P(TaxesRecordRoutes, ToggleMarkMarksClearsAndRecolours) {
  auto sock = testsupport::BrowserSocket(server_->Port(), *admin_);
  ASSERT_TRUE(sock);
  Transfer t = NewTransfer(uid_, "m");
  ASSERT_FALSE(taxes::types::InsertTransfer(store_, t));
  Transfer theirs = NewTransfer(uid_ + 1, "m");
  ASSERT_FALSE(taxes::types::InsertTransfer(store_, theirs));
  auto toggle = [&](std::uint64_t id, const char* type, const char* colour) {
    return Post("/history/toggle-mark", {{"id", id}, {"recordType", type}, {"markedColor", colour}});
  };
  const auto before = store_.First<Transfer>("id = ?", {t.ID})->Updated;
  const struct {
    const char* colour;
    bool marked;
    const char* stored;
  } steps[] = {{"#e63946", true, "#e63946"}, {"#e63946", false, ""}, {"#e63946", true, "#e63946"}, {"#52b788", true, "#52b788"}};
  for (const auto& s : steps) {
    json got = toggle(t.ID, "transfer", s.colour);
    ASSERT_EQ(got["result"], true) << got;
    auto now = store_.First<Transfer>("id = ?", {t.ID});
    EXPECT_EQ(now->Marked, s.marked) << s.colour;
    EXPECT_EQ(now->MarkedColor, s.stored);
    EXPECT_EQ(testsupport::NextPush(*sock, "taxes-records-updated"), "null");
  }
  EXPECT_GT(store_.First<Transfer>("id = ?", {t.ID})->Updated.UnixNano(), before.UnixNano());
  EXPECT_EQ(toggle(theirs.ID, "transfer", "#e63946")["code"], 1018);
  EXPECT_EQ(toggle(theirs.ID, "trade", "#e63946")["data"], "Trade not found");
  EXPECT_EQ(toggle(t.ID, "note", "#e63946")["data"], "ID and valid recordType required");
  EXPECT_EQ(toggle(0, "trade", "#e63946")["code"], 1009);
  EXPECT_FALSE(store_.First<Transfer>("id = ?", {theirs.ID})->Marked);
}

INSTANTIATE_TEST_SUITE_P(Engines, TaxesRecordRoutes, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
