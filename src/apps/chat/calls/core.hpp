#pragma once
// The calls of the servers hosted here: voice, video, screen and stream
// calls of channels, the seats of voice channels and the drawing on a
// presented screen. Calls live in memory on the hosting instance only; a
// restart forgets them.
//
//   chat::Calls calls(env, clk::Default());       // env: the chat app's lookups and delivery
//   auto r = calls.Start({.server = s, .channel = ch, .call_id = id, .starter = key});
//   if (!r.reason.empty()) ...                      // a short reason code such as "call_full"
//   calls.StartSweeper();                          // every 60 s, calls nobody can reach end
//
// Lock order: the registry's lock before one call's lock; the call
// operations take only the call's lock. Frames are built under the locks
// and written after both are released, so no lock is held while a relay
// connection or a browser socket is written.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "global/json.hpp"

namespace chat {

/// Strokes kept per call; a newer one drops the oldest.
inline constexpr std::size_t kMaxCallStrokes = 200;
/// Bytes of one signalling payload and of one stroke, as JSON.
inline constexpr std::size_t kMaxCallSignalBytes = 64 * 1024;
inline constexpr std::size_t kMaxCallStrokeBytes = 8 * 1024;
/// Longest call, client and stream identifier and title accepted.
inline constexpr std::size_t kMaxCallIDBytes = 128;
inline constexpr std::size_t kMaxCallTitleBytes = 256;
/// The mesh cap when nothing is configured, and its floor.
inline constexpr int kDefaultMeshMax = 8;
inline constexpr int kMinMeshMax = 2;
inline constexpr auto kCallSweepEvery = std::chrono::seconds(60);
/// A call younger than this is never swept.
inline constexpr auto kCallSweepMinAge = std::chrono::seconds(300);

struct CallParticipant {
  std::string pubkey;
  std::string handle;
  clk::TimePoint joined_at{};
  std::string role;  // "" or "viewer"
  bool muted = false, deafened = false, cam = false;
  std::string client_id;  // never written into a frame
};

struct CallDrawStroke {
  std::string id;
  std::string color;
  double width = 0;
  std::optional<std::vector<std::array<double, 2>>> points;
};
/// The stroke in `v`, or none when it is not an object of that shape.
std::optional<CallDrawStroke> DecodeCallDrawStroke(const json::Value& v);
json::Value EncodeCallDrawStroke(const CallDrawStroke& s);

/// One call. The fields above `mu` never change after the start; those
/// below it change only under both the registry's and the call's lock.
struct ActiveCall {
  std::string id, server_id, channel_id;
  bool audio = false, video = false, stream = false;
  std::string title;
  bool voice = false;
  std::string started_by;
  clk::TimePoint created_at{};

  mutable std::mutex mu;
  std::string mode = "mesh";
  bool closed = false;
  std::int64_t max_participants = 0;  // 0 or below: no cap of its own
  std::vector<CallParticipant> participants;
  std::string presenter, present_stream;
  std::vector<CallDrawStroke> drawing;

  bool HasParticipant(std::string_view pubkey) const;
  std::vector<CallParticipant> Roster() const;
  std::size_t ParticipantCount() const;
  std::pair<std::string, std::string> Presenting() const;
  std::size_t ViewerCount() const;
  std::vector<CallDrawStroke> DrawingSnapshot() const;
};
using CallPtr = std::shared_ptr<ActiveCall>;

class CallRegistry {
 public:
  CallPtr Get(const std::string& id) const;
  /// Stores `c` unless its channel has a call; then that call and false.
  std::pair<CallPtr, bool> PutIfChannelFree(CallPtr c);
  void Remove(const std::string& id);
  CallPtr ActiveForChannel(std::string_view server, std::string_view channel) const;
  std::vector<CallPtr> ActiveForServer(std::string_view server) const;
  /// Runs `fn` on the call under both locks; false when it is gone. `fn`
  /// must touch only the record it is given.
  bool Mutate(const std::string& id, const std::function<void(ActiveCall&)>& fn);
  /// Takes `pubkey` out of every call of the server; the calls it left.
  std::vector<CallPtr> DropParticipant(std::string_view server, std::string_view pubkey);
  std::vector<std::string> ServersWithParticipant(std::string_view pubkey) const;
  std::vector<CallPtr> All() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, CallPtr, std::less<>> calls_;
};

/// A channel as the calls see it.
struct CallChannel {
  std::string name;
  bool voice = false;
};

/// A local user with a live membership of a server.
struct CallLocalMember {
  std::uint64_t user_id = 0;
  std::string pubkey;
};

/// What the calls need of the chat app: its store, its settings, its
/// presence registry and its two ways to reach a member.
class CallEnv {
 public:
  virtual ~CallEnv() = default;
  virtual std::optional<CallChannel> Channel(const std::string& server, const std::string& channel) const = 0;
  /// Whether the live member holds `bit` in the channel (server-wide for
  /// an empty channel).
  virtual bool HasPerm(const std::string& pubkey, const std::string& server, const std::string& channel,
                       std::int64_t bit) const = 0;
  virtual bool UserMayView(std::uint64_t user, const std::string& server, const std::string& channel) const = 0;
  /// The member's handle on the server, else the local identity's, else "".
  virtual std::string HandleFor(const std::string& server, const std::string& pubkey) const = 0;
  virtual bool ServerCallsEnabled(const std::string& server) const = 0;
  /// The stored mesh cap as it is (the calls apply the floor).
  virtual int MeshMaxSetting() const = 0;
  /// The member's ICE servers with its TURN entry while one runs.
  virtual json::Value IceServersFor(const std::string& pubkey) const = 0;
  /// The configured STUN list alone.
  virtual json::Value StunServers() const = 0;
  virtual std::map<std::string, std::string> AvatarURLs(const std::string& server,
                                                        const std::vector<std::string>& keys) const = 0;
  virtual std::vector<CallLocalMember> LocalMembers(const std::string& server) const = 0;
  virtual std::vector<std::string> OnlinePubkeys(const std::string& server) const = 0;
  /// Writes `text` to every relay connection of the member's entry on the
  /// server; nothing when it has none.
  virtual void WriteToPeer(const std::string& server, const std::string& pubkey, const std::string& text) const = 0;
  /// Pushes the frame to the user's browsers as "chat-call-event".
  virtual void PushToUser(std::uint64_t user, const json::Value& frame) const = 0;
  /// Whether the presence registry holds the key under any server.
  virtual bool HasPresence(const std::string& pubkey) const = 0;
  /// The local user whose identity has the key; 0 for none.
  virtual std::uint64_t LocalUserOf(const std::string& pubkey) const = 0;
  virtual std::vector<std::uint64_t> OnlineUsers() const = 0;
  virtual std::vector<std::string> IdentityKeysOf(std::uint64_t user) const = 0;
  // Direct-message calls.
  /// The first server where both keys are live members here; "" for none.
  virtual std::string SharedServer(const std::string& a, const std::string& b) const = 0;
  /// Writes `text` to every relay connection any entry of the key holds.
  virtual void WriteToAllConns(const std::string& pubkey, const std::string& text) const = 0;
  /// The servers whose entries of the key hold no connection (the key is
  /// known here through a server hosted elsewhere).
  virtual std::vector<std::string> RemoteServersOf(const std::string& pubkey) const = 0;
  /// Sends the frame to the server's host over the user's relay client.
  virtual bool SendToHost(const std::string& server, std::uint64_t user, const json::Value& frame) const = 0;
};

/// What the calls ask of the conference server while it runs.
class CallConference {
 public:
  virtual ~CallConference() = default;
  virtual void SetRoomPolicy(const std::string& call_id, bool stream, const std::string& starter) = 0;
  /// One signalling message of a participant of a hosted call; "" or a
  /// reason code.
  virtual std::string HandleSignal(const ActiveCall& call, const std::string& sender, const json::Value& data) = 0;
  virtual void SetScreenStream(const std::string& call_id, const std::string& pubkey,
                               const std::string& stream_id) = 0;
  virtual void RemovePeer(const std::string& call_id, const std::string& pubkey) = 0;
  virtual void EndSession(const std::string& call_id) = 0;
  /// Someone started or stopped presenting: a live broadcast of the call
  /// may have to show another picture.
  virtual void PresentingChanged(const std::string& call_id) { (void)call_id; }
  /// The call is ending: its live broadcast stops first.
  virtual void CallEnding(const std::string& call_id) { (void)call_id; }
};

struct CallStartArgs {
  std::string server, channel, call_id, mode;
  bool audio = false, video = false, stream = false;
  std::string title;
  std::int64_t max_participants = 0;
  std::string starter;
};

/// A core's outcome: a frame on success, else a reason code.
struct CallResult {
  json::Value frame;
  std::string reason;
  bool ok() const { return reason.empty(); }
};

/// The DM call frame types a client may send.
bool IsDMCallClientType(std::string_view type);

class Calls {
 public:
  Calls(const CallEnv& env, const clk::Clock& clock);
  ~Calls();
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  /// Null (the default) while no conference server runs.
  void SetConference(CallConference* c) { conference_.store(c); }
  bool ConferenceRunning() const { return conference_.load() != nullptr; }
  CallRegistry& Registry() { return reg_; }
  const CallRegistry& Registry() const { return reg_; }
  int MeshMax() const;

  CallResult Start(const CallStartArgs& a);
  CallResult Join(const std::string& server, const std::string& call_id, const std::string& key);
  std::string Leave(const std::string& server, const std::string& call_id, const std::string& key);
  std::string End(const std::string& server, const std::string& call_id, const std::string& key);
  CallResult Room(const std::string& server, const std::string& call_id, const std::string& key,
                  std::optional<bool> closed, std::optional<std::int64_t> max_participants);
  std::string Signal(const std::string& server, const std::string& call_id, const std::string& sender,
                     const std::string& target, const json::Value& data);
  std::string Present(const std::string& server, const std::string& call_id, const std::string& key,
                      const std::string& stream_id, bool active);
  // Drawing (drawing.cpp).
  std::string Draw(const std::string& server, const std::string& call_id, const std::string& key,
                   const std::string& op, const std::optional<CallDrawStroke>& stroke);
  // Voice channels and media state (voice.cpp).
  CallResult VoiceJoin(const std::string& server, const std::string& channel, const std::string& requested_id,
                       const std::string& key, const std::string& client_id, bool muted, bool deafened);
  std::string Media(const std::string& server, const std::string& call_id, const std::string& key,
                    const std::string& client_id, bool muted, bool deafened, bool cam);

  void EndCall(const CallPtr& c, const std::string& ending_key);
  /// The server's call switch went off: each of its calls ends.
  void EndServerCalls(const std::string& server);
  /// A member's relay connection to the server closed, or the member left
  /// or was removed.
  void ParticipantDisconnected(const std::string& server, const std::string& key);
  /// A local user's last browser socket closed.
  void UserDisconnected(std::uint64_t user);
  /// One pass of the sweeper.
  void SweepOnce();
  /// Sweeps every 60 s on the clock given at construction until Stop.
  void StartSweeper();
  void StopSweeper();

  // Frames.
  json::Value RosterFrame(const ActiveCall& c) const;
  json::Value StateFrame(const ActiveCall& c) const;
  json::Value MemberSummaries(const ActiveCall& c) const;
  /// The call_state of every call of the server whose channel `key` may
  /// view (only the channel's when one is given).
  std::vector<json::Value> VisibleStates(const std::string& server, const std::string& key,
                                         const std::string& channel = {}) const;
  /// The roster of the channel's call when `key` may view the channel.
  std::optional<json::Value> ChannelRoster(const std::string& server, const std::string& channel,
                                           const std::string& key) const;

  // Direct-message calls: the frame is stamped and delivered here and
  // sent on to the hosts through which the recipient is known.
  void DeliverDMCallFrame(const std::string& sender, const std::string& recipient, json::Value frame);

  // Fan-out.
  void DeliverToPeers(const std::string& server, const std::vector<std::string>& keys, const json::Value& f) const;
  void BroadcastEvent(const ActiveCall& c, const json::Value& f, const std::string& excluded = {}) const;
  void BroadcastRing(const std::string& server, const std::string& channel, const json::Value& f) const;
  void BroadcastIce(const ActiveCall& c, const std::string& only = {}) const;
  /// To one member: over the relay and to its local user, if any.
  void SendToMember(const std::string& server, const std::string& key, const json::Value& f) const;

 private:
  bool Admitted(const std::string& key, const std::string& server, const std::string& channel) const;
  CallPtr Lookup(const std::string& server, const std::string& call_id) const;
  void ClearPresentingIfActor(const CallPtr& c, const std::string& key);
  void ClearDrawingsIfAny(const CallPtr& c);
  void AfterDeparture(const CallPtr& c, const std::string& key);
  json::Value EndFrame(const ActiveCall& c, const std::string& ending_key) const;
  json::Value PresentingFrame(const ActiveCall& c, const std::string& presenter, const std::string& stream,
                              bool active) const;
  json::Value DrawSyncFrame(const ActiveCall& c) const;
  CallResult VoiceSeatState(const CallPtr& c, const std::string& key, const std::string& client_id, bool muted,
                            bool deafened);
  CallResult VoiceTakeover(const CallPtr& c, const std::string& key, const std::string& client_id, bool muted,
                           bool deafened);
  void PushDMCallIce(const std::string& call_id, const std::string& shared, const std::string& sender,
                     const std::string& recipient);
  bool SendDMCallFrameHere(const std::string& key, const json::Value& f) const;

  const CallEnv& env_;
  const clk::Clock& clock_;
  CallRegistry reg_;
  std::atomic<CallConference*> conference_{nullptr};
  std::unique_ptr<concurrency::Executor> sweeper_;
  std::mutex sweeper_mu_;
};

}  // namespace chat
