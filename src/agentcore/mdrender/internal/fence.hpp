#pragma once
// The markup of one fenced code block, as the web client reads it.

#include <string>
#include <string_view>

namespace mdrender::internal {

/// `code` percent-encoded as a URL path segment: letters, digits and
/// - _ . ~ $ & + : = @ stay, every other byte becomes %XX (upper case).
std::string EncodeCode(std::string_view code);

/// The fence's language: the first word of its info string, lower case.
std::string FenceLanguage(std::string_view info);

/// The HTML written for a fenced block with this info string and code.
std::string FenceMarkup(std::string_view info, std::string_view code);

}  // namespace mdrender::internal
