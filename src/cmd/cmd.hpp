#pragma once
// The program's command line: the command tree of "terminal", the start
// banner, debug-mode logging and the commands that need no server.

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/flags.hpp"
#include "global/error.hpp"

namespace cmd {

using Action = std::function<global::Error(const Context&)>;

/// What each command does. Commands without an action answer that they are
/// not available in this build.
struct Actions {
  Action serve;
  Action generate_encryption_secret;
  Action rotate_encryption_secret;
  Action migrate_taxes;
  Action backup_create;
  Action backup_restore;
  Action backup_decrypt;
};

/// Parses `args` (without the program name) into a Context. With no command
/// named, "serve" runs with the remaining arguments. Parser refusals (unknown
/// flag or command, missing required flag) come back as errors; help and
/// version requests return the text to print in `printed`.
global::Result<Context> Parse(const std::vector<std::string>& args, std::string* printed = nullptr);

/// Runs the program: parse, banner, debug set-up, then the command's action.
/// Returns the process exit status; an action's error is logged at fatal
/// level.
int Run(int argc, char** argv, const Actions& actions, std::ostream& out);

/// Where the program writes: results to `out`, and, when `out` is not a
/// terminal, what only a person reads (the banner before a generated
/// secret) to `notes`.
struct Streams {
  std::ostream& out;
  std::ostream& notes;
  bool out_is_terminal = true;
};
int Run(int argc, char** argv, const Actions& actions, const Streams& streams);

/// The --log-level the arguments ask for ("" when none).
std::string ParsedLogLevel(const std::vector<std::string>& args);

/// The start banner: block letters and the version.
std::string Banner();

/// `generate-encryption-secret`: prints "Generated encryption secret: %s"
/// with a new secret made by `generate`, then the advice to keep it, the
/// same whether `out` is a terminal or not.
global::Error GenerateEncryptionSecret(const std::function<global::Result<std::string>()>& generate,
                                       std::ostream& out);

/// Re-seals stored secrets from the old master secret to the new one;
/// calls `ready` once the rotation will happen (the database is locked and
/// the old secret opens it), before anything moves.
using RotateFn = std::function<global::Error(const Context&, std::string_view old_secret,
                                             std::string_view new_secret, const std::function<void()>& ready)>;

/// `rotate-encryption-secret`: takes --new-secret, or a secret made by
/// `generate` when it is empty ("failed to generate new secret: %v"),
/// printed when `rotate` says it is ready, before the first value moves (a
/// run refused before that prints no secret); runs `rotate` with
/// --old-secret and it, and on success prints the new secret and what the
/// operator does next. The error of `rotate` comes back unchanged and
/// nothing more is printed.
global::Error RotateEncryptionSecret(const Context& ctx, const std::function<global::Result<std::string>()>& generate,
                                     const RotateFn& rotate, std::ostream& out);

/// Checks the database flags of `migrate-taxes`.
global::Error CheckMigrateTaxesFlags(const MigrateTaxesFlags& f);

}  // namespace cmd
