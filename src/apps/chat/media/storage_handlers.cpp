// The storage page: what each chat server stored here holds (members,
// channels, messages, media by kind and bytes), for an administrator of the
// instance; and the purge of a server's old media by its owner. The figures
// cost a fixed number of grouped queries, whatever the number of servers.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "accessctl/access.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/text.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/media/room.hpp"
#include "apps/chat/media/store.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/settings.hpp"
#include "apps/chat/media/storage.hpp"
#include "db/store.hpp"
#include "externalapi/caller.hpp"
#include "global/readjson.hpp"
#include "global/json.hpp"

namespace chat {
namespace {

using internal::Log;

struct ServerStorageRow {
  std::string ID, Name, CreatedBy, Picture;
  bool IsHost = false;
  std::string HostURL;
  global::Time CreatedAt;
  std::int64_t MemberCount = 0, ChannelCount = 0, CategoryCount = 0, RoleCount = 0, MessageCount = 0;
  std::int64_t MediaCount = 0, ImageCount = 0, ImageBytes = 0, VideoCount = 0, VideoBytes = 0, FileCount = 0,
               FileBytes = 0, MediaBytes = 0, PendingBlobs = 0;
  std::optional<global::Time> LastActivity;
  static void Describe(rec::Record<ServerStorageRow>& r) {
    r.Name("chat.serverStorageStats");
    r.Field("ID", &ServerStorageRow::ID).Json("id");
    r.Field("Name", &ServerStorageRow::Name).Json("name");
    r.Field("CreatedBy", &ServerStorageRow::CreatedBy).Json("createdBy");
    r.Field("Picture", &ServerStorageRow::Picture).Json("picture");
    r.Field("IsHost", &ServerStorageRow::IsHost).Json("isHost");
    r.Field("HostURL", &ServerStorageRow::HostURL).Json("hostUrl").OmitEmpty();
    r.Field("CreatedAt", &ServerStorageRow::CreatedAt).Json("createdAt");
    r.Field("MemberCount", &ServerStorageRow::MemberCount).Json("memberCount");
    r.Field("ChannelCount", &ServerStorageRow::ChannelCount).Json("channelCount");
    r.Field("CategoryCount", &ServerStorageRow::CategoryCount).Json("categoryCount");
    r.Field("RoleCount", &ServerStorageRow::RoleCount).Json("roleCount");
    r.Field("MessageCount", &ServerStorageRow::MessageCount).Json("messageCount");
    r.Field("MediaCount", &ServerStorageRow::MediaCount).Json("mediaCount");
    r.Field("ImageCount", &ServerStorageRow::ImageCount).Json("imageCount");
    r.Field("ImageBytes", &ServerStorageRow::ImageBytes).Json("imageBytes");
    r.Field("VideoCount", &ServerStorageRow::VideoCount).Json("videoCount");
    r.Field("VideoBytes", &ServerStorageRow::VideoBytes).Json("videoBytes");
    r.Field("FileCount", &ServerStorageRow::FileCount).Json("fileCount");
    r.Field("FileBytes", &ServerStorageRow::FileBytes).Json("fileBytes");
    r.Field("MediaBytes", &ServerStorageRow::MediaBytes).Json("mediaBytes");
    r.Field("PendingBlobs", &ServerStorageRow::PendingBlobs).Json("pendingBlobs");
    r.Field("LastActivity", &ServerStorageRow::LastActivity).Json("lastActivity").OmitEmpty();
  }
};

struct StorageTotals {
  std::int64_t ServerCount = 0, MemberCount = 0, MessageCount = 0, MediaCount = 0, MediaBytes = 0, ImageBytes = 0,
               VideoBytes = 0, FileBytes = 0, PendingBlobs = 0;
  static void Describe(rec::Record<StorageTotals>& r) {
    r.Name("chat.storageTotals");
    r.Field("ServerCount", &StorageTotals::ServerCount).Json("serverCount");
    r.Field("MemberCount", &StorageTotals::MemberCount).Json("memberCount");
    r.Field("MessageCount", &StorageTotals::MessageCount).Json("messageCount");
    r.Field("MediaCount", &StorageTotals::MediaCount).Json("mediaCount");
    r.Field("MediaBytes", &StorageTotals::MediaBytes).Json("mediaBytes");
    r.Field("ImageBytes", &StorageTotals::ImageBytes).Json("imageBytes");
    r.Field("VideoBytes", &StorageTotals::VideoBytes).Json("videoBytes");
    r.Field("FileBytes", &StorageTotals::FileBytes).Json("fileBytes");
    r.Field("PendingBlobs", &StorageTotals::PendingBlobs).Json("pendingBlobs");
  }
};

struct RetentionReport {
  global::Time LastRun;
  std::int64_t FreedBlobs = 0, FreedBlobBytes = 0, FreedMessages = 0, FreedDMs = 0;
  static void Describe(rec::Record<RetentionReport>& r) {
    r.Name("chat.retentionReport");
    r.Field("LastRun", &RetentionReport::LastRun).Json("lastRun");
    r.Field("FreedBlobs", &RetentionReport::FreedBlobs).Json("freedBlobs");
    r.Field("FreedBlobBytes", &RetentionReport::FreedBlobBytes).Json("freedBlobBytes");
    r.Field("FreedMessages", &RetentionReport::FreedMessages).Json("freedMessages");
    r.Field("FreedDMs", &RetentionReport::FreedDMs).Json("freedDms");
  }
};

struct StorageStatsReply {
  std::vector<ServerStorageRow> Servers;
  StorageTotals Totals;
  std::optional<RetentionReport> Retention;
  static void Describe(rec::Record<StorageStatsReply>& r) {
    r.Name("chat.storageStatsResponse");
    r.Field("Servers", &StorageStatsReply::Servers).Json("servers");
    r.Field("Totals", &StorageStatsReply::Totals).Json("totals");
    r.Field("Retention", &StorageStatsReply::Retention).Json("retention").OmitEmpty();
  }
};

struct PurgeMediaBody {
  std::string ServerID;
  std::optional<std::int64_t> OlderThanDays;
  static void Describe(rec::Record<PurgeMediaBody>& r) {
    r.Field("ServerID", &PurgeMediaBody::ServerID).Json("serverId").Rules("required");
    r.Field("OlderThanDays", &PurgeMediaBody::OlderThanDays).Json("olderThanDays").Rules("required");
  }
};

struct PurgeMediaReply {
  std::int64_t BlobsDeleted = 0, BytesFreed = 0, MessagesKept = 0;
  static void Describe(rec::Record<PurgeMediaReply>& r) {
    r.Name("chat.purgeMediaResponse");
    r.Field("BlobsDeleted", &PurgeMediaReply::BlobsDeleted).Json("blobsDeleted");
    r.Field("BytesFreed", &PurgeMediaReply::BytesFreed).Json("bytesFreed");
    r.Field("MessagesKept", &PurgeMediaReply::MessagesKept).Json("messagesKept");
  }
};

// The eight media figures of one server.
struct MediaFigures {
  std::int64_t count = 0, bytes = 0, images = 0, image_bytes = 0, videos = 0, video_bytes = 0, files = 0,
               file_bytes = 0;
};

// One grouped count per server of `table`, with `where` when given.
global::Result<std::map<std::string, std::int64_t>> CountByServer(const db::DB& h, std::string_view table,
                                                                  std::string_view where = {}) {
  std::string sql = "SELECT server_id, COUNT(*) AS count FROM " + std::string(table);
  if (!where.empty()) sql += " WHERE " + std::string(where);
  sql += " GROUP BY server_id";
  auto rows = h.Query(sql);
  if (!rows.ok()) return rows.error();
  std::map<std::string, std::int64_t> out;
  for (const auto& r : rows->rows) out[r[0].Text()] = r[1].Int();
  return out;
}

global::Result<std::map<std::string, global::Time>> LastActivityByServer(const db::DB& h) {
  auto rows = h.Query("SELECT server_id, MAX(sent_at) AS last FROM chat_messages WHERE deleted_at IS NULL "
                      "GROUP BY server_id");
  if (!rows.ok()) return rows.error();
  std::map<std::string, global::Time> out;
  for (const auto& r : rows->rows) {
    if (r[1].IsNull()) continue;
    if (auto t = ParseDBTimestamp(r[1].Text())) out[r[0].Text()] = *t;
  }
  return out;
}

global::Result<std::map<std::string, MediaFigures>> MediaStatsByServer(const db::DB& h) {
  auto rows = h.Query(
      "SELECT server_id, mime_type, COUNT(*) AS count, CAST(COALESCE(SUM(size_bytes), 0) AS BIGINT) AS bytes "
      "FROM chat_media_blobs WHERE status = 'complete' GROUP BY server_id, mime_type");
  if (!rows.ok()) return rows.error();
  std::map<std::string, MediaFigures> out;
  for (const auto& r : rows->rows) {
    MediaFigures& f = out[r[0].Text()];
    const std::string& mime = r[1].Text();
    const std::int64_t n = r[2].Int(), bytes = r[3].Int();
    f.count += n;
    f.bytes += bytes;
    if (mime.starts_with("image/")) {
      f.images += n;
      f.image_bytes += bytes;
    } else if (mime.starts_with("video/")) {
      f.videos += n;
      f.video_bytes += bytes;
    } else {
      f.files += n;
      f.file_bytes += bytes;
    }
  }
  return out;
}

// Each server's owner as a person: the local user name of the owner's
// identity, else the owner's member handle on any server, else empty. A
// failed lookup leaves its names out.
std::map<std::string, std::string> CreatorNames(const db::DB& h, const std::vector<ChatServer>& servers) {
  std::map<std::string, std::string> out;
  std::vector<std::string> owners;
  std::set<std::string> seen;
  for (const ChatServer& s : servers) {
    if (!s.OwnerPubkey.empty() && seen.insert(s.OwnerPubkey).second) owners.push_back(s.OwnerPubkey);
  }
  if (owners.empty()) return out;
  // A list argument stands for one placeholder per element.
  const db::Args keys{owners};
  std::map<std::string, std::uint64_t> user_of;
  if (auto ids = h.Query("SELECT public_key, user_id FROM chat_identities WHERE public_key IN (?)", keys); ids.ok()) {
    for (const auto& r : ids->rows) user_of[r[0].Text()] = static_cast<std::uint64_t>(r[1].Int());
  }
  std::map<std::uint64_t, std::string> username;
  if (!user_of.empty()) {
    std::vector<std::uint64_t> uids;
    for (const auto& [key, uid] : user_of) uids.push_back(uid);
    if (auto users = db::MainDB().Query("SELECT id, username FROM users WHERE id IN (?)", {uids}); users.ok()) {
      for (const auto& r : users->rows) {
        if (!r[1].IsNull()) username[static_cast<std::uint64_t>(r[0].Int())] = r[1].Text();
      }
    }
  }
  std::map<std::string, std::string> handle;
  if (auto members = h.Query("SELECT pubkey, handle FROM chat_members WHERE pubkey IN (?) ORDER BY id", keys);
      members.ok()) {
    for (const auto& r : members->rows) handle.emplace(r[0].Text(), r[1].IsNull() ? "" : r[1].Text());
  }
  for (const ChatServer& s : servers) {
    std::string name;
    if (auto u = user_of.find(s.OwnerPubkey); u != user_of.end()) {
      if (auto n = username.find(u->second); n != username.end()) name = n->second;
    }
    if (name.empty()) {
      if (auto m = handle.find(s.OwnerPubkey); m != handle.end()) name = m->second;
    }
    out[s.ID] = name;
  }
  return out;
}

// The last retention run's report, when one is recorded.
std::optional<RetentionReport> LastRetentionRun(const conf::Config* cfg) {
  if (!cfg) return std::nullopt;
  const std::string text = cfg->Get(0, kRetentionLastRun);
  if (text.empty()) return std::nullopt;
  auto v = json::Parse(text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  auto ran = ParseDBTimestamp(v->value("ranAt", std::string()));
  if (!ran) return std::nullopt;
  auto num = [&](const char* key) -> std::int64_t {
    const auto it = v->find(key);
    return it != v->end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  };
  return RetentionReport{.LastRun = *ran,
                         .FreedBlobs = num("freedBlobs"),
                         .FreedBlobBytes = num("freedBlobBytes"),
                         .FreedMessages = num("freedMessages"),
                         .FreedDMs = num("freedDms")};
}

std::int64_t Of(const std::map<std::string, std::int64_t>& m, const std::string& id) {
  auto it = m.find(id);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

std::optional<global::Time> ParseDBTimestamp(std::string_view text) {
  const std::string t(internal::Trim(text));
  if (t.empty()) return std::nullopt;
  static constexpr const char* kForms[] = {
      "2006-01-02 15:04:05.999999999-07:00",
      "2006-01-02T15:04:05.999999999-07:00",
      "2006-01-02 15:04:05.999999999",
      "2006-01-02 15:04:05.999999999-07",
  };
  for (const char* form : kForms) {
    if (auto v = global::Parse(form, t); v.ok()) return *v;
  }
  if (auto v = global::ParseRFC3339(t); v.ok()) return *v;
  return std::nullopt;
}

namespace media {

void Room::ServerStorageStats(web::Ctx& c) {
  if (!accessctl::UserIsAllowAll(externalapi::CallerUserID(c))) return internal::Refuse(c);
  const db::DB h = store_.WithContext(c.Context());
  auto servers = h.Find<ChatServer>("", {}, {.order = "created_at ASC"});
  if (!servers.ok()) {
    Log().Errorf("Failed to load servers for the storage page: %v", servers.error());
    return (void)c.Status(500);
  }
  auto fail = [&](const char* sentence, const global::Error& err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, sentence, err);
  };
  auto members = CountByServer(h, "chat_members", "removed_at IS NULL");
  if (!members.ok()) return fail("Failed to count members", members.error());
  auto channels = CountByServer(h, "chat_channels");
  if (!channels.ok()) return fail("Failed to count channels", channels.error());
  auto categories = CountByServer(h, "chat_categories");
  if (!categories.ok()) return fail("Failed to count categories", categories.error());
  auto roles = CountByServer(h, "chat_roles");
  if (!roles.ok()) return fail("Failed to count roles", roles.error());
  auto messages = CountByServer(h, "chat_messages", "deleted_at IS NULL");
  if (!messages.ok()) return fail("Failed to count messages", messages.error());
  auto last = LastActivityByServer(h);
  if (!last.ok()) return fail("Failed to compute last activity", last.error());
  auto media = MediaStatsByServer(h);
  if (!media.ok()) return fail("Failed to compute media stats", media.error());
  auto pending = CountByServer(h, "chat_media_blobs", "status = 'pending'");
  if (!pending.ok()) return fail("Failed to count pending blobs", pending.error());
  const auto creators = CreatorNames(h, *servers);

  StorageStatsReply out;
  for (const ChatServer& s : *servers) {
    const MediaFigures f = media->contains(s.ID) ? media->at(s.ID) : MediaFigures{};
    ServerStorageRow row{.ID = s.ID,
                         .Name = s.Name,
                         .CreatedBy = creators.contains(s.ID) ? creators.at(s.ID) : std::string(),
                         .Picture = s.Picture,
                         .IsHost = s.HostURL.empty(),
                         .HostURL = s.HostURL,
                         .CreatedAt = s.CreatedAt,
                         .MemberCount = Of(*members, s.ID),
                         .ChannelCount = Of(*channels, s.ID),
                         .CategoryCount = Of(*categories, s.ID),
                         .RoleCount = Of(*roles, s.ID),
                         .MessageCount = Of(*messages, s.ID),
                         .MediaCount = f.count,
                         .ImageCount = f.images,
                         .ImageBytes = f.image_bytes,
                         .VideoCount = f.videos,
                         .VideoBytes = f.video_bytes,
                         .FileCount = f.files,
                         .FileBytes = f.file_bytes,
                         .MediaBytes = f.bytes,
                         .PendingBlobs = Of(*pending, s.ID)};
    if (auto t = last->find(s.ID); t != last->end()) row.LastActivity = t->second;
    StorageTotals& t = out.Totals;
    ++t.ServerCount;
    t.MemberCount += row.MemberCount;
    t.MessageCount += row.MessageCount;
    t.MediaCount += row.MediaCount;
    t.MediaBytes += row.MediaBytes;
    t.ImageBytes += row.ImageBytes;
    t.VideoBytes += row.VideoBytes;
    t.FileBytes += row.FileBytes;
    t.PendingBlobs += row.PendingBlobs;
    out.Servers.push_back(std::move(row));
  }
  out.Retention = LastRetentionRun(env_.config());
  global::ReplyOK(c, out);
}

void Room::PurgeOldMedia(web::Ctx& c) {
  PurgeMediaBody body;
  if (!global::ReadJSON(c, body)) return;
  if (*body.OlderThanDays < 0) {
    return c.SendJSON(
        global::FailBody(global::kCodeInvalidInput, std::string("olderThanDays must be zero or greater")));
  }
  const db::DB h = store_.WithContext(c.Context());
  if ((env_.user_permissions(h, externalapi::CallerUserID(c), body.ServerID, "") & perm::kDeleteServer) == 0) {
    return internal::Refuse(c);
  }
  // Ages past a million days reach before any stored time anyway.
  const std::int64_t days = std::min<std::int64_t>(*body.OlderThanDays, 1'000'000);
  const global::Time cutoff = global::Time::Now().AddDate(0, 0, -static_cast<int>(days));
  auto blobs = h.Find<ChatMediaBlob>("server_id = ? AND status = 'complete' AND created_at < ?",
                                     {body.ServerID, cutoff}, {.order = "created_at ASC, id ASC"});
  if (!blobs.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load media blobs", blobs.error());
  // Rows go in one transaction; files only after it committed, so a failed
  // purge leaves every file in place.
  std::vector<ChatMediaBlob> gone;
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    for (const ChatMediaBlob& b : *blobs) {
      // A live knowledge-base article that names the blob keeps it.
      auto refs = tx.Count<ChatMessage>("kind = ? AND deleted_at IS NULL AND body LIKE ?",
                                        {std::string("kb-article"), "%" + b.BlobID + "%"});
      if (!refs.ok()) return refs.error();
      if (*refs > 0) continue;
      auto d = tx.Exec("DELETE FROM chat_media_blobs WHERE blob_id = ?", {b.BlobID});
      if (!d.ok()) return d.error();
      gone.push_back(b);
    }
    return {};
  });
  if (err) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to purge media", err);
  const MediaStore store = env_.media(h);
  PurgeMediaReply out;
  std::vector<std::string> ids;
  for (const ChatMediaBlob& b : gone) {
    ids.push_back(b.BlobID);
    const std::string path = store.PathOf(b);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      Log().Errorf("Failed to remove media file %s: %v", path, ec.message());
      continue;
    }
    ++out.BlobsDeleted;
    out.BytesFreed += b.SizeBytes;
  }
  store.ForgetViews(ids);
  if (auto kept = h.Count<ChatMessage>("server_id = ? AND kind = ?", {body.ServerID, std::string("media")});
      kept.ok()) {
    out.MessagesKept = *kept;
  }
  global::ReplyOK(c, out);
}

}  // namespace media
}  // namespace chat
