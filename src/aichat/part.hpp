#pragma once
// What this package adds to start-up; the server's parts list places it in
// start-up order.

#include "aichat/registry.hpp"
#include "program/part.hpp"

namespace aichat {

/// The AI chat's objects: the registry of scopes and tools, the pending
/// confirmations, the compatibility shims and the page scraper, before
/// those of every part whose scopes and tools join the registry. The app
/// registry stands above the AI chat, so the server hands over `app_gate`,
/// which tells whether a user enabled an app whose scopes and tools are
/// offered.
server::Part StatePart(AppGate app_gate);

}  // namespace aichat
