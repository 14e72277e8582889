// The account map: every account named in a user's records as a node with
// its counts, and every pair of accounts transfers went between as an edge.

#include <map>
#include <set>

#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/taxes.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"

namespace taxes {
namespace {

struct AccountMapRequest {
  std::string Year;
  static void Describe(rec::Record<AccountMapRequest>& r) { r.Field("Year", &AccountMapRequest::Year).Json("year"); }
};

struct AccountMapAccount {
  std::string Name;
  std::int64_t Trades = 0;
  std::int64_t TransfersIn = 0;
  std::int64_t TransfersOut = 0;
  static void Describe(rec::Record<AccountMapAccount>& r) {
    r.Field("Name", &AccountMapAccount::Name).Json("name");
    r.Field("Trades", &AccountMapAccount::Trades).Json("trades");
    r.Field("TransfersIn", &AccountMapAccount::TransfersIn).Json("transfersIn");
    r.Field("TransfersOut", &AccountMapAccount::TransfersOut).Json("transfersOut");
  }
};

struct AccountMapEdge {
  std::string Source;
  std::string Destination;
  std::int64_t Count = 0;
  static void Describe(rec::Record<AccountMapEdge>& r) {
    r.Field("Source", &AccountMapEdge::Source).Json("source");
    r.Field("Destination", &AccountMapEdge::Destination).Json("destination");
    r.Field("Count", &AccountMapEdge::Count).Json("count");
  }
};

struct AccountMap {
  std::vector<AccountMapAccount> Accounts;
  std::vector<AccountMapEdge> Edges;
  static void Describe(rec::Record<AccountMap>& r) {
    r.Field("Accounts", &AccountMap::Accounts).Json("accounts");
    r.Field("Edges", &AccountMap::Edges).Json("edges");
  }
};

// The first day of the year after `year`: the text read digit by digit
// as a number (each character counting as its code minus that of '0').
std::string AddYear(std::string_view year) {
  std::int64_t n = 0;
  for (char ch : year) {
    n = n * 10 + (ch - '0');
    if (n > 1'000'000'000 || n < -1'000'000'000) break;  // outside any stored time; keeps the sum bounded
  }
  return global::Sprintf("%d-01-01", n + 1);
}

}  // namespace

void TaxesApp::GetAccountMap(web::Ctx& c) {
  AccountMapRequest req;
  if (!global::ReadJSON(c, req)) return;
  const std::uint64_t uid = session::GetUserID(c);
  std::string year_cond;
  db::Args year_args;
  if (!req.Year.empty()) {
    year_cond = " AND ts >= ? AND ts < ?";
    year_args = {req.Year + "-01-01", AddYear(req.Year)};
  }
  db::DB h = store_.WithContext(c.Context());
  struct Count {
    std::string sql;
    const char* failure;
  };
  const Count counts[] = {
      {"SELECT account, COUNT(*) as count FROM taxes_trade WHERE user_id = ?" + year_cond + " GROUP BY account",
       "Failed to query trade counts"},
      {"SELECT source, destination, COUNT(*) as count FROM taxes_transfer WHERE user_id = ? AND source != '' AND "
       "destination != ''" +
           year_cond + " GROUP BY source, destination",
       "Failed to query transfer edges"},
      {"SELECT destination, COUNT(*) as count FROM taxes_transfer WHERE user_id = ? AND destination != ''" +
           year_cond + " GROUP BY destination",
       "Failed to query transfers in"},
      {"SELECT source, COUNT(*) as count FROM taxes_transfer WHERE user_id = ? AND source != ''" + year_cond +
           " GROUP BY source",
       "Failed to query transfers out"},
  };
  db::Args args{uid};
  args.insert(args.end(), year_args.begin(), year_args.end());
  std::vector<db::Rows> results;
  for (const Count& q : counts) {
    auto rows = h.Query(q.sql, args);
    if (!rows.ok()) {
      global::ReplyFail(c, internal::Log(), global::kCodeInternal, q.failure, rows.error());
      return;
    }
    results.push_back(std::move(*rows));
  }
  std::map<std::string, AccountMapAccount> nodes;
  auto node = [&nodes](const std::string& name) -> AccountMapAccount& {
    auto& n = nodes[name];
    n.Name = name;
    return n;
  };
  for (const auto& row : results[0].rows) {
    if (!row[0].Text().empty()) node(row[0].Text()).Trades = row[1].Int();
  }
  for (const auto& row : results[2].rows) node(row[0].Text()).TransfersIn = row[1].Int();
  for (const auto& row : results[3].rows) node(row[0].Text()).TransfersOut = row[1].Int();
  AccountMap out;
  for (auto& [name, n] : nodes) out.Accounts.push_back(std::move(n));
  for (const auto& row : results[1].rows) {
    out.Edges.push_back({.Source = row[0].Text(), .Destination = row[1].Text(), .Count = row[2].Int()});
  }
  global::ReplyOK(c, out);
}

}  // namespace taxes
