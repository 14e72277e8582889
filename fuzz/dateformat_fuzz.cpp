// Date patterns as users type them ("DD.MM.YYYY HH:mm"):
// global::HumanDateFormatToLayout, then Time::Format and Parse with the
// layout it gives.
//
// The input is a pattern as it stands (any bytes), and is also read as a
// list of choices that builds a well-formed pattern: tokens, at most one per
// calendar field, each followed by a separator (never "." after the
// seconds, which Go's parser reads as the start of a fraction). Invariants: the named
// patterns give their fixed layouts in any case; for a well-formed pattern
// that names a whole date (or no weekday), text written for fixed times in
// three zones parses back to a time that writes the same text.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "global/dateformat.hpp"
#include "global/time.hpp"
#include "support/check.hpp"

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

enum Field { kYear, kMonth, kDay, kWeekday, kHour, kMinute, kSecond, kHalf, kZone, kFields };

struct HumanToken {
  const char* text;
  Field field;
};

constexpr HumanToken kTokens[] = {
    {"YYYY", kYear}, {"YY", kYear},     {"MMMM", kMonth},  {"MMM", kMonth},  {"MM", kMonth},  {"M", kMonth},
    {"DD", kDay},    {"D", kDay},       {"dddd", kWeekday}, {"ddd", kWeekday}, {"HH", kHour},  {"H", kHour},
    {"hh", kHour},   {"h", kHour},      {"mm", kMinute},   {"m", kMinute},   {"ss", kSecond}, {"s", kSecond},
    {"AMPM", kHalf}, {"ap", kHalf},     {"Z", kZone},
};
constexpr const char* kSeparators[] = {" ", ".", "-", "/", ":", ", ", "T", " at "};

const global::Time kTimes[] = {
    global::Time::Date(2024, 3, 1, 9, 30, 5, 123456789, global::Location::UTC()),
    global::Time::Date(1999, 12, 31, 23, 59, 59, 0, global::FixedZone("IST", 5 * 3600 + 1800)),
    global::Time::Date(2006, 1, 2, 15, 4, 5, 0, global::FixedZone("", -7 * 3600)),
    global::Time(),
};

void CheckRoundTrip(const std::string& pattern) {
  const std::string layout = global::HumanDateFormatToLayout(pattern);
  for (const global::Time& t : kTimes) {
    const std::string s = t.Format(layout);
    auto back = global::Parse(layout, s);
    FUZZ_CHECK(back.ok(), pattern + " | " + layout + " | " + s + " | " + (back.ok() ? "" : back.error().Text()));
    FUZZ_CHECK(back->Format(layout) == s, pattern + " | " + layout + " | " + s + " | " + back->Format(layout));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256) return 0;
  const std::string_view pattern = fuzz::AsText(data, size);
  const std::string layout = global::HumanDateFormatToLayout(pattern);
  const std::string lower = Lower(pattern);
  if (lower == "iso" || lower == "iso8601" || lower == "rfc3339") FUZZ_CHECK(layout == global::kRFC3339, layout);
  if (lower == "short") FUZZ_CHECK(layout == global::kDateOnly, layout);
  for (const global::Time& t : kTimes) (void)global::Parse(layout, t.Format(layout));

  // The same bytes as choices: token, separator, token, separator, ...
  std::string built;
  bool used[kFields] = {};
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const HumanToken& tok = kTokens[data[i] % std::size(kTokens)];
    if (used[tok.field]) continue;
    used[tok.field] = true;
    built += tok.text;
    std::string_view sep = kSeparators[data[i + 1] % std::size(kSeparators)];
    // Seconds followed by "." and digits read as a fraction (Go's rule).
    if (tok.field == kSecond && sep == ".") sep = ":";
    built += sep;
  }
  // A weekday read without the whole date is not checked on parsing, and a
  // named pattern is not built from tokens.
  const bool whole_date = used[kYear] && used[kMonth] && used[kDay];
  const std::string built_lower = Lower(built);
  if (!built.empty() && (whole_date || !used[kWeekday]) && built_lower != "short" && built_lower != "time") {
    CheckRoundTrip(built);
  }
  return 0;
}
