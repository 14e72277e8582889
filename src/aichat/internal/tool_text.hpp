#pragma once
// The short views of a tool call that its events show: titles, details and
// byte cuts. Cuts count bytes but never end inside a UTF-8 character, so
// pushes and stored JSON stay valid.

#include <cstddef>
#include <string>
#include <string_view>

namespace aichat::internal {

/// The mark appended to a cut text ("…", three bytes).
inline constexpr std::string_view kCutMark = "\xE2\x80\xA6";

/// White space trimmed, inner runs made single spaces; over `n` bytes: the
/// first `n` (back to a character boundary) and the mark.
std::string TruncateLine(std::string_view text, std::size_t n);
/// The raw input as text; over 300 bytes: the first 300 and the mark.
std::string TruncateJSON(std::string_view raw);
/// Over `n` bytes: the first `n` and the mark.
std::string TruncateStr(std::string_view text, std::size_t n);

/// One-line summary of a call, empty when the input is not a JSON object or
/// no rule applies.
std::string ExtractToolCallTitle(std::string_view tool, std::string_view input);
/// Longer view of a call's input (script, query, or an HTTP request line).
std::string ExtractToolCallDetail(std::string_view tool, std::string_view input);
/// "<kind> data" for an SQL text, empty for blank text.
std::string SummarizeQueryTitle(std::string_view query);
/// The first non-blank line of a script, without a leading "//".
std::string SummarizeScriptTitle(std::string_view script);

}  // namespace aichat::internal
