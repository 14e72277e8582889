// The media room in the chat app: the blob store with the settings as they
// read now, its locks and the media route's recent verdicts, and what the
// room needs of the rest of the app (the identities, the permission checks,
// the slow mode and the blocked extensions, whether a server is a mirror,
// the signed calls to its host, the download gate and the mirror pool),
// given as functions over the app's own.
#include "apps/chat/chat.hpp"
#include "apps/chat/content_rules.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/media/room.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/members.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/settings.hpp"
#include "apps/chat/throttles.hpp"
#include "files/files.hpp"

namespace chat {

MediaStore ChatApp::Media(const db::DB& h) const {
  return MediaStore(h, files::AppDataDir(kAppID), [this]() -> std::optional<MediaLimits> {
    const conf::Config* cfg = cfg_.load();
    if (!cfg) return std::nullopt;
    return MediaLimits{.quota_per_day_mb = cfg->Get(0, kMediaQuotaPerDayMb),
                       .total_cap_gb = cfg->Get(0, kMediaTotalCapGb),
                       .chunked_max_mb = cfg->Get(0, kVideoMaxSizeMb)};
  }, media_locks_, &media_views_);
}

void ChatApp::SweepStaleUploadsOnce() {
  if (SweepersStopped() || !store_) return;
  Media(store_).SweepStalePending(global::Time::Now());
}

void ChatApp::StartMedia() {
  media::Env env{
      .media = [this](const db::DB& h) { return Media(h); },
      .config = [this]() -> const conf::Config* { return cfg_.load(); },
      .identity_pubkey = [](const db::DB& h, std::uint64_t uid) { return IdentityPubkeyFor(h, uid); },
      .identity_key = [](const db::DB& h, std::uint64_t uid) -> global::Result<std::string> {
        auto loaded = LoadIdentityKeysForUser(h, uid);
        if (!loaded.ok()) return loaded.error();
        return loaded->row.PublicKey;
      },
      .member_pubkey = [](web::Ctx& c, const db::DB& h) { return MemberPubkeyFromExtAPI(c, h); },
      .live_member = [](const db::DB& h, const std::string& server, const std::string& pubkey) {
        return IsLiveMember(h, server, pubkey);
      },
      .user_permissions = [](const db::DB& h, std::uint64_t uid, const std::string& server,
                             const std::string& channel) { return UserPermissionBits(h, uid, server, channel); },
      .member_has_permission = [](const db::DB& h, const std::string& pubkey, const std::string& server,
                                  const std::string& channel, std::int64_t bit) {
        return PubkeyHasPerm(h, pubkey, server, channel, bit);
      },
      .slow_mode_wait = [](const db::DB& h, const std::string& server, const std::string& pubkey) -> std::int64_t {
        const auto left = MemberSlowModeLeft(h, server, pubkey, global::Time::Now());
        return left.count() > 0 ? WaitSeconds(left) : 0;
      },
      .blocked_extension = [](const db::DB& h, const std::string& server, std::string_view file_name) {
        return BlockedExtensionDeny(h, server, file_name);
      },
      .server_remote = [this](const std::string& server) { return ServerIsRemote(store_, server); },
      .host = [](const db::DB& h, const std::string& server, std::uint64_t uid) -> global::Result<media::HostLink> {
        auto creds = RelayCredsFor(h, server, uid);
        if (!creds.ok()) return creds.error();
        return media::HostLink{
            .download = [creds = *creds](std::string_view path, httpclient::HTTPRequest req) {
              return HostSignedGet(creds, path, std::move(req), kHostMirrorTimeout);
            },
            .get = [creds = *creds](std::string_view path, httpclient::HTTPRequest req,
                                    std::chrono::milliseconds timeout) {
              return HostSignedGet(creds, path, std::move(req), timeout);
            },
            .post = [creds = *creds](std::string_view path, std::string_view content_type, std::string_view body,
                                     std::chrono::milliseconds wait, std::stop_token stop) {
              return HostMirrorPostWithRetry(creds, path, content_type, body, wait, std::move(stop));
            },
        };
      },
      .host_fetch = [this](std::uint64_t user, const std::function<global::Error()>& fetch) {
        return host_fetches_.Run(user, fetch);
      },
      .blob_lock = [this](const std::string& blob_id) { return host_fetches_.BlobLock(blob_id); },
      .in_mirror_pool = [this](std::function<void(std::stop_token)> task) {
        return mirrors_ && mirrors_->Submit(std::move(task));
      },
  };
  media_ = std::make_unique<media::Room>(store_, std::move(env));
}

}  // namespace chat
