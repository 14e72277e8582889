#pragma once
// What a calendar-import plugin answers for one event. The host decodes each
// element of the plugin's answer on its own, weakly typed (a number where a
// text is expected is taken as its text), with keys matched regardless of
// case and times as RFC 3339 text with optional fractional seconds.
//
//   plugin_common::planner::ImportEvent ev;
//   if (auto err = plugin_common::planner::DecodeImportEvent(element, ev)) ...

#include <string>
#include <vector>

#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace plugin_common::planner {

struct ImportEvent {
  std::string Title;
  global::Time StartDate;
  global::Time EndDate;
  std::string Notes;
  std::string Timezone;
  /// Sent by plugins; the host does not use them.
  std::vector<std::string> Tags;

  static void Describe(rec::Record<ImportEvent>& r);
};

/// Decodes one element of a plugin's answer; an element that is not an
/// object (or holds a value of the wrong kind) fails.
global::Error DecodeImportEvent(const json::Value& element, ImportEvent& out);

}  // namespace plugin_common::planner
