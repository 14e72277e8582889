#pragma once
// Broadcast sessions: one per broadcast call. A session taps every track
// the conference server forwards for the call into a loopback UDP port,
// describes them in an SDP file, and runs one transcode leg per
// destination on that file. When the picture rule changes (someone starts
// or stops presenting, the focus moves) or, in a meeting, new media is
// published, the taps and the SDP file are rebuilt after a short quiet
// time and every leg starts again. The destinations can be swapped while
// it runs; every run's state goes to the owner's browsers.
//
//   broadcast::Manager m(env, clk::Default(), runner, sdp_dir);
//   auto st = m.Start(call, owner_user, destinations);   // statuses or an error
//   m.Stop(call.id, {});                                 // all: the session ends
//
// A stop answers at once: the stopped runs are cancelled and the session
// leaves the manager (a new start makes a new one), while waiting for the
// legs and removing the taps and the SDP file run in the background. The
// legs push "idle" as they end.
//
// SDP files are private (0600 in a 0700 directory) and removed when their
// session ends or is rebuilt.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/chat/broadcast/leg.hpp"
#include "apps/chat/broadcast/media.hpp"
#include "clk/clock.hpp"
#include "global/error.hpp"

namespace chat::broadcast {

inline constexpr auto kRestartQuiet = std::chrono::milliseconds(1200);
inline constexpr auto kLegStopWait = std::chrono::seconds(4);
/// Destinations one session streams to at once.
inline constexpr std::size_t kMaxRunsPerSession = 64;

/// The state of one run, as pushed to the owner.
struct RunStatus {
  std::uint64_t destination_id = 0;
  std::string platform, name, state, detail;
  friend bool operator==(const RunStatus&, const RunStatus&) = default;
};

struct Destination {
  std::uint64_t id = 0;
  std::string name, platform;
};

/// What a session reads of its call.
struct CallView {
  std::string id, server_id, channel_id, title;
  bool stream = false;
  std::string started_by;
  bool presenting = false;
};

/// One tap as the session holds it: the stream and what releases it.
struct Tapped {
  MediaInput input;
  std::shared_ptr<void> handle;  // the socket the conference server writes into
};

/// What sessions need of the rest of the app. Implementations are
/// thread-safe.
class SessionEnv {
 public:
  virtual ~SessionEnv() = default;
  /// The call as it is now; none when it ended.
  virtual std::optional<CallView> Call(const std::string& call_id) const = 0;
  /// The call's published tracks, in the conference server's order (ports
  /// unset).
  virtual std::vector<MediaInput> Tracks(const std::string& call_id) const = 0;
  /// Copies the track's RTP to 127.0.0.1:port; the handle keeps the socket.
  /// Fails when the track vanished.
  virtual global::Result<std::shared_ptr<void>> Attach(const std::string& call_id, const MediaInput& track,
                                                       int port) = 0;
  virtual void Detach(const std::string& call_id, const std::vector<Tapped>& taps) = 0;
  /// Installs (or, with an empty function, clears) the call's publish hook.
  virtual void OnPublish(const std::string& call_id, std::function<void()> fn) = 0;
  /// The ffmpeg arguments of one attempt for a destination: target
  /// builder, plan and argument list. `secrets` receives what must be
  /// masked in any detail (the stream key).
  virtual global::Result<std::vector<std::string>> Arguments(const std::string& call_id, std::uint64_t owner_user,
                                                             const Destination& d, const Plan& plan,
                                                             std::vector<std::string>& secrets) = 0;
  /// Asks the publishers of the tapped video streams for a keyframe: a
  /// transcoder that has just started decodes no picture before one.
  virtual void RequestKeyframes(const std::string& call_id, const std::vector<MediaInput>& video) {
    (void)call_id;
    (void)video;
  }
  /// Delivers the statuses of a call's runs to the owner's browsers.
  virtual void Push(std::uint64_t owner_user, const CallView& call, const std::vector<RunStatus>& statuses) = 0;
  /// Runs longer work (a rebuild, the end of a stopped session) on a
  /// background pool; false when the pool refused it.
  virtual bool Post(std::function<void()> fn) = 0;
};

/// An even loopback UDP port whose next port is free too (ffmpeg takes
/// port + 1 for RTCP), both checked by binding them.
global::Result<int> PickRtpPort();

class Manager {
 public:
  Manager(SessionEnv& env, const clk::Clock& clock, ProcessRunner& runner, std::string sdp_dir);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  bool Has(const std::string& call_id) const;
  /// A new session, or for a running one the new destination set.
  global::Result<std::vector<RunStatus>> Start(const CallView& call, std::uint64_t owner_user,
                                               const std::vector<Destination>& destinations);
  /// Stops the listed runs (all when empty); the session ends once no run
  /// outside the list is left. False when the call has no session. Does
  /// not wait for the legs.
  bool Stop(const std::string& call_id, const std::vector<std::uint64_t>& ids);
  /// Moves the focus; a changed picture rule restarts after the quiet time.
  void Focus(const std::string& call_id, const std::string& pubkey);
  /// Presenting started or stopped.
  void BumpRule(const std::string& call_id);
  /// New media in a meeting.
  void Published(const std::string& call_id);
  /// Ends every session and waits until each has ended, stops already
  /// under way included (process shutdown).
  void StopAll();
  /// A call's end: as a stop of all its runs.
  void StopCall(const std::string& call_id);
  std::vector<RunStatus> Statuses(const std::string& call_id) const;
  /// The current SDP file of the call's session; empty without one.
  std::string SdpPath(const std::string& call_id) const;

  struct Session;
  struct Run;

 private:
  std::shared_ptr<Session> Get(const std::string& call_id) const;
  global::Error Rebuild(Session& s, const CallView& call);
  void Teardown(Session& s);
  void Launch(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r);
  void Leg(const std::shared_ptr<Session>& s, const std::shared_ptr<Run>& r);
  void KeyframesFor(Session& s);
  void StopLegs(Session& s, const std::vector<std::uint64_t>& ids, bool remove);
  void DropRuns(Session& s, const std::vector<std::uint64_t>& ids);
  bool Unregister(const std::shared_ptr<Session>& s);
  void Retire(const std::shared_ptr<Session>& s);
  void EndSession(const std::shared_ptr<Session>& s);
  void Background(std::function<void()> job);
  /// Runs `fn` on a thread of the manager's own. Threads that ended are
  /// joined as new ones start and as a session ends, the rest by the
  /// destructor.
  void Spawn(std::function<void()> fn);
  void JoinEnded();
  void WorkBegins(bool stop);
  void WorkEnds(bool stop);
  void ArmRestart(const std::shared_ptr<Session>& s);
  void CancelRestart(Session& s);
  void RestartNow(const std::shared_ptr<Session>& s);
  void RuleMaybeChanged(const std::shared_ptr<Session>& s, const std::string& rule);
  void SetState(Session& s, Run& r, const std::string& state, const std::string& detail, bool push = true);
  std::vector<RunStatus> AllStatuses(Session& s) const;

  SessionEnv& env_;
  const clk::Clock& clock_;
  ProcessRunner& runner_;
  std::string sdp_dir_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  // Leg threads and background stops that use this manager; the
  // destructor waits for all of them, StopAll for the stops.
  std::mutex work_mu_;
  std::condition_variable work_cv_;
  int work_ = 0;
  int stops_ = 0;
  // The legs' threads and the background work the pool refused. A run
  // that outlives its stop wait keeps its thread here until it ends.
  struct OwnThread {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  std::mutex threads_mu_;
  std::vector<OwnThread> threads_;
};

}  // namespace chat::broadcast
