#include "apps/planner/settings.hpp"

#include <string>

#include "global/json.hpp"

namespace planner {
namespace {

conf::Setting Def(std::string_view key, const char* type, json::Value def, std::string label, std::string category,
                  std::string description, bool per_user = true) {
  conf::Setting s = conf::Define(std::string(key), type, std::move(def));
  s.Label = std::move(label);
  s.Category = std::move(category);
  s.Description = std::move(description);
  s.IsUserSpecific = per_user;
  return s;
}

// The age limits of both purge settings, shown only while their purge is on.
conf::Setting Age(conf::Setting s, std::string_view enabled_key) {
  s.ValidationRules = {{.Rule = "min", .Value = 1, .Message = "The minimum age must be at least 1 day."},
                       {.Rule = "max", .Value = 365, .Message = "The maximum age must be at most 365 days."}};
  s.Dependencies = {{.Key = "brimel_planner." + std::string(enabled_key), .Value = true}};
  return s;
}

}  // namespace

std::vector<conf::Setting> SettingDefinitions() {
  using conf::kTypeBool, conf::kTypeInt;
  conf::Setting keep = Def(kKeepAlive.name, kTypeBool, false, "Keep In Memory", "Performance",
                           "If enabled, the Planner app will be kept in memory for faster subsequent access. This is "
                           "useful if you use the app frequently but it uses more system memory.");
  keep.Advanced = true;
  conf::Setting max_size =
      Def(kAttachmentMaxMB.name, kTypeInt, kAttachmentMaxMB.fallback, "Max Attachment Size (MB)", "Entries",
          "The maximum size of a single attachments for a market bias entry (in megabytes).", false);
  max_size.Options["unit"] = "MB";
  max_size.ValidationRules = {
      {.Rule = "min", .Value = 1, .Message = "The minimum size must be at least 1 MB."},
      {.Rule = "max", .Value = kAttachmentMaxMBLimit, .Message = "The maximum size must be at most 50 MB."}};
  conf::Setting events_ttl = Age(Def(kPurgeEventsTTL.name, kTypeInt, kPurgeEventsTTL.fallback,
                                     "Purge Event Entries Older Than (Days)", "Events",
                                     "The amount of days after which old events entries will be deleted."),
                                 kPurgeEventsEnabled.name);
  events_ttl.Options["unit"] = "days";
  return {
      keep,
      max_size,
      Def(kPurgeBiasEnabled.name, kTypeBool, false, "Auto-Purge Old Bias Entries", "Market Bias",
          "If enabled, old bias entries will be automatically deleted after a certain amount of days."),
      Def(kBiasFormatLikePastEvents.name, kTypeBool, false, "Format Market Biases Like Past Events", "Market Bias",
          "When enabled, market bias entries shown on calendar views will use the same past-event styling "
          "(dimmed/altered colors) as regular events when their date is in the past. Leave disabled to preserve bias "
          "styling regardless of date."),
      Age(Def(kPurgeBiasTTL.name, kTypeInt, kPurgeBiasTTL.fallback, "Purge Bias Entries Older Than (Days)",
              "Market Bias", "The amount of days after which old bias entries will be deleted."),
          kPurgeBiasEnabled.name),
      Def(kPurgeEventsEnabled.name, kTypeBool, false, "Auto-Purge Old Event Entries", "Events",
          "If enabled, old event entries will be automatically deleted after a certain amount of days."),
      events_ttl,
  };
}

}  // namespace planner
