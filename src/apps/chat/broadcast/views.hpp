#pragma once
// The records the broadcast routes read and answer with: a destination as
// the browser sees it (never a sealed value or a clear key, only the key's
// hint), the body that saves one and what this instance can broadcast.

#include <cstdint>
#include <string>

#include "global/rec.hpp"

namespace chat {

/// What routes answer for a destination.
struct BroadcastDestinationView {
  std::uint64_t ID = 0;
  std::string Name, Platform, RtmpURL, KeyHint;
  bool YoutubeConnected = false;
  std::string YoutubeError;
  static void Describe(rec::Record<BroadcastDestinationView>& r);
};

struct SaveDestinationRequest {
  std::uint64_t ID = 0;
  std::string Name, RtmpURL, StreamKey;
  static void Describe(rec::Record<SaveDestinationRequest>& r);
};

struct BroadcastCapabilities {
  bool Enabled = false, SfuEnabled = false, CallsEnabled = false, FfmpegAvailable = false;
  std::string FfmpegVersion;
  int MaxDestinations = 0;
  bool YoutubeOauthReady = false;
  static void Describe(rec::Record<BroadcastCapabilities>& r);
};

}  // namespace chat
