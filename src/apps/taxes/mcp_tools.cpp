// The app's MCP offer to outside AI clients holding an API key with the
// scope "taxes.trades.read": a trade search, one trade as a resource, and a
// prompt summarising recent trades. Each reads only the key owner's trades.

#include <charconv>

#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "global/format.hpp"
#include "mcp/builder.hpp"

namespace taxes {
namespace {

constexpr const char* kReadScope = "taxes.trades.read";
constexpr int kDefaultSearchLimit = 50;
constexpr int kMaxSearchLimit = 200;
constexpr int kSummaryTrades = 20;

struct SearchTradesInput {
  std::string Ticker;
  int Limit = 0;
  int Offset = 0;
  static void Describe(rec::Record<SearchTradesInput>& r) {
    r.Field("Ticker", &SearchTradesInput::Ticker)
        .Json("ticker")
        .OmitEmpty()
        .Doc("filter by asset ticker symbol (e.g. BTC, ETH)");
    r.Field("Limit", &SearchTradesInput::Limit)
        .Json("limit")
        .OmitEmpty()
        .Doc("maximum number of results to return (default 50, max 200)");
    r.Field("Offset", &SearchTradesInput::Offset)
        .Json("offset")
        .OmitEmpty()
        .Doc("number of results to skip for pagination");
  }
};

// The owner's trades, newest first, with an exact ticker when given.
global::Result<std::vector<types::Trade>> Trades(const db::DB& store, const context::Context& ctx,
                                                 std::uint64_t uid, const std::string& ticker, int limit, int offset) {
  std::string where = "user_id = ?";
  db::Args args{uid};
  if (!ticker.empty()) {
    where += " AND ticker = ?";
    args.push_back(ticker);
  }
  auto rows = store.WithContext(ctx).Find<types::Trade>(
      where, args, {.order = "ts DESC, id DESC", .limit = limit, .offset = std::max(offset, 0)});
  if (!rows.ok()) return global::Errorf("failed to query trades: %w", rows.error());
  return rows;
}

}  // namespace

global::Error RegisterMCPTools(const db::DB& store) {
  auto err =
      mcp::RegisterTool<SearchTradesInput>()
          .AppWithIDs(std::string(kAppID), "taxes")
          .Tool("search_trades")
          .Description("Search the authenticated user's trade history. Returns trades ordered by timestamp "
                       "descending. Supports filtering by ticker and pagination.")
          .Summary("Search the user's saved trade history")
          .Scope(kReadScope)
          .RateLimit(5, 10, "api_key")
          .RequireAuth(true)
          .Handler([store](const context::Context& ctx, const mcp::CallToolRequest&, const SearchTradesInput& in,
                           const externalapi::APIKey& key) -> global::Result<mcp::CallToolResult> {
            int limit = in.Limit;
            if (limit <= 0) limit = kDefaultSearchLimit;
            if (limit > kMaxSearchLimit) limit = kMaxSearchLimit;
            auto rows = Trades(store, ctx, key.UserID, in.Ticker, limit, in.Offset);
            if (!rows.ok()) return rows.error();
            return mcp::JSONResult(rec::ToValue(*rows));
          })
          .Build();
  if (err) return err;

  err = mcp::RegisterResource()
            .AppWithIDs(std::string(kAppID), "taxes")
            .URI("taxes://trade/{id}")
            .Name("trade")
            .Description("A single trade record by ID")
            .MIMEType("application/json")
            .Scope(kReadScope)
            .Handler([store](const context::Context& ctx, const mcp::ReadResourceRequest& req,
                             const externalapi::APIKey& key) -> global::Result<mcp::ReadResourceResult> {
              const std::string_view uri = req.uri;
              const auto slash = uri.rfind('/');
              const std::string_view last = slash == std::string_view::npos ? uri : uri.substr(slash + 1);
              std::uint64_t id = 0;
              auto [p, ec] = std::from_chars(last.data(), last.data() + last.size(), id);
              if (last.empty() || ec != std::errc() || p != last.data() + last.size()) {
                return global::Errorf("invalid trade ID in URI: %s", req.uri);
              }
              auto t = store.WithContext(ctx).First<types::Trade>("id = ? AND user_id = ?", {id, key.UserID});
              if (!t.ok()) return global::Errorf("trade not found: %w", t.error());
              return mcp::JSONResource(req.uri, rec::ToValue(*t));
            })
            .Build();
  if (err) return err;

  return mcp::RegisterPrompt()
      .AppWithIDs(std::string(kAppID), "taxes")
      .Name("trade_summary")
      .Description("Generate a summary of recent trading activity for the authenticated user")
      .Argument("ticker", "Optional ticker to filter by (e.g. BTC)", false)
      .Scope(kReadScope)
      .Handler([store](const context::Context& ctx, const mcp::GetPromptRequest& req,
                       const externalapi::APIKey& key) -> global::Result<mcp::GetPromptResult> {
        std::string ticker;
        for (const auto& [name, value] : req.arguments) {
          if (name == "ticker") ticker = value;
        }
        auto rows = Trades(store, ctx, key.UserID, ticker, kSummaryTrades, 0);
        if (!rows.ok()) return rows.error();
        int buys = 0;
        for (const types::Trade& t : *rows) buys += t.Action == types::TradeAction::kBuy ? 1 : 0;
        const int sells = static_cast<int>(rows->size()) - buys;
        return mcp::GetPromptResult{
            .description = "Recent trading activity summary",
            .messages = {{.role = "user",
                          .text = global::Sprintf("Here are the %d most recent trades (%d buys, %d sells). Summarize "
                                                  "the trading activity and identify any patterns:",
                                                  rows->size(), buys, sells)}}};
      })
      .Build();
}

}  // namespace taxes
