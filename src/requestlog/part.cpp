#include "requestlog/part.hpp"

#include <string>
#include <utility>
#include <vector>

#include "conf/rows.hpp"
#include "program/keys.hpp"
#include "requestlog/keys.hpp"
#include "requestlog/requestlog.hpp"
#include "services/services.hpp"

namespace requestlog {

void DeclareSettings(conf::Rows& rows) {
  using conf::Rows;
  rows.In(conf::Section::kLoggingRequest);
  const std::vector<conf::DependencyRule> request_log_deps = {Rows::On(server::kDeveloperMode.name, "hide"),
                                                              Rows::On(kEnabled.name, "dim")};
  // A row with its description, dimmed while the log is off; a bounded one
  // with its unit and range too.
  auto dimmed = [&request_log_deps](conf::Setting& s, std::string description) {
    s.Description = std::move(description);
    s.Dependencies = request_log_deps;
  };
  auto bounded = [&dimmed](conf::Setting& s, std::string description, const char* unit, conf::ValidationRule min,
                           conf::ValidationRule max) {
    dimmed(s, std::move(description));
    s.Options = {{"unit", unit}};
    s.ValidationRules = {std::move(min), std::move(max)};
  };
  {
    auto& s = rows.Add(kEnabled, "GA", "Enable Request Logging", 2, 1);
    s.Description = "Enable logging of HTTP requests that match configured route patterns. Logs are written to a "
                    "file in the application data directory.";
    s.Dependencies = {Rows::On(server::kDeveloperMode.name, "hide")};
  }
  bounded(rows.Add(kDeactivateAfter, "GA", "Auto-Deactivate After (Minutes)", 0, 2),
          "Automatically disable request logging after this many minutes to prevent accidentally leaving it on. Set "
          "to 0 to disable auto-deactivation.",
          "min", Rows::Min(0, "Value must be 0 (disabled) or greater."),
          Rows::Max(1440, "Auto-deactivation period must be at most 1440 minutes (24 hours)."));
  rows.Add(kActivatedAt, "GAHC", "Activated At").Description =
      "Tracks when request logging was last activated. Used internally for auto-deactivation.";
  {
    auto& s = rows.Add(kFilename, "GA", "Request Log Filename", 3, 3);
    s.Description = "Filename for the request log. The file is created in the application data directory.";
    // A plain name: the file stays inside the data directory.
    s.ValidationRules = {{.Rule = "regex",
                          .Value = R"(^[A-Za-z0-9_][A-Za-z0-9._-]{0,254}$)",
                          .Message = "Must be a plain file name (letters, digits, '.', '_' and '-'), without a "
                                     "directory part."}};
    s.Dependencies = request_log_deps;
  }
  dimmed(rows.Add(kRules, "GA", "Route Patterns", 2, 4),
         "Regex patterns to match request paths for logging. Only requests whose path matches at least one pattern "
         "will be logged. Example: ^/api/user, ^/public/.*");
  dimmed(rows.Add(kLogRequestPayload, "GA", "Log Request Payload", 1, 5),
         "Include the request payload (request body) in the request log. This can increase log file size and may "
         "contain sensitive data.");
  dimmed(rows.Add(kLogResponsePayload, "GA", "Log Response Payload", 1, 6),
         "Include the response payload (response body) in the request log. This can significantly increase log file "
         "size and may contain sensitive data.");
  bounded(rows.Add(kMaxFileSizeKB, "GA", "Rotate At (KiB)", 0, 7),
          "When the request log reaches this size it is renamed with the suffix .1 and a new file is started; the "
          "three newest rotated files are kept and older ones deleted.",
          "KiB", Rows::Min(64, "The log must be allowed at least 64 KiB."),
          Rows::Max(1048576, "The log can be at most 1048576 KiB (1 GiB)."));
}

server::Part ServerPart() {
  return {.name = "request log",
          .state = [](services::Services& services) { services.Keep(requestlog::InstallState()); },
          .settings = &DeclareSettings};
}

}  // namespace requestlog
