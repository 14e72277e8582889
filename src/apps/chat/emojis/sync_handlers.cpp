// Personal emojis and chat-wide avatars on the hosts of joined servers, and
// the images of servers hosted elsewhere: the frames a member instance
// sends (on a change, on the host's request and after a registration), the
// host's handling of them, and the image files a member's browser asks its
// own instance for, fetched from the host when missing here.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "apps/chat/app_id.hpp"
#include "apps/chat/emojis/room.hpp"
#include "apps/chat/emojis/sync.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/picture_names.hpp"
#include "apps/chat/settings.hpp"
#include "codec/uuid.hpp"
#include "conf/config.hpp"
#include "crypto/digest.hpp"
#include "externalapi/caller.hpp"
#include "files/files.hpp"
#include "files/filetype.hpp"
#include "user/keys.hpp"

namespace chat::emojis {
namespace {

std::string AvatarDir() { return files::AppDataDir(kAppID, {kIdentityAvatarDir}); }

bool HexSha256(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

// The extension StoredPictureName gives a type ("bin" for others).
std::string ExtensionFor(std::string_view mime) {
  auto name = StoredPictureName(mime);
  if (!name.ok()) return "bin";
  return name->substr(name->rfind('.') + 1);
}

// The manifest entry `id` of `text`, if any.
std::optional<ChatEmoji> ManifestEntry(const std::string& text, std::string_view scope, const std::string& server,
                                       const std::string& owner, const std::string& id) {
  for (ChatEmoji& e : EmojiManifestRows(text, scope, server, owner)) {
    if (e.ID == id) return std::move(e);
  }
  return std::nullopt;
}

// Whether the server has a row here naming a host elsewhere.
bool HostedElsewhere(const db::DB& h, const std::string& server) {
  auto row = h.First<ChatServer>("id = ?", {server});
  return row.ok() && !row->HostURL.empty();
}

// The servers a key is a live member of, with their hosts (none: hosted
// here).
constexpr const char* kMembershipHosts =
    "SELECT DISTINCT s.id, s.host_url FROM chat_members m JOIN chat_servers s ON s.id = m.server_id "
    "WHERE m.pubkey = ? AND m.removed_at IS NULL ORDER BY s.id";

}  // namespace

SyncLimits Room::EmojiSyncLimits() const {
  const conf::Config& settings = env_.settings();
  std::int64_t max = settings.Get(0, kEmojiMaxSizeKB) * 1024;
  if (max <= 0) max = kEmojiSyncDefaultBytes;
  return {.max_bytes = max, .per_member_cap = settings.Get(0, kEmojiMaxPerUser),
          .allowed = settings.Get(0, kEmojiAllowedFileTypes)};
}

void Room::HandleRelayEmojiSync(const std::string& server, const std::string& member, const json::Value& f) {
  if (server.empty() || member.empty()) return;
  if (auto err = files::EnsureAppDir(kAppID, {kEmojiDir})) return;
  const SyncOutcome out = ApplyEmojiSync(Store(store_), store_, server, member, f, EmojiSyncLimits());
  if (!out.note.empty()) Log().Infof("%s", out.note);
  if (!out.failure.empty()) Log().Errorf("%s", out.failure);
  TakeSyncedHash(server, member, false);
  if (out.profile_changed) env_.broadcast_profiles(server);
}

void Room::TakeSyncedHash(const std::string& server, const std::string& member, bool avatar) {
  // The profile now holds what the member's instance has: the reconcile
  // pass compares against that, not against the registration's hashes, so
  // a change made during a live connection is not asked for again.
  auto p = store_.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, member});
  if (!p.ok()) return;
  if (avatar) {
    env_.adopt_peer_hash(server, member, true, p->IdentityAvatarHash);
  } else if (!p->EmojiPackHash.empty()) {
    env_.adopt_peer_hash(server, member, false, p->EmojiPackHash);
  }
}

void Room::HandleRelayAvatarSync(const std::string& server, const std::string& member, const json::Value& f) {
  if (server.empty() || member.empty()) return;
  if (files::EnsureAppDir(kAppID, {kIdentityAvatarDir})) return;
  std::int64_t max = env_.picture_limit_bytes();
  if (max <= 0) max = kAvatarSyncDefaultBytes;
  const SyncLimits limits{.max_bytes = max,
                          .allowed = conf::Instance(conf::kCoreAppID).Get(0, user::kAvatarAllowedFileTypes)};
  const SyncOutcome out = ApplyAvatarSync(store_, AvatarDir(), server, member, f, limits);
  if (!out.note.empty()) Log().Infof("%s", out.note);
  if (!out.failure.empty()) Log().Errorf("%s", out.failure);
  if (out.profile_changed) TakeSyncedHash(server, member, true);
  if (out.profile_changed) env_.broadcast_profiles(server);
}

void Room::SendEmojiSyncToForeignHosts(std::uint64_t user_id, const std::string& pubkey,
                                       const std::vector<json::Value>& frames) {
  if (frames.empty()) return;
  auto servers = store_.Query(kMembershipHosts, {pubkey});
  if (!servers.ok()) return Log().Infof("Emoji sync: memberships unreadable: %v", servers.error());
  for (const auto& row : servers->rows) {
    const std::string server = row[0].Text();
    if (row[1].IsNull() || row[1].Text().empty()) {
      // Hosted here: the roster carries the member's own manifest.
      env_.broadcast_profiles(server);
      continue;
    }
    if (!env_.relays_running()) continue;
    for (const json::Value& f : frames) {
      if (!env_.send_to_host(server, user_id, f)) {
        Log().Infof("Emoji sync to %s deferred: relay client not connected", server);
        break;
      }
    }
  }
}

void Room::SendEmojiSync(std::uint64_t user_id, const std::string& server,
                         const std::function<bool(std::string_view)>& send) {
  auto identity = store_.First<ChatIdentity>("user_id = ?", {user_id});
  if (!identity.ok()) return;
  for (const json::Value& f : FullEmojiSyncFrames(store_, Dir(), identity->PublicKey)) {
    if (!send(json::Dump(f))) {
      Log().Infof("Emoji sync to %s deferred: relay client not connected", server);
      return;
    }
  }
}

std::optional<json::Value> Room::AvatarSyncFrame(std::uint64_t user_id) const {
  auto identity = store_.First<ChatIdentity>("user_id = ?", {user_id});
  if (!identity.ok()) return std::nullopt;
  const std::string path = SafePictureName(identity->Avatar) ? AvatarDir() + "/" + identity->Avatar : std::string();
  return BuildAvatarSyncFrame(path);
}

bool Room::SendAvatarSync(std::uint64_t user_id, const std::function<bool(std::string_view)>& send) {
  auto f = AvatarSyncFrame(user_id);
  return f && send(json::Dump(*f));
}

void Room::FlushDirtyAvatarSync(std::uint64_t user_id, const std::string& server) {
  if (!env_.relays_running() || !env_.avatar_owed(server)) return;
  auto f = AvatarSyncFrame(user_id);
  if (f && env_.send_to_host(server, user_id, *f)) env_.mark_avatar_owed(server, false);
}

void Room::PushAvatarSyncToForeignHosts(std::uint64_t user_id, const std::string& pubkey, const std::string& path) {
  auto servers = store_.Query(kMembershipHosts, {pubkey});
  if (!servers.ok()) return Log().Infof("Avatar sync: memberships unreadable: %v", servers.error());
  const json::Value f = BuildAvatarSyncFrame(path);
  for (const auto& row : servers->rows) {
    const std::string server = row[0].Text();
    if (row[1].IsNull() || row[1].Text().empty()) {
      // Hosted here: the roster carries the identity's own avatar.
      env_.broadcast_profiles(server);
      continue;
    }
    if (env_.relays_running() && env_.send_to_host(server, user_id, f)) {
      env_.mark_avatar_owed(server, false);
      Log().Infof("Pushed chat-wide avatar sync to %s", server);
    } else {
      env_.mark_avatar_owed(server, true);
      Log().Infof("Avatar sync to %s deferred: relay client not connected", server);
    }
  }
}

json::Value Room::RegisterSyncHashes(std::uint64_t user_id) const {
  json::Value out = json::Value::object();
  auto identity = store_.First<ChatIdentity>("user_id = ?", {user_id});
  if (!identity.ok()) return out;
  if (SafePictureName(identity->Avatar)) {
    if (std::string h = AvatarHashFile(AvatarDir() + "/" + identity->Avatar); !h.empty()) out["avatarHash"] = h;
  }
  if (std::string h = BuildEmojiManifest(store_, identity->PublicKey).hash; !h.empty()) out["emojiPackHash"] = h;
  return out;
}

void Room::ServeHostEmoji(web::Ctx& c, const db::DB& h, const std::string& server, const std::string& path,
                          const ChatEmoji& expected, bool keep) {
  auto host = env_.host_link(h, server, externalapi::CallerUserID(c));
  if (!host) return (void)c.Status(404);
  const std::string folder = EmojiCacheFolder(server);
  const std::string cache = MirroredEmojiCacheDir(server);
  const bool cacheable = keep && HexSha256(expected.Sha256);
  const std::string cached =
      cacheable ? cache + "/" + expected.Sha256 + "." + ExtensionFor(expected.MimeType) : std::string();
  std::error_code ec;
  if (cacheable && std::filesystem::is_regular_file(cached, ec) && !c.SendFile(cached)) return;
  if (!host_fetches_.Allow(host->url)) return (void)c.Status(429);
  const SyncLimits limits = EmojiSyncLimits();
  httpclient::HTTPRequest req{
      .should_abort = [ctx = &c.Context()] { return ctx->IsDone(); },
      .max_response_bytes = static_cast<std::uint64_t>(limits.max_bytes) + 1,
  };
  auto r = host->get(path, std::move(req));
  if (!r) return (void)c.Status(429);
  if (!r->ok()) {
    Log().Warnf("Emoji image of %s from host failed: %v", server, r->error());
    return (void)c.Status(404);
  }
  httpclient::HTTPResponse& got = **r;
  if (got.status_code != 200 || got.body.empty() || static_cast<std::int64_t>(got.body.size()) > limits.max_bytes) {
    return (void)c.Status(404);
  }
  // The host's bytes are served only as what the manifest promised, and
  // as an image type this instance accepts.
  if (!expected.Sha256.empty() && crypto::Sha256Hex(got.body) != expected.Sha256) {
    Log().Warnf("Emoji image %s of %s from host does not match its manifest", expected.ID, server);
    return (void)c.Status(404);
  }
  auto mime = files::SniffMIME(std::string_view(got.body).substr(0, files::kSniffBytes));
  if (!mime.ok() || std::find(limits.allowed.begin(), limits.allowed.end(), *mime) == limits.allowed.end()) {
    return (void)c.Status(404);
  }
  if (cacheable && *mime == expected.MimeType && !files::EnsureAppDir(kAppID, {kEmojiCacheDir, folder})) {
    // Written under a name of its own, then renamed, so a reader never
    // sees half a file.
    if (auto tmp = codec::NewUUIDv4(); tmp.ok()) {
      const std::string part = cache + "/" + *tmp + ".part";
      if (!files::WriteNewFile(part, got.body) && std::rename(part.c_str(), cached.c_str()) == 0) {
        if (!c.SendFile(cached)) return;
      }
      std::remove(part.c_str());
    }
  }
  c.Status(200);
  c.Send(std::move(got.body), *mime);
}

bool Room::ServeMirroredServerEmoji(web::Ctx& c, const db::DB& h, const std::string& server) {
  auto row = h.First<ChatServer>("id = ?", {server});
  if (!row.ok() || row->HostURL.empty()) return false;
  const std::string id(c.Param("emojiId"));
  auto entry = ManifestEntry(row->EmojiManifest, kEmojiScopeServer, server, "", id);
  if (!entry) {
    // Not in the copy of the manifest (yet): asked of the host, not kept.
    ChatEmoji unknown{.ID = id};
    if (!codec::IsUUID(id)) {
      c.Status(404);
      return true;
    }
    ServeHostEmoji(c, h, server, "/extapi/chat/v1/member/servers/" + server + "/emojis/" + id + "/file", unknown,
                   false);
    return true;
  }
  ServeHostEmoji(c, h, server, "/extapi/chat/v1/member/servers/" + server + "/emojis/" + id + "/file", *entry, true);
  return true;
}

bool Room::ServeMirroredMemberEmoji(web::Ctx& c, const db::DB& h, const std::string& server) {
  if (!HostedElsewhere(h, server)) return false;
  const std::string id(c.Param("emojiId")), owner(c.Param("pubkey"));
  if (!codec::IsUUID(id) || !IsCanonicalEd25519Pubkey(owner)) {
    c.Status(404);
    return true;
  }
  // The host normalised its copy itself, so the hash the member's own
  // instance wrote in the manifest need not be the copy's: type and size
  // are checked, and nothing is kept.
  const ChatEmoji expected{.ID = id};
  ServeHostEmoji(c, h, server,
                 "/extapi/chat/v1/member/servers/" + server + "/members/" + owner + "/emoji/" + id + "/file", expected,
                 false);
  return true;
}

namespace {

// Serves the chat-wide avatar `name` of `pubkey` on a server hosted here:
// the host's copy of a remote member's, or a local identity's own; 404 for
// any other file.
void ServeHostedIdentityAvatar(web::Ctx& c, const db::DB& h, const std::string& server, const std::string& pubkey,
                               const std::string& name) {
  if (!SafePictureName(name)) return (void)c.Status(404);
  bool named = false;
  if (auto p = h.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, pubkey}); p.ok()) {
    named = p->IdentityAvatar == name;
  }
  if (!named) {
    if (auto id = h.First<ChatIdentity>("public_key = ?", {pubkey}); id.ok()) named = id->Avatar == name;
  }
  if (!named || c.SendFile(AvatarDir() + "/" + name)) c.Status(404);
}

}  // namespace

void Room::GetMemberIdentityAvatar(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId")), pubkey(c.Param("pubkey")), name(c.Param("name"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!env_.is_live_member(h, server, env_.identity_pubkey(h, uid))) return internal::Refuse(c);
  // The name goes into the host's path: only the characters stored names have.
  const bool plain = std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '.' || ch == '_';
  });
  if (!plain || !SafePictureName(name) || !IsCanonicalEd25519Pubkey(pubkey) ||
      !env_.is_live_member(h, server, pubkey)) {
    return (void)c.Status(404);
  }
  if (!HostedElsewhere(h, server)) return ServeHostedIdentityAvatar(c, h, server, pubkey, name);
  // A joined server: the host holds the copy the roster names.
  auto host = env_.host_link(h, server, uid);
  if (!host) return (void)c.Status(404);
  if (!host_fetches_.Allow(host->url)) return (void)c.Status(429);
  std::int64_t max = env_.picture_limit_bytes();
  if (max <= 0) max = kAvatarSyncDefaultBytes;
  httpclient::HTTPRequest req{
      .should_abort = [ctx = &c.Context()] { return ctx->IsDone(); },
      .max_response_bytes = static_cast<std::uint64_t>(max) + 1,
  };
  auto r = host->get("/extapi/chat/v1/member/servers/" + server + "/members/" + pubkey + "/identity-avatar/" + name,
                     std::move(req));
  if (!r) return (void)c.Status(429);
  if (!r->ok() || (*r)->status_code != 200 || (*r)->body.empty() ||
      static_cast<std::int64_t>((*r)->body.size()) > max) {
    return (void)c.Status(404);
  }
  httpclient::HTTPResponse& got = **r;
  const auto allowed = conf::Instance(conf::kCoreAppID).Get(0, user::kAvatarAllowedFileTypes);
  auto mime = files::SniffMIME(std::string_view(got.body).substr(0, files::kSniffBytes));
  if (!mime.ok() || std::find(allowed.begin(), allowed.end(), *mime) == allowed.end()) return (void)c.Status(404);
  c.Send(std::move(got.body), *mime);
}

void Room::ExtMemberIdentityAvatar(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  auto m = env_.require_member(c, h);
  if (!m) return;
  const std::string pubkey(c.Param("pubkey"));
  if (!env_.is_live_member(h, m->ServerID, pubkey)) return (void)c.Status(404);
  ServeHostedIdentityAvatar(c, h, m->ServerID, pubkey, std::string(c.Param("name")));
}

}  // namespace chat::emojis
