#include "zelk5/yqv/trigger/trigger.hpp"

#include <array>
#include <cctype>
#include <string_view>

#include "global/format.hpp"

namespace zelk5::yqv::trigger {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string OrDefault(const std::string& s, const char* fallback) { return s.empty() ? fallback : s; }

}  // namespace

void ScaleOutLevel::Describe(rec::Record<ScaleOutLevel>& r) {
  r.Name("trigger.ScaleOutLevel");
  r.Field("Progress", &ScaleOutLevel::Progress).Json("progress");
  r.Field("Amount", &ScaleOutLevel::Amount).Json("amount");
  r.Field("OrderType", &ScaleOutLevel::OrderType).Json("orderType");
}

void Trigger::Describe(rec::Record<Trigger>& r) {
  r.Name("trigger.Trigger").Table(kTableName);
  r.Field("ID", &Trigger::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Trigger::UserID).Json("userId").NotNull().Index();
  r.Field("AccountID", &Trigger::AccountID).Json("accountId").NotNull();
  r.Field("RangeType", &Trigger::RangeType).Json("rangeType").NotNull().Default("'weekday'");
  r.Field("StartDay", &Trigger::StartDay).Json("startDay").NotNull();
  r.Field("StartTime", &Trigger::StartTime).Json("startTime").NotNull();
  r.Field("EndDay", &Trigger::EndDay).Json("endDay").NotNull();
  r.Field("EndTime", &Trigger::EndTime).Json("endTime").NotNull();
  r.Field("DayOfMonth", &Trigger::DayOfMonth).Json("dayOfMonth").NotNull().Default("0");
  r.Field("CustomRangeTop", &Trigger::CustomRangeTop).Json("customRangeTop").NotNull().Default("0");
  r.Field("CustomRangeBottom", &Trigger::CustomRangeBottom).Json("customRangeBottom").NotNull().Default("0");
  r.Field("SelectedDays", &Trigger::SelectedDays).Json("selectedDays").JsonColumn();
  r.Field("Market", &Trigger::Market).Json("market").JsonColumn();
  r.Field("Timeframe", &Trigger::Timeframe).Json("timeframe").JsonColumn();
  r.Field("MaxFlips", &Trigger::MaxFlips).Json("maxFlips").NotNull().Default("1");
  r.Field("ResetStateOnLive", &Trigger::ResetStateOnLive).Json("resetStateOnLive").NotNull().Default("false");
  r.Field("AllowedDir", &Trigger::AllowedDir).Json("allowedDir").NotNull().Default("'both'");
  r.Field("ReqBreakoutDelta", &Trigger::ReqBreakoutDelta).Json("reqBreakoutDelta").NotNull().Default("0.0");
  r.Field("MaxBreakoutDelta", &Trigger::MaxBreakoutDelta).Json("maxBreakoutDelta").NotNull().Default("3.0");
  r.Field("TpMultiple", &Trigger::TpMultiple).Json("tpMultiple").NotNull().Default("1.0");
  r.Field("TpFromClose", &Trigger::TpFromClose).Json("tpFromClose").NotNull().Default("false");
  r.Field("RiskAmount", &Trigger::RiskAmount).Json("riskAmount").NotNull().Default("100.0");
  r.Field("HardStopMultiple", &Trigger::HardStopMultiple).Json("hardStopMultiple").NotNull().Default("1.0");
  r.Field("ScaleOutEnabled", &Trigger::ScaleOutEnabled).Json("scaleOutEnabled").NotNull().Default("false");
  r.Field("ScaleOutLevels", &Trigger::ScaleOutLevels).Json("scaleOutLevels").JsonColumn();
  r.Field("Enabled", &Trigger::Enabled).Json("enabled").NotNull().Default("true");
  r.Field("CreatedAt", &Trigger::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &Trigger::UpdatedAt).Json("updatedAt");
  r.Field("DeletedAt", &Trigger::DeletedAt).NoJson().Index().SoftDelete();
  r.Field("ExecutionState", &Trigger::ExecutionState).Json("executionState").NoColumn();
}

void ApplyInsertDefaults(Trigger& t) {
  if (t.RangeType.empty()) t.RangeType = "weekday";
  if (t.MaxFlips == 0) t.MaxFlips = 1;
  if (t.AllowedDir.empty()) t.AllowedDir = "both";
  if (t.MaxBreakoutDelta == 0) t.MaxBreakoutDelta = 3.0;
  if (t.TpMultiple == 0) t.TpMultiple = 1.0;
  if (t.RiskAmount == 0) t.RiskAmount = 100.0;
  if (t.HardStopMultiple == 0) t.HardStopMultiple = 1.0;
  if (!t.Enabled) t.Enabled = true;
}

std::string ShortDayName(const std::string& day) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDays{{
      {"monday", "Mon"},
      {"tuesday", "Tue"},
      {"wednesday", "Wed"},
      {"thursday", "Thu"},
      {"friday", "Fri"},
      {"saturday", "Sat"},
      {"sunday", "Sun"},
  }};
  std::string lower = Lower(day);
  for (const auto& [name, short_name] : kDays) {
    if (lower == name) return std::string(short_name);
  }
  return day;
}

std::string Ordinal(int n) {
  const char* suffix = "th";
  int mod100 = n % 100;
  if (mod100 < 0) mod100 = -mod100;
  if (mod100 != 11 && mod100 != 12 && mod100 != 13) {
    switch (mod100 % 10) {
      case 1: suffix = "st"; break;
      case 2: suffix = "nd"; break;
      case 3: suffix = "rd"; break;
      default: break;
    }
  }
  return ::global::Sprintf("%d%s", n, suffix);
}

std::string Trigger::FormatTimeRange() const {
  const std::string type = RangeType.empty() ? "weekday" : RangeType;
  if (type == "monthly") {
    return ::global::Sprintf("%s of month %s - %s", Ordinal(DayOfMonth == 0 ? 1 : DayOfMonth),
                           OrDefault(StartTime, "00:00"), OrDefault(EndTime, "23:59"));
  }
  if (type == "multi_weekday") {
    if (SelectedDays.empty()) return "No days selected";
    std::string days;
    for (const auto& d : SelectedDays) {
      if (!days.empty()) days += ", ";
      days += ShortDayName(d);
    }
    return ::global::Sprintf("%s %s - %s", days, OrDefault(StartTime, "00:00"), OrDefault(EndTime, "23:59"));
  }
  if (type == "custom") {
    if (CustomRangeTop == 0 && CustomRangeBottom == 0) return "Custom (not set)";
    return ::global::Sprintf("Custom: %g / %g", CustomRangeTop, CustomRangeBottom);
  }
  if (StartDay.empty() || StartTime.empty() || EndDay.empty() || EndTime.empty()) return "Not configured";
  std::string start = ShortDayName(StartDay);
  std::string end = ShortDayName(EndDay);
  if (start == end) return ::global::Sprintf("%s %s - %s", start, StartTime, EndTime);
  return ::global::Sprintf("%s %s - %s %s", start, StartTime, end, EndTime);
}

}  // namespace zelk5::yqv::trigger
