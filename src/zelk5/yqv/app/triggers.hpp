#pragma once
// The pieces of trigger and preset management that stand on their own: the
// ownership check every trigger route shares, the history purge, the rule
// deciding when a changed trigger loses its history, and the preset records
// with their one-line schedule.

#include <cstdint>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "timeframes/timeframe.hpp"
#include "zelk5/yqv/trigger/trigger.hpp"

namespace zelk5::yqv::app {

/// Triggers a user keeps (removed ones not counted): each enabled one runs a
/// strategy and a market recording, so a new one past this is refused.
inline constexpr std::size_t kMaxTriggersPerUser = 200;
/// Saved presets a user keeps, and the longest preset name in bytes.
inline constexpr std::size_t kMaxPresetsPerUser = 100;
inline constexpr std::size_t kMaxPresetName = 100;

/// A new trigger of a user who already keeps kMaxTriggersPerUser.
extern const ::global::Error kErrTooManyTriggers;

/// The user's trigger; 1018 "Trigger not found" when the user has none of
/// that ID, 1000 "Failed to load trigger" when the query fails.
::global::Result<trigger::Trigger> OwnedTrigger(const db::DB& db, std::uint64_t user_id, std::uint64_t trigger_id);

/// Deletes the trigger's signals, then its ranges; whether any row went.
::global::Result<bool> PurgeRangesAndSignals(const db::DB& db, std::uint64_t user_id, std::uint64_t trigger_id);

/// Whether saving `next` over `stored` invalidates the stored ranges and
/// signals: the schedule (selected days compared as multisets), max flips,
/// direction, breakout deltas, timeframe or market changed. Risk, multiples
/// and the flags other than the schedule's never do; an asset type named on
/// one side only is no change.
bool PurgeDue(const trigger::Trigger& stored, const trigger::Trigger& next);

/// The stored form of a preset (the setting's value per preset name).
struct TriggerPresetPayload {
  timeframes::Timeframe Timeframe;
  std::string RangeType;
  std::string StartDay;
  std::string StartTime;
  std::string EndDay;
  std::string EndTime;
  int DayOfMonth = 0;
  double CustomRangeTop = 0;
  double CustomRangeBottom = 0;
  std::vector<std::string> SelectedDays;
  int MaxFlips = 0;
  bool ResetStateOnLive = false;
  static void Describe(rec::Record<TriggerPresetPayload>& r);
};

/// A preset as the list and the save answer it: its name and payload.
struct TriggerPreset {
  std::string Name;
  TriggerPresetPayload Payload;
  /// {"name": ..., and the payload's twelve keys}.
  json::Value ToJSON() const;
};

/// The twelve-key object stored under a preset's name.
json::Value EncodeTriggerPresetPayload(const TriggerPresetPayload& p);
/// A stored value read back; fails for one that is not of the payload's
/// shape.
::global::Result<TriggerPresetPayload> DecodeTriggerPresetPayload(const json::Value& stored);

/// "weekday monday 08:00-10:00", "weekday monday 08:00 - tuesday 10:00",
/// "monthly day=1 01:00-08:00", "multi_weekday [monday,friday] 08:00-10:00",
/// "custom top=110 bottom=100".
std::string FormatPresetTimeRange(const TriggerPresetPayload& p);

/// Surrounding white space removed.
std::string NormalizePresetName(std::string_view name);

}  // namespace zelk5::yqv::app
