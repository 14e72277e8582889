// The taxes app in the running test edition, on SQLite and PostgreSQL: the
// external endpoints as a signing program uses them, the CSV import over
// HTTP, the account map, the AI tools against the app's own engine, and the
// clean-up after an import plugin is deleted.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "aichat/confirm.hpp"
#include "apps/taxes/aitools/aitools.hpp"
#include "apps/taxes/fake_blocks.hpp"
#include "apps/taxes/hostfuncs.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "externalapi/manager.hpp"
#include "global/sign.hpp"
#include "support/pg_database.hpp"
#include "support/pg_server.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"

#include "served_fixture.hpp"

namespace {

using namespace taxestest;
using nlohmann::json;

json TradeInput(int i, std::string tx = "") {
  return {{"txId", tx}, {"ts", "2024-03-15T10:00:00Z"}, {"account", "Kraken"}, {"asset", "BTC"},
          {"amount", "1." + std::to_string(i)}};
}

TEST_P(TaxesServed, ProgramsCreateTradesInBulkSkippingKnownTransactionIDs) {
  auto key = externalapi::GetManager()->Keys().CreateAPIKey(
      {.name = "importer", .scopes = {"taxes.trades.create", "taxes.transfers.create"}, .user_id = uid_});
  ASSERT_TRUE(key.ok()) << key.error().Text();
  const std::string trades = "/extapi/taxes/v1/trades/create";

  json full = json::array();
  for (int i = 0; i < 1000; ++i) full.push_back(TradeInput(i));
  json ok = Signed(*key, trades, json{{"trades", full}}.dump());
  EXPECT_EQ(ok["data"], json({{"created", 1000}, {"skipped", 0}})) << ok;
  full.push_back(TradeInput(1000));
  EXPECT_EQ(Signed(*key, trades, json{{"trades", full}}.dump())["code"], 1009);
  EXPECT_EQ(Signed(*key, trades, R"({"trades":[]})")["code"], 1009);
  json missing = Signed(*key, trades, R"({"trades":[{"ts":"2024-03-15T10:00:00Z","asset":"BTC","amount":"1"}]})");
  EXPECT_EQ(missing["code"], 1009) << missing;
  EXPECT_NE(missing.dump().find("Account"), std::string::npos) << missing;

  auto sock = testsupport::BrowserSocket(server_->Port(), *admin_);
  ASSERT_TRUE(sock);
  json pair = {{"trades", {TradeInput(1, "tx-a"), TradeInput(2, "tx-b")}}};
  pair["trades"][0]["price"] = "2";
  pair["trades"][0]["amount"] = "3";
  EXPECT_EQ(Signed(*key, trades, pair.dump())["data"], json({{"created", 2}, {"skipped", 0}}));
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-trades-updated"), "null");
  EXPECT_EQ(Signed(*key, trades, pair.dump(), 1)["data"], json({{"created", 0}, {"skipped", 2}}));
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-trades-updated"), "") << "nothing created, nothing pushed";

  auto stored = store_.First<taxes::types::Trade>("tx_id = ?", {"tx-a"});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Value.String(), "6");
  EXPECT_EQ(stored->Status, "imported");
  EXPECT_EQ(stored->UserID, uid_);
  auto other = store_.First<taxes::types::Trade>("tx_id = ?", {"tx-b"});
  EXPECT_EQ(other->Value.String(), "0") << "no price, value 0";
  ASSERT_TRUE(stored->ImportedAt && other->ImportedAt);
  EXPECT_EQ(stored->ImportedAt->UnixNano(), other->ImportedAt->UnixNano()) << "one instant per request";
  EXPECT_EQ(*store_.Count<taxes::types::Trade>("tx_id = ''"), 1000) << "trades without an ID are never skipped";

  // A transfer may share a trade's ID.
  json transfer = {{"transfers", {{{"txId", "tx-a"}, {"ts", "2024-03-15T10:00:00Z"}, {"account", "Kraken"},
                                   {"asset", "BTC"}, {"amount", "1"}}}}};
  EXPECT_EQ(Signed(*key, "/extapi/taxes/v1/transfers/create", transfer.dump())["data"],
            json({{"created", 1}, {"skipped", 0}}));
}

TEST_P(TaxesServed, CsvImportPreviewsAndExecutesInOneTransaction) {
  json profile = Post("/csv-import/profiles/create",
                      {{"name", "exchange"}, {"recordType", "trade"}, {"delimiter", ";"}, {"hasHeader", true},
                       {"mappings",
                        {{{"csvColumn", "Date"}, {"targetField", "ts"}},
                         {{"csvColumn", "Id"}, {"targetField", "txId"}},
                         {{"csvColumn", "Side"}, {"targetField", "action"}},
                         {{"csvColumn", "Qty"}, {"targetField", "amount"}, {"script", "value.replace(',', '.')"}}}}});
  ASSERT_EQ(profile["result"], true) << profile;
  const std::uint64_t id = profile["data"]["id"];
  const std::string csv =
      "Date;Id;Side;Qty\n15.03.2024;a1;SELL;1,5\n03/15/2024 14:30:00;a2;buy;2\n2024-03-15T14:30:00+02:00;;short;3\n";

  json preview = Post("/csv-import/preview", {{"profileId", id}, {"csvData", csv}});
  ASSERT_EQ(preview["result"], true) << preview;
  const json& d = preview["data"];
  EXPECT_EQ(d["headers"], json({"Date", "Id", "Side", "Qty"}));
  EXPECT_EQ(d["totalCount"], 3);
  EXPECT_EQ(d["errors"], nullptr);
  ASSERT_EQ(d["records"].size(), 3u);
  EXPECT_EQ(d["records"][0]["ts"], "2024-03-15T00:00:00Z");
  EXPECT_EQ(d["records"][0]["action"], 1);
  EXPECT_EQ(d["records"][0]["amount"], "1.5");
  EXPECT_EQ(d["records"][1]["ts"], "2024-03-15T14:30:00Z");
  EXPECT_EQ(d["records"][2]["ts"], "2024-03-15T14:30:00+02:00") << "an offset is kept";
  EXPECT_EQ(d["records"][2]["action"], 0) << "an unknown side leaves buy";

  json bad = Post("/csv-import/preview", {{"profileId", id}, {"csvData", "Date;Id;Side;Qty\n2024-3-15;x;buy;1\n"}});
  ASSERT_EQ(bad["data"]["errors"].size(), 1u) << bad;
  EXPECT_EQ(bad["data"]["errors"][0],
            json({{"line", 2}, {"message", "invalid timestamp \"2024-3-15\": unrecognized time format"}}));
  EXPECT_EQ(bad["data"]["records"], nullptr);

  json ragged = Post("/csv-import/preview", {{"profileId", id}, {"csvData", "a;b\n1;2\n1;2;3\n"}});
  EXPECT_EQ(ragged["code"], 1009);
  EXPECT_EQ(ragged["data"], "CSV parse error: record on line 3: wrong number of fields");

  auto sock = testsupport::BrowserSocket(server_->Port(), *admin_);
  ASSERT_TRUE(sock);
  json first = Post("/csv-import/execute", {{"profileId", id}, {"csvData", csv}});
  EXPECT_EQ(first["data"], json({{"imported", 3}, {"skipped", 0}, {"errors", nullptr}})) << first;
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-trades-updated"), "null");
  // Again with "skip": rows with an ID are skipped, the one without is imported again.
  json second = Post("/csv-import/execute", {{"profileId", id}, {"csvData", csv}, {"duplicateHandling", "skip"}});
  EXPECT_EQ(second["data"], json({{"imported", 1}, {"skipped", 2}, {"errors", nullptr}})) << second;
  // Another mode: the first duplicate fails the whole import.
  const std::string more = "Date;Id;Side;Qty\n2024-04-01;new;buy;1\n2024-04-02;a2;buy;1\n";
  json strict = Post("/csv-import/execute", {{"profileId", id}, {"csvData", more}, {"duplicateHandling", "error"}});
  EXPECT_EQ(strict["code"], 1000);
  EXPECT_TRUE(strict["data"].get<std::string>().starts_with("Insert error on line 3: ")) << strict;
  EXPECT_EQ(*store_.Count<taxes::types::Trade>("tx_id = ?", {"new"}), 0) << "nothing of a failed import stays";
  EXPECT_EQ(*store_.Count<taxes::types::Trade>("user_id = ?", {uid_}), 4);

  json thrown = Post("/csv-import/profiles/update",
                     {{"id", id}, {"name", "exchange"}, {"recordType", "trade"}, {"delimiter", ";"},
                      {"hasHeader", true},
                      {"mappings", {{{"csvColumn", "Qty"}, {"targetField", "amount"}, {"script", "throw new Error('no')"}}}}});
  ASSERT_EQ(thrown["result"], true) << thrown;
  json failed = Post("/csv-import/execute", {{"profileId", id}, {"csvData", more}});
  EXPECT_EQ(failed["code"], 1000);
  EXPECT_TRUE(failed["data"].get<std::string>().starts_with(
      "Script error on line 2: script error for field \"amount\" (column \"Qty\"): "))
      << failed;

  EXPECT_EQ(Post("/csv-import/execute", {{"profileId", id + 100}, {"csvData", more}})["code"], 1018);

  // Another user's profile answers as a missing one on every route, and stays as it was.
  taxes::types::CsvImportProfile theirs{.UserID = uid_ + 1, .Name = "theirs", .RecordType = "trade",
                                        .Delimiter = ";", .HasHeader = true};
  ASSERT_FALSE(store_.Insert(theirs));
  const json not_found = {{"result", false}, {"data", "Profile not found"}, {"code", 1018}};
  const std::pair<const char*, json> routes[] = {
      {"/csv-import/profiles/update",
       {{"id", theirs.ID}, {"name", "mine"}, {"recordType", "transfer"}, {"delimiter", ","}, {"hasHeader", false},
        {"mappings", json::array()}}},
      {"/csv-import/preview", {{"profileId", theirs.ID}, {"csvData", csv}}},
      {"/csv-import/execute", {{"profileId", theirs.ID}, {"csvData", csv}}},
  };
  for (const auto& [route, body] : routes) EXPECT_EQ(Post(route, body), not_found) << route;
  auto kept = store_.First<taxes::types::CsvImportProfile>("id = ?", {theirs.ID});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->Name, "theirs");
  EXPECT_EQ(kept->Delimiter, ";");
  EXPECT_EQ(kept->UserID, uid_ + 1);
  EXPECT_EQ(*store_.Count<taxes::types::Trade>("user_id = ?", {uid_}), 4) << "nothing imported through it";
}

// "skip" passes over rows whose transaction ID is already stored, nothing
// else: a row the store refuses for another reason (here a trigger) fails the
// whole import with its line, as without "skip", and leaves nothing behind.
TEST_P(TaxesServed, CsvImportSkipPassesOverDuplicatesOnly) {
  auto exec = [&](const char* sql) {
    auto r = store_.Exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().Text();
  };
  if (GetParam() == db::Dialect::kPostgres) {
    exec(R"(CREATE FUNCTION refuse_boom() RETURNS trigger AS $$
      BEGIN IF NEW.tx_id = 'boom' THEN RAISE EXCEPTION 'refused by the test trigger'; END IF; RETURN NEW; END
      $$ LANGUAGE plpgsql)");
    exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON taxes_trade FOR EACH ROW EXECUTE FUNCTION refuse_boom()");
  } else {
    exec(R"(CREATE TRIGGER refuse_boom BEFORE INSERT ON taxes_trade WHEN NEW.tx_id = 'boom'
      BEGIN SELECT RAISE(ABORT, 'refused by the test trigger'); END)");
  }
  if (HasFatalFailure()) return;
  json profile = Post("/csv-import/profiles/create",
                      {{"name", "plain"}, {"recordType", "trade"}, {"delimiter", ","}, {"hasHeader", true},
                       {"mappings",
                        {{{"csvColumn", "Date"}, {"targetField", "ts"}},
                         {{"csvColumn", "Id"}, {"targetField", "txId"}},
                         {{"csvColumn", "Qty"}, {"targetField", "amount"}}}}});
  ASSERT_EQ(profile["result"], true) << profile;
  const std::uint64_t id = profile["data"]["id"];
  json seed = Post("/csv-import/execute", {{"profileId", id}, {"csvData", "Date,Id,Qty\n2024-04-01,d1,1\n"}});
  ASSERT_EQ(seed["data"], json({{"imported", 1}, {"skipped", 0}, {"errors", nullptr}})) << seed;

  const std::string csv = "Date,Id,Qty\n2024-04-02,n1,1\n2024-04-03,d1,1\n2024-04-04,boom,1\n2024-04-05,n2,1\n";
  json res = Post("/csv-import/execute", {{"profileId", id}, {"csvData", csv}, {"duplicateHandling", "skip"}});
  EXPECT_EQ(res["result"], false) << res;
  EXPECT_EQ(res["code"], 1000);
  ASSERT_TRUE(res["data"].is_string()) << res;
  EXPECT_TRUE(res["data"].get<std::string>().starts_with("Insert error on line 4: ")) << res;
  EXPECT_EQ(*store_.Count<taxes::types::Trade>("user_id = ?", {uid_}), 1) << "nothing of the failed import stays";

  // Without the refused row the same file imports, the duplicate skipped.
  const std::string clean = "Date,Id,Qty\n2024-04-02,n1,1\n2024-04-03,d1,1\n2024-04-05,n2,1\n";
  json ok = Post("/csv-import/execute", {{"profileId", id}, {"csvData", clean}, {"duplicateHandling", "skip"}});
  EXPECT_EQ(ok["data"], json({{"imported", 2}, {"skipped", 1}, {"errors", nullptr}})) << ok;
}

TEST_P(TaxesServed, CsvProfilesBelongToTheirUser) {
  taxes::types::CsvImportProfile theirs{.UserID = uid_ + 1, .Name = "theirs", .RecordType = "trade", .Delimiter = ","};
  ASSERT_FALSE(store_.Insert(theirs));
  const json body = {{"name", "a"}, {"recordType", "trade"}, {"delimiter", ","}};
  const std::uint64_t a = Post("/csv-import/profiles/create", body)["data"]["id"];
  json b_body = body;
  b_body["name"] = "b";
  const std::uint64_t b = Post("/csv-import/profiles/create", b_body)["data"]["id"];
  json list = Body(admin_->Send("GET", "/api/taxes/csv-import/profiles"));
  ASSERT_EQ(list["data"].size(), 2u) << list;
  EXPECT_EQ(list["data"][0]["id"], b) << "newest first";
  EXPECT_EQ(list["data"][1]["mappings"], json::array());

  struct Case {
    std::string name;
    json body;
    int code;
  };
  const std::vector<Case> refused = {
      {"another user's profile", {{"id", theirs.ID}, {"name", "x"}, {"recordType", "trade"}, {"delimiter", ","}}, 1018},
      {"record type outside the two", {{"id", a}, {"name", "x"}, {"recordType", "note"}, {"delimiter", ","}}, 1009},
      {"no delimiter", {{"id", a}, {"name", "x"}, {"recordType", "trade"}}, 1009},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post("/csv-import/profiles/update", c.body)["code"], c.code);
  }
  EXPECT_EQ(Post("/csv-import/preview", {{"profileId", theirs.ID}, {"csvData", "a\n1\n"}})["code"], 1018);
  EXPECT_EQ(Post("/csv-import/profiles/delete", {{"ids", {a, theirs.ID}}})["data"], json({{"deleted", 1}}));
  EXPECT_EQ(Post("/csv-import/profiles/delete", {{"ids", json::array()}})["code"], 1009);
  EXPECT_EQ(store_.First<taxes::types::CsvImportProfile>("id = ?", {theirs.ID})->Name, "theirs");
}

TEST_P(TaxesServed, CsvPreviewPagesOverTheWholeFile) {
  json profile = Post("/csv-import/profiles/create",
                      {{"name", "paged"}, {"recordType", "transfer"}, {"delimiter", "tab"}, {"hasHeader", true},
                       {"mappings", {{{"csvColumn", "id"}, {"targetField", "txId"}}}}});
  ASSERT_EQ(profile["result"], true) << profile;
  const std::uint64_t id = profile["data"]["id"];
  std::string csv = "id\tnote\n";
  for (int i = 0; i < 120; ++i) csv += "r" + std::to_string(i) + "\tx\n";
  struct Case {
    int page;
    std::size_t records;
    std::string first;
  };
  for (const Case& c : std::vector<Case>{{3, 20, "r100"}, {1, 50, "r0"}, {0, 50, "r0"}, {4, 0, ""}}) {
    SCOPED_TRACE(c.page);
    json d = Post("/csv-import/preview", {{"profileId", id}, {"csvData", csv}, {"page", c.page}, {"pageSize", 50}})["data"];
    EXPECT_EQ(d["totalCount"], 120);
    EXPECT_EQ(d["totalPages"], 3);
    EXPECT_EQ(d["page"], std::max(1, c.page));
    if (c.records == 0) {
      EXPECT_EQ(d["records"], nullptr);
    } else {
      ASSERT_EQ(d["records"].size(), c.records);
      EXPECT_EQ(d["records"][0]["txId"], c.first);
      EXPECT_EQ(d["records"][0]["status"], "imported");
    }
  }
  json only_header = Post("/csv-import/preview", {{"profileId", id}, {"csvData", "id\tnote\n"}})["data"];
  EXPECT_EQ(only_header, json::parse(R"({"records":null,"headers":["id","note"],"errors":null,"totalCount":0,"totalPages":0,"page":1,"pageSize":50})"));
  json huge = Post("/csv-import/preview", {{"profileId", id}, {"csvData", std::string((32u << 20) + 1, 'x')}});
  EXPECT_EQ(huge["code"], 1009) << "csvData beyond 32 MiB is refused";
}

TEST_P(TaxesServed, TransformResultsReadAsScriptNumbersWithoutOneFailureSpoilingTheRest) {
  struct Case {
    std::string script;
    std::string value;
    bool error;
  };
  const std::vector<Case> cases = {
      {"1e20", "100000000000000000000", false}, {"1e21", "1e+21", false},   {"0.0001", "0.0001", false},
      {"0.00001", "1e-05", false},              {"42", "42", false},        {"1.5", "1.5", false},
      {"0.00012", "0.00012", false},            {"2.5e-300", "2.5e-300", false},
      {"123456789012345680000", "123456789012345680000", false},          {"1e-7", "1e-07", false},
      {"0/0", "NaN", false},                    {"1/0", "Infinity", false}, {"-1/0", "-Infinity", false},
      {"2**60", "1152921504606847000", false},  {"-0", "0", false},
      {"null", "", false},                      {"undefined", "", false},   {"true", "true", false},
      {"value + '!'", "cell!", false},          {"row.b", "other", false},  {"rowIndex", "7", false},
      {"allRows.length", "2", false},           {"throw new Error('x')", "cell", true},
      {"", "cell", false},
      {"for (;;) {}", "cell", true},  // ended by the per-cell deadline
  };
  json mappings = json::array();
  for (const auto& c : cases) mappings.push_back({{"csvColumn", "a"}, {"targetField", "amount"}, {"script", c.script}});
  json res = Post("/csv-import/test-scripts", {{"mappings", mappings},
                                               {"row", {{"a", "cell"}, {"b", "other"}}},
                                               {"allRows", {{{"a", "cell"}}, {{"a", "x"}}}},
                                               {"rowIndex", 7}});
  ASSERT_EQ(res["result"], true) << res;
  ASSERT_EQ(res["data"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].script);
    EXPECT_EQ(res["data"][i]["index"], i);
    EXPECT_EQ(res["data"][i]["value"], cases[i].value);
    EXPECT_EQ(res["data"][i].contains("error"), cases[i].error) << res["data"][i];
  }
  EXPECT_NE(res["data"].back()["error"].get<std::string>().find("deadline"), std::string::npos) << res["data"].back();
  json too_many = json::array();
  for (int i = 0; i < 51; ++i) too_many.push_back({{"csvColumn", "a"}, {"targetField", "x"}});
  EXPECT_EQ(Post("/csv-import/test-scripts", {{"mappings", too_many}, {"row", {{"a", "1"}}}})["code"], 1009);
}

TEST_P(TaxesServed, AccountMapCountsTheUsersAccountsAndTransfersBetweenThem) {
  EXPECT_EQ(Post("/account-map", json::object())["data"], json({{"accounts", json::array()}, {"edges", json::array()}}));
  auto t = Trade(uid_, "Kraken");
  ASSERT_FALSE(taxes::types::InsertTrade(store_, t));
  auto nameless = Trade(uid_, "");
  ASSERT_FALSE(taxes::types::InsertTrade(store_, nameless));
  AddTransfer(uid_, "Kraken", "Ledger");
  AddTransfer(uid_, "", "Ledger");
  AddTransfer(uid_, "", "");
  AddTransfer(uid_, "Ledger", "Cold", 2023);
  AddTransfer(uid_ + 1, "Kraken", "Elsewhere");
  auto other = Trade(uid_ + 1, "Binance");
  ASSERT_FALSE(taxes::types::InsertTrade(store_, other));

  json all = Post("/account-map", json::object())["data"];
  std::map<std::string, json> nodes;
  for (const auto& n : all["accounts"]) nodes[n["name"]] = n;
  ASSERT_EQ(nodes.size(), 3u) << all;
  EXPECT_EQ(nodes["Kraken"], json({{"name", "Kraken"}, {"trades", 1}, {"transfersIn", 0}, {"transfersOut", 1}}));
  EXPECT_EQ(nodes["Ledger"], json({{"name", "Ledger"}, {"trades", 0}, {"transfersIn", 2}, {"transfersOut", 1}}));
  EXPECT_EQ(nodes["Cold"], json({{"name", "Cold"}, {"trades", 0}, {"transfersIn", 1}, {"transfersOut", 0}}));
  EXPECT_EQ(all["edges"].size(), 2u) << all;

  json y2024 = Post("/account-map", {{"year", "2024"}})["data"];
  EXPECT_EQ(y2024["edges"], json::parse(R"([{"source":"Kraken","destination":"Ledger","count":1}])"));
  EXPECT_EQ(y2024["accounts"].size(), 2u) << y2024;
  EXPECT_EQ(admin_->Send("POST", "/api/taxes/account-map", "{not json").status, 400);
}

TEST_P(TaxesServed, AIToolsReadOnlyTheUsersRowsAndUpdateOnlyAfterConfirmation) {
  const auto ctx = context::Background();
  EXPECT_EQ(*taxes::aitools::BuildDynamicContext(ctx, uid_),
            "Cost-basis currency: EUR. No trade or transfer records found yet.");
  std::vector<taxes::types::Trade> rows;
  for (int i = 0; i < 501; ++i) rows.push_back(Trade(uid_, "A", 2023));
  rows[0].Status = "error";
  for (auto& r : rows) {
    if (r.Status.empty()) r.Status = "manual";
  }
  ASSERT_FALSE(store_.InsertMany(rows));
  auto foreign = Trade(uid_ + 1, "theirs");
  ASSERT_FALSE(taxes::types::InsertTrade(store_, foreign));

  auto q = taxes::aitools::QueryTaxesDB(ctx, uid_, R"({"query":"SELECT id, account FROM taxes_trade ORDER BY id"})");
  ASSERT_TRUE(q.ok()) << q.error().Text();
  EXPECT_TRUE(q->starts_with("500 row(s) (truncated):\n[\n  {\n    \"account\": \"A\",\n    \"id\": ")) << q->substr(0, 80);
  auto theirs = taxes::aitools::QueryTaxesDB(ctx, uid_, R"({"query":"SELECT * FROM taxes_history WHERE account = 'theirs'"})");
  ASSERT_TRUE(theirs.ok()) << theirs.error().Text();
  EXPECT_EQ(*theirs, "0 row(s):\n[]");
  auto write = taxes::aitools::QueryTaxesDB(ctx, uid_, R"({"query":"DELETE FROM taxes_trade"})");
  ASSERT_FALSE(write.ok());
  EXPECT_TRUE(write.error().Text().starts_with("query error: ")) << write.error().Text();
  EXPECT_EQ(*store_.Count<taxes::types::Trade>(), 502);

  EXPECT_EQ(*taxes::aitools::BuildDynamicContext(ctx, uid_),
            "Cost-basis currency: EUR\nTotal transfers: 0\nTrades per year (most recent first):\n"
            "  2023: 501 trades (1 conversion errors)");

  // Refusals come before anyone is asked.
  int asked = 0;
  std::vector<aichat::ConfirmField> shown;
  bool approve = true;
  auto confirming = aichat::WithSessionConfirm(
      ctx, uid_, "s1",
      [&](const context::Context&, std::uint64_t, std::string_view, std::string_view title,
          const std::vector<aichat::ConfirmField>& fields) -> global::Result<bool> {
        ++asked;
        EXPECT_EQ(title, "Update taxes records — allow?");
        shown = fields;
        return approve;
      });
  struct Refusal {
    std::string input;
    std::string want;
  };
  const std::vector<Refusal> refusals = {
      {R"({"table":"notes","ids":[1],"updates":{"comment":"x"}})",
       "unsupported table \"notes\" (allowed: trades, transfers)"},
      {R"({"table":"trades","ids":[],"updates":{"comment":"x"}})", "ids must contain at least one record id"},
      {R"({"table":"trades","ids":[1],"updates":{}})", "updates must contain at least one field"},
      {R"({"table":"trades","ids":[1],"updates":{"status":"reviewed"}})",
       "column \"status\" is not editable on table \"trades\""},
      {R"({"table":"transfers","ids":[1],"updates":{"notes":"x"}})",
       "column \"notes\" is not editable on table \"transfers\""},
      {R"({"table":"trades","ids":[1],"updates":{"price_c":"abc"}})",
       "column \"price_c\" takes a decimal text such as \"1.5\""},
      {R"({"table":"trades","ids":[1],"updates":{"action":2}})", "column \"action\" takes 0 or 1"},
      {R"({"table":"trades","ids":[1],"updates":{"marked":"yes"}})", "column \"marked\" takes true or false"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.input);
    auto res = taxes::aitools::UpdateTaxesRecords(confirming, uid_, 0, r.input);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Text(), r.want);
  }
  // Input nested past the parser's depth is refused as a whole, not walked.
  {
    const std::string deep = R"({"table":"trades","ids":[1],"updates":{"comment":)" + std::string(600, '[') +
                             std::string(600, ']') + "}}";
    auto res = taxes::aitools::UpdateTaxesRecords(confirming, uid_, 0, deep);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Text(), "invalid parameters: input must be an object");
    auto q = taxes::aitools::QueryTaxesDB(ctx, uid_, R"({"query":"SELECT 1","x":)" + std::string(600, '[') +
                                                         std::string(600, ']') + "}");
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().Text(), "invalid parameters: query must be a string");
  }
  EXPECT_EQ(asked, 0);

  const std::uint64_t first = rows[0].ID;
  const std::string ids = "[" + std::to_string(first + 9) + "," + std::to_string(first + 8) + "," +
                          std::to_string(first + 99) + "," + std::to_string(foreign.ID) + "]";
  approve = false;
  auto denied = taxes::aitools::UpdateTaxesRecords(
      confirming, uid_, 0, R"({"table":"trades","ids":)" + ids + R"(,"updates":{"comment":"checked"}})");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Text(), "user denied the update");
  EXPECT_EQ(*store_.Count<taxes::types::Trade>("comment = 'checked'"), 0);
  approve = true;
  auto done = taxes::aitools::UpdateTaxesRecords(
      confirming, uid_, 0,
      R"({"table":"trades","ids":)" + ids + R"(,"updates":{"comment":"checked","price_c":"1.25","marked":true}})");
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_EQ(*done, "Updated 3 row(s) in trades.") << "another user's record is left alone";
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].Value, "trades");
  std::vector<std::string> texts = {std::to_string(first + 9), std::to_string(first + 8), std::to_string(first + 99),
                                    std::to_string(foreign.ID)};
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(shown[1].Value, texts[0] + ", " + texts[1] + ", " + texts[2] + ", " + texts[3]) << "sorted as text";
  EXPECT_EQ(shown[2].Value, "4");
  EXPECT_TRUE(shown[3].Code);
  EXPECT_EQ(*store_.Count<taxes::types::Trade>("comment = 'checked' AND price_c = '1.25' AND user_id = ?", {uid_}), 3);
  EXPECT_EQ(store_.First<taxes::types::Trade>("id = ?", {foreign.ID})->Comment, "");
}

TEST_P(TaxesServed, DeletingAnImportPluginRemovesItsRecordsForEveryUser) {
  for (std::uint64_t user : {uid_, uid_ + 1}) {
    auto t = Trade(user, "X");
    t.Plugin = "kraken-import";
    ASSERT_FALSE(taxes::types::InsertTrade(store_, t));
    AddTransfer(user, "a", "b", 2024, "kraken-import");
  }
  auto mine = Trade(uid_, "manual");
  ASSERT_FALSE(taxes::types::InsertTrade(store_, mine));
  events::Default().Publish(events::PluginDeleted{.PluginID = "kraken-import", .AppID = "other_app", .Category = "Import"});
  events::Default().Publish(
      events::PluginDeleted{.PluginID = "kraken-import", .AppID = "brimel_taxes", .Category = "Report"});
  EXPECT_EQ(*store_.Count<taxes::types::Trade>("plugin = 'kraken-import'"), 2) << "another app's plugin changes nothing";
  events::Default().Publish(
      events::PluginDeleted{.PluginID = "kraken-import", .AppID = "brimel_taxes", .Category = "Import"});
  EXPECT_EQ(*store_.Count<taxes::types::Trade>("plugin = 'kraken-import'"), 0);
  EXPECT_EQ(*store_.Count<taxes::types::Transfer>("plugin = 'kraken-import'"), 0);
  EXPECT_EQ(*store_.Count<taxes::types::Trade>(), 1);

  if (GetParam() == db::Dialect::kPostgres) {
    auto rls = store_.Query("SELECT relname FROM pg_class WHERE relnamespace = 'taxes'::regnamespace AND "
                            "relrowsecurity AND relforcerowsecurity ORDER BY relname");
    ASSERT_TRUE(rls.ok()) << rls.error().Text();
    std::vector<std::string> names;
    for (const auto& r : rls->rows) names.push_back(r[0].Text());
    // Every table the AI engine reads per user, the report and price
    // route tables included; the price cache has no user and is shared.
    EXPECT_EQ(names, (std::vector<std::string>{"taxes_csv_import_profile", "taxes_import_config", "taxes_notes",
                                               "taxes_plugin_kv", "taxes_price_route", "taxes_report_entry",
                                               "taxes_report_run", "taxes_trade", "taxes_transfer"}));
  }
}

TEST_P(TaxesServed, SettingsStartWithTheirDefaultsAndThePurgeButtonsDeleteTheUsersRecords) {
  conf::Config& cfg = conf::Instance("brimel_taxes");
  EXPECT_EQ(cfg.GetStrings(uid_, "display.markColors"),
            (std::vector<std::string>{"#e63946", "#f4a261", "#f9c74f", "#52b788", "#4cc9f0", "#b5179e"}));
  EXPECT_EQ(cfg.GetString(uid_, "costBasisCurrency"), "EUR");
  EXPECT_EQ(cfg.GetKeyVal(uid_, "accountMap.layout"), json::object());
  EXPECT_EQ(cfg.GetKeyVal(uid_, "trades.tableConfig")["columns"].size(), 19u);
  auto t = Trade(uid_, "X");
  ASSERT_FALSE(taxes::types::InsertTrade(store_, t));
  auto theirs = Trade(uid_ + 1, "X");
  ASSERT_FALSE(taxes::types::InsertTrade(store_, theirs));
  events::Default().Publish(
      events::SettingChanged{.Key = "brimel_taxes.purgeTrades", .User = {.ID = uid_}});
  EXPECT_EQ(*store_.Count<taxes::types::Trade>("user_id = ?", {uid_}), 0);
  EXPECT_EQ(*store_.Count<taxes::types::Trade>(), 1);
}

TEST_P(TaxesServed, ReportPluginsReadTheirUsersSettings) {
  ASSERT_FALSE(conf::Instance("brimel_taxes").SetString(uid_, "costBasisCurrency", "USD"));
  ASSERT_FALSE(conf::Instance("brimel_taxes").SetString(uid_, "display.timezone", "Europe/Berlin"));
  taxes::testing::FakeBlocks mem;
  EXPECT_EQ(mem.Call(taxes::NewGetSettingsHostFunction(uid_, "brimel_taxes"), nullptr),
            R"({"result":true,"cost_basis_currency":"USD","timezone":"Europe/Berlin",)"
            R"("date_time_format":"yyyy-MM-dd HH:mm:ss"})");
  // Another user has the defaults.
  EXPECT_EQ(mem.Call(taxes::NewGetSettingsHostFunction(uid_ + 1, "brimel_taxes"), nullptr),
            R"({"result":true,"cost_basis_currency":"EUR","timezone":"","date_time_format":"yyyy-MM-dd HH:mm:ss"})");
}

TEST_P(TaxesServed, ARestartRebuildsTheViewAndKeepsTheUsersSettingsAndRecords) {
  ASSERT_FALSE(conf::Instance("brimel_taxes").SetStrings(uid_, "display.markColors", {"#000000"}));
  auto t = Trade(uid_, "kept");
  ASSERT_FALSE(taxes::types::InsertTrade(store_, t));
  // A view of an earlier shape.
  ASSERT_TRUE(store_.Exec("DROP VIEW taxes_history").ok());
  ASSERT_TRUE(store_.Exec("CREATE VIEW taxes_history AS SELECT id, user_id FROM taxes_trade").ok());
  Restart();
  auto rows = store_.Query("SELECT uid FROM taxes_history WHERE user_id = ?", {uid_});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->rows[0][0].Text(), "trade:" + std::to_string(t.ID));
  EXPECT_EQ(conf::Instance("brimel_taxes").GetStrings(uid_, "display.markColors"), std::vector<std::string>{"#000000"});
}

// A store file left from a SQLite run is imported once into the empty
// PostgreSQL tables and set aside; on SQLite it is the store itself.
class TaxesLegacyStore : public TaxesServed {
 protected:
  void BeforeStart(const fs::path& dir) override {
    const fs::path app = dir / "appdata" / "brimel_taxes";
    fs::create_directories(app);
    auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = (app / "taxes.db").string()});
    ASSERT_TRUE(h.ok());
    taxes::CreateTables(*h);
    auto t = Trade(1, "legacy");
    t.TxID = "old-1";
    ASSERT_FALSE(taxes::types::InsertTrade(*h, t));
    h->Close();
  }
};

TEST_P(TaxesLegacyStore, ALeftoverFileIsImportedOnceIntoPostgres) {
  auto t = store_.First<taxes::types::Trade>("tx_id = ?", {"old-1"});
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(t->Account, "legacy");
  const fs::path file = server_->Dir() / "appdata" / "brimel_taxes" / "taxes.db";
  if (GetParam() == db::Dialect::kPostgres) {
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(file.string() + ".imported"));
    // The ID sequence follows the imported rows.
    auto next = Trade(1, "new");
    ASSERT_FALSE(taxes::types::InsertTrade(store_, next));
    EXPECT_GT(next.ID, t->ID);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, TaxesLegacyStore, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

INSTANTIATE_TEST_SUITE_P(Engines, TaxesServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
