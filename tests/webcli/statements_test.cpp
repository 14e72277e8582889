// Cutting console text into statements: semicolons count only outside
// literals, quoted names and comments, in each dialect's own rules; the
// first keyword tells reading, writing and transaction statements apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webcli/cmddb/statements.hpp"

namespace webcli::cmddb {
namespace {

using db::Dialect;

std::vector<std::string> Texts(const std::vector<Statement>& sts) {
  std::vector<std::string> out;
  for (const auto& s : sts) out.push_back(s.SQL);
  return out;
}

struct SplitCase {
  const char* name;
  std::vector<Dialect> dialects;
  std::string text;
  std::vector<std::string> want;
};

const std::vector<Dialect> kBoth = {Dialect::kSQLite, Dialect::kPostgres};

TEST(StatementTexts, SemicolonsEndStatementsOnlyOutsideLiteralsNamesAndComments) {
  const SplitCase cases[] = {
      {"two statements", kBoth, "SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"trimmed of blanks, semicolons and control blanks at both ends", kBoth,
       " \t\f\vSELECT 1 ;;\r\n;  SELECT 2;\n", {"SELECT 1", "SELECT 2"}},
      {"empty statements are skipped", kBoth, ";;; ;", {}},
      {"semicolon in a string", kBoth, "SELECT 'a;b'; SELECT 2", {"SELECT 'a;b'", "SELECT 2"}},
      {"doubled quote in a string", kBoth, "SELECT 'it''s; fine'; SELECT 2", {"SELECT 'it''s; fine'", "SELECT 2"}},
      {"semicolon in a quoted name", kBoth, R"(SELECT 1 AS "a;b"; SELECT 2)", {R"(SELECT 1 AS "a;b")", "SELECT 2"}},
      {"doubled quote in a quoted name", kBoth, R"(SELECT 1 AS "a"";b"; SELECT 2)",
       {R"(SELECT 1 AS "a"";b")", "SELECT 2"}},
      {"semicolon in a line comment", kBoth, "SELECT 1 -- one; two\n; SELECT 2", {"SELECT 1 -- one; two", "SELECT 2"}},
      {"semicolon in a block comment", kBoth, "SELECT /* ; */ 1; SELECT 2", {"SELECT /* ; */ 1", "SELECT 2"}},
      {"a statement of comments only is skipped", kBoth, "SELECT 1; -- done;\n/* ; */", {"SELECT 1"}},
      {"line comment at the very end", kBoth, "SELECT 1 -- end", {"SELECT 1 -- end"}},
      {"backslash does not escape a standard string", kBoth, R"(SELECT 'a\'; SELECT 2)", {R"(SELECT 'a\')", "SELECT 2"}},
      {"dollar body", {Dialect::kPostgres}, "SELECT $$a;b$$; SELECT 2", {"SELECT $$a;b$$", "SELECT 2"}},
      {"tagged dollar body holding $$ and quotes", {Dialect::kPostgres},
       "DO $fn$ BEGIN PERFORM 'x;'; RAISE NOTICE $$;$$; END $fn$; SELECT 2",
       {"DO $fn$ BEGIN PERFORM 'x;'; RAISE NOTICE $$;$$; END $fn$", "SELECT 2"}},
      {"parameter and dollar inside a name start no body", {Dialect::kPostgres}, "SELECT a$b, $1; SELECT 2",
       {"SELECT a$b, $1", "SELECT 2"}},
      {"escape string takes backslashes", {Dialect::kPostgres}, R"(SELECT E'a\';b'; SELECT 2)",
       {R"(SELECT E'a\';b')", "SELECT 2"}},
      {"nested block comments", {Dialect::kPostgres}, "SELECT /* a /* ; */ ; */ 1; SELECT 2",
       {"SELECT /* a /* ; */ ; */ 1", "SELECT 2"}},
      {"dollar is plain text", {Dialect::kSQLite}, "SELECT '$' || $x; SELECT 2", {"SELECT '$' || $x", "SELECT 2"}},
      {"backquoted and bracketed names", {Dialect::kSQLite}, "SELECT 1 AS `a;b`, 2 AS [c;d]; SELECT 2",
       {"SELECT 1 AS `a;b`, 2 AS [c;d]", "SELECT 2"}},
  };
  for (const auto& c : cases) {
    for (auto d : c.dialects) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::string(db::DialectName(d)));
      EXPECT_EQ(Texts(StatementTexts(c.text, d)), c.want);
    }
  }
}

TEST(StatementTexts, TextLeftOpenBecomesOneLastStatementOfUnknownKind) {
  const SplitCase cases[] = {
      {"open string", kBoth, "SELECT 1; SELECT 'a; SELECT 3", {"SELECT 1", "SELECT 'a; SELECT 3"}},
      {"open quoted name", kBoth, "SELECT 1; SELECT \"a; ;", {"SELECT 1", "SELECT \"a"}},
      {"open block comment", kBoth, "SELECT 1;\nSELECT /* 2; 3", {"SELECT 1", "SELECT /* 2; 3"}},
      {"open dollar body", {Dialect::kPostgres}, "SELECT 1; SELECT $t$ a; b", {"SELECT 1", "SELECT $t$ a; b"}},
  };
  for (const auto& c : cases) {
    for (auto d : c.dialects) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::string(db::DialectName(d)));
      auto got = StatementTexts(c.text, d);
      EXPECT_EQ(Texts(got), c.want);
      ASSERT_FALSE(got.empty());
      EXPECT_FALSE(got.back().Known);
      EXPECT_FALSE(got.back().IsRead);
      EXPECT_EQ(got.back().Kind, StatementKind::kUnknown);
      EXPECT_TRUE(got.front().Known);
    }
  }
}

TEST(StatementTexts, FirstKeywordDecidesTheKind) {
  struct KindCase {
    std::string text;
    StatementKind want;
  };
  const KindCase cases[] = {
      {"select 1", StatementKind::kRead},
      {"  (SELECT 1) UNION (SELECT 2)", StatementKind::kRead},
      {"/* why */ -- note\nSELECT 1", StatementKind::kRead},
      {"WITH x AS (SELECT 1) SELECT * FROM x", StatementKind::kRead},
      {"EXPLAIN SELECT 1", StatementKind::kRead},
      {"values (1)", StatementKind::kRead},
      {"SHOW search_path", StatementKind::kRead},
      {"INSERT INTO t VALUES (1)", StatementKind::kWrite},
      {"update t SET a = 1", StatementKind::kWrite},
      {"DELETE FROM t", StatementKind::kWrite},
      {"CREATE TABLE t (a INT)", StatementKind::kWrite},
      {"DROP TABLE t", StatementKind::kWrite},
      {"BEGIN", StatementKind::kTransactionControl},
      {"start transaction", StatementKind::kTransactionControl},
      {"COMMIT", StatementKind::kTransactionControl},
      {"END", StatementKind::kTransactionControl},
      {"ROLLBACK", StatementKind::kTransactionControl},
      {"SAVEPOINT s", StatementKind::kTransactionControl},
      {"RELEASE s", StatementKind::kTransactionControl},
      {"copy notes FROM STDIN", StatementKind::kCopy},
      {"PRAGMA integrity_check", StatementKind::kUnknown},
      {"SELECTED", StatementKind::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = StatementTexts(c.text, Dialect::kSQLite);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Kind, c.want);
    EXPECT_EQ(got[0].IsRead, c.want == StatementKind::kRead);
    EXPECT_EQ(got[0].Known, c.want != StatementKind::kUnknown);
    EXPECT_EQ(got[0].SQL, c.text.substr(c.text.find_first_not_of(' ')));
  }
}

}  // namespace
}  // namespace webcli::cmddb
