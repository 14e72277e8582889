// Notes over HTTP and the app's MCP tool, resource and prompt as an MCP
// client with an API key reaches them, in the running test edition on
// SQLite and PostgreSQL.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/taxes/types/records.hpp"
#include "externalapi/manager.hpp"

#include "served_fixture.hpp"

namespace {

using namespace taxestest;
using nlohmann::json;
using taxes::types::Note;
using TradeRow = taxes::types::Trade;

class TaxesNotesMcp : public TaxesServed {
 protected:
  // An MCP session of an API key of `user` with `scopes`: its token and session id.
  struct Session {
    std::string token;
    std::string id;
  };
  Session Open(std::uint64_t user, std::vector<std::string> scopes) {
    auto key = externalapi::GetManager()->Keys().CreateAPIKey(
        {.name = "mcp-" + std::to_string(keys_++), .scopes = std::move(scopes), .user_id = user, .source = "mcp"});
    EXPECT_TRUE(key.ok()) << key.error().Text();
    if (!key.ok()) return {};
    Session s{.token = key->Key};
    auto res = Send(s, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                        {"params", {{"protocolVersion", "2025-06-18"}}}});
    EXPECT_EQ(res.status, 200) << res.body;
    s.id = res.headers["mcp-session-id"];
    EXPECT_FALSE(s.id.empty());
    return s;
  }
  testsupport::RawResponse Send(const Session& s, const json& msg) {
    std::string headers = "Authorization: Bearer " + s.token + "\r\nAccept: application/json, text/event-stream\r\n";
    if (!s.id.empty()) headers += "Mcp-Session-Id: " + s.id + "\r\n";
    return testsupport::RawClient(server_->Port()).Send("POST", "/mcp", msg.dump(), "application/json", headers);
  }
  json Call(const Session& s, const std::string& method, const json& params) {
    auto res = Send(s, {{"jsonrpc", "2.0"}, {"id", ++ids_}, {"method", method}, {"params", params}});
    auto body = json::parse(res.body, nullptr, false);
    EXPECT_FALSE(body.is_discarded()) << res.status << " " << res.body;
    if (body.is_discarded()) return json::object();
    return body;
  }
  // The served (prefixed) name of `base` among the session's `list` entries.
  std::string Served(const Session& s, const char* method, const char* field, const std::string& base) {
    json list = Call(s, method, json::object());
    for (const auto& e : list["result"][field]) {
      const std::string name = e["name"];
      if (name.size() >= base.size() && name.compare(name.size() - base.size(), base.size(), base) == 0) return name;
    }
    ADD_FAILURE() << base << " not listed: " << list;
    return base;
  }
  json Search(const Session& s, const std::string& tool, const json& args) {
    json res = Call(s, "tools/call", {{"name", tool}, {"arguments", args}});
    EXPECT_FALSE(res["result"].value("isError", false)) << res;
    return json::parse(res["result"]["content"][0]["text"].get<std::string>(), nullptr, false);
  }
  int keys_ = 0;
  int ids_ = 1;
};

TEST_P(TaxesNotesMcp, NotesBelongToTheirUserAndTellTheirBrowsers) {
  auto sock = testsupport::BrowserSocket(server_->Port(), *admin_);
  ASSERT_TRUE(sock);
  json first = Post("/notes/create", {{"title", "2023"}, {"description", ""}});
  ASSERT_EQ(first["result"], true) << first;
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-notes-updated"), "null");
  json second = Post("/notes/create", {{"title", "2024"}, {"description", "check Kraken"}});
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-notes-updated"), "null");
  json untitled = Post("/notes/create", {{"description", "x"}});
  EXPECT_EQ(untitled["code"], 1009);
  EXPECT_NE(untitled.dump().find("Title"), std::string::npos) << untitled;

  json list = Body(admin_->Send("GET", "/api/taxes/notes/list"));
  ASSERT_EQ(list["data"].size(), 2u) << list;
  EXPECT_EQ(list["data"][0]["title"], "2024") << "newest first";

  Note theirs{.UserID = uid_ + 1, .Title = "theirs"};
  ASSERT_FALSE(store_.Insert(theirs));
  json steal = Post("/notes/update", {{"id", theirs.ID}, {"title", "mine"}});
  EXPECT_EQ(steal["code"], 1018);
  EXPECT_EQ(steal["data"], "Note not found");
  EXPECT_EQ(store_.First<Note>("id = ?", {theirs.ID})->Title, "theirs");

  const std::uint64_t a = first["data"]["id"], b = second["data"]["id"];
  json updated = Post("/notes/update", {{"id", a}, {"title", "2023 done"}, {"description", "filed"}});
  EXPECT_EQ(updated["data"]["description"], "filed") << updated;
  EXPECT_EQ(updated["data"]["userId"], uid_);
  EXPECT_EQ(updated["data"]["createdAt"], first["data"]["createdAt"]);
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-notes-updated"), "null");

  EXPECT_EQ(Post("/notes/delete", {{"ids", {999999}}})["data"], json({{"deleted", 0}}));
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-notes-updated", std::chrono::milliseconds(400)), "");
  EXPECT_EQ(Post("/notes/delete", {{"ids", {a, b, theirs.ID}}})["data"], json({{"deleted", 2}}));
  EXPECT_EQ(testsupport::NextPush(*sock, "taxes-notes-updated"), "null");
  EXPECT_EQ(*store_.Count<Note>(), 1);
}

TEST_P(TaxesNotesMcp, McpClientsSearchReadAndSummariseOnlyTheKeyOwnersTrades) {
  std::vector<TradeRow> rows;
  for (int i = 0; i < 230; ++i) {
    TradeRow t;
    t.UserID = uid_;
    t.TxID = "m" + std::to_string(i);
    t.Ticker = i == 229 ? "btc" : "BTC";
    t.Action = i % 4 == 0 ? taxes::types::TradeAction::kSell : taxes::types::TradeAction::kBuy;
    t.Status = "manual";
    t.Ts = global::Time::Date(2024, 1, 1, 0, 0, 0, 0, global::Location::UTC()).Add(std::chrono::minutes(i));
    rows.push_back(std::move(t));
  }
  ASSERT_FALSE(store_.InsertMany(rows));
  TradeRow theirs;
  theirs.UserID = uid_ + 1;
  theirs.Ticker = "BTC";
  ASSERT_FALSE(taxes::types::InsertTrade(store_, theirs));

  Session s = Open(uid_, {"taxes.trades.read"});
  const std::string tool = Served(s, "tools/list", "tools", "search_trades");
  struct Case {
    json args;
    std::size_t count;
    const char* first;
  };
  const Case cases[] = {
      {json::object(), 50, "m229"},
      {{{"limit", 500}}, 200, "m229"},
      {{{"limit", 50}, {"offset", 50}}, 50, "m179"},
      {{{"ticker", "BTC"}, {"limit", 1}}, 1, "m228"},
      {{{"ticker", "btc"}}, 1, "m229"},
      {{{"ticker", "ETH"}}, 0, nullptr},
  };
  for (const auto& c : cases) {
    json found = Search(s, tool, c.args);
    ASSERT_TRUE(found.is_array()) << c.args << found;
    EXPECT_EQ(found.size(), c.count) << c.args;
    if (c.first) {
      EXPECT_EQ(found[0]["txId"], c.first) << c.args;
    }
    for (const auto& t : found) EXPECT_EQ(t["userId"], uid_);
  }

  json read = Call(s, "resources/read", {{"uri", "taxes://trade/" + std::to_string(rows[5].ID)}});
  ASSERT_EQ(read["result"]["contents"].size(), 1u) << read;
  EXPECT_EQ(json::parse(read["result"]["contents"][0]["text"].get<std::string>())["txId"], "m5");
  EXPECT_EQ(read["result"]["contents"][0]["mimeType"], "application/json");
  json bad = Call(s, "resources/read", {{"uri", "taxes://trade/abc"}});
  EXPECT_EQ(bad["error"]["message"], "invalid trade ID in URI: taxes://trade/abc") << bad;
  json foreign = Call(s, "resources/read", {{"uri", "taxes://trade/" + std::to_string(theirs.ID)}});
  EXPECT_EQ(foreign["error"]["message"].get<std::string>().rfind("trade not found: ", 0), 0u) << foreign;

  // The last four BTC trades: m228 .. m225, of which m228 is a sell.
  const std::string prompt = Served(s, "prompts/list", "prompts", "trade_summary");
  auto summary = [&](const json& args) {
    json got = Call(s, "prompts/get", {{"name", prompt}, {"arguments", args}});
    return got["result"]["messages"][0]["content"]["text"].get<std::string>();
  };
  EXPECT_EQ(summary({{"ticker", "btc"}}),
            "Here are the 1 most recent trades (1 buys, 0 sells). Summarize the trading activity and identify any "
            "patterns:");
  EXPECT_EQ(summary(json::object()).rfind("Here are the 20 most recent trades (15 buys, 5 sells).", 0), 0u);
  EXPECT_EQ(summary({{"ticker", "ETH"}}).rfind("Here are the 0 most recent trades (0 buys, 0 sells).", 0), 0u);

  Session other = Open(uid_, {"taxes.transfers.create"});
  json refused = Call(other, "resources/read", {{"uri", "taxes://trade/1"}});
  EXPECT_EQ(refused["error"]["message"], "insufficient permissions for resource: taxes://trade/{id}") << refused;
  json refused_prompt = Call(other, "prompts/get", {{"name", prompt}});
  EXPECT_EQ(refused_prompt["error"]["message"], "insufficient permissions for prompt: trade_summary") << refused_prompt;
  json refused_tool = Call(other, "tools/call", {{"name", tool}, {"arguments", json::object()}});
  EXPECT_TRUE(refused_tool.contains("error") || refused_tool["result"].value("isError", false)) << refused_tool;
}

INSTANTIATE_TEST_SUITE_P(Engines, TaxesNotesMcp, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
