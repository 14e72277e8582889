// User-Agent headers: global::ParseUserAgent and FormatUserAgent.
//
// Invariants: the summary is never empty, names the parsed browser, and
// carries "[Bot]" exactly when the parser saw a bot.

#include <cstddef>
#include <cstdint>
#include <string>

#include "global/useragent.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header = fuzz::AsText(data, size);
  const global::UserAgent ua = global::ParseUserAgent(header);
  const std::string summary = global::FormatUserAgent(header);
  FUZZ_CHECK(!summary.empty(), std::string(header));
  if (!ua.browser.empty()) FUZZ_CHECK(summary.find(ua.browser) != std::string::npos, summary);
  FUZZ_CHECK(ua.bot == summary.ends_with("[Bot]"), summary);
  return 0;
}
