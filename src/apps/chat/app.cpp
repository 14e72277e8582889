#include <filesystem>

#include "accessctl/access.hpp"
#include "appcore/maker.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/emojis/import.hpp"
#include "apps/chat/emojis/room.hpp"
#include "apps/chat/emojis/store.hpp"
#include "apps/chat/retention.hpp"
#include "apps/chat/broadcast/room.hpp"
#include "apps/chat/dm/room.hpp"
#include "apps/chat/dmroute/room.hpp"
#include "apps/chat/dm/store.hpp"
#include "apps/chat/friends/room.hpp"
#include "apps/chat/friends/store.hpp"
#include "apps/chat/identity/room.hpp"
#include "apps/chat/servers/pending_leaves.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/bots/room.hpp"
#include "apps/chat/channels/room.hpp"
#include "apps/chat/kb/room.hpp"
#include "apps/chat/media/room.hpp"
#include "apps/chat/moderation/room.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/profiles/room.hpp"
#include "apps/chat/read_state.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/sequence.hpp"
#include "apps/chat/system_bot.hpp"
#include "apps/chat/roles/room.hpp"
#include "apps/chat/roles/store.hpp"
#include "apps/chat/servers/room.hpp"
#include "apps/chat/settings.hpp"
#include "apps/chat/stats.hpp"
#include "global/package_log.hpp"
#include "db/metrics.hpp"
#include "db/store.hpp"
#include "edition/edition.hpp"
#include "files/files.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "externalapi/types.hpp"
#include "global/format.hpp"
#include "ratelimit/registry.hpp"
#include "session/session.hpp"

namespace chat {

using internal::Log;

const std::vector<const rec::RecordInfo*>& CoreModels() {
  // The store's tables in their fixed order; the tables of the areas still
  // to come take their numbered places between these.
  static const std::vector<const rec::RecordInfo*> kModels = {
      &rec::Info<ChatIdentity>(),            // 1
      &rec::Info<ChatServer>(),              // 2
      &rec::Info<ChatRelayCred>(),           // 3
      &rec::Info<ChatMember>(),              // 4
      &rec::Info<ChatChannel>(),             // 5
      &rec::Info<ChatCategory>(),            // 6
      &rec::Info<ChatKbFolder>(),            // 7
      &rec::Info<ChatPermissionOverride>(),  // 8
      &rec::Info<ChatRole>(),                // 9
      &rec::Info<ChatMemberRole>(),          // 10
      &rec::Info<ChatInvite>(),              // 11
      &rec::Info<ChatMessage>(),             // 12
      &rec::Info<ChatPendingBlob>(),         // 13
      &rec::Info<ChatSeqCounter>(),          // 14
      &rec::Info<ChatOutboxEntry>(),         // 15
      &rec::Info<ChatProcessedEnvelope>(),   // 16
      &rec::Info<ChatMemberProfile>(),       // 17
      &rec::Info<ChatDMConversation>(),      // 18
      &rec::Info<ChatDMMessage>(),           // 19
      &rec::Info<ChatDMRequest>(),           // 20
      &rec::Info<ChatDMHeldEnvelope>(),      // 21
      &rec::Info<ChatBan>(),           // 22
      &rec::Info<ChatAuditLog>(),  // 23
      &rec::Info<ChatChannelRead>(),   // 24
      &rec::Info<ChatBroadcastDestination>(),  // 25
      &rec::Info<ChatServerSetting>(),  // 26
      &rec::Info<ChatFriendship>(),     // 27
      &rec::Info<ChatFriendRequest>(),  // 28
      &rec::Info<ChatBlock>(),          // 29
      &rec::Info<ChatContactInvite>(),  // 30
      &rec::Info<ChatContactAnchor>(),  // 31
      &rec::Info<ChatEmoji>(),      // 32
      &rec::Info<ChatMediaBlob>(),  // 33
      &rec::Info<ChatUserChannelKey>(),  // 34
  };
  return kModels;
}

global::Result<db::DB> OpenDatabase() {
  auto h = db::OpenAppStore(kAppID, "chat", "chat.db");
  if (!h.ok()) return h.error();
  db::RegisterCallbacks(*h, "chat");
  return *h;
}

ChatApp::ChatApp() = default;

ChatApp::~ChatApp() {
  // The pools are declared before most of what their tasks use, so they
  // would otherwise be joined only after those members had gone.
  StopBackgroundTasks();
  // The relay clients' hooks use the store and the rooms, which are
  // declared after the client manager: its clients end while they stand.
  relays_.reset();
}

void ChatApp::StopBackgroundTasks() {
  StopSweepers();
  if (mirrors_) mirrors_->Stop();
  if (background_) background_->Stop();
  if (relay_lanes_) relay_lanes_->Stop();
  host_requests_.Stop();
  host_fetches_.Stop();
}

std::vector<apps::AppNavEntry> ChatApp::AppNav(std::uint64_t user_id) const {
  std::vector<apps::AppNavEntry> out{{"Settings", "/settings", "settings", false}};
  if (accessctl::UserIsAllowAll(user_id)) out.push_back({"Storage", "/storage", "database-export", false});
  return out;
}

std::optional<std::vector<apps::AppCmdPaletteEntry>> ChatApp::CmdPalette() const {
  return std::vector<apps::AppCmdPaletteEntry>{{"show", "Show"}, {"settings", "Settings"}};
}

std::string ChatApp::Author() const { return std::string(apps::kBuiltInAuthor); }

void ChatApp::ChangedToEnabled(std::uint64_t) { SetupSettings(); }

void ChatApp::SetupSettings() {
  conf::Config* cfg = cfg_.load();
  if (!cfg) return;
  cfg->EnsureSettings(BaseSettings());
  cfg->EnsureSettings(EmojiSettings());
  cfg->EnsureSettings(CallSettings());
  cfg->EnsureSettings(BroadcastSettings());
  cfg->EnsureSettings(DesktopNotificationSettings());
  cfg->EnsureSettings(RetentionSettings());
  // Here: the retention definitions.
}

void ChatApp::StopSweepers() {
  std::call_once(sweep_stop_once_, [this] {
    sweep_stopped_.store(true);
    background_stop_.request_stop();
    if (relay_timer_) relay_timer_->Stop();
  });
}

void ChatApp::StartCallIceServer() {
  const conf::Config* cfg = cfg_.load();
  if (!cfg) return;
  CallIceServer::Inputs in{.chat = cfg,
                           .core = &conf::Instance(conf::kCoreAppID),
                           .ddns_domain = edition::Current().Branding.DDNSDomain,
                           .secret_file = std::filesystem::path(files::AppDataDir(kAppID)) / kTurnSecretFile,
                           .allow_loopback_peers = start_.relay_loopback_peers,
                           .listen_host = CallListenHost(cfg->Get(0, kCallListenAddress), server_address_)};
  if (start_.test_call_ports) {
    in.system_ports = true;
    in.relay_range = stunturn::RelayPortRange{start_.test_call_ports->relay_min, start_.test_call_ports->relay_max};
  }
  ice_.Start(std::move(in));
}

global::Error ChatApp::Setup(apps::SetupContext& s) {
  // Files written before this moment belong to an earlier process.
  const global::Time started = global::Time::Now();
  // 1, 2: the package logger is the app's; the settings store.
  conf::Config& cfg = conf::Instance(kAppID);
  cfg_.store(&cfg);
  // The settings are declared before anything below reads one: a read of a
  // setting not yet declared answers its default, whatever was saved.
  SetupSettings();
  // With TLS the public listener is the HTTPS one.
  const cmd::ServeFlags& serve = s.command_line.serve;
  server_address_ = !serve.tls_cert.empty() && !serve.tls_address.empty() ? serve.tls_address : serve.address;
  // 3, 4: the store.
  auto h = OpenDatabase();
  if (!h.ok()) return global::Errorf("failed to initialize chat database: %w", h.error());
  store_ = *h;
  key_issuer_ = GatewayKeyIssuer();
  relays_ = std::make_unique<RelayClientManager>(RelayHooks());
  background_ = std::make_unique<concurrency::WorkerPool>(2, 256);
  relay_lanes_ = std::make_unique<RelayWriteLanes>();
  mirrors_ = std::make_unique<concurrency::WorkerPool>(2, 128);
  // The outside bots' room and its webhook poster over the store.
  StartBots();
  // The custom emojis' room over the store.
  StartEmojis();
  // The hook scripts' room over the store; its runtime is made on first use.
  StartHooks();
  // The moderation room over the store.
  StartModeration();
  // The DM room over the store.
  StartDirectMessages();
  // The DM delivery room over the store.
  StartDMRoute();
  // The friends room over the store.
  StartFriends();
  // The media room over the store.
  StartMedia();
  // The roles room over the store.
  StartRoles();
  // The profiles room over the store.
  StartProfiles();
  // The channels room over the store.
  StartChannels();
  // The identity room over the store.
  StartIdentity();
  // The servers room over the store.
  StartServers();
  // 5: the chat AI tools' capabilities.
  WireAICapabilities();
  // 6: the inbound statistics.
  ratelimit::RegisterInbound("chat", [] { return InboundStats(); });
  // 7: the tables.
  for (const rec::RecordInfo* m : CoreModels()) db::EnsureTableInfo(*m, &store_);
  // 8: the start-up backfills: direct messages before the guest roles,
  // friend requests after them; the system bots last.
  BackfillDMConversationOwners(store_);
  BackfillDMDefaults(store_);
  roles::BackfillGuestRoles(store_);
  BackfillFriendReqDefaults(store_);
  friends_->ReclaimFriendRequestCards();
  BackfillSystemBots(system_bot_mu_, store_);
  // 9: the broadcast manager. 10: the embedded STUN/TURN server;
  // here, after it: the conference server and the call sweeper.
  StartBroadcasts();
  StartCallIceServer();
  StartCallSfuServer();
  StartCallLifecycle();
  // 11: the permission corrections.
  BackfillEveryoneDefaults(store_);
  // Here: the knowledge-base folder migration. The knowledge base's room
  // over the store, before its rows are mounted.
  StartKnowledgeBase();
  // 12: the settings were declared first of all, above.
  // 13: the external endpoints.
  if (auto err = RegisterExtAPI()) return err;
  // 14: the routes.
  if (auto err = RegisterRoutes(s.api, s.pub)) return err;
  // 15: at shutdown the broadcasts stop while their taps can still be
  // detached, then the conference server, the relay clients and the
  // sweepers.
  events::Default().Subscribe<events::Shutdown>([this](const events::Shutdown&) {
    ice_.Close();
    calls_->Core().StopSweeper();
    StopBroadcasts();
    StopCallSfuServer();
    // Frames still queued for a host go back to the outbox before the
    // store closes.
    (void)relays_->StopAllAndWait(std::chrono::seconds(5));
    StopSweepers();
    mirrors_->RequestStop();
    bots_->Stop();
    hooks_->Stop();
    // Queued background work (rosters, join rows, notices) finishes while
    // the store and the program's other services are still there.
    StopBackgroundTasks();
  });
  // 16: a user whose last browser connection closed leaves the servers
  // hosted here.
  events::Default().Subscribe<events::UserFullyDisconnected>(
      [this](const events::UserFullyDisconnected& e) { servers_->ClearLocalPresence(e.UserID); });
  // 17: the relay reconcile, first 60 seconds after set-up, the pending
  // leaves, once now and then every five minutes, and the envelope ids the
  // host no longer needs, once now and then every six hours. Here: the
  // other sweepers.
  relay_timer_ = std::make_unique<concurrency::Executor>(clk::Default());
  relay_timer_->Every(kRelayReconcileEvery, [this] { ReconcileRelayPeersOnce(); });
  relay_timer_->After(clk::Duration::zero(), [this] { servers_->SweepPendingLeaves(); });
  relay_timer_->Every(kPendingLeaveEvery, [this] { servers_->SweepPendingLeaves(); });
  // Kept copies, the outbox and the envelope ids expire together.
  relay_timer_->After(clk::Duration::zero(), [this] { SweepStoreForwardOnce(); });
  relay_timer_->Every(kStoreForwardSweepEvery, [this] { SweepStoreForwardOnce(); });
  // Chunked upload sessions left unfinished for a day.
  relay_timer_->After(clk::Duration::zero(), [this] { SweepStaleUploadsOnce(); });
  relay_timer_->Every(kStaleUploadSweepEvery, [this] { SweepStaleUploadsOnce(); });
  // Emoji pack imports staged and never committed.
  relay_timer_->Every(kEmojiImportSweepEvery, [this] { SweepEmojiImportsOnce(); });
  // Retention: one pass now and every six hours, then compaction on its own.
  auto retention = [this] {
    if (SweepersStopped() || !store_) return;
    RetentionPassFromSettings(Media(store_), cfg_.load(), global::Time::Now());
  };
  relay_timer_->After(clk::Duration::zero(), retention);
  relay_timer_->Every(kRetentionSweepEvery, retention);
  // Cleanup: guests who never wrote since long ago, then media no message
  // names any more, once old enough.
  auto orphans = [this] {
    const conf::Config* cfg = cfg_.load();
    if (SweepersStopped() || !store_ || !cfg) return;
    SweepInactiveGuests(cfg->Get(0, kGuestTtlDays), global::Time::Now());
    SweepOrphanedMedia(Media(store_), cfg->Get(0, kMediaTtlDays), global::Time::Now());
  };
  relay_timer_->After(clk::Duration::zero(), orphans);
  relay_timer_->Every(kRetentionSweepEvery, orphans);
  // Download files a crash or a kill left behind: at start-up every one
  // written before this process began, later those older than a download
  // may run.
  auto parts = [this, started] {
    if (SweepersStopped() || !store_) return;
    const global::Time now = global::Time::Now();
    const global::Time limit = now.Add(-kHostMirrorTimeout);
    Media(store_).SweepPartFiles(limit.Unix() > started.Unix() ? limit : started);
  };
  relay_timer_->After(clk::Duration::zero(), parts);
  relay_timer_->Every(kRetentionSweepEvery, parts);
  return {};
}

void ChatApp::SweepInactiveGuests(std::int64_t ttl_days, global::Time now) {
  const std::vector<RemovedGuest> gone = RemoveInactiveGuests(store_, ttl_days, now);
  std::set<std::string> servers;
  for (const RemovedGuest& g : gone) {
    CloseMemberSession(g.server, g.pubkey, "kicked");
    if (auto r = PurgeServerReadsForPubkey(store_, g.server, g.pubkey); !r.ok()) {
      Log().Warnf("guest cleanup: read markers of %s stay: %v", g.pubkey, r.error());
    }
    RevokeRelayKeyIfLastMembership(g.pubkey);
    BroadcastPresenceUpdate(g.server, g.pubkey, false);
    servers.insert(g.server);
  }
  for (const std::string& server : servers) BroadcastMemberLeft(server);
}

}  // namespace chat
