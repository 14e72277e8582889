#pragma once
// Telling whether a host names this machine's loopback interface.

#include <string_view>

namespace web {

/// Whether `host` (a host without port or brackets, as in a URL or a Host
/// header) names the loopback interface: "localhost" in any case, an IPv4
/// address of 127.0.0.0/8 written as four decimal numbers, ::1, or an
/// IPv4-mapped form of such an IPv4 address. Nothing else is: not a name
/// that merely begins like one ("127.attacker.com", "127.0.0.1.evil"), which
/// may resolve anywhere, nor the short or other-base numbers that some
/// parsers take for addresses ("127.1", "2130706433", "0x7f000001"), which
/// browsers never send. Thread-safe.
bool IsLoopbackHost(std::string_view host);

}  // namespace web
