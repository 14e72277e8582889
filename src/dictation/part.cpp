#include "dictation/part.hpp"

#include "conf/rows.hpp"
#include "dictation/dictation.hpp"
#include "dictation/keys.hpp"
#include "web/app.hpp"

namespace dictation {

void DeclareSettings(conf::Rows& rows) {
  using conf::Rows;
  rows.In(conf::Section::kAIDictation);
  rows.Add(kEnabled, "GI", "Voice Dictation", 1);
  rows.Add(kEnabled, "U", "Voice Dictation", 1);
  auto& s = rows.Add(kMaxSeconds, "U", "Max Recording Length", 1);
  s.Options = {{"unit", "seconds"}};
  s.ValidationRules = {Rows::Min(5, "The minimum recording length is 5 seconds."),
                       Rows::Max(3600, "The maximum recording length is 3600 seconds.")};
}

server::Part ServerPart() {
  // The model files are served as stored: NewApp's compression skips their
  // prefix.
  return {.name = "dictation", .settings = &DeclareSettings, .routes = server::Hook(&dictation::RegisterRoutes)};
}

}  // namespace dictation
