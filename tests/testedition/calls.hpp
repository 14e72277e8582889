#pragma once
// The chat app's calls in test servers: every server on the machine serves
// STUN/TURN and the conference server on ports the system picks for it, has
// a relay range of its own, takes loopback as its public host name (an IP
// literal needs no resolver) and lets its relay reach loopback peers, since
// every call peer of a test runs on this machine.
//
//   program.app_preparers.push_back(testedition::CallsOfTestServer(testedition::RelayRangeFor(seed)));
//
// The ports the system picked are in the chat app's runtime
// (ChatApp::IceRuntime) and in the ICE list it hands out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/this_program.hpp"

namespace testedition {

struct RelayRange {
  int min = 0;
  int max = 0;
};

/// Twenty relay ports below the system's ephemeral ports; seeds that differ
/// by less than 600 get ranges that do not overlap. (Overlapping ranges
/// only cost a relay a few bind attempts: a held port is skipped.)
RelayRange RelayRangeFor(std::uint64_t seed);
/// A range no earlier call in this process gave (for the next 600 calls).
RelayRange NextRelayRange();

/// The environment variable through which a test hands the
/// terminal_testedition program its relay range ("<min>-<max>").
inline constexpr const char* kRelayRangeVariable = "TERMINAL_TEST_CALL_RELAY_PORTS";
std::string RelayRangeText(RelayRange r);
/// Set (to anything) for a terminal_testedition program whose chat call
/// listeners follow the stored settings instead of ports of their own.
inline constexpr const char* kCallsFromSettingsVariable = "TERMINAL_TEST_CALLS_FROM_SETTINGS";
/// The range of such a text; none when it is not one.
std::optional<RelayRange> ParseRelayRange(std::string_view text);

/// For the chat app: gives its call listeners ports the system picks and
/// the relay range (its start options, never a setting), writes the public
/// host name "127.0.0.1" unless one is set, and lets its relay reach
/// loopback peers. With `own_ports` false the listeners follow the chat
/// app's stored call settings instead. Other apps are left alone. A setting
/// that cannot be written is logged as an error.
server::AppPreparer CallsOfTestServer(RelayRange relay, bool own_ports = true);

}  // namespace testedition
