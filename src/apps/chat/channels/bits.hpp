#pragma once
// The permission bits the channels room tests, numbered as the app's
// permission model numbers them (channels_wiring.cpp checks that they
// agree).

#include <cstdint>

namespace chat::channels::perm {

inline constexpr std::int64_t kViewChannel = 1;
inline constexpr std::int64_t kReadHistory = 1024;
inline constexpr std::int64_t kManageChannels = 65536;

}  // namespace chat::channels::perm
