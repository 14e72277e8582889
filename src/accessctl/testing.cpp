#include "accessctl/testing.hpp"

#include <mutex>
#include <shared_mutex>

#include "accessctl/internal/state.hpp"

namespace accessctl {

void ResetForTest() {
  using internal::St;
  {
    std::unique_lock lock(St().role_mu);
    St().allow_all.clear();
  }
  std::unique_lock lock(St().role_app_mu);
  St().role_apps.clear();
}

}  // namespace accessctl
