#include "global/dateformat.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "global/time.hpp"

namespace global {
namespace {

struct Token {
  std::string_view token;
  std::string_view layout;
};

// Sorted longest first, so "dddd" wins over "ddd" and "dd".
constexpr std::array<Token, 26> kTokens = {{
    {"dddd", "Monday"}, {"MMMM", "January"}, {"YYYY", "2006"}, {"AMPM", "PM"}, {"ampm", "pm"},
    {"ddd", "Mon"},     {"MMM", "Jan"},      {"DD", "02"},     {"dd", "02"},   {"MM", "01"},
    {"YY", "06"},       {"HH", "15"},        {"hh", "03"},     {"mm", "04"},   {"ss", "05"},
    {"AP", "PM"},       {"ap", "pm"},        {"D", "2"},       {"d", "2"},     {"M", "1"},
    {"H", "15"},        {"h", "3"},          {"m", "4"},       {"s", "5"},     {"Z", "Z07:00"},
    {"z", "Z07:00"},
}};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string HumanDateFormatToLayout(std::string_view pattern) {
  const std::string lower = Lower(pattern);
  if (lower == "iso" || lower == "iso8601" || lower == "rfc3339") return kRFC3339;
  if (lower == "datetime") return kDateTime;
  if (lower == "time") return kTimeOnly;
  if (lower == "short") return kDateOnly;

  std::string out;
  out.reserve(pattern.size() + 8);
  std::size_t i = 0;
  while (i < pattern.size()) {
    const std::string_view rest = pattern.substr(i);
    const auto match = std::find_if(kTokens.begin(), kTokens.end(),
                                    [&](const Token& t) { return rest.substr(0, t.token.size()) == t.token; });
    if (match != kTokens.end()) {
      out += match->layout;
      i += match->token.size();
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

}  // namespace global
