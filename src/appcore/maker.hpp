#pragma once
// The author the built-in apps show in the app list.

#include <string_view>

namespace apps {

inline constexpr std::string_view kBuiltInAuthor = "Brimel";

}  // namespace apps
