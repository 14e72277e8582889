#include "apps/planner/types/records.hpp"

#include "global/format.hpp"

namespace planner::types {

const global::Error kErrDateOnly = global::Error::New("invalid DateOnly");

namespace {

constexpr std::string_view kDayLayout = "2006-01-02";

global::Error ScanRefused(const std::string& type_name) {
  return global::Error::WithCause(global::Sprintf("cannot scan type %s into DateOnly", type_name), kErrDateOnly);
}

}  // namespace

DateOnly DateOnly::Of(int year, int month, int day) {
  return DateOnly(global::Time::Date(year, month, day, 0, 0, 0, 0, global::Location::UTC()));
}

std::string DateOnly::String() const { return t_.UTC().Format(kDayLayout); }

global::Result<DateOnly> DateOnly::Parse(std::string_view text) {
  auto t = global::Parse(kDayLayout, text);
  if (!t.ok()) return global::Error::WithCause(t.error().Text(), kErrDateOnly);
  return DateOnly(t->UTC());
}

global::Result<DateOnly> DateOnly::ScanDouble(double) { return ScanRefused("float64"); }

global::Result<DateOnly> DateOnly::ScanString(std::string_view text) {
  if (auto day = Parse(text); day.ok()) return day;
  // Times travel through the database layer as their RFC 3339 text.
  auto instant = global::ParseRFC3339(text);
  if (!instant.ok()) return Parse(text).error();
  return DateOnly(instant->UTC());
}

global::Error DateOnly::ScanUnsupported(std::string type_name) { return ScanRefused(type_name); }

global::Error DecodeBias(std::string_view text, Bias& out) {
  if (auto err = rec::FromJSON(text, out)) return err;
  // The facility reads an empty text as the empty value; as a day it is
  // no day at all.
  if (out.Date && out.Date->IsZero()) {
    out.Date.reset();
    return global::Error::WithCause("parsing time \"\" as \"2006-01-02\": empty text", kErrDateOnly);
  }
  return {};
}

void Tag::Describe(rec::Record<Tag>& r) {
  r.Name("types.Tag").Table("planner_tag");
  r.Field("ID", &Tag::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("Label", &Tag::Label).Json("label");
  r.Field("Color", &Tag::Color).Json("color");
  r.Field("UserID", &Tag::UserID).Json("userId").Index();
  r.Field("CalendarID", &Tag::CalendarID).Json("calendarId").Index();
}

void Calendar::Describe(rec::Record<Calendar>& r) {
  r.Name("types.Calendar").Table("planner_calendar");
  r.Field("ID", &Calendar::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Calendar::UserID).Json("userId").Index();
  r.Field("Visible", &Calendar::Visible).Json("visible");
  r.Field("Color", &Calendar::Color).Json("color");
  r.Field("Name", &Calendar::Name).Json("name");
  r.Field("Tags", &Calendar::Tags).Json("tags").NoColumn();
}

void Attachment::Describe(rec::Record<Attachment>& r) {
  r.Name("types.Attachment");
  r.Field("FileName", &Attachment::FileName).Json("fileName");
  r.Field("FileSize", &Attachment::FileSize).Json("fileSize");
  r.Field("InternalName", &Attachment::InternalName).Json("internalName");
  r.Field("MimeType", &Attachment::MimeType).Json("mimeType");
  r.Field("CreatedAt", &Attachment::CreatedAt).Json("createdAt");
}

void Event::Describe(rec::Record<Event>& r) {
  r.Name("types.Event").Table("planner_event");
  r.Field("ID", &Event::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("CalendarID", &Event::CalendarID).Json("calendarId").Index();
  r.Field("UserID", &Event::UserID).Json("userId").Index();
  r.Field("Title", &Event::Title).Json("title");
  r.Field("StartDate", &Event::StartDate).Json("startDate");
  r.Field("EndDate", &Event::EndDate).Json("endDate");
  r.Field("Notes", &Event::Notes).Json("notes");
  r.Field("ImportID", &Event::ImportID).Json("importId").Index();
  r.Field("Timezone", &Event::Timezone).Json("timezone");
  r.Field("Tags", &Event::Tags).Json("tags").NoColumn();
  r.Field("Attachments", &Event::Attachments).Json("attachments").JsonColumn();
}

std::string Event::StringID() const { return std::to_string(ID); }

void Bias::Describe(rec::Record<Bias>& r) {
  r.Name("types.Bias").Table("planner_bias");
  r.Field("ID", &Bias::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Bias::UserID).Json("userId").Index();
  r.Field("CalendarID", &Bias::CalendarID).Json("calendarId");
  r.Field("MarketID", &Bias::MarketID).Json("marketId");
  r.Field("Market", &Bias::Market).Json("market").NoColumn();
  r.Field("TimeframeID", &Bias::TimeframeID).Json("timeframeId");
  r.Field("Timeframe", &Bias::Timeframe).Json("timeframe").NoColumn();
  r.Field("Date", &Bias::Date).Json("date");
  r.Field("Bias", &Bias::Direction).Json("bias");
  r.Field("Title", &Bias::Title).Json("title");
  r.Field("Notes", &Bias::Notes).Json("notes");
  r.Field("Tags", &Bias::Tags).Json("tags").NoColumn();
  r.Field("Attachments", &Bias::Attachments).Json("attachments").JsonColumn();
}

void ReminderPattern::Describe(rec::Record<ReminderPattern>& r) {
  r.Name("types.ReminderPattern");
  r.Field("Field", &ReminderPattern::Field).Json("field");
  r.Field("Op", &ReminderPattern::Op).Json("op");
  r.Field("Value", &ReminderPattern::Value).Json("value");
}

void GlobalReminder::Describe(rec::Record<GlobalReminder>& r) {
  r.Name("types.GlobalReminder").Table("planner_global_reminders");
  r.Field("ID", &GlobalReminder::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &GlobalReminder::UserID).Json("userId").Index();
  r.Field("Enabled", &GlobalReminder::Enabled).Json("enabled");
  r.Field("Patterns", &GlobalReminder::Patterns).Json("patterns").JsonColumn();
  r.Field("LeadTimeInterval", &GlobalReminder::LeadTimeInterval).Json("leadTimeInterval").Rules("required");
  r.Field("LeadTimeValue", &GlobalReminder::LeadTimeValue).Json("leadTimeValue").Rules("required,min=0");
  r.Field("NotificationService", &GlobalReminder::NotificationService)
      .Json("notificationService")
      .JsonColumn()
      .Rules("required");
  r.Field("TriggeredForEvents", &GlobalReminder::TriggeredForEvents).Json("triggeredForEvents").JsonColumn();
}

void ImportJob::Describe(rec::Record<ImportJob>& r) {
  r.Name("types.ImportJob").Table("planner_import_jobs");
  r.Field("ID", &ImportJob::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("Name", &ImportJob::Name).Json("name").Rules("required");
  r.Field("UserID", &ImportJob::UserID).Json("userId").Index();
  r.Field("CalendarID", &ImportJob::CalendarID).Json("calendarId").Rules("required");
  r.Field("PluginRecID", &ImportJob::PluginRecID).Json("pluginRecId").Rules("required");
  r.Field("PluginID", &ImportJob::PluginID).Json("pluginId").Rules("required");
  r.Field("Enabled", &ImportJob::Enabled).Json("enabled");
  r.Field("IntervalHours", &ImportJob::IntervalHours).Json("intervalHours").Rules("required,min=1");
  r.Field("MaxDays", &ImportJob::MaxDays).Json("maxdays").Rules("required,min=1");
  r.Field("LastRun", &ImportJob::LastRun).Json("lastRun");
  r.Field("NextRun", &ImportJob::NextRun).Json("nextRun");
  r.Field("ImportThresholdDate", &ImportJob::ImportThresholdDate).Json("importThresholdDate");
  r.Field("CreatedAt", &ImportJob::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &ImportJob::UpdatedAt).Json("updatedAt");
  r.Field("Tags", &ImportJob::Tags).Json("tags").NoColumn();
  r.Field("TitlePattern", &ImportJob::TitlePattern).Json("titlePattern");
}

void EventTag::Describe(rec::Record<EventTag>& r) {
  r.Name("types.EventTag").Table(std::string(kEventTagTable));
  r.Field("EventID", &EventTag::EventID).Json("eventId").PrimaryKey();
  r.Field("TagID", &EventTag::TagID).Json("tagId").PrimaryKey();
}

void BiasTag::Describe(rec::Record<BiasTag>& r) {
  r.Name("types.BiasTag").Table(std::string(kBiasTagTable));
  r.Field("BiasID", &BiasTag::BiasID).Json("biasId").PrimaryKey();
  r.Field("TagID", &BiasTag::TagID).Json("tagId").PrimaryKey();
}

void ImportJobTag::Describe(rec::Record<ImportJobTag>& r) {
  r.Name("types.ImportJobTag").Table(std::string(kImportJobTagTable));
  r.Field("ImportJobID", &ImportJobTag::ImportJobID).Json("importJobId").PrimaryKey();
  r.Field("TagID", &ImportJobTag::TagID).Json("tagId").PrimaryKey();
}

std::vector<const rec::RecordInfo*> Models() {
  return {&rec::Info<Calendar>(), &rec::Info<Bias>(),      &rec::Info<BiasTag>(),      &rec::Info<Event>(),
          &rec::Info<EventTag>(), &rec::Info<Tag>(),       &rec::Info<GlobalReminder>(), &rec::Info<ImportJob>(),
          &rec::Info<ImportJobTag>()};
}

}  // namespace planner::types
