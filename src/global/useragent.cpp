#include "global/useragent.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

namespace global {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Has(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// The text after `token` up to the next delimiter, or nullopt when absent.
std::optional<std::string> After(std::string_view ua, std::string_view token, std::string_view stop = " ;)(") {
  const std::size_t at = ua.find(token);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = ua.substr(at + token.size());
  return std::string(rest.substr(0, std::min(rest.find_first_of(stop), rest.size())));
}

// Product tokens of the header: "Name/1.2" pieces split at blanks, ';', '(' and ')'.
std::vector<std::string_view> Tokens(std::string_view ua) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < ua.size()) {
    const std::size_t end = std::min(ua.find_first_of(" ;()", i), ua.size());
    if (end > i) out.push_back(ua.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// Well-known automated clients whose names carry none of the generic words.
constexpr std::array<std::string_view, 14> kKnownBots = {
    "facebookexternalhit", "facebookcatalog", "ia_archiver", "mediapartners-google", "bingpreview",
    "feedfetcher",         "headlesschrome",  "curl",        "wget",                 "python-requests",
    "python-urllib",       "go-http-client",  "libwww-perl", "java",
};
constexpr std::array<std::string_view, 4> kBotWords = {"bot", "crawler", "spider", "slurp"};

bool IsBotName(std::string_view lower_name) {
  for (auto w : kBotWords) {
    if (Has(lower_name, w)) return true;
  }
  return std::find(kKnownBots.begin(), kKnownBots.end(), lower_name) != kKnownBots.end();
}

// Finds the product token that names a crawler ("Googlebot/2.1").
bool DetectBot(std::string_view ua, UserAgent& out) {
  for (std::string_view tok : Tokens(ua)) {
    if (tok.find("://") != std::string_view::npos || tok.starts_with("+")) continue;  // info URLs
    const std::size_t slash = tok.find('/');
    const std::string_view name = tok.substr(0, slash);
    if (name.empty() || !IsBotName(Lower(name))) continue;
    out.bot = true;
    out.browser = std::string(name);
    out.version = slash == std::string_view::npos ? "" : std::string(tok.substr(slash + 1));
    return true;
  }
  // A URL that mentions a bot page still marks an automated client.
  const std::string lower = Lower(ua);
  for (auto w : kBotWords) {
    if (Has(lower, w)) {
      out.bot = true;
      return true;
    }
  }
  return false;
}

void DetectBrowser(std::string_view ua, UserAgent& out) {
  struct Rule {
    std::string_view token;
    std::string_view name;
  };
  // Order matters: Chromium-based browsers also say "Chrome/", and almost
  // everything says "Safari/".
  static constexpr Rule kRules[] = {
      {"EdgA/", "Edge"},     {"EdgiOS/", "Edge"},    {"Edg/", "Edge"},
      {"Edge/", "Edge"},     {"OPR/", "Opera"},      {"OPT/", "Opera"},
      {"OPiOS/", "Opera"},   {"SamsungBrowser/", "Samsung Internet"},
      {"FxiOS/", "Firefox"}, {"Firefox/", "Firefox"}, {"CriOS/", "Chrome"},
      {"Chromium/", "Chromium"}, {"Chrome/", "Chrome"},
  };
  for (const auto& r : kRules) {
    if (auto v = After(ua, r.token)) {
      out.browser = std::string(r.name);
      out.version = *v;
      return;
    }
  }
  if (Has(ua, "Opera")) {  // Presto-era Opera reports its version separately
    out.browser = "Opera";
    out.version = After(ua, "Version/").value_or(After(ua, "Opera/").value_or(""));
    return;
  }
  if (auto v = After(ua, "MSIE ")) {
    out.browser = "Internet Explorer";
    out.version = *v;
    return;
  }
  if (Has(ua, "Trident/")) {
    out.browser = "Internet Explorer";
    out.version = After(ua, "rv:").value_or("");
    return;
  }
  if (Has(ua, "Safari/")) {
    out.browser = "Safari";
    out.version = After(ua, "Version/").value_or("");
  }
}

std::string Dotted(std::string v) {
  std::replace(v.begin(), v.end(), '_', '.');
  return v;
}

void DetectOS(std::string_view ua, UserAgent& out) {
  if (Has(ua, "Windows Phone")) {
    out.os = "Windows Phone";
  } else if (auto nt = After(ua, "Windows NT ")) {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"10.0", "Windows 10"}, {"6.3", "Windows 8.1"}, {"6.2", "Windows 8"},
        {"6.1", "Windows 7"},   {"6.0", "Windows Vista"}, {"5.1", "Windows XP"},
    };
    out.os = "Windows NT " + *nt;
    for (const auto& [v, name] : kNames) {
      if (*nt == v) out.os = std::string(name);
    }
  } else if (Has(ua, "iPhone") || Has(ua, "iPad") || Has(ua, "iPod")) {
    auto v = After(ua, "iPhone OS ");
    if (!v) v = After(ua, "CPU OS ");
    out.os = v ? "iOS " + Dotted(*v) : "iOS";
  } else if (Has(ua, "Android")) {
    auto v = After(ua, "Android ", ";)");
    out.os = v && !v->empty() ? "Android " + *v : "Android";
  } else if (auto mac = After(ua, "Mac OS X ")) {
    out.os = "macOS " + Dotted(*mac);
  } else if (Has(ua, "Macintosh")) {
    out.os = "macOS";
  } else if (Has(ua, "CrOS")) {
    out.os = "Chrome OS";
  } else if (Has(ua, "Linux")) {
    out.os = "Linux";
  } else if (Has(ua, "Windows")) {
    out.os = "Windows";
  }
}

}  // namespace

UserAgent ParseUserAgent(std::string_view header) {
  UserAgent out;
  if (header.empty()) return out;
  if (!DetectBot(header, out)) DetectBrowser(header, out);
  DetectOS(header, out);
  out.mobile = Has(header, "Mobi") || Has(header, "iPhone") || Has(header, "iPod") ||
               Has(header, "Opera Mini") || Has(header, "Windows Phone");
  return out;
}

std::string FormatUserAgent(std::string_view user_agent_header) {
  if (user_agent_header.empty()) return "Unknown";
  const UserAgent ua = ParseUserAgent(user_agent_header);
  std::string text;
  if (!ua.browser.empty()) {
    text = ua.browser;
    if (!ua.version.empty()) text += " " + ua.version;
  }
  if (!ua.os.empty()) {
    if (!text.empty()) text += ", ";
    text += ua.os;
  }
  if (text.empty()) text = "Unknown Browser";
  text += ua.mobile ? " (Mobile)" : " (Desktop)";
  if (ua.bot) text += " [Bot]";
  return text;
}

}  // namespace global
