#pragma once
// The Copilot CLI client: the CLI of the npm package @github/copilot run in
// its stdio server mode, spoken to with Content-Length framed JSON-RPC.
// The CLI runs in a process group of its own with an environment of its
// own: a private home directory and the GitHub token (never on the command
// line). Stop ends the whole group.

#include <memory>
#include <string>

#include "datasrc/builtin/ai/sources.hpp"

namespace datasrc::builtin::ai {

struct CliOptions {
  /// The node program and the CLI's entry script.
  std::string node = "/usr/bin/node";
  std::string script;
  /// The GitHub token, handed over in the environment.
  std::string token;
};

/// The entry script of the pinned CLI under deps/ (scripts/install-deps.sh).
std::string DefaultCliScript();

/// A client that starts the CLI on Start and ends it on Stop.
std::shared_ptr<CopilotCliClient> NewProcessCliClient(CliOptions o);

/// The factory start-up installs: process clients on the default script.
CopilotCliFactory ProcessCliFactory();

}  // namespace datasrc::builtin::ai
