#include "querybuilder/querybuilder.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "db/db_fixture.hpp"
#include "db/schema.hpp"

namespace {

using querybuilder::GlobToLike;

const querybuilder::QueryBuilder& Builder() {
  static const auto b = [] {
    querybuilder::QueryBuilder qb;
    qb.AddField("name", {"=", "LIKE", "NOT_LIKE", "IN", "IS_NULL"});
    qb.AddFieldWithMapping("qty", "quantity", {">", "<=", "IN", "NOT_IN"});
    qb.AddField("tags", {"JSON_CONTAINS"});
    qb.AddField("owner", {"="});
    qb.AddField("odd", {"=", "CONTAINS"});  // CONTAINS is no operator of the table
    qb.AddOrderField("name");
    qb.AddOrderFieldWithMapping("qty", "quantity");
    return qb;
  }();
  return b;
}

TEST(GlobToLike, TranslatesWildcardsAndEscapesLikeSpecials) {
  struct Case {
    std::string glob;
    bool contains;
    std::string want;
  };
  std::vector<Case> cases = {
      {"abc", true, "%abc%"},    {"ab*", true, "ab%"},      {"a_b", true, "%a\\_b%"}, {"A\\*B", true, "%a*b%"},
      {"", true, "%"},           {"*", false, "%"},         {"abc", false, "abc"},    {"a?c", false, "a_c"},
      {"50%", false, "50\\%"},   {"a\\b", false, "a\\\\b"}, {"\\?x*", true, "?x%"},   {"MiXeD*", false, "mixed%"},
      // Control bytes are text like any other, not wildcards of their own.
      {"a\x01" "b", false, "a\x01" "b"}, {"\x02?", false, "\x02_"}, {"\x01\x02", true, "%\x01\x02%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.glob);
    EXPECT_EQ(GlobToLike(c.glob, c.contains), c.want);
  }
}

TEST(Validate, RefusesWhatTheBuilderDidNotDeclare) {
  struct Case {
    std::string name;
    querybuilder::Filter filter;
    std::string order;
    std::string want;
  };
  std::vector<Case> cases = {
      {"unknown field", {"secret", "=", 1}, "", "field 'secret' is not allowed for filtering"},
      {"injection as field", {"name; DROP TABLE users", "=", 1}, "",
       "field 'name; DROP TABLE users' is not allowed for filtering"},
      {"operator of the table but not declared", {"owner", "LIKE", "a"}, "",
       "operator 'LIKE' is not allowed for field 'owner'"},
      {"declared but unknown operator", {"odd", "CONTAINS", "a"}, "", "unknown operator 'CONTAINS'"},
      {"order key", {"name", "=", "a"}, "name DESC; --", "order field 'name DESC; --' is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = Builder().NewQuery();
    querybuilder::QueryRequest r;
    r.FilterGroup.Groups.push_back(querybuilder::FilterGroup{.Filters = {c.filter}});
    r.OrderBy = c.order;
    q.SetRequest(r);
    auto w = q.BuildWhereClause();
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().Text(), c.want);
  }
}

TEST(BuildWhereClause, JoinsFiltersBeforeGroupsWithArgumentsInTheSameOrder) {
  querybuilder::QueryRequest r;
  ASSERT_FALSE(rec::FromJSON(R"({
    "filterGroup": {"logic": "OR",
      "filters": [{"field": "name", "operator": "LIKE", "value": "ab*"},
                  {"field": "name", "operator": "IS_NULL"}],
      "groups": [{"logic": "or", "filters": [{"field": "qty", "operator": ">", "value": 2},
                                             {"field": "qty", "operator": "IN", "value": [1, 2]}]},
                 {"filters": []}]}})",
                             r));
  auto q = Builder().NewQuery();
  q.SetRequest(r);
  auto w = q.BuildWhereClause();
  ASSERT_TRUE(w.ok()) << w.error().Text();
  EXPECT_EQ(w->sql, "name LIKE ? ESCAPE '\\' OR name IS NULL OR (quantity > ? AND quantity IN (?))");
  ASSERT_EQ(w->args.size(), 3u);
  EXPECT_EQ(w->args[0], db::Value("ab%"));
  EXPECT_EQ(w->args[1], db::Value(2));
  EXPECT_EQ(w->args[2], db::Value(std::vector<int>{1, 2}));

  auto empty = Builder().NewQuery().BuildWhereClause();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->sql, "");
}

TEST(BuildWhereClause, JsonContainsIsWrittenPerDialect) {
  auto q = Builder().NewQuery();
  q.AddFilter("tags", "JSON_CONTAINS", "red");
  auto lite = q.BuildWhereClause();
  ASSERT_TRUE(lite.ok());
  EXPECT_EQ(lite->sql, "EXISTS (SELECT 1 FROM json_each(tags) WHERE value = ?)");
  EXPECT_EQ(lite->args[0], db::Value("red"));
  q.SetDialect("postgres");
  auto pg = q.BuildWhereClause();
  ASSERT_TRUE(pg.ok());
  EXPECT_EQ(pg->sql, "(tags::jsonb) @> ?::jsonb");
  EXPECT_EQ(pg->args[0], db::Value(R"(["red"])"));
}

TEST(BuildOrderClause, DescendingOnlyForDesc) {
  struct Case {
    std::string dir;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"desc", "quantity COLLATE NOCASE DESC"},
                                         {"DESC", "quantity COLLATE NOCASE DESC"},
                                         {"up", "quantity COLLATE NOCASE ASC"},
                                         {"", "quantity COLLATE NOCASE ASC"}}) {
    SCOPED_TRACE(c.dir);
    auto q = Builder().NewQuery();
    querybuilder::QueryRequest r;
    r.OrderBy = "qty";
    r.OrderDir = c.dir;
    q.SetRequest(r);
    EXPECT_EQ(*q.BuildOrderClause(), c.want);
  }
  EXPECT_EQ(*Builder().NewQuery().BuildOrderClause(), "");
}

TEST(Paging, DefaultsApplyBelowOne) {
  auto q = Builder().NewQuery();
  EXPECT_EQ(q.GetPage(), 1);
  EXPECT_EQ(q.GetPageSize(), 50);
  querybuilder::QueryRequest r;
  r.Page = 0;
  r.PageSize = -3;
  q.SetRequest(r);
  EXPECT_EQ(q.GetPage(), 1);
  EXPECT_EQ(q.GetPageSize(), 50);
}

TEST(Paging, ResolvePageClampsAndTheOffsetNeverWraps) {
  struct Case {
    std::string name;
    std::int64_t page, size;
    int want_page, want_size;
    std::int64_t want_offset;
  };
  std::vector<Case> cases = {
      {"ordinary", 3, 10, 3, 10, 20},
      {"zero", 0, 0, 1, 10, 0},
      {"negative", -5, -1, 1, 10, 0},
      {"most negative", INT64_MIN, INT64_MIN, 1, 10, 0},
      {"export-sized page", 2, 100000, 2, 100000, 100000},
      {"largest int page, 32-bit product wraps", INT_MAX, 2, INT_MAX, 2, 4294967292},
      {"product of exactly 2^32", 1073741825, 4, 1073741825, 4, 4294967296},
      {"both largest int", INT_MAX, INT_MAX, INT_MAX, INT_MAX, 4611686011984936962},
      {"both INT64_MAX", INT64_MAX, INT64_MAX, INT_MAX, INT_MAX, 4611686011984936962},
      {"size INT64_MAX", 2, INT64_MAX, 2, INT_MAX, INT_MAX},
      {"page past int", std::int64_t{INT_MAX} + 1, 1, INT_MAX, 1, INT_MAX - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = querybuilder::ResolvePage(c.page, c.size, 10);
    EXPECT_EQ(w.page, c.want_page);
    EXPECT_EQ(w.size, c.want_size);
    EXPECT_EQ(w.offset, c.want_offset);
  }
}

TEST(Paging, PageCountRoundsUpWithoutOverflow) {
  struct Case {
    std::int64_t count;
    int size;
    int want;
  };
  for (const auto& c : std::vector<Case>{{25, 10, 3}, {30, 10, 3}, {0, 10, 0}, {1, INT_MAX, 1},
                                         {INT64_MAX, INT_MAX, INT_MAX}, {INT64_MAX, 1, INT_MAX},
                                         {std::int64_t{INT_MAX} * 3, INT_MAX, 3}}) {
    SCOPED_TRACE(std::to_string(c.count) + " / " + std::to_string(c.size));
    EXPECT_EQ(querybuilder::PageCount(c.count, c.size), c.want);
  }
}

TEST(Paging, RequestValuesPastIntAreRefusedWhenDecoded) {
  struct Case {
    std::string body;
    std::string want_err;  // empty: decodes
  };
  std::vector<Case> cases = {
      {R"({"page": 9223372036854775807, "pageSize": 10})", "json: number out of range for field page of type int"},
      {R"({"page": 1, "pageSize": 2147483648})", "json: number out of range for field pageSize of type int"},
      {R"({"page": -9223372036854775808, "pageSize": 10})", "json: number out of range for field page of type int"},
      {R"({"page": 2147483647, "pageSize": -1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    querybuilder::QueryRequest r;
    auto err = rec::FromJSON(c.body, r);
    EXPECT_EQ(err ? err.Text() : "", c.want_err);
  }
}

// ---- nesting depth ----

// A request whose filter sits `depth` groups below the top group.
querybuilder::QueryRequest Nested(int depth) {
  querybuilder::FilterGroup g;
  g.Filters.push_back({"name", "=", "x"});
  for (int i = 0; i < depth; ++i) {
    querybuilder::FilterGroup outer;
    outer.Groups.push_back(std::move(g));
    g = std::move(outer);
  }
  querybuilder::QueryRequest r;
  r.FilterGroup = std::move(g);
  return r;
}

TEST(Nesting, GroupsNestUpToTheCapAndNoFurther) {
  constexpr int kCap = querybuilder::kMaxGroupDepth;
  const std::string refused = "filter groups are nested deeper than 32 levels";
  struct Case {
    int depth;
    std::string want_err;
  };
  for (const auto& c : std::vector<Case>{{1, ""}, {kCap, ""}, {kCap + 1, refused}, {100'000, refused}}) {
    SCOPED_TRACE(c.depth);
    auto q = Builder().NewQuery();
    q.SetRequest(Nested(c.depth));
    EXPECT_EQ(q.Validate() ? q.Validate().Text() : "", c.want_err);
    auto w = q.BuildWhereClause();
    if (!c.want_err.empty()) {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error().Text(), c.want_err);
      continue;
    }
    ASSERT_TRUE(w.ok()) << w.error().Text();
    EXPECT_EQ(w->sql, std::string(c.depth, '(') + "name = ?" + std::string(c.depth, ')'));
    ASSERT_EQ(w->args.size(), 1u);
  }
}

TEST(Nesting, DeepRequestsAreReplacedAndFreedSafely) {
  auto q = Builder().NewQuery();
  q.SetRequest(Nested(100'000));
  q.SetRequest(Nested(100'000));  // replaces the first one
  ASSERT_TRUE(q.Validate());
  q = Builder().NewQuery();  // assigning over a deep request
  EXPECT_FALSE(q.Validate());
  q.SetRequest(Nested(100'000));
  querybuilder::Query moved(std::move(q));
  EXPECT_TRUE(moved.Validate());
}  // and destroying one

TEST(Nesting, DecodedRequestsDeeperThanTheCapAreRefused) {
  std::string body = R"({"filterGroup": )";
  constexpr int kDepth = 200;
  for (int i = 0; i < kDepth; ++i) body += R"({"filters": [], "groups": [)";
  body += R"({"filters": [{"field": "name", "operator": "=", "value": "x"}]})";
  for (int i = 0; i < kDepth; ++i) body += "]}";
  body += "}";
  querybuilder::QueryRequest r;
  ASSERT_FALSE(rec::FromJSON(body, r));
  auto q = Builder().NewQuery();
  q.SetRequest(std::move(r));
  auto w = q.BuildWhereClause();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Text(), "filter groups are nested deeper than 32 levels");
}

// ---- Execute against both engines ----

struct Part {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t Quantity = 0;
  std::string Owner;
  std::vector<std::string> Tags;
  static void Describe(rec::Record<Part>& r) {
    r.Name("qbtest.Part").Table("parts");
    r.Field("ID", &Part::ID).PrimaryKey();
    r.Field("Name", &Part::Name);
    r.Field("Quantity", &Part::Quantity);
    r.Field("Owner", &Part::Owner);
    r.Field("Tags", &Part::Tags);
  }
};

class ExecuteTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(db::Migrate(h_, rec::Info<Part>()));
    ASSERT_FALSE(h_.Transaction([&](const db::DB& tx) -> global::Error {
      for (int i = 1; i <= 25; ++i) {
        Part p{.Name = (i % 2 ? "Bolt-" : "nut_") + std::to_string(i),
               .Quantity = i,
               .Owner = i <= 20 ? "ann" : "bob",
               .Tags = i % 5 == 0 ? std::vector<std::string>{"red", "big"} : std::vector<std::string>{"blue"}};
        if (auto err = tx.Insert(p)) return err;
      }
      return {};
    }));
  }

  querybuilder::PageResult<Part> Run(querybuilder::Query& q, const querybuilder::WhereClause& scope = {}) {
    auto r = querybuilder::Execute<Part>(q, h_, scope);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : querybuilder::PageResult<Part>{};
  }
};

TEST_P(ExecuteTest, PagesCountAndOrder) {
  auto q = Builder().NewQuery();
  querybuilder::QueryRequest r;
  r.Page = 3;
  r.PageSize = 10;
  r.OrderBy = "qty";
  r.OrderDir = "desc";
  q.SetRequest(r);
  auto page = Run(q);
  EXPECT_EQ(page.TotalCount, 25);
  EXPECT_EQ(page.TotalPages, 3);
  EXPECT_EQ(page.Page, 3);
  ASSERT_EQ(page.Data.size(), 5u);
  EXPECT_EQ(page.Data[0].Quantity, 5);
  EXPECT_EQ(page.Data[4].Quantity, 1);

  r.Page = 4;
  q.SetRequest(r);
  page = Run(q);
  EXPECT_TRUE(page.Data.empty());
  EXPECT_EQ(page.TotalCount, 25);

  r.Page = 0;
  r.PageSize = 0;
  q.SetRequest(r);
  page = Run(q);
  EXPECT_EQ(page.PageSize, 10);
  EXPECT_EQ(page.Page, 1);
  ASSERT_EQ(page.Data.size(), 10u);
  EXPECT_EQ(page.Data[0].Quantity, 25);

  q.NoPagination();
  page = Run(q);
  EXPECT_EQ(page.Data.size(), 25u);
  EXPECT_EQ(page.TotalCount, 25);
  EXPECT_EQ(page.Page, 0);
  EXPECT_EQ(page.PageSize, 0);
  EXPECT_EQ(page.TotalPages, 0);
}

TEST_P(ExecuteTest, HugePagesAreEmptyAndHugeSizesReturnEverything) {
  struct Case {
    std::string name;
    int page, size;
    int want_page, want_size, want_pages;
    std::vector<std::int64_t> want_quantities;
  };
  std::vector<Case> cases = {
      {"ordinary", 3, 10, 3, 10, 3, {21, 22, 23, 24, 25}},
      {"below one", -7, -7, 1, 10, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      // (page - 1) * size wraps to -4 in 32 bits, which the database would
      // read as no offset at all and answer with the first page.
      {"largest page", INT_MAX, 2, INT_MAX, 2, 13, {}},
      {"offset of exactly 2^32", 1073741825, 4, 1073741825, 4, 7, {}},
      {"largest page and size", INT_MAX, INT_MAX, INT_MAX, INT_MAX, 1, {}},
      {"second page of the largest size", 2, INT_MAX, 2, INT_MAX, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = Builder().NewQuery();
    querybuilder::QueryRequest r;
    r.Page = c.page;
    r.PageSize = c.size;
    r.OrderBy = "qty";
    q.SetRequest(r);
    auto page = Run(q);
    EXPECT_EQ(page.TotalCount, 25);
    EXPECT_EQ(page.Page, c.want_page);
    EXPECT_EQ(page.PageSize, c.want_size);
    EXPECT_EQ(page.TotalPages, c.want_pages);
    std::vector<std::int64_t> got;
    for (const auto& p : page.Data) got.push_back(p.Quantity);
    EXPECT_EQ(got, c.want_quantities);
  }

  auto q = Builder().NewQuery();
  querybuilder::QueryRequest r;
  r.Page = 1;
  r.PageSize = INT_MAX;
  q.SetRequest(r);
  EXPECT_EQ(Run(q).Data.size(), 25u);
}

TEST_P(ExecuteTest, FiltersMatchAndValuesStayArguments) {
  auto q = Builder().NewQuery();
  q.SetLikeContainsMode(true);
  q.AddFilter("name", "LIKE", "BOLT-1");  // contains, without regard to case
  auto page = Run(q);
  ASSERT_EQ(page.Data.size(), 6u);  // 1, 11, 13, 15, 17, 19
  q = Builder().NewQuery();
  q.AddFilter("name", "LIKE", "nut\\_*");
  EXPECT_EQ(Run(q).Data.size(), 0u);  // "\_" stays a backslash and an underscore: no match
  q = Builder().NewQuery();
  q.AddFilter("name", "LIKE", "nut_*");  // "_" is literal
  EXPECT_EQ(Run(q).Data.size(), 12u);

  q = Builder().NewQuery();
  q.AddFilter("qty", "IN", json::Value::array({2, 4, 99}));
  EXPECT_EQ(Run(q).Data.size(), 2u);
  q = Builder().NewQuery();
  q.AddFilter("tags", "JSON_CONTAINS", "red");
  EXPECT_EQ(Run(q).Data.size(), 5u);

  q = Builder().NewQuery();
  q.AddFilter("name", "=", "x' OR '1'='1");
  EXPECT_EQ(Run(q).Data.size(), 0u);

  // The caller's own restriction comes first and holds.
  q = Builder().NewQuery();
  q.AddFilter("qty", ">", 18);
  auto mine = Run(q, {.sql = "owner = ?", .args = {"ann"}});
  EXPECT_EQ(mine.Data.size(), 2u);  // 19 and 20
}

INSTANTIATE_TEST_SUITE_P(Dialects, ExecuteTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
