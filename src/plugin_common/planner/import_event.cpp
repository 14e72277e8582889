#include "plugin_common/planner/import_event.hpp"

namespace plugin_common::planner {

void ImportEvent::Describe(rec::Record<ImportEvent>& r) {
  r.Name("planner.ImportEvent");
  r.Field("Title", &ImportEvent::Title).Json("title").Map("title");
  r.Field("StartDate", &ImportEvent::StartDate).Json("startDate").Map("startDate");
  r.Field("EndDate", &ImportEvent::EndDate).Json("endDate").Map("endDate");
  r.Field("Notes", &ImportEvent::Notes).Json("notes").Map("notes");
  r.Field("Timezone", &ImportEvent::Timezone).Json("timezone").Map("timezone");
  r.Field("Tags", &ImportEvent::Tags).Json("tags").Map("tags");
}

global::Error DecodeImportEvent(const json::Value& element, ImportEvent& out) {
  if (auto err = json::CheckDepth(element)) return err;
  return rec::TypeOf<ImportEvent>()->read_weak(element, &out, "");
}

}  // namespace plugin_common::planner
