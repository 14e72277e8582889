#pragma once
// Random UUIDs (version 4, RFC 4122 variant) in their 36-character text form.

#include <string>
#include <string_view>

#include "global/error.hpp"

namespace codec {

/// A new random UUID such as "3f2b8c1e-9a4d-4e6f-b1c2-0d9e8f7a6b5c", or the
/// random source's error. Thread-safe.
global::Result<std::string> NewUUIDv4();

/// True for a 36-character UUID text of any version (hex digits in either case).
bool IsUUID(std::string_view text);

}  // namespace codec
