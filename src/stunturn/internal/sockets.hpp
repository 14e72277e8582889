#pragma once

#include <string_view>

#include "global/error.hpp"

namespace stunturn::internal {

/// A non-blocking socket of `type` (SOCK_DGRAM, or SOCK_STREAM listening)
/// bound to the IPv4 `address`:`port`; a taken port wraps kErrAddressInUse.
global::Result<int> BindIPv4(std::string_view address, int port, int type);

}  // namespace stunturn::internal
