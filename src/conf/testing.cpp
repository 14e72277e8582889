#include "conf/testing.hpp"

#include <mutex>
#include <shared_mutex>

#include "conf/config.hpp"
#include "conf/internal/registry.hpp"

namespace conf {

void ResetForTest() {
  auto& st = internal::State();
  {
    std::unique_lock lock(st.scope_mu);
    st.scopes.clear();
  }
  {
    std::unique_lock lock(st.store_mu);
    st.stores.clear();
  }
  {
    std::unique_lock lock(st.admin_mu);
    st.admin_write.clear();
  }
  SetEncryptorSource({});
  st.subscribed = false;
}

}  // namespace conf
