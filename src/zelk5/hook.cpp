#include "zelk5/hook.hpp"

#include "zelk5/migrations.hpp"

namespace zelk5 {

global::Error RegisterApps(apps::Registry&) { return RunMigrations(); }

}  // namespace zelk5
