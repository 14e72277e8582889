#pragma once
// One-line summaries of a browser's User-Agent header, shown in sign-in and
// second-factor notifications.

#include <string>
#include <string_view>

namespace global {

/// What the user-agent parser recognises of a header.
struct UserAgent {
  std::string browser;   // "Chrome", "Firefox", "Safari", "Edge", "Opera", "Samsung Internet", a bot's name, ...
  std::string version;   // the browser's version as written ("120.0.6099.109"), may be empty
  std::string os;        // "Windows 10", "macOS 10.15.7", "iOS 17.1", "Android 14", "Linux", ... or empty
  bool mobile = false;
  bool bot = false;
};

/// Parses a User-Agent header. Unknown parts stay empty.
UserAgent ParseUserAgent(std::string_view header);

/// "Chrome 120.0.0.0, Windows 10 (Desktop)", "Unknown Browser (Mobile)",
/// "Googlebot 2.1 (Mobile) [Bot]"; "Unknown" for an empty header.
std::string FormatUserAgent(std::string_view user_agent_header);

}  // namespace global
