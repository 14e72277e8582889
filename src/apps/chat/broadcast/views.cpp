#include "apps/chat/broadcast/views.hpp"

namespace chat {

void BroadcastDestinationView::Describe(rec::Record<BroadcastDestinationView>& r) {
  r.Name("chat.broadcastDestinationView");
  r.Field("ID", &BroadcastDestinationView::ID).Json("id");
  r.Field("Name", &BroadcastDestinationView::Name).Json("name");
  r.Field("Platform", &BroadcastDestinationView::Platform).Json("platform");
  r.Field("RtmpURL", &BroadcastDestinationView::RtmpURL).Json("rtmpUrl");
  r.Field("KeyHint", &BroadcastDestinationView::KeyHint).Json("keyHint");
  r.Field("YoutubeConnected", &BroadcastDestinationView::YoutubeConnected).Json("youtubeConnected");
  r.Field("YoutubeError", &BroadcastDestinationView::YoutubeError).Json("youtubeError").OmitEmpty();
}

void SaveDestinationRequest::Describe(rec::Record<SaveDestinationRequest>& r) {
  r.Name("chat.saveDestinationRequest");
  r.Field("ID", &SaveDestinationRequest::ID).Json("id");
  r.Field("Name", &SaveDestinationRequest::Name).Json("name").Rules("max=200");
  r.Field("RtmpURL", &SaveDestinationRequest::RtmpURL).Json("rtmpUrl").Rules("max=2048");
  r.Field("StreamKey", &SaveDestinationRequest::StreamKey).Json("streamKey").Rules("max=1024");
}

void BroadcastCapabilities::Describe(rec::Record<BroadcastCapabilities>& r) {
  r.Name("chat.broadcastCapabilities");
  r.Field("Enabled", &BroadcastCapabilities::Enabled).Json("enabled");
  r.Field("SfuEnabled", &BroadcastCapabilities::SfuEnabled).Json("sfuEnabled");
  r.Field("CallsEnabled", &BroadcastCapabilities::CallsEnabled).Json("callsEnabled");
  r.Field("FfmpegAvailable", &BroadcastCapabilities::FfmpegAvailable).Json("ffmpegAvailable");
  r.Field("FfmpegVersion", &BroadcastCapabilities::FfmpegVersion).Json("ffmpegVersion");
  r.Field("MaxDestinations", &BroadcastCapabilities::MaxDestinations).Json("maxDestinations");
  r.Field("YoutubeOauthReady", &BroadcastCapabilities::YoutubeOauthReady).Json("youtubeOauthReady");
}

}  // namespace chat
