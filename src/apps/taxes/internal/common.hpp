#pragma once
// What the taxes app's source files share: the app's logger and the
// delete routes' reply.

#include <cstdint>

#include "global/logging.hpp"
#include "global/rec.hpp"

namespace taxes::internal {

/// The app's logger: its lines, and the failures its handlers answer, carry
/// the app ID as their tag and as their app ID field, so the backend log
/// store files them under the app.
const logging::Logger& Log();

/// The reply of the delete routes: the rows removed.
struct DeletedReply {
  std::int64_t Deleted = 0;
  static void Describe(rec::Record<DeletedReply>& r) { r.Field("Deleted", &DeletedReply::Deleted).Json("deleted"); }
};

}  // namespace taxes::internal
