#pragma once
// The allow-list sanitiser of rendered agent messages, on our own HTML
// tokenizer: tags, attributes, comments, character references and the
// elements read as text are split as a browser's tokenizer splits them, and
// only allowed elements with allowed attributes are written back out, every
// text and attribute value escaped. No tree is built; a stack of the
// elements written keeps the output balanced and ends elements the way a
// browser ends them implicitly (a block start tag ends an open paragraph,
// li an open li, a cell or row an open cell, a heading an open heading; an
// end tag with no open element of its name is ignored, except </p> and
// </br>). Inside svg and math every element is dropped, until a tag a
// browser reads as HTML there. Text directly inside a table stays where it
// is (a browser moves it before the table).
//
// Allowed everywhere: p br h1-h6 strong em del s code pre blockquote ul ol
// li hr table thead tbody tr th td span div button input, with class,
// data-code, data-echarts, data-mermaid, and data-role only as copy-code or
// apply-code. a with href and title, img with src alt title width height,
// input with type only checkbox, checked and disabled. href and src must be
// relative or http, https or mailto. Links with an href get rel="nofollow".
// Disallowed elements are dropped and their text kept, except the content
// of script, style and the other elements whose text is not page text
// (script, style, xmp, iframe, noembed, noframes, title, textarea and
// plaintext are read as text to their end tag, script's found the way a
// browser's script states find it; noscript, object, template,
// select and frameset lose their whole subtree); an
// a, img or input left without an allowed attribute is dropped the same
// way. Comments, doctypes and processing instructions vanish.
//
// Thread-safe; no state.

#include <span>
#include <string>
#include <string_view>

namespace mdrender::internal {

/// The sanitised fragment. An empty `<div data-mdrender-slot="N">` stands
/// for `slots[N]`, written out as it is: the renderer's own code-block
/// markup, built from escaped text and fixed tags only, which this pass
/// would leave unchanged byte for byte (the tests hold it to that), so it is
/// not parsed again. A slot element with any other value is dropped.
std::string Sanitize(std::string_view html, std::span<const std::string> slots = {});

/// The attribute that marks a slot.
inline constexpr std::string_view kSlotAttribute = "data-mdrender-slot";

/// Whether a URL attribute value passes: after removing control
/// characters and blanks, any scheme must be http, https or mailto; the
/// value itself must not contain control characters or a malformed
/// percent escape, and a colon before the first slash, ? or # must end a
/// valid scheme.
bool URLAllowed(std::string_view value);

}  // namespace mdrender::internal
