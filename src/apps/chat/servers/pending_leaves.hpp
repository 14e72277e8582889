#pragma once
// The leaves of joined servers whose host was not reached at the time,
// kept and sent again by a sweep.

#include <chrono>
#include <string_view>

namespace chat {

/// What a sweep does with a pending leave after the host answered: keep it
/// for the next sweep (429, 5xx, a 2xx that is no envelope) or drop it.
enum class PendingLeaveOutcome { kKeep, kDrop };
PendingLeaveOutcome ClassifyPendingLeaveAnswer(int status, std::string_view body);
inline constexpr auto kPendingLeaveEvery = std::chrono::minutes(5);

}  // namespace chat
