#include "global/useragent.hpp"

#include <gtest/gtest.h>

namespace global {
namespace {

TEST(FormatUserAgent, SummarisesCommonBrowsers) {
  struct Case {
    const char* name;
    std::string header;
    std::string want;
  };
  const Case cases[] = {
      {"no header", "", "Unknown"},
      {"chrome on windows",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36",
       "Chrome 120.0.0.0, Windows 10 (Desktop)"},
      {"edge is not chrome",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36 Edg/120.0.2210.91",
       "Edge 120.0.2210.91, Windows 10 (Desktop)"},
      {"opera is not chrome",
       "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/119.0.0.0 "
       "Safari/537.36 OPR/105.0.0.0",
       "Opera 105.0.0.0, Windows 7 (Desktop)"},
      {"firefox on linux", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
       "Firefox 121.0, Linux (Desktop)"},
      {"safari on mac",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
       "Safari/605.1.15",
       "Safari 17.1, macOS 10.15.7 (Desktop)"},
      {"safari on iphone",
       "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.1.2 Mobile/15E148 Safari/604.1",
       "Safari 17.1.2, iOS 17.1.2 (Mobile)"},
      {"chrome on iphone",
       "Mozilla/5.0 (iPhone; CPU iPhone OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "CriOS/120.0.6099.119 Mobile/15E148 Safari/604.1",
       "Chrome 120.0.6099.119, iOS 16.6 (Mobile)"},
      {"samsung internet",
       "Mozilla/5.0 (Linux; Android 13; SM-S911B) AppleWebKit/537.36 (KHTML, like Gecko) "
       "SamsungBrowser/23.0 Chrome/115.0.0.0 Mobile Safari/537.36",
       "Samsung Internet 23.0, Android 13 (Mobile)"},
      {"android tablet without Mobile",
       "Mozilla/5.0 (Linux; Android 12; SM-X700) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36",
       "Chrome 120.0.0.0, Android 12 (Desktop)"},
      {"nothing recognised", "SomethingOdd", "Unknown Browser (Desktop)"},
      {"googlebot", "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
       "Googlebot 2.1 (Desktop) [Bot]"},
      {"mobile crawler",
       "Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0.0.0 Mobile Safari/537.36 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
       "Googlebot 2.1, Android 6.0.1 (Mobile) [Bot]"},
      {"yahoo slurp", "Mozilla/5.0 (compatible; Yahoo! Slurp; http://help.yahoo.com/help/us/ysearch/slurp)",
       "Slurp (Desktop) [Bot]"},
      {"facebook preview", "facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)",
       "facebookexternalhit 1.1 (Desktop) [Bot]"},
      {"command line tool", "curl/8.4.0", "curl 8.4.0 (Desktop) [Bot]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatUserAgent(c.header), c.want);
  }
}

}  // namespace
}  // namespace global
