#include "apps/chat/internal/log.hpp"

#include <string>

#include "apps/chat/app_id.hpp"
#include "global/package_log.hpp"

namespace chat::internal {

const logging::Logger& Log() {
  static const logging::Logger kLog = logging::Tagged(kAppID).WithAppID(std::string(kAppID));
  return kLog;
}

}  // namespace chat::internal
