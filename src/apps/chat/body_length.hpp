#pragma once
// The length of a request's body as the upload guards judge it.

#include <cstdint>
#include <optional>

#include "web/ctx.hpp"

namespace chat {

/// The body's length as declared, or as read when nothing was declared.
/// Nothing for a declared length that is not a plain decimal number.
std::optional<std::int64_t> BodyLength(web::Ctx& c);

}  // namespace chat
