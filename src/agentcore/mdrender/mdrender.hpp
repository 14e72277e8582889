#pragma once
// Markdown of agent messages to HTML that the web client inserts as it is.
//
//   auto html = mdrender::Render("**Done.**\n\n```go\nfunc main() {}\n```\n");
//
// GitHub-flavoured Markdown (tables, strikethrough, automatic links, task
// lists; a line break inside a paragraph becomes <br>); raw HTML in the
// source is not passed through. Fenced code blocks become the client's code
// block (header with the language, Apply and Copy buttons, the code
// percent-encoded in data-code, highlight.js classes on the tokens);
// "mermaid" and "echarts" fences become empty divs holding the encoded code
// for the client to draw. The result then passes an allow-list sanitiser:
// only the elements and attributes the client needs survive, URLs only when
// relative or http, https or mailto (checked after entities are decoded and
// control characters and blanks removed), links get rel="nofollow", and
// comments are dropped.
//
// The converter and policy are built once (`Warm` at start-up, or on first
// use); the highlighter's lexers (several megabytes of compiled patterns)
// with the first code block rendered, so a server whose agents never show
// code does not hold them. All are read-only afterwards: Render is safe to
// call from any number of threads.

#include <cstddef>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace mdrender {

/// The longest Markdown text Render accepts, in bytes.
inline constexpr std::size_t kMaxBytes = 262144;

/// Nesting of Markdown blocks and inlines beyond this fails the conversion:
/// the HTML parser under the sanitiser takes time quadratic in the depth of
/// open elements.
inline constexpr std::size_t kMaxDepth = 128;

/// Builds the converter now rather than on the first Render (program
/// start-up calls it). The lexers stay unbuilt until a code block needs them.
void Warm();

/// Builds the highlighter's lexers now rather than with the first code block
/// (for measurements that leave the one-off build out).
void WarmHighlighter();

/// Renders one agent message. Text that is empty after trimming white space
/// gives "" (whatever its length). Otherwise fails with "markdown exceeds the 262144 byte render cap" for
/// longer text, and with "markdown nests deeper than 128 levels" for deeper
/// nesting.
global::Result<std::string> Render(std::string_view markdown);

}  // namespace mdrender
