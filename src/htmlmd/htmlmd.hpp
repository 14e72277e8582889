#pragma once
// HTML to Markdown in CommonMark style, without a browser.
//
//   auto md = htmlmd::HTMLToMarkdown("<h1>Prices</h1><p>See <a href=\"/q\">quotes</a></p>");
//   // "# Prices\n\nSee [quotes](/q)"
//
// What is kept: ATX headings, paragraphs, emphasis (`*`, `**`), strike
// (`~~`), links and images with their addresses exactly as the page has them
// (no base URL is applied), bullet and numbered lists (nested), inline code
// and fenced code blocks (the language from a "language-" class), block
// quotes, hard line breaks and thematic breaks; table rows become lines of
// cells joined by " | ". Dropped: the head, scripts, styles, templates,
// noscript, forms' controls and comments. Text is whitespace-collapsed as a
// browser lays it out, and Markdown characters in it are escaped so the
// output renders as the page's text. The result is trimmed at both ends.
// Thread-safe; no state.

#include <cstddef>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace htmlmd {

/// Elements nested deeper than this make the conversion fail (a page can
/// nest without bound; the converter's own stack cannot).
inline constexpr std::size_t kMaxDepth = 512;

/// Whether a parser would nest `html` deeper than `limit` elements, by an
/// upper estimate read from the bytes in one pass (see depth.cpp). Call it
/// before parsing a page from outside: the parser's time grows with the
/// square of the nesting and its clean-up recurses once per level.
bool NestsDeeperThan(std::string_view html, std::size_t limit);

/// Converts an HTML document or fragment. Fails with "elements nested deeper
/// than 512", before parsing when the estimate above says so, or when the
/// parser gives up.
global::Result<std::string> HTMLToMarkdown(std::string_view html);

}  // namespace htmlmd
