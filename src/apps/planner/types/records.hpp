#pragma once
// The planner's records: calendars, their tags, dated events and market
// biases with their attachment lists, reminder rules and import jobs, each
// in its table of the main database. The same record is the request body,
// the reply and the pushed data.
//
//   planner::types::Calendar cal{.UserID = uid, .Visible = true, .Color = "#1c56df", .Name = "Trading"};
//   h.Insert(cal);   // cal.ID set by the database
//
// Owners (`UserID`) are always set by the server from the session, never
// taken from a body. Tags of events, biases and import jobs are links in
// the three join tables, read and written by the app; the `Tags` fields
// are not columns.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "markets/markets.hpp"
#include "notifications/types.hpp"
#include "plugin_common/trading/timeframe.hpp"

namespace planner::types {

/// A calendar day held as one time value: 00:00 UTC of the day when read.
/// Its text is "YYYY-MM-DD" of the value's UTC day, in JSON (a string) and
/// in the database. Fields hold it as std::optional<DateOnly>, so that the
/// empty day is JSON null and a NULL column.
class DateOnly {
 public:
  DateOnly() = default;
  explicit DateOnly(global::Time t) : t_(t) {}
  /// 00:00 UTC of the day.
  static DateOnly Of(int year, int month, int day);

  const global::Time& Time() const { return t_; }
  bool IsZero() const { return t_.IsZero(); }
  std::string String() const;
  /// Exactly "YYYY-MM-DD"; anything else (a full time, a day that does not
  /// exist) fails.
  static global::Result<DateOnly> Parse(std::string_view text);

  // The record facility's database hooks. A stored text is a day, or the
  // database layer's RFC 3339 text of an instant, which keeps its instant
  // (shown in UTC); a float or another stored type fails with "cannot scan
  // type %T into DateOnly". A TEXT column never hands over an integer on
  // either engine; the integer hook has no error path and gives the empty
  // day.
  static DateOnly ScanNull() { return {}; }
  static DateOnly ScanInt64(std::int64_t) { return {}; }
  static global::Result<DateOnly> ScanDouble(double);
  static global::Result<DateOnly> ScanBytes(std::string_view bytes) { return ScanString(bytes); }
  static global::Result<DateOnly> ScanString(std::string_view text);
  static global::Error ScanUnsupported(std::string type_name);

  friend bool operator==(const DateOnly& a, const DateOnly& b) { return a.t_.Equal(b.t_); }

  static constexpr const char* kTypeName = "types.DateOnly";

 private:
  global::Time t_;
};

/// Wrapped by the refusals of DateOnly: "cannot scan type %T into
/// DateOnly", and the empty text of a body's day.
extern const global::Error kErrDateOnly;

struct Tag {
  std::uint64_t ID = 0;
  std::string Label;
  std::string Color;
  std::uint64_t UserID = 0;
  std::uint64_t CalendarID = 0;
  static void Describe(rec::Record<Tag>& r);
};

struct Calendar {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  bool Visible = false;
  std::string Color;
  std::string Name;
  /// The tags whose calendar is this one, when loaded with them.
  std::vector<Tag> Tags;
  static void Describe(rec::Record<Calendar>& r);
};

/// One stored file of an event or a bias; the file lies in the owner's
/// attachment directory under `InternalName`.
struct Attachment {
  std::string FileName;
  std::int64_t FileSize = 0;
  std::string InternalName;
  std::string MimeType;
  global::Time CreatedAt;
  static void Describe(rec::Record<Attachment>& r);
};

struct Event {
  std::uint64_t ID = 0;
  std::uint64_t CalendarID = 0;
  std::uint64_t UserID = 0;
  std::string Title;
  global::Time StartDate;
  global::Time EndDate;
  std::string Notes;
  /// The import job that made the event; 0 when entered by hand.
  std::uint64_t ImportID = 0;
  /// Kept with the event; times are never converted with it.
  std::string Timezone;
  std::vector<Tag> Tags;
  std::vector<Attachment> Attachments;
  static void Describe(rec::Record<Event>& r);

  std::string StringID() const;
};

/// A user's view on one market and timeframe for one day.
struct Bias {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::uint64_t CalendarID = 0;
  std::uint64_t MarketID = 0;
  std::optional<markets::Market> Market;
  std::uint64_t TimeframeID = 0;
  std::optional<plugin_common::trading::Timeframe> Timeframe;
  /// The day; absent is the empty day (JSON null, NULL).
  std::optional<DateOnly> Date;
  std::string Direction;  // JSON "bias": the client's direction text
  std::string Title;
  std::string Notes;
  std::vector<Tag> Tags;
  std::vector<Attachment> Attachments;
  static void Describe(rec::Record<Bias>& r);
};

/// Decodes a bias body: its day is null or exactly "YYYY-MM-DD" (an empty
/// text, a full time or a number fails the whole body).
global::Error DecodeBias(std::string_view text, Bias& out);

/// One condition of a reminder rule: `Field` "title" or "description",
/// `Op` "equals" or "contains".
struct ReminderPattern {
  std::string Field;
  std::string Op;
  std::string Value;
  static void Describe(rec::Record<ReminderPattern>& r);
};

struct GlobalReminder {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  bool Enabled = false;
  std::vector<ReminderPattern> Patterns;
  std::string LeadTimeInterval;
  std::int64_t LeadTimeValue = 0;
  notifications::NotificationConfig NotificationService;
  /// Kept as the client sends it; the server never reads it.
  std::map<std::string, global::Time> TriggeredForEvents;
  static void Describe(rec::Record<GlobalReminder>& r);
};

/// A scheduled import of one plugin into one calendar.
struct ImportJob {
  std::uint64_t ID = 0;
  std::string Name;
  std::uint64_t UserID = 0;
  std::uint64_t CalendarID = 0;
  std::uint64_t PluginRecID = 0;
  std::string PluginID;
  bool Enabled = false;
  std::int64_t IntervalHours = 0;
  std::int64_t MaxDays = 0;
  std::optional<global::Time> LastRun;
  std::optional<global::Time> NextRun;
  /// The start of the newest event imported so far.
  global::Time ImportThresholdDate;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  std::vector<Tag> Tags;
  std::string TitlePattern;
  static void Describe(rec::Record<ImportJob>& r);
};

// The join tables of the tag links.
struct EventTag {
  std::uint64_t EventID = 0;
  std::uint64_t TagID = 0;
  static void Describe(rec::Record<EventTag>& r);
};
struct BiasTag {
  std::uint64_t BiasID = 0;
  std::uint64_t TagID = 0;
  static void Describe(rec::Record<BiasTag>& r);
};
struct ImportJobTag {
  std::uint64_t ImportJobID = 0;
  std::uint64_t TagID = 0;
  static void Describe(rec::Record<ImportJobTag>& r);
};

inline constexpr std::string_view kEventTagTable = "planner_event_planner_tag";
inline constexpr std::string_view kBiasTagTable = "planner_bias_planner_tag";
inline constexpr std::string_view kImportJobTagTable = "planner_import_planner_tag";

/// The records whose tables the app ensures, in their order, each owner
/// followed by its join table.
std::vector<const rec::RecordInfo*> Models();

}  // namespace planner::types
