#pragma once
// The administrator's system page: one report of host, process,
// configuration and environment figures (GET /system/stats) and a text dump
// of every thread's stack (GET /system/pprof), both under the signed-in /api
// group, whose "/api/system" prefix the access layer keeps to users whose
// role allows everything.
//
// The namespace is `sysinfo`: a namespace `system` would clash with the C
// library's system(). (This header must not meet <sys/sysinfo.h>.)
//
// Start-up calls `SetCommandLine` with the parsed command line and then
// `RegisterRoutes`. The processor usage of a report is measured against the
// previous report (the first against the moment the program was loaded); that
// reading lives in the state `InstallState` installs.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "cmd/flags.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/slot.hpp"
#include "web/app.hpp"

namespace sysinfo {

namespace internal {
struct State;
/// Where the machine-wide figures are read from ("/proc"; tests point it
/// at a fixture directory holding stat, cpuinfo, meminfo and uptime).
void SetProcDir(std::string dir);
}  // namespace internal

/// Fresh process-wide state of the package (the last processor reading and
/// the command line), installed for the owner's lifetime.
global::Installed<internal::State> InstallState();

/// Keeps the parsed command line for the report's "cliFlags".
void SetCommandLine(const cmd::Context& ctx);

/// GET /system/stats and GET /system/pprof on `api`.
global::Error RegisterRoutes(web::RouteGroup& api);

/// The report for the requesting user. A failed probe ends it with an
/// ExtError of code 1000 and the probe's sentence ("Failed to get network
/// interfaces", ...), its cause the reason.
global::Result<json::Value> Report(std::uint64_t user_id);

/// Every "KVT_TERMINAL_*" variable of `env` (name=value texts, null
/// ended), values masked; the encryption secret reads "[SET]", or is left
/// out when empty.
std::map<std::string, std::string> EditionEnvironmentVariables(char** env);

/// The command-line flags the report shows, text values masked and the
/// encryption secret as "[SET]" (empty when unset).
json::Value CLIFlags(const cmd::Context& ctx);

/// The number of enabled notification services of each type, across all
/// users, as the process-wide notification registry holds them.
std::map<std::string, std::int64_t> NotificationServices();

}  // namespace sysinfo
