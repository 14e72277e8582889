#include "backendlogging/part.hpp"

#include "backendlogging/backendlogging.hpp"
#include "backendlogging/routes.hpp"
#include "backendlogging/settings.hpp"
#include "concurrency/executor.hpp"
#include "conf/rows.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "backendlogging/internal/log.hpp"
#include "services/services.hpp"
#include "web/app.hpp"

namespace backendlogging {

void DeclareSettings(conf::Rows& rows) {
  using conf::Rows;
  rows.In(conf::Section::kLoggingOutput);
  rows.Add(keys::kTerminalEnabled, "GA", "Enable Terminal Logging", 0, 1);
  rows.Add(keys::kDatabaseEnabled, "GA", "Enable Database Logging", 0, 2);
  rows.In(conf::Section::kLoggingDatabase);
  {
    auto& s = rows.Add(keys::kBatchSize, "GA", "Batch Size", 0, 3);
    s.ValidationRules = {Rows::Min(1, "Batch size must be at least 1."),
                         Rows::Max(1000, "Batch size must be at most 1000.")};
    s.Dependencies = {Rows::On(keys::kDatabaseEnabled.name)};
  }
  {
    auto& s = rows.Add(keys::kFlushInterval, "GA", "Flush Interval (Seconds)", 0, 4);
    s.Options = {{"unit", "seconds"}};
    s.ValidationRules = {Rows::Min(1, "Flush interval must be at least 1 second."),
                         Rows::Max(3600, "Flush interval must be at most 3600 seconds.")};
    s.Dependencies = {Rows::On(keys::kDatabaseEnabled.name)};
  }
  {
    auto& s = rows.Add(keys::kMaxRecords, "G", "Max Records", 0, 5);
    s.ValidationRules = {Rows::Min(1000, "Must keep at least 1000 records."),
                         Rows::Max(10000000, "Cannot keep more than 10 million records.")};
    s.Dependencies = {Rows::On(keys::kDatabaseEnabled.name)};
  }
  {
    auto& s = rows.Add(keys::kMaxAge, "G", "Max Age (Days)", 0, 6);
    s.Options = {{"unit", "days"}};
    s.ValidationRules = {Rows::Min(1, "Must keep records for at least 1 day."),
                         Rows::Max(365, "Cannot keep records for more than 365 days.")};
    s.Dependencies = {Rows::On(keys::kDatabaseEnabled.name)};
  }
}

server::Part ServerPart() {
  return {.name = "backend logging",
          .state =
              [](services::Services& services) {
                services.Keep(backendlogging::InstallState());
                services.Keep(backendlogging::InstallExportState());
              },
          .start = server::Hook([] {
            // First, so the later steps' lines are stored too. A log store
            // that cannot open leaves the terminal output as it was.
            if (auto err = backendlogging::Init(); err) {
              Log().Errorf("Failed to initialize backend logging: %v", err);
            }
          }),
          .settings = &DeclareSettings,
          .routes = server::Hook([](web::RouteGroup& api) -> global::Error {
            if (auto err = backendlogging::RegisterRoutes(api)) return err;
            if (auto err = backendlogging::RegisterExtApi(); err) {
              return global::Errorf("failed to register logging external API: %w", err);
            }
            return {};
          })};
}

}  // namespace backendlogging
