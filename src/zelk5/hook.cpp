#include "zelk5/hook.hpp"

#include "db/store.hpp"
#include "zelk5/migrations.hpp"
#include "zelk5/yqv/global/global.hpp"
#include "zelk5/yqv/types/events.hpp"

namespace zelk5 {

global::Error RegisterApps(apps::Registry&) {
  if (auto err = RunMigrations()) return err;
  yqv::global::EnsureTables(db::MainDB());
  yqv::types::RegisterEvents();
  return {};
}

}  // namespace zelk5
