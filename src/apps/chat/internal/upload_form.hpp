#pragma once
// The parts of an upload form that the session and the external media
// routes read the same way.

#include <string>

#include "web/ctx.hpp"

namespace chat::internal {

/// The name the blocked-extension test reads: the part's own, unless it is
/// empty or the browser's stand-in "blob"; then the form's "fileName".
std::string ExtensionTestName(const web::MultipartForm& form, const web::FormFile& file);

}  // namespace chat::internal
