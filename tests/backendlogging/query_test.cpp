// The log query (allowed fields, literal search terms, paging), the export's
// query and file name, and the stream's subscriptions.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backendlogging/backendlogging.hpp"
#include "backendlogging/fixture.hpp"
#include "backendlogging/routes.hpp"
#include "backendlogging/stream.hpp"
#include "global/json.hpp"

namespace {

using backendlogging::LogStreamSubscription;
using backendlogging::TerminalLogRecord;
using querybuilder::QueryRequest;

class LogQueryTest : public logtest::LogStoreTest {
 protected:
  void SetUp() override {
    LogStoreTest::SetUp();
    SetBool("logging.database.enabled", false);  // only the rows below
    ASSERT_FALSE(Start());
    ASSERT_FALSE(backendlogging::InitLogDatabase());
    std::vector<TerminalLogRecord> rows;
    for (auto [level, app, msg] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"INFO", "journal", "literal a*b here"},
             {"INFO", "journal", "just ab"},
             {"WARN", "planner", "axxb and more"},
             {"ERROR", "planner", "A*B SHOUTED"},
             {"INFO", "", "a?b marks"},
             {"DEBUG", "logging", "100% done_now"},
             {"INFO", "", "100 percent done now"},
         }) {
      TerminalLogRecord r;
      r.Level = level;
      r.AppID = app;
      r.Message = msg;
      rows.push_back(r);
    }
    ASSERT_FALSE(backendlogging::StoreLogRecords(rows));
  }

  static global::Result<std::vector<std::string>> Messages(const QueryRequest& req,
                                                           const std::vector<std::string>& search) {
    auto q = backendlogging::NewLogQuery(req, search);
    auto page = querybuilder::Execute<TerminalLogRecord>(q, backendlogging::LogDB());
    if (!page.ok()) return page.error();
    std::vector<std::string> out;
    for (const auto& r : page->Data) out.push_back(r.Message);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(LogQueryTest, SearchTermsAreLiteralAndAllMustOccur) {
  struct Case {
    std::string name;
    std::vector<std::string> search;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"star is literal", {"a*b"}, {"A*B SHOUTED", "literal a*b here"}},
      {"question mark is literal", {"a?b"}, {"a?b marks"}},
      {"percent and underscore are literal", {"100%"}, {"100% done_now"}},
      {"underscore", {"done_now"}, {"100% done_now"}},
      {"two terms", {"a*b", "here"}, {"literal a*b here"}},
      {"no match", {"a*b", "axxb"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Messages({}, c.search);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(LogQueryTest, SearchKeepsTheRequestsOwnFilterGroup) {
  QueryRequest req;
  req.FilterGroup.Logic = "OR";
  req.FilterGroup.Filters = {{"level", "=", "ERROR"}, {"app_id", "IN", json::Value::array({"journal"})}};
  auto got = Messages(req, {"a*b"});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"A*B SHOUTED", "literal a*b here"}));
  req.FilterGroup.Filters = {{"level", "=", "ERROR"}};
  got = Messages(req, {"a*b"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::vector<std::string>{"A*B SHOUTED"});
}

TEST_F(LogQueryTest, FieldsOperatorsAndOrderOutsideTheListAreRefused) {
  struct Case {
    std::string name;
    querybuilder::Filter filter;
    std::string order_by;
  };
  const std::vector<Case> cases = {
      {"created_at", {"created_at", ">", "2020-01-01"}, ""},
      {"id", {"id", "=", 1}, ""},
      {"LIKE on level", {"level", "LIKE", "I*"}, ""},
      {"IN on message", {"message", "IN", json::Value::array({"x"})}, ""},
      {"= on app_id", {"app_id", "=", "journal"}, ""},
      {"order by created_at", {"level", "=", "INFO"}, "created_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryRequest req;
    req.FilterGroup.Filters = {c.filter};
    req.OrderBy = c.order_by;
    EXPECT_FALSE(Messages(req, {}).ok());
  }
  QueryRequest allowed;
  allowed.FilterGroup.Filters = {{"level", "NOT_IN", json::Value::array({"INFO", "DEBUG"})}};
  allowed.OrderBy = "app_id";
  auto got = Messages(allowed, {});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"A*B SHOUTED", "axxb and more"}));
}

TEST_F(LogQueryTest, WithoutPagingEveryMatchComesWithItsCount) {
  auto q = backendlogging::NewLogQuery({}, {"a"});
  auto page = querybuilder::Execute<TerminalLogRecord>(q, backendlogging::LogDB());
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Data.size(), 5u);
  EXPECT_EQ(page->TotalCount, 5);
  QueryRequest paged;
  paged.Page = 2;
  paged.PageSize = 3;
  paged.OrderBy = "id";
  auto q2 = backendlogging::NewLogQuery(paged, {});
  auto p2 = querybuilder::Execute<TerminalLogRecord>(q2, backendlogging::LogDB());
  ASSERT_TRUE(p2.ok());
  EXPECT_EQ(p2->TotalCount, 7);
  EXPECT_EQ(p2->TotalPages, 3);
  ASSERT_EQ(p2->Data.size(), 3u);
  EXPECT_EQ(p2->Data[0].Message, "A*B SHOUTED");  // the fourth row
}

TEST_F(LogQueryTest, ExportQueryAddsTheCapturesOwnLinesToAnAppFilter) {
  backendlogging::LogExportRequest req;
  req.AppIDs = {"journal", ""};
  auto q = backendlogging::BuildExportQuery(req);
  auto page = querybuilder::Execute<TerminalLogRecord>(q, backendlogging::LogDB());
  ASSERT_TRUE(page.ok()) << page.error().Text();
  std::vector<std::string> apps;
  for (const auto& r : page->Data) apps.push_back(r.AppID);
  std::sort(apps.begin(), apps.end());
  EXPECT_EQ(apps, (std::vector<std::string>{"journal", "journal", "logging"}));
}

TEST(ExportRequest, PagingOrderAndFileName) {
  struct Case {
    std::string name;
    backendlogging::LogExportRequest req;
    int page, page_size;
    std::string order_by, order_dir, file;
  };
  const global::Time at = global::Time::Date(2025, 3, 4, 9, 5, 7, 0, global::Location::Local());
  const std::vector<Case> cases = {
      {"defaults", {}, 1, 1000, "timestamp", "DESC", "backend_logs_page_1_20250304_090507.csv"},
      {"given", {.Page = 3, .PageSize = 20, .OrderBy = "level", .OrderDir = "asc"}, 3, 20, "level", "asc",
       "backend_logs_page_3_20250304_090507.csv"},
      {"all", {.ExportType = "all", .Page = 2, .PageSize = 20}, 2, 100000, "timestamp", "DESC",
       "backend_logs_all_20250304_090507.csv"},
      {"All is not all", {.ExportType = "All", .PageSize = -4}, 1, 1000, "timestamp", "DESC",
       "backend_logs_page_1_20250304_090507.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = backendlogging::BuildExportQuery(c.req);
    EXPECT_EQ(q.Request().Page, c.page);
    EXPECT_EQ(q.Request().PageSize, c.page_size);
    EXPECT_EQ(q.Request().OrderBy, c.order_by);
    EXPECT_EQ(q.Request().OrderDir, c.order_dir);
    EXPECT_TRUE(q.Request().FilterGroup.Filters.empty()) << "no app filter without app IDs";
    EXPECT_EQ(backendlogging::ExportFilename(c.req, at), c.file);
  }
}

TEST(LogStream, ARecordPassesOnlyAfterBothFilters) {
  const global::Time t0 = global::Time::Date(2025, 3, 4, 9, 0, 0, 0, global::Location::UTC());
  TerminalLogRecord r;
  r.ID = 501;
  r.Timestamp = t0;
  struct Case {
    std::string name;
    LogStreamSubscription sub;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no filters", {.UserID = 1}, true},
      {"id above", {.UserID = 1, .SinceID = 500}, true},
      {"id equal", {.UserID = 1, .SinceID = 501}, false},
      {"time equal", {.UserID = 1, .SinceTime = t0}, false},
      {"time before", {.UserID = 1, .SinceTime = t0.Add(-std::chrono::seconds(1))}, true},
      {"both, id fails", {.UserID = 1, .SinceTime = t0.Add(-std::chrono::seconds(1)), .SinceID = 600}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backendlogging::ShouldSendToUser(r, c.sub), c.want);
  }
}

TEST(LogStream, OneSubscriptionPerUserAndTheSweepDropsDisconnectedUsers) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;
  backendlogging::Subscriptions subs([&](std::uint64_t user, const TerminalLogRecord& r) { sent.push_back({user, r.ID}); });
  subs.Subscribe({.UserID = 1, .SinceID = 10});
  subs.Subscribe({.UserID = 2});
  subs.Subscribe({.UserID = 1, .SinceID = 5});  // replaces the first
  TerminalLogRecord r;
  r.ID = 7;
  subs.Broadcast(r);
  EXPECT_EQ(sent, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 7}, {2, 7}}));
  subs.DropDisconnected([] { return std::vector<std::uint64_t>{0, 2}; });
  EXPECT_FALSE(subs.Get(1));
  EXPECT_TRUE(subs.Get(2));
  subs.Unsubscribe(2);
  EXPECT_EQ(subs.Size(), 0u);
}

}  // namespace
