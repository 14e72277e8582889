#include "aichat/allowlist.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aichat/internal/url.hpp"

namespace aichat {
namespace {

struct MatchCase {
  const char* name;
  std::vector<std::string> patterns;
  const char* url;
  bool want;
};

TEST(AllowListTest, MatchesURLsAgainstPatterns) {
  const std::vector<MatchCase> cases = {
      // Exact paths: one trailing slash aside, nothing below.
      {"exact path", {"https://h.example/api"}, "https://h.example/api", true},
      {"exact path, trailing slash", {"https://h.example/api"}, "https://h.example/api/", true},
      {"exact path, pattern slash", {"https://h.example/api/"}, "https://h.example/api", true},
      {"exact path, not below", {"https://h.example/api"}, "https://h.example/api/list", false},
      {"exact path, not a prefix", {"https://h.example/api"}, "https://h.example/apix", false},
      // Wildcards: a byte prefix.
      {"wildcard, its own path", {"https://h.example/api/*"}, "https://h.example/api", true},
      {"wildcard, slash", {"https://h.example/api/*"}, "https://h.example/api/", true},
      {"wildcard, below", {"https://h.example/api/*"}, "https://h.example/api/list/1", true},
      {"wildcard, byte prefix", {"https://h.example/api/*"}, "https://h.example/apix", true},
      {"wildcard, shorter", {"https://h.example/api/*"}, "https://h.example/ap", false},
      // The root.
      {"no path admits the root", {"https://h.example"}, "https://h.example/", true},
      {"no path admits the bare host", {"https://h.example"}, "https://h.example", true},
      {"no path admits nothing else", {"https://h.example"}, "https://h.example/x", false},
      {"slash admits the root", {"https://h.example/"}, "https://h.example", true},
      {"slash admits nothing else", {"https://h.example/"}, "https://h.example/x", false},
      {"star admits the root", {"https://h.example/*"}, "https://h.example", true},
      {"star admits every path", {"https://h.example/*"}, "https://h.example/a/b?c=d", true},
      // Case, scheme, port.
      {"case of the pattern", {"HTTPS://H.Example/API"}, "https://h.example/api", true},
      {"case of the URL", {"https://h.example/api"}, "HTTPS://H.EXAMPLE/Api", true},
      {"https pattern, http URL", {"https://h.example/*"}, "http://h.example/", false},
      {"http pattern, https URL", {"http://h.example/*"}, "https://h.example/", false},
      {"same port", {"https://h.example:8443/*"}, "https://h.example:8443/x", true},
      {"port missing from the URL", {"https://h.example:8443/*"}, "https://h.example/x", false},
      {"default port named", {"https://h.example/*"}, "https://h.example:443/x", false},
      {"other host", {"https://h.example/*"}, "https://g.example/", false},
      {"subdomain", {"https://h.example/*"}, "https://a.h.example/", false},
      // Query and fragment play no part.
      {"query and fragment", {"https://h.example/api"}, "https://h.example/api?x=1#top", true},
      // Patterns that never match, lists that are skipped.
      {"bare host pattern", {"h.example"}, "https://h.example/", false},
      {"bare host URL", {"h.example"}, "h.example", false},
      {"empty list", {}, "https://h.example/", false},
      {"blank patterns", {"", "   "}, "https://h.example/", false},
      {"trimmed pattern", {"  https://h.example/*\t"}, "https://h.example/x", true},
      {"unreadable pattern skipped", {"https://bad host/*", "https://h.example/*"}, "https://h.example/x", true},
      {"second pattern", {"https://a.example/*", "https://h.example/api"}, "https://h.example/api", true},
      // A path cannot climb out of an admitted prefix.
      {"dot-dot out of a wildcard", {"https://h.example/api/*"}, "https://h.example/api/../admin", false},
      {"encoded dot-dot", {"https://h.example/api/*"}, "https://h.example/api/%2e%2e/admin", false},
      {"encoded slash and dots", {"https://h.example/api/*"}, "https://h.example/api%2F..%2Fadmin", false},
      {"dot-dot staying inside", {"https://h.example/api/*"}, "https://h.example/api/a/../b", true},
      {"single dot", {"https://h.example/api"}, "https://h.example/./api", true},
      // The host is the one libcurl connects to.
      {"user info names the allowed host", {"https://h.example/*"}, "https://h.example@evil.example/", false},
      {"user info before the allowed host", {"https://h.example/*"}, "https://user:pw@h.example/x", true},
      {"two at signs", {"https://h.example/*"}, "https://a@b@h.example/", false},
      {"backslash", {"https://h.example/*"}, "https://h.example\\@evil.example/", false},
      {"space in host", {"https://h.example/*"}, "https://h.example /", false},
      {"bad escape", {"https://h.example/*"}, "https://h.example/%zz", false},
      {"not a URL", {"https://h.example/*"}, "::", false},
  };
  for (const MatchCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = WithAllowedURLs(context::Background(), tc.patterns);
    EXPECT_EQ(IsAllowedURL(c, tc.url), tc.want) << tc.url;
  }
}

TEST(AllowListTest, ContextCarriesTheParsedEntriesInOrder) {
  auto c = WithAllowedURLs(context::Background(),
                           {" https://A.example:8080/Data/* ", "", "http://b.example", "https://c.example/x/", "%%"});
  std::vector<AllowedURL> want = {
      {.scheme = "https", .host = "a.example:8080", .path = "/data", .wildcard = true},
      {.scheme = "http", .host = "b.example", .path = "/", .wildcard = false},
      {.scheme = "https", .host = "c.example", .path = "/x", .wildcard = false},
  };
  EXPECT_EQ(GetAllowedURLs(c), want);
}

TEST(AllowListTest, NoListRefusesEverything) {
  EXPECT_TRUE(GetAllowedURLs(context::Background()).empty());
  EXPECT_FALSE(IsAllowedURL(context::Background(), "https://h.example/"));
}

struct DotCase {
  const char* in;
  const char* want;
};

TEST(AllowListTest, RemovesDotSegments) {
  const std::vector<DotCase> cases = {
      {"/a/b/c/./../../g", "/a/g"}, {"/../x", "/x"}, {"/a/..", "/"}, {"/a/.", "/a/"},
      {"", ""},                     {"/", "/"},      {"/a//b", "/a//b"}, {"/..", "/"},
  };
  for (const DotCase& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(internal::RemoveDotSegments(tc.in), tc.want);
  }
}

}  // namespace
}  // namespace aichat
