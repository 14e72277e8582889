#pragma once
// The names of stored pictures: the check of a name before it is served or
// removed, and the name of a new upload (a random UUID and the extension of
// the sniffed type).

#include <string>
#include <string_view>

#include "global/error.hpp"

namespace chat {

/// A name that may be served from a picture directory: not empty, not "."
/// or "..", no "/" or "\".
bool SafePictureName(std::string_view name);

/// A new stored name: UUID, then the sniffed type's extension or ".bin".
global::Result<std::string> StoredPictureName(std::string_view mime);

}  // namespace chat
