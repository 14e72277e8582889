// Structured list queries from the web client: a QueryRequest decoded from
// JSON (rec::FromJSON), checked against a builder's allow list and turned
// into a WHERE and an ORDER BY clause for both dialects, then through the
// database layer's placeholder rewrite.
//
// Invariants: the SQL holds nothing but the declared columns, operator
// fragments, AND/OR and parentheses (request values only ever become
// arguments); its placeholders match its arguments, so the rewrite accepts
// it on both dialects; the order clause names a declared column; a search
// glob becomes a LIKE pattern that matches what the glob means.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/dialect.hpp"
#include "global/rec.hpp"
#include "querybuilder/querybuilder.hpp"
#include "support/check.hpp"

namespace {

const querybuilder::QueryBuilder& Builder() {
  static const querybuilder::QueryBuilder* b = [] {
    auto* qb = new querybuilder::QueryBuilder;
    qb->AddField("name", {"=", "!=", "LIKE", "NOT_LIKE", "IN", "IS_NULL", "IS_NOT_NULL"});
    qb->AddFieldWithMapping("qty", "quantity", {">", "<", ">=", "<=", "IN", "NOT_IN"});
    qb->AddField("tags", {"JSON_CONTAINS"});
    qb->AddField("owner", {"="});
    qb->AddOrderField("name");
    qb->AddOrderFieldWithMapping("qty", "quantity");
    return qb;
  }();
  return *b;
}

// Removes every occurrence of each fragment, longest first; what is left of
// a clause built only from declarations is spaces and parentheses.
std::string StripDeclared(std::string sql) {
  static const char* kFragments[] = {
      "EXISTS (SELECT 1 FROM json_each(tags) WHERE value = ?)",
      "(tags::jsonb) @> ?::jsonb",
      "ESCAPE '\\'",
      "IS NOT NULL", "IS NULL", "NOT ILIKE", "NOT LIKE", "ILIKE", "LIKE", "NOT IN", "IN",
      "quantity", "owner", "name",
      " AND ", " OR ", "!=", ">=", "<=", "=", ">", "<", "?",
  };
  for (const char* frag : kFragments) {
    const std::string f = frag;
    for (auto at = sql.find(f); at != std::string::npos; at = sql.find(f)) sql.replace(at, f.size(), " ");
  }
  return sql;
}

std::size_t CountPlaceholders(std::string_view sql) {
  std::size_t n = 0;
  for (char c : sql) n += c == '?';
  return n;
}

// A pattern as a sequence of matching steps: -1 any run, -2 any one
// character, otherwise one literal byte.
using Tokens = std::vector<int>;

Tokens LikeTokens(std::string_view like) {
  Tokens out;
  for (std::size_t i = 0; i < like.size(); ++i) {
    const char c = like[i];
    if (c == '\\' && i + 1 < like.size()) {
      out.push_back(static_cast<unsigned char>(like[++i]));
    } else if (c == '%') {
      out.push_back(-1);
    } else if (c == '_') {
      out.push_back(-2);
    } else {
      out.push_back(static_cast<unsigned char>(c));
    }
  }
  return out;
}

// What the glob means, lower-cased: "*" any run, "?" one character, "\\*"
// and "\\?" literal; without wildcards in contains mode, anywhere in the text.
Tokens ExpectedTokens(std::string_view glob, bool contains) {
  if (glob.empty() || glob == "*") return {-1};
  Tokens out;
  bool wildcard = false;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '\\' && i + 1 < glob.size() && (glob[i + 1] == '*' || glob[i + 1] == '?')) {
      out.push_back(glob[++i]);
    } else if (c == '*' || c == '?') {
      wildcard = true;
      out.push_back(c == '*' ? -1 : -2);
    } else {
      out.push_back(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  if (!wildcard && contains) {
    out.insert(out.begin(), -1);
    out.push_back(-1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  querybuilder::QueryRequest request;
  if (rec::FromJSON(text, request)) return 0;
  querybuilder::Query q = Builder().NewQuery();
  q.SetRequest(std::move(request));
  q.SetLikeContainsMode(size % 2 == 0);
  FUZZ_CHECK(q.GetPage() >= 1 && q.GetPageSize() >= 1, std::string(text));

  for (const auto& [name, dialect] : {std::pair{"sqlite", db::Dialect::kSQLite}, std::pair{"postgres", db::Dialect::kPostgres}}) {
    q.SetDialect(name);
    auto where = q.BuildWhereClause();
    if (where.ok()) {
      const std::string rest = StripDeclared(where->sql);
      FUZZ_CHECK(rest.find_first_not_of(" ()") == std::string::npos, where->sql);
      FUZZ_CHECK(CountPlaceholders(where->sql) == where->args.size(), where->sql);
      std::string out_sql;
      db::Args out_args;
      auto err = db::RewritePlaceholders(dialect, where->sql, where->args, out_sql, out_args);
      FUZZ_CHECK(!err, where->sql + ": " + err.Text());
      FUZZ_CHECK(!db::CheckPlaceholders(where->sql, where->args), where->sql);
    }
    auto order = q.BuildOrderClause();
    if (order.ok() && !order->empty()) {
      FUZZ_CHECK(order->starts_with("name ") || order->starts_with("quantity "), *order);
      FUZZ_CHECK(order->ends_with(" ASC") || order->ends_with(" DESC"), *order);
    }
  }

  for (bool contains : {false, true}) {
    const std::string like = querybuilder::GlobToLike(text, contains);
    FUZZ_CHECK(LikeTokens(like) == ExpectedTokens(text, contains), like);
  }
  return 0;
}
