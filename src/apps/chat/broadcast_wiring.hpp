#pragma once
// The live broadcasts of the chat app: the session manager over the call
// registry, the conference server's taps, the destinations' store and the
// owner's browser pushes. Made at set-up (before the conference server,
// which it learns once that runs); its sessions end before the conference
// server stops.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "apps/chat/broadcast/probe_cache.hpp"
#include "apps/chat/broadcast/session.hpp"
#include "apps/chat/broadcast/youtube.hpp"
#include "apps/chat/broadcast/youtube_api.hpp"
#include "apps/chat/calls/core.hpp"
#include "apps/chat/records.hpp"
#include "concurrency/parked_calls.hpp"
#include "concurrency/worker_pool.hpp"
#include "db/db.hpp"

namespace rtcmedia {
class ConferenceServer;
}

namespace chat {

/// Runs the ffmpeg the settings name, found on PATH at each attempt.
class SettingsFFmpegRunner final : public broadcast::ProcessRunner {
 public:
  explicit SettingsFFmpegRunner(std::string home) : home_(std::move(home)) {}
  global::Result<std::unique_ptr<broadcast::RunningProcess>> Start(
      const std::vector<std::string>& args, std::shared_ptr<broadcast::TailBuffer> tail) override;

 private:
  std::string home_;
};

/// YouTube connects one user may have under way at once.
inline constexpr int kMaxYoutubeConnectsPerUser = 2;

class BroadcastWiring final : public broadcast::SessionEnv {
 public:
  BroadcastWiring(Calls& calls, db::DB store, concurrency::WorkerPool& pool, const std::string& data_dir);
  ~BroadcastWiring() override;

  broadcast::Manager& Sessions() { return *mgr_; }
  /// The last ffmpeg probe; requests read it, the probe runs on the pool.
  broadcast::FFmpegProbeCache& Probes() { return probes_; }
  /// The pending YouTube connects of this process.
  broadcast::YoutubeFlows& YoutubeConnects() { return youtube_flows_; }
  /// Runs `work` (a code exchange at the provider, seconds long) for
  /// `user` on the pool of outside calls while the request is parked, so
  /// no request worker waits on it. False, without running it, when the
  /// user already has kMaxYoutubeConnectsPerUser under way or the pool's
  /// queue is full; an exception that leaves `work` is logged.
  bool RunYoutubeConnect(std::uint64_t user, const std::function<void()>& work);
  void SetServer(rtcmedia::ConferenceServer* s) { server_.store(s); }
  rtcmedia::ConferenceServer* Server() const { return server_.load(); }

  std::optional<broadcast::CallView> Call(const std::string& call_id) const override;
  std::vector<broadcast::MediaInput> Tracks(const std::string& call_id) const override;
  global::Result<std::shared_ptr<void>> Attach(const std::string& call_id, const broadcast::MediaInput& track,
                                               int port) override;
  void Detach(const std::string& call_id, const std::vector<broadcast::Tapped>& taps) override;
  void OnPublish(const std::string& call_id, std::function<void()> fn) override;
  void RequestKeyframes(const std::string& call_id, const std::vector<broadcast::MediaInput>& video) override;
  global::Result<std::vector<std::string>> Arguments(const std::string& call_id, std::uint64_t owner_user,
                                                     const broadcast::Destination& d,
                                                     const broadcast::Plan& plan,
                                                     std::vector<std::string>& secrets) override;
  void Push(std::uint64_t owner_user, const broadcast::CallView& call,
            const std::vector<broadcast::RunStatus>& statuses) override;
  bool Post(std::function<void()> fn) override;

 private:
  // The push target of a YouTube destination: a fresh access token, the
  // reusable stream and a new broadcast on the channel.
  global::Result<std::string> YoutubeTarget(const std::string& call_id, const ChatBroadcastDestination& row);

  Calls& calls_;
  db::DB store_;
  concurrency::WorkerPool& pool_;
  std::atomic<rtcmedia::ConferenceServer*> server_{nullptr};
  SettingsFFmpegRunner runner_;
  broadcast::FFmpegProbeCache probes_;
  broadcast::YoutubeFlows youtube_flows_{clk::Default()};
  // Last: it drains its queue before what its tasks use goes.
  concurrency::ParkedCalls outside_{4, kMaxYoutubeConnectsPerUser};
  std::unique_ptr<broadcast::Manager> mgr_;
};

/// The YouTube client of the current settings (base URLs, client id and
/// secret), each call limited to 15 seconds.
broadcast::YoutubeClient YoutubeClientFromSettings();

/// The status frame pushed to the owner's browsers.
json::Value BroadcastStatusFrame(const broadcast::CallView& call, const std::vector<broadcast::RunStatus>& statuses);

}  // namespace chat
