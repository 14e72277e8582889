// Anonymous traffic against the running server writes nothing: a request
// that stores no session value leaves the session table as it was.
#include <gtest/gtest.h>

#include <string>

#include "server/running_server.hpp"
#include "sqlitesession/sqlitesession.hpp"

namespace servertest {
namespace {

std::int64_t SessionRows(const fs::path& file) {
  auto db = sqlitesession::OpenFile(file.string());
  EXPECT_TRUE(db.ok());
  if (!db.ok()) return -1;
  auto rows = db->Query("SELECT COUNT(*) FROM sessions");
  EXPECT_TRUE(rows.ok()) << rows.error().Text();
  return rows.ok() && !rows->empty() ? rows->rows[0][0].Int() : -1;
}

TEST(AnonymousTraffic, TenThousandCookielessCrumbsLeaveTheSessionTableAsItWas) {
  RunningServer server;
  ASSERT_TRUE(server.WaitReady());
  // One signed-in user, so the table is not trivially empty.
  RawClient ann(server.Port());
  ann.SignUpAndIn("ann@example.org", "annsmith", "Secret-123");
  const std::int64_t before = SessionRows(server.Dir() / "session.db");
  ASSERT_GT(before, 0);

  constexpr int kConnections = 8, kPerConnection = 1250;
  const std::string request =
      "GET /crumb HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n\r\n";
  int answered = 0;
  for (int c = 0; c < kConnections; ++c) {
    web::testing::SocketConn conn(server.Port());
    ASSERT_TRUE(conn.Connected());
    for (int i = 0; i < kPerConnection; ++i) {
      ASSERT_TRUE(conn.WriteRaw(request));
      auto res = conn.Read();
      ASSERT_TRUE(res);
      ASSERT_EQ(res->result_int(), 200u);
      ++answered;
    }
  }
  EXPECT_EQ(answered, kConnections * kPerConnection);
  EXPECT_EQ(SessionRows(server.Dir() / "session.db"), before);
}

}  // namespace
}  // namespace servertest
