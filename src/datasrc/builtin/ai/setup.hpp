#pragma once
// The AI side of the data-source manager's start-up: the built-in
// providers, the AI tables, the AI service data sources, the catalogue
// sync and the command and user-model routes, put into the manager's
// slots before it starts.

namespace datasrc::builtin::ai {

/// Registers the built-in AI providers and fills the manager's start-up
/// slots and route mounts. Call once before the data-source routes are
/// mounted; a second call (a second server in one process) adds nothing.
void Install();

}  // namespace datasrc::builtin::ai
