#pragma once
// Who a request acts for, whether it came from a browser or a program.

#include <cstdint>

#include "externalapi/types.hpp"
#include "web/ctx.hpp"

namespace externalapi {

/// The key the gateway verified for this request; nullptr on a request the
/// gateway did not pass (a browser's). Valid while the request lives.
const APIKey* RequestKey(const web::Ctx& c);

/// The user a request acts for: the signed-in session's user, else the
/// verified key's owner, else 0.
///
/// A request without a key reads (and so starts) its session. A request with
/// a key reads only a session that is already started on it (the browser
/// routes' middleware starts one); it never starts one, so a program's call
/// gets no cookie and a cookie that rides along on a signed call to a route
/// without sessions does not speak for it.
std::uint64_t CallerUserID(web::Ctx& c);

}  // namespace externalapi
