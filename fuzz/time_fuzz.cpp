// Times from text: global::Parse and ParseInLocation with Go layouts,
// ParseRFC3339, Time::Format, and the JSON form of times.
//
// The input is "<layout>\n<value>", or a value alone, which is then parsed
// with each of the standard layouts. Invariants: any parsed time written
// with String() parses back as RFC 3339 to the same instant and offset, and
// its JSON form reads back to the same instant; for the standard layouts, a
// parsed time written with the layout parses again to a time that writes
// the same text. (Arbitrary layouts may be ambiguous, "1" next to "2" say,
// as Go's are, so only the first invariant holds for them.)

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "global/time.hpp"
#include "support/check.hpp"

namespace {

constexpr const char* kLayouts[] = {
    global::kRFC3339, global::kRFC3339Nano, global::kDateTime, global::kDateOnly, global::kTimeOnly,
    "Mon, 02 Jan 2006 15:04:05 -0700", "Mon Jan _2 15:04:05 MST 2006", "02.01.2006 15:04", "Jan _2 15:04:05.000000",
    "2006-01-02T15:04:05.000Z07:00", "3:04PM", "20060102150405",
};

const global::Location& NewYork() {
  static const global::Location* loc = [] {
    auto l = global::LoadLocation("America/New_York");
    return new global::Location(l.ok() ? *l : global::Location::UTC());
  }();
  return *loc;
}

// The parser takes offset hours up to 24 and minutes up to 60, as people
// write them, so "-24:60" is an offset of 25 hours; written back as "-25:00"
// its hour is beyond the 24 the parser takes, so no text of such a time
// parses back. (Go's parser does the same, and its RFC 3339 writer refuses
// such an offset.)
bool OffsetReadsBack(const global::Time& t) {
  return t.Zone().offset > -25 * 3600 && t.Zone().offset < 25 * 3600;
}

// Format(Parse(Format(t))) == Format(t) for a time that the standard
// `layout` parsed.
void CheckStable(std::string_view layout, const global::Time& t) {
  const std::string s = t.Format(layout);
  if (!OffsetReadsBack(t)) return;
  auto again = global::Parse(layout, s);
  FUZZ_CHECK(again.ok(), std::string(layout) + " | " + s);
  FUZZ_CHECK(again->Format(layout) == s, std::string(layout) + " | " + s + " | " + again->Format(layout));
}

void CheckRFC3339(const global::Time& t) {
  const std::string s = t.String();
  auto back = global::ParseRFC3339(s);
  if (t.Year() < 0 || t.Year() > 9999) return;  // RFC 3339 has four-digit years
  // Offsets with seconds (local mean time before 1900 in IANA zones) lose
  // them in RFC 3339's hh:mm.
  if (t.Zone().offset % 60 != 0) return;
  if (!OffsetReadsBack(t)) return;
  FUZZ_CHECK(back.ok(), s);
  FUZZ_CHECK(back->Equal(t), s + " -> " + back->String());
  FUZZ_CHECK(back->Zone().offset == t.Zone().offset, s);
  FUZZ_CHECK(back->String() == s, s);
  nlohmann::json j = t;
  global::Time from_json = j.get<global::Time>();
  FUZZ_CHECK(from_json.Equal(t), j.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 512) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos) {
    for (const char* layout : kLayouts) {
      auto t = global::Parse(layout, text);
      if (!t.ok()) continue;
      CheckStable(layout, *t);
      CheckRFC3339(*t);
      if (std::string_view(layout) == global::kRFC3339Nano && OffsetReadsBack(*t)) {
        auto back = global::ParseRFC3339(t->String());
        FUZZ_CHECK(back.ok() && back->Equal(*t), t->String());
      }
    }
    if (auto t = global::ParseInLocation(global::kDateTime, text, NewYork()); t.ok()) {
      CheckRFC3339(*t);
      FUZZ_CHECK(t->Loc() == NewYork(), t->String());
    }
    return 0;
  }
  const std::string_view layout = text.substr(0, nl);
  const std::string_view value = text.substr(nl + 1);
  if (auto t = global::Parse(layout, value); t.ok()) {
    CheckRFC3339(*t);
    (void)t->Format(layout);
  }
  if (auto t = global::ParseInLocation(layout, value, NewYork()); t.ok()) CheckRFC3339(*t);
  return 0;
}
