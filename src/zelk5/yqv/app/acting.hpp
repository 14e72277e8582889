#pragma once
// Who a request of the strategy app acts for. A browser request acts for
// its session's user and device; a request that came through the external
// API gateway with a signed API key (and no session) acts for the key's
// owner, on the device "extapi-key-<key ID>" that the key's external
// sockets share.

#include <cstdint>
#include <string>

#include "externalapi/caller.hpp"
#include "global/error.hpp"
#include "web/ctx.hpp"

namespace zelk5::yqv::app {

/// The session's device when not empty; else "extapi-key-<key ID>" for a
/// request with an API key; else empty.
std::string ResolveDeviceID(web::Ctx& c);
/// The device of the external sockets and requests of one API key.
std::string ExtAPIDeviceID(std::uint64_t key_id);

/// Answers an operation's failure: its refusal as it is (already logged by
/// the operation), anything else as an internal error.
void Answer(web::Ctx& c, const ::global::Error& err);
/// Answers a refusal of an ownership check: logged here, then as it is.
void Refused(web::Ctx& c, const ::global::Error& err);

}  // namespace zelk5::yqv::app
