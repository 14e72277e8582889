#pragma once
// The AI scope "themes" ("Theme Editor"): the assistant that helps a user
// edit a custom theme in the web client's theme editor. Its fixed context is
// an instruction text followed by the whole styling reference; it belongs to
// no app, so every user has it, and it brings no tool of its own.
//
// Start-up calls `RegisterScope` once, before the server serves.

#include <string>
#include <string_view>

namespace themes::aitools {

/// The scope's key.
inline constexpr std::string_view kScopeKey = "themes";

/// What the assistant is told before the reference; ends with a line of
/// three hyphens.
std::string_view Instructions();

/// The scope's static context: Instructions() directly followed by the
/// styling reference.
std::string StaticContext();

/// Adds the scope to the AI registry (aichat::RegisterScope).
void RegisterScope();

}  // namespace themes::aitools
