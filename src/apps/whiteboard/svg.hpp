#pragma once
// SVG images of boards: the rewrite of an upload into a reduced, inert SVG
// (an allow-list of elements and attributes; no scripts, event handlers,
// outside links or style sheets that reach outside the image), the cheap
// test whether bytes are SVG at all, and the reader of the image's size.
// The document is read by expat with namespace processing off, so prefixes
// stay as written; a document type that declares entities is refused and no
// outside entity is ever loaded.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "global/error.hpp"

namespace whiteboard {

/// The document cannot be read as XML, or it declares entities.
extern const global::Error kSVGNotWellFormed;  // "svg: not well-formed"
extern const global::Error kSVGRootNotSVG;     // "svg: root element is not <svg>"

/// The rewritten document: allowed elements with their kept attributes,
/// text escaped, comments, directives and processing instructions dropped,
/// a fixed UTF-8 declaration in place of the one read.
global::Result<std::string> SanitizeSVG(std::string_view svg);

/// Whether the first start element (within 64 tokens, after an optional
/// byte order mark, with only white space as text before it) is "svg".
bool LooksLikeSVG(std::string_view bytes);

/// Width and height of a rewritten document in whole pixels, from the root's
/// width and height or else its viewBox; 0 and 0 when unknown.
std::pair<int, int> SVGSize(std::string_view svg);

/// Whether an attribute is kept (the prefix plays no part).
bool KeepSVGAttr(std::string_view local_name, std::string_view value);
/// Whether style text must be dropped.
bool UnsafeCSS(std::string_view css);
/// A plain length ("12", " 7.5px ") rounded to whole pixels; nothing when
/// it is not one or not above 0.
std::optional<int> ParseSVGLength(std::string_view value);

}  // namespace whiteboard
