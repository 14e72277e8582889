// Anonymous traffic against the running server writes nothing: a request
// that stores no session value leaves the session table as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sqlitesession/sqlitesession.hpp"
#include "support/running_server.hpp"
#include "web/socket_client.hpp"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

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

// The names of the jar's cookies ("a=1; b=2" gives a and b).
std::vector<std::string> CookieNames(const std::string& header) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find("; ", pos);
    if (end == std::string::npos) end = header.size();
    const std::string pair = header.substr(pos, end - pos);
    out.push_back(pair.substr(0, pair.find('=')));
    pos = end + 2;
  }
  return out;
}

TEST(AnonymousTraffic, AnAnonymousCrumbGetsTheSessionCookieButTheRowWaitsForAValue) {
  RunningServer server;
  ASSERT_TRUE(server.WaitReady());
  const fs::path sessions = server.Dir() / "session.db";
  const std::int64_t empty = SessionRows(sessions);

  RawClient visitor(server.Port());
  visitor.RefreshCrumb();
  // The CSRF cookie is the session cookie's name with "_csrf"; both come.
  const auto names = CookieNames(visitor.CookieHeader());
  ASSERT_EQ(names.size(), 2u) << visitor.CookieHeader();
  const std::string session_cookie = names[0].ends_with("_csrf") ? names[1] : names[0];
  const std::string csrf_cookie = names[0].ends_with("_csrf") ? names[0] : names[1];
  EXPECT_EQ(csrf_cookie, session_cookie + "_csrf") << visitor.CookieHeader();

  // The same browser comes back with its cookie: still nothing stored.
  for (int i = 0; i < 3; ++i) {
    auto again = visitor.Send("GET", "/crumb");
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.headers.count("set-cookie"), 0u) << "a kept cookie is not issued again";
  }
  EXPECT_EQ(SessionRows(sessions), empty) << "anonymous traffic writes no session";

  // Signing in stores values: now the session is written.
  visitor.SignUpAndIn("vera@example.org", "verasmith", "Secret-123");
  EXPECT_GT(SessionRows(sessions), empty);
}

}  // namespace
}  // namespace testsupport
