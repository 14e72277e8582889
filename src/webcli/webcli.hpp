#pragma once
// The administrator's web terminal: POST /cli/cmd on the signed-in /api
// group takes {"input": "<line>"} and answers the text to print as the one
// element of the envelope's data list. The "/api/cli" prefix is kept to
// roles that allow everything by the access layer.
//
// The first word picks the command tree: "help" (kHelpText), "db"
// (webcli/cmddb), "online-services" (webcli/cmdonlineservices); anything
// else, an empty line and "clear" (the client clears its own screen)
// answer kUnknownCommand. No line ever reaches a shell.

#include <cstdint>
#include <string>
#include <string_view>

#include "context/context.hpp"
#include "global/rec.hpp"
#include "web/app.hpp"

namespace webcli {

inline constexpr std::string_view kHelpText =
    "Available Commands:\n"
    "db                                - Database management.\n"
    "online-services\t\t\t\t\t\t\t\t\t\t- Manage online services connection, e.g. linking/unlinking your account and "
    "refreshing tokens.\n"
    "clear                             - Clear the terminal screen.\n"
    "help                              - Show list of available commands.\n";

inline constexpr std::string_view kUnknownCommand = "Unknown command.\nUse \"help\" to get a list of available commands.";

/// The request body.
struct Cmd {
  std::string Input;
  static void Describe(rec::Record<Cmd>& r);
};

/// Who runs a line and on whose behalf.
struct Caller {
  std::uint64_t user_id = 0;
  /// Ends the line's database work when the request goes away; none: runs
  /// to its end.
  const context::Context* ctx = nullptr;
  /// Where backups go and beneath which backup paths must lie (the core
  /// app's data directory).
  std::string backup_root;
};

/// The output of one line (trimmed here). Thread-safe.
std::string Dispatch(std::string_view input, const Caller& caller);

/// Adds the group "/cli" with POST "/cmd" to `api`.
global::Error Start(web::RouteGroup& api);

}  // namespace webcli
