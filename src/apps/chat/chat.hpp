#pragma once
// The chat app: end-to-end-encrypted community chat across instances. Its
// own store ("chat.db" in the app's data directory, or the schema "chat" of
// the main PostgreSQL server) holds the users' chat identities, the servers
// hosted here and the mirrors of servers joined elsewhere, their members,
// channels, categories, roles, permission overrides, invites and audit log.
//
// `Setup` runs once on the start-up path; the store stays open until the
// process ends and every handler shares it. The locks below are the app's
// own; the role lock that serialises custom-role writes is process-wide.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/app.hpp"
#include "apps/chat/app_id.hpp"
#include "apps/chat/backfill.hpp"
#include "apps/chat/calls/ice.hpp"
#include "apps/chat/calls/room.hpp"
#include "apps/chat/content_rules.hpp"
#include "apps/chat/dm/envelope.hpp"
#include "apps/chat/dm/records.hpp"
#include "apps/chat/message_crypto.hpp"

#include "apps/chat/edits.hpp"
#include "apps/chat/friends/friends.hpp"
#include "apps/chat/aitools/capabilities.hpp"
#include "apps/chat/hooks/room.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/servers/invites.hpp"
#include "apps/chat/key_rotation_notice.hpp"
#include "apps/chat/emojis/sync.hpp"
#include "apps/chat/emojis/store.hpp"
#include "apps/chat/media/store.hpp"
#include "apps/chat/member_envelopes.hpp"
#include "apps/chat/mentions.hpp"
#include "apps/chat/offline.hpp"
#include "apps/chat/outbox.hpp"
#include "apps/chat/read_state.hpp"
#include "apps/chat/throttles.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/client.hpp"
#include "apps/chat/relay/dirty_marks.hpp"
#include "apps/chat/relay/host_local.hpp"
#include "apps/chat/relay/presence.hpp"
#include "apps/chat/search.hpp"
#include "concurrency/executor.hpp"
#include "concurrency/worker_pool.hpp"
#include "conf/config.hpp"
#include "conf/rotation.hpp"
#include "db/db.hpp"
#include "externalapi/caller.hpp"
#include "global/json.hpp"
#include "web/app.hpp"

namespace rtcmedia {
class ConferenceServer;
}

namespace externalapi {
class WSConnection;
}

namespace chat {

struct KeySet;

class PlacePermissions;


/// The tables the app's core keeps, in creation order.
const std::vector<const rec::RecordInfo*>& CoreModels();

/// Opens the app's store ("chat.db" or the schema "chat") and registers the
/// store counters under "chat".
global::Result<db::DB> OpenDatabase();

/// Re-seals, in one transaction, the identities' key bundles, the relay
/// credentials, the servers' system bot keys and older credentials, the
/// bots' webhook secrets and the channel keys. A value no candidate key
/// opens is kept and counted as unreadable.
global::Result<conf::ResealCounts> RotateStore(const db::DB& h, const enc::Rotation& r);

/// Relay connections one member key may hold on the host at once.
inline constexpr int kRelayConnsPerKey = 12;

inline constexpr auto kRelayReconcileEvery = std::chrono::seconds(60);

class ChatApp;
class BroadcastWiring;
namespace broadcast {
class Room;
}
namespace kb {
class Room;
}
namespace dm {
class Room;
}
namespace friends {
class Room;
}
namespace dmroute {
class Room;
}
namespace media {
class Room;
}
namespace channels {
class Room;
}
namespace emojis {
class Room;
}
namespace moderation {
class Room;
}
namespace roles {
class Room;
}
namespace profiles {
class Room;
}
namespace identity {
class Room;
}
namespace servers {
class Room;
}
namespace bots {
class Room;
class BotWebhooks;
struct WebhookEnv;
}  // namespace bots
/// The outside bots' webhooks' view of the app: the channel view check and
/// the server's owner (bots_wiring.cpp).
bots::WebhookEnv AppWebhookEnv();
/// The hook runs' view of the app: the permission names, a member's rights
/// and the outbound target rule of http.fetch (hooks_wiring.cpp).
hooks::HookChecks AppHookChecks();
struct MessageDraft;

/// The calls' view of the chat app: its store, settings, presence registry,
/// relay clients and browser pushes.
std::unique_ptr<CallEnv> MakeChatCallEnv(const ChatApp& app);

/// Whether two identities may exchange direct-message call frames: the
/// pair's blocks, and whether a relayed frame's pair is open (friends or an
/// accepted request). Both refuse until the direct-message code sets them.
struct DMCallGate {
  std::function<bool(const std::string& a, const std::string& b)> blocked = [](const std::string&,
                                                                                 const std::string&) { return true; };
  std::function<bool(const std::string& a, const std::string& b)> pair_open = [](const std::string&,
                                                                                   const std::string&) { return false; };
  /// The peer key of the user's own conversation with that ID; none when
  /// there is no such conversation or it is another user's.
  std::function<std::optional<std::string>(std::uint64_t user, const std::string& conversation)>
      conversation_peer = [](std::uint64_t, const std::string&) { return std::optional<std::string>(); };
};

/// Put at the top of a handler that changes a server: once the handler
/// answered with success, the server's local members and relay peers hear
/// of it in the background, with the structure frame (`removed` names
/// deleted channels) or, for a server hosted here, a fresh roster.
class StructureBroadcast {
 public:
  enum Kind { kStructure, kRoster };
  StructureBroadcast(ChatApp& app, web::Ctx& c, Kind kind = kStructure);
  /// For a handler whose server id comes in the body, not the path.
  StructureBroadcast(ChatApp& app, web::Ctx& c, std::string server, Kind kind);
  ~StructureBroadcast();
  StructureBroadcast(const StructureBroadcast&) = delete;
  StructureBroadcast& operator=(const StructureBroadcast&) = delete;
  std::vector<std::string> removed;

 private:
  ChatApp& app_;
  web::Ctx& c_;
  std::string server_;
  Kind kind_;
};

class ChatApp : public apps::App, public apps::EncryptionRotator, public aitools::CapabilitiesSource {
 public:
  ChatApp();
  /// Ends the background tasks before the store and the rest they use go.
  ~ChatApp() override;

  std::string ID() const override { return std::string(kAppID); }
  std::string ApiPrefix() const override { return "chat"; }
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t user_id) const override;
  std::string Author() const override;
  std::string CatalogSlug() const override { return ""; }
  void ChangedToDisabled(std::uint64_t) override {}
  /// Declares the settings again.
  void ChangedToEnabled(std::uint64_t user_id) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override;
  std::string Description() const override { return "Encrypted peer-to-peer chat for trading communities."; }
  std::string Icon() const override { return "dm"; }
  std::string Name() const override { return "Chat"; }
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "0.1.0"; }

  /// Opens the store on its own (the rotation command runs no Setup) and
  /// re-seals identities and channel keys.
  global::Error RotateEncryption(const enc::Rotation& r) override;

  /// The app's store; null before Setup.
  db::DB Store() const { return store_; }
  const PresenceRegistry& Presence() const { return presence_; }
  /// Null before Setup.
  RelayClientManager* Relays() const { return relays_.get(); }
  /// The ICE servers of call participants, for the calls code.
  const IceCredentials& Ice() const { return ice_; }
  /// The embedded STUN/TURN server's facts; null when none runs.
  const CallIceRuntime* IceRuntime() const { return ice_.Runtime(); }
  /// The calls of the servers hosted here.
  Calls& CallsCore() { return calls_->Core(); }
  /// The conference server while conference mode runs; null otherwise.
  rtcmedia::ConferenceServer* Conference() const;
  /// Set before Setup by the direct-message code.
  void SetDMCallGate(DMCallGate g) { dm_call_gate_ = std::move(g); }
  /// A member left, was removed or lost its last relay connection to the
  /// server: it leaves the server's calls at once.
  void CallParticipantDisconnected(const std::string& server, const std::string& pubkey) {
    calls_->Core().ParticipantDisconnected(server, pubkey);
  }

  /// What the program that runs this app decides for it, beyond the
  /// settings; given before Setup.
  struct StartOptions {
    /// The calls' relay may reach loopback peers (a test program whose
    /// call peers all run on this machine); never a setting.
    bool relay_loopback_peers = false;
    /// Hook scripts' http.fetch may reach loopback pages (a test program
    /// whose pages all run on this machine); never a setting.
    bool hook_fetch_loopback = false;
    /// A test program's call listeners, when set: each takes a port the
    /// system picks and the relay takes its ports from this range,
    /// whatever the port settings say (several servers share one machine);
    /// never a setting.
    struct CallPorts {
      int relay_min = 0;
      int relay_max = 0;
    };
    std::optional<CallPorts> test_call_ports;
  };
  void SetStartOptions(StartOptions o) { start_ = o; }
  /// Posts the stored channel message to the webhook of every outside bot
  /// that may view it, in the background; for every channel message stored
  /// here, local or relayed, and every delivered system message.
  void FireBotWebhooks(const std::string& server, const std::string& channel, const std::string& sender,
                       const ChatMessage& m);
  /// The webhook poster; null before Setup.
  bots::BotWebhooks* Webhooks() const;
  /// Removes an outside bot: its row, its role links and, with new channel
  /// keys without it, in one transaction; then ends its relay session and
  /// revokes its key.
  global::Error RemoveBotCore(const std::string& server, const ChatMember& bot);
  /// Closes the sweep signal; later calls do nothing.
  void StopSweepers();
  /// StopSweepers, then lets the mirror and background pools finish their
  /// queued tasks and joins them; later submissions are refused.
  void StopBackgroundTasks();
  bool SweepersStopped() const { return sweep_stopped_.load(); }

  /// The hook runtime of the servers hosted here, made on first use; null
  /// before Setup or without a main database.
  hooks::HookRuntime* Hooks();
  /// Starts the hook scripts of a server hosted here for `event` and
  /// returns at once; nothing happens for a server hosted elsewhere.
  void DispatchHook(const std::string& server, const std::string& event, userscripts::Map payload);
  /// The scripts, their storage and the shared storage of a deleted server.
  global::Error DeleteServerHooks(const std::string& server);
  /// Opens a DM addressed to a server's system bot with the bot's keys and
  /// raises "dm.received" (hooks::Room::DeliverDMToSystemBot); a DM that
  /// does not open is logged and dropped.
  void DeliverDMToSystemBot(const DMEnvelope& env);

 private:
  friend class StructureBroadcast;
  void SetupSettings();
  // The hook scripts' room over the open store, with what it needs of the
  // app (hooks_wiring.cpp).
  void StartHooks();
 public:
  /// A kick, ban, timeout or slow mode applied by the server's system bot
  /// (which must hold MANAGE_MEMBERS; never on itself or an owner), audited
  /// with "via" (the AI tools, a hook script).
  global::Result<json::Value> BotModerate(const std::string& server, const std::string& action,
                                          const std::string& member, const std::string& reason, std::int64_t seconds,
                                          std::string_view via);
  /// The chat AI tools' way into this app; null before Setup.
  aitools::Capabilities* AICapabilities() const override {
    return ai_caps_ptr_.load(std::memory_order_acquire);
  }

 private:
  global::Error RegisterRoutes(web::RouteGroup& api, web::RouteGroup& pub);
  global::Error RegisterExtAPI();

  // The identity room over the open store, with what it needs of the app
  // (identity_wiring.cpp).
  void StartIdentity();
  // The servers, their invites, joins, leaves and connections and the
  // member API's server lists: the room over the open store, with what it
  // needs of the app (servers_wiring.cpp).
  void StartServers();
  // The member list (member_handlers.cpp).
  void ListMembers(web::Ctx& c);
  void ExtMemberMembers(web::Ctx& c);
  // The knowledge base's room over the open store, with what it needs of
  // the app (kb_wiring.cpp).
  void StartKnowledgeBase();
  // The profiles room over the open store, with what it needs of the app
  // (profiles_wiring.cpp).
  void StartProfiles();
  // The public join page and its worker (public_sw.cpp).
  void ServePublicJoinPage(web::Ctx& c);
  void ServePublicSW(web::Ctx& c);
  // The relay in the app (relay_wiring.cpp): on the host, the endpoint
  // and the dispatch of a registered connection's frames; on a member
  // instance, the relay clients' hooks, their start and the dispatch of the
  // host's frames.
  global::Error RegisterRelayEndpoint();
  global::Error RelayConnect(externalapi::WSConnection& conn);
  global::Error RelayMessage(externalapi::WSConnection& conn, std::string_view msg);
  RelayClientHooks RelayHooks();
  /// Starts the user's relay client to the host of a joined server unless
  /// one runs, a leave is pending or credentials or identity are missing.
  void EnsureRelayClient(std::uint64_t user_id, const std::string& server_id);
  void HandleRelayClientFrame(RelayClient& c, std::string_view frame);
  // A member's registration on the host and its end (relay_handlers.cpp).
  void RegisterRelayPeer(externalapi::WSConnection& conn, const json::Value& frame);
  void RelayDisconnect(externalapi::WSConnection& conn);
  // Routing of channel envelopes on the host (route_handlers.cpp).
  void HandleRouteEnvelope(externalapi::WSConnection& conn, json::Value frame);
  /// Writes the numbered frame once encoded to every online member but the
  /// sender who is addressed and may view the channel.
  void FanOutRoutedEnvelope(const std::string& server, const std::string& channel_id, const std::string& sender,
                            const json::Value& frame);
  // Store-and-forward for members who are offline (offline_delivery.cpp).
  /// The TTL and cap as the settings read now.
  StoreForwardLimits StoreForwardNow() const;
  /// Keeps a copy of the routed frame for one recipient; `row_sender` is
  /// the member sender recorded with it (empty for the host's own users).
  void KeepPendingCopy(const std::string& server, const std::string& channel, const std::string& row_sender,
                       const std::string& recipient, const json::Value& frame);
  /// Copies for the server's live members on other instances who are not
  /// online, may view the channel and are addressed; never for `sender`,
  /// the server's system bot or identities of this instance.
  /// `viewers` holds the channel's permissions with the members loaded;
  /// null when they could not be read, and then nobody may view it.
  void KeepCopiesForOfflineMembers(const std::string& server, const std::string& channel,
                                   const std::string& sender, const json::Value& frame,
                                   const PlacePermissions* viewers);
 public:
  /// Sends the connection's identity its oldest unexpired copies (100).
  void DeliverPendingBlobs(const RelayConn& conn);
  /// Deletes expired copies; then the outbox and envelope-id sweeps.
  void SweepStoreForwardOnce();

 private:
  // Read and typing signals between instances (presence_signals.cpp).
  /// The browser event to the server's other local members, and the frame
  /// to the relay peers (hosted here) or to the host (joined, unless the
  /// signal came from the host).
  void AnnounceToMembers(const std::string& server, const std::string& pubkey, const char* event,
                         const json::Value& data, const json::Value& frame, bool from_peer);
  /// A "typing" or "read_update" frame of a registered connection.
  void HandlePeerPresenceSignal(externalapi::WSConnection& conn, const json::Value& frame, bool typing);
  /// The same frames from the host, for the client's local user.
  void HandleHostPresenceSignal(const RelayClient& c, const json::Value& frame, bool typing);
  // Channel messages (message_handlers.cpp).
  void ListMessages(web::Ctx& c);
  // History back-fill (backfill.cpp).
  /// Inserts the rows of the host's same page this instance lacks; a
  /// failure is logged and cools the server down for the user.
  void PullMissingHistoryPage(const std::string& server, std::uint64_t uid, const std::string& channel,
                              const std::string& before, const std::string& after, const std::string& kind,
                              int limit);
  void ExtMemberChannelMessages(web::Ctx& c);
  // Notifications of new messages (notifications.cpp).
  /// Decides for one reader and sends the desktop notification and the
  /// chosen service's message; for a background task.
  void MaybeNotifyUserOfMessage(std::uint64_t uid, const std::string& server, const std::string& channel,
                                const std::string& sender, const SignedPayload& p);
  // Sending and routing channel envelopes (send_handlers.cpp).
  void SendMessage(web::Ctx& c);
  /// Stores a message that passed every send check, hands its envelope to
  /// the route or the outbox and answers the request.
  void StoreAndRouteMessage(MessageDraft& d);
  // Edits and deletes (edit_handlers.cpp).
  void EditMessage(web::Ctx& c);
  void DeleteMessage(web::Ctx& c);
  // Retry and discard of undelivered messages (retry_handlers.cpp).
  void RetryMessage(web::Ctx& c);
  void DiscardMessage(web::Ctx& c);
  /// Signs the change, keeps the target's saved state under the new
  /// envelope's id and routes it; an envelope no route took waits in the
  /// outbox. Failures are logged: the local change stays.
  void BroadcastMessageChange(std::uint64_t uid, const std::string& server, const std::string& channel,
                              const std::string& kind, const std::string& change_body, const std::string& sender,
                              std::string_view ed25519_private, std::string_view channel_key,
                              TombstoneSnapshot snapshot);
  /// A verified edit or delete that reached this instance: applied when its
  /// sender may touch the target here, else dropped with a warning.
  void ApplyReceivedChange(const std::string& server, const std::string& channel, const std::string& sender,
                           const SignedPayload& p);
 public:
  /// Routes one channel envelope a local user (or the system bot) wrote:
  /// to the host over the user's relay client for a joined server, else
  /// numbered once per envelope id (the row `row_id` gets the number) and
  /// spread in the background. Fills "keyVersion" and, here, "hostSeq".
  /// False when no client took it or it could not be numbered.
  bool RouteChannelEnvelope(const std::string& server, const std::string& channel, std::uint64_t row_id,
                            std::uint64_t user_id, const std::string& sender, json::Value& env);
  /// Resends the user's waiting envelopes of the server, paced by the
  /// app's one flush bucket.
  OutboxFlushStats FlushUserOutbox(std::uint64_t user_id, const std::string& server, std::stop_token st,
                                   OutboxFlushScope scope = OutboxFlushScope::kAll,
                                   OutboxTurns turns = OutboxTurns::kWait);
  /// Resends the user's envelopes of the server (those of `scope`), in
  /// order, on a background task that waits for the bucket's turns; an ask
  /// while one is due or running makes it go round once more, with every
  /// entry if either ask wanted all. One flush of a user's server at a time.
  void ScheduleOutboxFlush(std::uint64_t user_id, const std::string& server,
                           OutboxFlushScope scope = OutboxFlushScope::kNotHandedOver);
  /// True while such a flush is due or running.
  bool OutboxFlushScheduled(std::uint64_t user_id, const std::string& server);
  /// Fails the expired outbox entries' pending messages and drops them.
  void SweepOutboxOnce();
  /// The flush bucket, for tests of the pacing.
  concurrency::TokenBucket& OutboxPace() { return outbox_pace_; }

 private:
  void RouteEnvelopeToPeers(const std::string& server, const std::string& channel, const json::Value& env);
  global::Result<std::string> ChannelKeyForWrite(std::uint64_t user_id, const std::string& server,
                                                 const std::string& channel);
  // Channel frames on a member instance (envelope_handlers.cpp).
  /// Asks the host for the channel's key sealed to the client's user and
  /// stores it.
  global::Error FetchChannelKey(const RelayClientParams& p, const std::string& channel);
  EnvelopeProcessor ProcessorFor(const std::shared_ptr<RelayClient>& c);
  void EnqueueEnvelope(RelayClient& c, json::Value frame);
  /// After every 100th kept copy received, asks the host for the next batch.
  void AfterPendingBlob(RelayClient& c, const json::Value& frame);
  void HandleSeqAck(const RelayClient& c, const json::Value& frame);
  void HandleEnvelopeRefusal(const RelayClient& c, const json::Value& frame);
  void ApplyRotatedKey(const RelayClient& c, const json::Value& frame);
  // System messages, greetings and join/leave rows (system_messages.cpp).
 public:
  /// Signs, stores and routes one envelope of the server's system bot;
  /// the row comes back "delivered" or "failed". Without `keep_row` (a
  /// change such as a delete) nothing is stored and the row has no ID.
  global::Result<ChatMessage> SendSystemEnvelope(const std::string& server, const std::string& channel,
                                                 const std::string& kind, const std::string& body,
                                                 const std::string& whisper_to, bool keep_row = true);
  global::Result<ChatMessage> SendSystemMessage(const std::string& server, const std::string& channel,
                                                const std::string& event, const std::string& member,
                                                const std::string& text, bool whisper, std::int64_t reply_to,
                                                const std::string& whisper_to);
  /// The greeting of a member who joined the server; failures are logged.
  void SendJoinGreeting(const std::string& server, const std::string& member);
  /// "@name joined the server" or "@name left the server"; failures logged.
  void SendJoinLeaveRow(const std::string& server, const std::string& member, bool joined);

 private:
  /// Stores an accepted envelope once for the host's local members who may
  /// view the channel (the audience alone for a whisper) and tells each.
  /// Answers the first row stored, if any.
  std::optional<ChatMessage> DeliverToHostUsers(const std::string& server, const std::string& channel, const std::string& sender,
                          const std::string& payload, std::int64_t host_seq, const std::string& audience);
  /// The servers where the pubkey is a live member here, plus `server`.
  std::vector<std::string> MemberServerIDs(const std::string& pubkey, const std::string& server) const;
  /// Tells the other online members and the local members' browsers that
  /// the identity came online or went offline.
  void BroadcastPresenceUpdate(const std::string& server, const std::string& pubkey, bool online);
  void BroadcastPresenceUpdateToServer(const std::string& server, const std::string& pubkey, bool online);

 public:
  /// A frame the relay client accepted and could not write: a channel or
  /// DM envelope waits in the outbox (once per envelope), anything else is
  /// of the moment and is dropped with a note.
  void KeepUndeliveredFrame(const RelayClientParams& p, std::string_view frame);

 private:
  // Server state for relay peers, dirty marks and the reconcile pass
  // (snapshot_handlers.cpp).
 public:
  global::Error SendMemberRoster(externalapi::WSConnection* conn, const std::string& server);
  /// A fresh roster to every relay connection of the server; the "roster"
  /// mark stays set until one write succeeds.
  void BroadcastMemberRoster(const std::string& server);
  void BroadcastChannelsChanged(const std::string& server, const std::vector<std::string>& removed = {});
  void BroadcastProfileChanged(const std::string& server);
  void BroadcastMemberLeft(const std::string& server);
  /// The servers whose state still has to reach their relay peers.
  RelayDirtyMarks& RelayDirty() { return relay_dirty_; }
  /// One pass: rosters of the marked servers, then sync requests to peers
  /// whose reported hashes differ from their stored profile.
  void ReconcileRelayPeersOnce();

 private:
  /// Runs `task` on the app's bounded background pool (dropped and logged
  /// when the queue is full).
  void InBackground(std::function<void()> task);
  // The blob store, and the media room over the open store with what it
  // needs of the app (media_wiring.cpp).
 public:
  /// The blob store on `h`, with the settings as they read now.
  MediaStore Media(const db::DB& h) const;
  /// Forgets every verdict of the media route: rights, memberships or
  /// blocks may have changed.
  void ForgetMediaViews() { media_views_.ForgetAll(); }
  /// Removes stale chunked sessions; on the cleanup timer.
  void SweepStaleUploadsOnce();
  /// Ends the memberships of guests who wrote nothing for `ttl_days` and
  /// tells their sessions and the servers; on the cleanup timer.
  void SweepInactiveGuests(std::int64_t ttl_days, global::Time now);

 private:
  void StartMedia();

  // Custom emojis, and the personal emojis and chat-wide avatars on the
  // hosts of joined servers: the room over the open store, with what it
  // needs of the app (emojis_wiring.cpp).
 public:
  /// The emoji store on `h`, files in the app's emojis directory.
  EmojiStore Emojis(const db::DB& h) const;
  /// Removes staged pack imports older than their hour; on the cleanup timer
  /// and before every import request.
  void SweepEmojiImportsOnce() const;

 private:
  void StartEmojis();
  // The outside bots' room over the open store, with what it needs of the
  // app (bots_wiring.cpp).
  void StartBots();
  // Channel keys (channel_key_handlers.cpp).
  void GetChannelKey(web::Ctx& c);
  void ExtChannelKey(web::Ctx& c);

 public:
  // Removal and channel keys (key_rotation.cpp).
  /// Tells the member's relay connections that the membership ended and
  /// closes those that carry no other server of the member.
  void CloseMemberSession(const std::string& server, const std::string& pubkey, const std::string& reason);
  /// Writes the "key_rotated" frames of a committed rotation to the
  /// members' relay connections, holding no lock across a write.
  void SendKeyRotations(const std::string& server, const std::vector<KeyRotationNotice>& notices);
  /// Queues a frame on the connection's write lane; the caller never waits
  /// for the connection. False when the frame was dropped.
  bool QueueRelayWrite(const RelayConn& conn, std::string frame);
  /// Deletes the keys bound to the pubkey once it is a live member nowhere.
  void RevokeRelayKeyIfLastMembership(const std::string& pubkey);
  void TeardownMemberAccess(const std::string& server, const std::string& pubkey, const std::string& reason);
  /// Re-keys each channel (only `channel` when given) that some live member
  /// may not view, without those members; failures are logged.
  void ReconcileChannelKeys(const std::string& server, const std::string& channel);

 private:
  // Moderation: the room over the open store, with what it needs of the
  // app (moderation_wiring.cpp).
  void StartModeration();
  // Roles, permissions and server settings: the room over the open store,
  // with what it needs of the app (roles_wiring.cpp).
  void StartRoles();

  // Direct messages (the routes of conversations, messages, requests and
  // the per-server switches, the answer to a request with its notices, the
  // pair predicates and the store side of requests are the DM room's, dm/;
  // the numbering, sending, routing, gate, delivery and receipt of the
  // envelopes between instances with their outbox are the DM delivery
  // room's, dmroute/; the blocks are the friends room's, friends/).
 public:
  /// The DM room: conversations, DM requests, read positions and the
  /// per-server switches (dm_wiring.cpp); null before Setup.
  dm::Room* DirectMessages() const { return dm_.get(); }

  /// The friends room: friend requests, friendships and their relay
  /// frames (friends_wiring.cpp); null before Setup.
  friends::Room* Friends() const { return friends_.get(); }

  /// The DM delivery room: the gate, the envelopes' routing, delivery and
  /// receipt with the outbox and its flushes (dmroute_wiring.cpp); null
  /// before Setup.
  dmroute::Room* DMRoute() const { return dmroute_.get(); }
 private:
  /// The handle shown for an identity: a local identity's, a live member's,
  /// else the key's first 12 characters (HandleForPubkey of identity.hpp
  /// over the store; identity_wiring.cpp).
  std::string HandleForPubkey(const std::string& pubkey) const;
  // The DM room over the open store, with what it needs of the app
  // (dm_wiring.cpp).
  void StartDirectMessages();
  // The friends room over the open store, with what it needs of the app
  // (friends_wiring.cpp).
  void StartFriends();
  // The DM delivery room over the open store, with what it needs of the app
  // (dmroute_wiring.cpp).
  void StartDMRoute();
  // The channels room over the open store, with what it needs of the app
  // (channels_wiring.cpp).
  void StartChannels();

 private:
  void StartCallIceServer();
  // Live broadcast of a call (broadcast_wiring.cpp).
  void StartBroadcastRoute(web::Ctx& c);
  void StopBroadcastRoute(web::Ctx& c);
  void FocusBroadcastRoute(web::Ctx& c);
  /// "call_broadcast" and "call_broadcast_focus" from a member's relay
  /// connection; false for another type.
  bool HandleBroadcastRelayFrame(externalapi::WSConnection& conn, const std::string& type, const json::Value& f);
  /// An error code, empty on success; `out` gets the run states.
  std::string BroadcastStartCore(const std::string& server, const std::string& call, const std::string& pubkey,
                                 const std::vector<std::uint64_t>& ids, json::Value* out);
  std::string BroadcastStopCore(const std::string& server, const std::string& call, const std::string& pubkey,
                                const std::vector<std::uint64_t>& ids);
  std::string BroadcastFocusCore(const std::string& server, const std::string& call, const std::string& pubkey,
                                 const std::string& focus);
  /// The broadcast manager and the broadcast room at set-up; the manager's
  /// sessions end at shutdown.
  void StartBroadcasts();
  void StopBroadcasts();
  // Calls: the room with the core and the call routes, given what the
  // routes need of the app (calls_wiring.cpp); the relay side of the calls
  // (call_frames.cpp) and the conference server (sfu_wiring.cpp).
  std::unique_ptr<calls::Room> MakeCallsRoom();
  /// A call or voice frame of a registered connection; false for another
  /// type.
  bool HandleCallRelayFrame(externalapi::WSConnection& conn, const std::string& type, const json::Value& f);
  void HandleDMCallRelayFrame(externalapi::WSConnection& conn, const json::Value& f);
  /// The call frames of the host, pushed unchanged to the client's user;
  /// false for another type.
  bool PushHostCallFrame(const RelayClient& c, const std::string& type, const json::Value& f);
  /// The call_state of every call the registering member may view.
  void SendCallStatesOnRegister(externalapi::WSConnection& conn, const std::string& server, const std::string& pubkey);
  /// The disconnect subscription and the sweeper; at set-up, after the
  /// STUN/TURN and conference servers.
  void StartCallLifecycle();
  /// Starts the conference server when the settings ask for it.
  void StartCallSfuServer();
  void StopCallSfuServer();

  std::atomic<conf::Config*> cfg_{nullptr};
  StartOptions start_;
  /// The server's own listening address ("host:port"), given at Setup.
  std::string server_address_;
  CallIceServer ice_;
  PresenceRegistry presence_;
  RelayDirtyMarks relay_dirty_;
  std::unique_ptr<concurrency::WorkerPool> background_;
  // The lanes of the relay writes a request or a removal makes.
  std::unique_ptr<RelayWriteLanes> relay_lanes_;
  std::unique_ptr<concurrency::Executor> relay_timer_;
  // The DM conversations' read positions and their routes (dm_wiring.cpp);
  // before the relay clients, whose frames reach it, so that it ends after
  // them.
  std::unique_ptr<dm::Room> dm_;
  // Friend requests, friendships and their routes (friends_wiring.cpp);
  // before the relay clients too, for the same reason.
  std::unique_ptr<friends::Room> friends_;
  // The DM envelopes between instances, their outbox and the early ones
  // kept (dmroute_wiring.cpp); before the relay clients too.
  std::unique_ptr<dmroute::Room> dmroute_;
  // The media routes and the copies to and from hosts (media_wiring.cpp).
  std::unique_ptr<media::Room> media_;
  std::unique_ptr<RelayClientManager> relays_;
  db::DB store_;
  MemberKeyIssuer key_issuer_;
  std::mutex seq_mu_;
  // Per joined server, the members its host holds as its own users, from
  // the host's last roster.
  HostLocalMembers host_local_;
  // Paces every outbox flush of the process.
  concurrency::TokenBucket outbox_pace_{kOutboxFlushRate, kOutboxFlushBurst};
  // (user, server) keys with a scheduled flush: whether another round was
  // asked for while it ran, and whether a round must resend every entry.
  struct OutboxFlushAsk {
    bool again = false;
    bool all = false;
  };
  std::mutex outbox_flush_mu_;
  std::map<std::string, OutboxFlushAsk> outbox_flush_asks_;
  // One per (user, server): a flush and a send's routing take turns, so the
  // host gets a user's envelopes in the order they were written.
  KeyedMutexes outbox_order_;
  // Ends the background tasks' waits at shutdown.
  std::stop_source background_stop_;
  // Serialises the look-up-and-write of received rows per channel.
  KeyedMutexes store_locks_;
  // One per blob id (a chunked session's requests) and per quota key.
  mutable KeyedMutexes media_locks_;
  // Downloads of blobs from hosts: their pool, per-user slots and one lock
  // per blob.
  HostFetchGate host_fetches_;
  // Calls to hosts that users' requests wait for.
  HostRequestGate host_requests_;
  // The media route's recent verdicts for session viewers.
  mutable MediaViewCache media_views_;
  // Copies of new blobs to the hosts of joined servers; each may wait out
  // a host's rate limit, so they keep off the shared background pool.
  std::unique_ptr<concurrency::WorkerPool> mirrors_;

  // One per hosted server: a roster is read and queued, and a presence
  // change is queued, under it, so a member never takes an older roster
  // after a newer presence change.
  KeyedMutexes presence_order_;
  // The compiled word and link rules of the servers hosted here.
  ContentRuleCache content_rules_;
  // "Never" for copies kept without a TTL: fixed once per app.
  global::Time store_forward_forever_ = global::Time::Now().UTC().Add(kStoreForwardForever);
  CapWarnings cap_warnings_;
  // The targets of this instance's edits and deletes under way.
  TombstoneSnapshots tombstones_;
  // The compiled handle patterns of mention capture.
  MentionPatterns mentions_;
  BackfillCooldown backfill_cooldown_;
  // Each member's sends of the current minute, per server.
  SendRateWindows send_rates_;
  std::mutex system_bot_mu_;
  // The knowledge base's folders and their routes (kb_wiring.cpp).
  std::unique_ptr<kb::Room> kb_;
  // Channels, categories, read markers, typing and search, with their
  // routes (channels_wiring.cpp).
  std::unique_ptr<channels::Room> channels_;
  // The outside bots, their routes and webhooks (bots_wiring.cpp).
  std::unique_ptr<bots::Room> bots_;
  // The custom emojis, their routes, pack imports and copies on the hosts of
  // joined servers (emojis_wiring.cpp).
  std::unique_ptr<emojis::Room> emojis_;
  // Kicks, bans, timeouts, slow mode and the audit log, with their routes
  // (moderation_wiring.cpp).
  std::unique_ptr<moderation::Room> moderation_;
  // Roles, permission bits and overrides and the per-server settings, with
  // their routes (roles_wiring.cpp).
  std::unique_ptr<roles::Room> roles_;
  // Members' and the system bot's profiles, the identities' avatars and the
  // servers' pictures, with their routes (profiles_wiring.cpp).
  std::unique_ptr<profiles::Room> profiles_;
  // The user's chat identity, its handle and switches, with their routes
  // (identity_wiring.cpp).
  std::unique_ptr<identity::Room> identity_;
  // The servers' list and changes, their invites, joins, leaves and
  // connections and the member API's server lists, with their routes
  // (servers_wiring.cpp).
  std::unique_ptr<servers::Room> servers_;
  std::once_flag sweep_stop_once_;
  std::atomic<bool> sweep_stopped_{false};
  // Calls last, so that they go first.
  // The running conference server (sfu_wiring.cpp); null while none runs.
  std::shared_ptr<CallConference> sfu_;
  // The live broadcasts (broadcast_wiring.cpp).
  std::shared_ptr<BroadcastWiring> broadcast_;
  // The routes of the capabilities, destinations and YouTube connect, made
  // with the broadcast manager (broadcast_wiring.cpp).
  std::unique_ptr<broadcast::Room> broadcast_room_;
  std::unique_ptr<CallEnv> call_env_ = MakeChatCallEnv(*this);
  // The room exists from construction on, as the core always has.
  std::unique_ptr<calls::Room> calls_ = MakeCallsRoom();
  DMCallGate dm_call_gate_;
  // The hook scripts, their runtime and routes (hooks_wiring.cpp).
  std::unique_ptr<hooks::Room> hooks_;
  // The chat AI tools' capabilities, made once by Setup.
  void WireAICapabilities();
  std::unique_ptr<aitools::Capabilities> ai_caps_;
  std::atomic<aitools::Capabilities*> ai_caps_ptr_{nullptr};
};

}  // namespace chat
