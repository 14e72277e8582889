// URLs of the AI tools' allow list: aichat::internal::ParseURL, the patterns
// of WithAllowedURLs and IsAllowedURL. The input is a pattern, a newline and
// a URL (without a newline, the URL alone, tried against itself).
//
// Invariants: an accepted URL's host has no '@', '\', white space or control
// character (the host the list compares is the host libcurl connects to);
// resolving dot segments of an absolute path leaves none and is idempotent;
// every http or https URL with a host is admitted by itself as a pattern;
// and whenever a pattern admits a URL, scheme and host are the pattern's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "aichat/allowlist.hpp"
#include "aichat/internal/url.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLogs();
  const auto [head, rest] = fuzz::SplitLine(fuzz::AsText(data, size));
  const std::string pattern(head.empty() ? rest : head);
  const std::string url(rest);

  auto parsed = aichat::internal::ParseURL(url);
  if (parsed.ok()) {
    for (unsigned char c : parsed->host) {
      FUZZ_CHECK(c > 0x20 && c != 0x7f && c != '@' && c != '\\', url);
    }
    if (parsed->path.starts_with('/')) {
      const std::string once = aichat::internal::RemoveDotSegments(parsed->path);
      FUZZ_CHECK(aichat::internal::RemoveDotSegments(once) == once, parsed->path);
      FUZZ_CHECK(once.find("/../") == std::string::npos && once.find("/./") == std::string::npos, once);
      FUZZ_CHECK(!once.ends_with("/..") && !once.ends_with("/."), once);
    }
    if ((parsed->scheme == "http" || parsed->scheme == "https") && parsed->has_authority) {
      auto self = aichat::WithAllowedURLs(context::Background(), {url});
      FUZZ_CHECK(aichat::IsAllowedURL(self, url), url);
    }
  }

  auto c = aichat::WithAllowedURLs(context::Background(), {pattern});
  if (aichat::IsAllowedURL(c, url)) {
    FUZZ_CHECK(parsed.ok(), url);
    const std::vector<aichat::AllowedURL> entries = aichat::GetAllowedURLs(c);
    FUZZ_CHECK(entries.size() == 1, pattern);
    FUZZ_CHECK(entries[0].scheme == parsed->scheme, url);
    FUZZ_CHECK(entries[0].host == aichat::internal::Lower(parsed->host), url);
  }
  return 0;
}
