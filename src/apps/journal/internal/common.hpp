#pragma once
// What the journal's handlers share: the body of the routes that name one
// record, and the push that tells the acting user's browsers a list moved.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "global/rec.hpp"
#include "web/ctx.hpp"
#include "ws/ws.hpp"

namespace journal::internal {

struct IDBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<IDBody>& r) {
    r.Name("journal.idBody");
    r.Field("ID", &IDBody::ID).Json("id").Rules("required");
  }
};

/// Removes the image files at `paths` (relative ones taken from `root`)
/// that lie beneath `root`; a path that leads elsewhere is left alone.
void RemoveScreenshotFiles(const std::string& root, const std::vector<std::string>& paths);

/// `event` with data null to the user's browsers.
inline void Notify(web::Ctx& c, std::uint64_t uid, std::string_view event) {
  (void)ws::UserMsg{.UserIDs = {uid}, .SenderCtx = &c, .Event = std::string(event)}.Send();
}

}  // namespace journal::internal
