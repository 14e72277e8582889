// Cookies and tokens a browser did not get from this server, sent raw to the
// running program: whatever the request path keeps of a cookie it verified
// once, a changed, foreign or signed-out one is refused on the very request
// that carries it.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "global/json.hpp"
#include "support/running_server.hpp"

namespace testsupport {
namespace {

// "a=1; b=2" as a map of name to value.
std::map<std::string, std::string> Jar(const std::string& header) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find("; ", pos);
    if (end == std::string::npos) end = header.size();
    const std::string pair = header.substr(pos, end - pos);
    const auto eq = pair.find('=');
    out[pair.substr(0, eq)] = pair.substr(eq + 1);
    pos = end + 2;
  }
  return out;
}

struct Names {
  std::string session, csrf;
};

Names CookieNamesOf(const std::map<std::string, std::string>& jar) {
  Names n;
  for (const auto& [name, value] : jar) (name.ends_with("_csrf") ? n.csrf : n.session) = name;
  return n;
}

std::string Flip(std::string s, std::size_t at) {
  s[at] = s[at] == 'A' ? 'B' : 'A';
  return s;
}

// A request with exactly these headers: no jar, no token of the client's.
RawResponse SendAs(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::string& cookie, const std::string& token = "", const std::string& body = "") {
  RawClient raw(port);
  std::string headers;
  if (!cookie.empty()) headers += "Cookie: " + cookie + "\r\n";
  if (!token.empty()) headers += "X-CSRF-Token: " + token + "\r\n";
  return raw.Send(method, target, body, "application/json", headers);
}

std::string Crumb(std::uint16_t port, const std::string& cookie) {
  auto res = SendAs(port, "GET", "/crumb", cookie);
  EXPECT_EQ(res.status, 200) << res.body;
  auto doc = json::Parse(res.body);
  return doc.ok() ? (*doc)["data"]["crumb"].get<std::string>() : std::string();
}

std::string Username(std::uint16_t port, const std::string& cookie) {
  auto res = SendAs(port, "GET", "/api/user", cookie);
  EXPECT_EQ(res.status, 200) << res.body;
  auto doc = json::Parse(res.body);
  return doc.ok() ? (*doc)["data"]["user"]["username"].get<std::string>() : std::string();
}

class HostileCookies : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.WaitReady());
    ann_.emplace(server_.Port());
    bob_.emplace(server_.Port());
    ann_->SignUpAndIn("ann@example.org", "annsmith", "Secret-123");
    bob_->SignUpAndIn("bob@example.org", "bobjones", "Secret-456");
    ann_jar_ = Jar(ann_->CookieHeader());
    bob_jar_ = Jar(bob_->CookieHeader());
    names_ = CookieNamesOf(ann_jar_);
    ASSERT_FALSE(names_.session.empty());
    ASSERT_FALSE(names_.csrf.empty());
    ASSERT_EQ(names_.csrf, names_.session + "_csrf");
  }

  std::string Header(const std::string& session, const std::string& csrf) const {
    std::string out;
    if (!session.empty()) out = names_.session + "=" + session;
    if (!csrf.empty()) out += (out.empty() ? "" : "; ") + names_.csrf + "=" + csrf;
    return out;
  }

  RunningServer server_;
  std::optional<RawClient> ann_, bob_;
  std::map<std::string, std::string> ann_jar_, bob_jar_;
  Names names_;
};

TEST_F(HostileCookies, AChangedSessionCookieIsNotSignedInEvenRightAfterTheRealOne) {
  const std::uint16_t port = server_.Port();
  const std::string real = ann_jar_[names_.session];
  ASSERT_GT(real.size(), 16u);
  struct Case {
    const char* what;
    std::string cookie;
  };
  const Case cases[] = {
      {"a letter changed in the middle", Flip(real, real.size() / 2)},
      {"the last letter changed", Flip(real, real.size() - 1)},
      {"cut short", real.substr(0, real.size() - 4)},
      {"one letter more", real + "A"},
      {"the CSRF cookie's value", ann_jar_[names_.csrf]},
      {"not Base64", "%%%%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The real cookie is verified (and kept) just before each forgery.
    ASSERT_EQ(SendAs(port, "GET", "/api/user", Header(real, "")).status, 200);
    auto res = SendAs(port, "GET", "/api/user", Header(c.cookie, ""));
    EXPECT_EQ(res.status, 401) << res.body;
    EXPECT_EQ(res.body.find("annsmith"), std::string::npos);
  }
  EXPECT_EQ(Username(port, Header(real, "")), "annsmith");
}

TEST_F(HostileCookies, AStateChangeNeedsThisBrowsersOwnTokenAndItsUnchangedCookie) {
  const std::uint16_t port = server_.Port();
  const std::string session = ann_jar_[names_.session];
  const std::string csrf = ann_jar_[names_.csrf];
  const std::string own = Header(session, csrf);
  const std::string ann_token = Crumb(port, own);
  const std::string bob_token = Crumb(port, Header(bob_jar_[names_.session], bob_jar_[names_.csrf]));
  ASSERT_FALSE(ann_token.empty());
  ASSERT_FALSE(bob_token.empty());
  const std::string rename = R"({"username":"mallory"})";
  struct Case {
    const char* what;
    std::string cookie, token;
  };
  const Case cases[] = {
      {"another browser's token", own, bob_token},
      {"this token under another browser's CSRF cookie", Header(session, bob_jar_[names_.csrf]), ann_token},
      {"a changed CSRF cookie", Header(session, Flip(csrf, csrf.size() / 2)), ann_token},
      {"no CSRF cookie", Header(session, ""), ann_token},
      {"no token", own, ""},
      {"a token of the wrong length", own, ann_token.substr(0, ann_token.size() - 4)},
      {"a changed token", own, Flip(ann_token, ann_token.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = SendAs(port, "POST", "/api/user/username/change", c.cookie, c.token, rename);
    EXPECT_EQ(res.status, 401) << res.body;
    EXPECT_NE(res.body.find(R"("code":1027)"), std::string::npos) << res.body;
    EXPECT_EQ(Username(port, own), "annsmith");
  }
  // The same request with the browser's own token goes through.
  auto ok = SendAs(port, "POST", "/api/user/username/change", own, ann_token, rename);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Username(port, own), "mallory");
}

TEST_F(HostileCookies, ASignedOutSessionsCookieIsRefusedOnTheNextRequest) {
  const std::uint16_t port = server_.Port();
  const std::string kept = ann_->CookieHeader();
  // Warm: the cookie has been decoded and the session read many times over.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(SendAs(port, "GET", "/api/user", kept).status, 200);
  auto out = ann_->Send("GET", "/api/logout");
  ASSERT_EQ(out.status, 200) << out.body;
  // Each request on a connection of its own, so on any of the I/O threads.
  for (int i = 0; i < 8; ++i) {
    auto res = SendAs(port, "GET", "/api/user", kept);
    EXPECT_EQ(res.status, 401) << res.body;
    EXPECT_EQ(res.body.find("annsmith"), std::string::npos);
  }
  // Bob, still signed in, is not affected.
  EXPECT_EQ(Username(port, bob_->CookieHeader()), "bobjones");
}

}  // namespace
}  // namespace testsupport
