#pragma once
// Hidden settings of the YouTube destination: where its identity provider
// and the Data API are reached. Defaults are the platform's; tests point
// them at a loopback stand-in.

#include "conf/key.hpp"

namespace chat {

inline constexpr conf::TextKey kYoutubeAuthBaseURL{"chat.broadcast.youtubeAuthBaseUrl", "https://accounts.google.com"};
inline constexpr conf::TextKey kYoutubeTokenBaseURL{"chat.broadcast.youtubeTokenBaseUrl",
                                                    "https://oauth2.googleapis.com"};
inline constexpr conf::TextKey kYoutubeApiBaseURL{"chat.broadcast.youtubeApiBaseUrl", "https://www.googleapis.com"};

}  // namespace chat
