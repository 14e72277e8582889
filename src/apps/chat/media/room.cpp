// The media room's tables: the session routes of uploads, sessions and the
// blob route, the storage page's two routes that stand after the
// per-server switches, and the external API's rows of blob transfer.
#include "apps/chat/media/room.hpp"

#include <utility>

#include "apps/chat/media/uploads.hpp"

namespace chat::media {

namespace {
constexpr web::Guard kOneShotGuard[] = {OneShotSizeGuard};
}  // namespace

Room::Room(db::DB store, Env env) : store_(std::move(store)), env_(std::move(env)) {}

std::span<const web::Route<Room>> Room::Routes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"POST", "/servers/{serverId:string}/channels/{channelId:string}/media/upload", &Room::UploadMedia,
       kOneShotRoute, kOneShotGuard},
      {"POST", "/dms/{dmId:string}/media/upload", &Room::UploadDMMedia, kOneShotRoute, kOneShotGuard},
      {"POST", "/media/upload/init", &Room::InitMediaUpload},
      {"POST", "/media/{blobId:string}/upload-chunk", &Room::UploadMediaChunk, kMediaChunkRoute},
      {"POST", "/media/{blobId:string}/finalize", &Room::FinalizeMediaUpload},
      {"POST", "/media/{blobId:string}/discard", &Room::DiscardMediaBlob},
      {"GET", "/media/{blobId:string}", &Room::ServeMedia},
  };
  return kRoutes;
}

std::span<const web::Route<Room>> Room::StorageRoutes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"GET", "/storage/servers", &Room::ServerStorageStats},
      {"POST", "/storage/purge", &Room::PurgeOldMedia},
  };
  return kRoutes;
}

std::span<const externalapi::Endpoint<Room>> Room::ExtEndpoints() {
  static constexpr externalapi::Endpoint<Room> kMedia[] = {
      {.method = "GET",
       .path = "/media/{blobId:string}",
       .scope = "chat.media.read",
       .description = "Fetch an encrypted media blob (ciphertext). Range supported.",
       .handler = &Room::ServeMedia,
       .limit = {.rps = 20, .burst = 40}},
      {.method = "POST",
       .path = "/servers/{serverId:string}/channels/{channelId:string}/media/upload",
       .scope = "chat.media.upload",
       .description = "Upload an encrypted media blob (one-shot) for bots.",
       .handler = &Room::ExtUploadMedia,
       .limit = {.rps = 5, .burst = 10}},
      {.method = "POST",
       .path = "/media/upload/init",
       .scope = "chat.media.upload",
       .description = "Initialize a chunked media upload session for bots.",
       .handler = &Room::ExtInitMediaUpload,
       .limit = {.rps = 5, .burst = 10}},
      {.method = "POST",
       .path = "/media/{blobId:string}/upload-chunk",
       .scope = "chat.media.upload",
       .description = "Upload a chunk for an existing media upload session.",
       .handler = &Room::ExtUploadMediaChunk,
       .limit = {.rps = 10, .burst = 20}},
      {.method = "POST",
       .path = "/media/{blobId:string}/finalize",
       .scope = "chat.media.upload",
       .description = "Finalize a chunked media upload.",
       .handler = &Room::ExtFinalizeMediaUpload,
       .limit = {.rps = 5, .burst = 10}},
      {.method = "POST",
       .path = "/media/{blobId:string}/discard",
       .scope = "chat.media.upload",
       .description = "Discard an unfinished media upload (reclaims quota and disk).",
       .handler = &Room::DiscardMediaBlob,
       .limit = {.rps = 10, .burst = 20}},
      {.method = "POST",
       .path = "/dms/media",
       .scope = "chat.media.upload",
       .description = "Upload a DM-scoped encrypted media blob (mirror target; pair-bound).",
       .handler = &Room::ExtUploadDMMedia,
       .limit = {.rps = 5, .burst = 10}},
  };
  return kMedia;
}

}  // namespace chat::media
