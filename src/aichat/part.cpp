#include "aichat/part.hpp"

#include <utility>

#include "aichat/compat.hpp"
#include "aichat/confirm.hpp"
#include "aichat/scrape_url.hpp"
#include "services/services.hpp"

namespace aichat {

server::Part StatePart(AppGate app_gate) {
  return {.name = "AI chat state", .state = [app_gate = std::move(app_gate)](services::Services& services) {
            services.Keep(InstallState(app_gate));
            services.Keep(InstallConfirmState());
            services.Keep(InstallCompatState());
            services.Keep(InstallScraper());
          }};
}

}  // namespace aichat
