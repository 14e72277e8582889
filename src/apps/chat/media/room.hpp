#pragma once
// The media room of the chat app: the encrypted blobs members attach to
// channel and direct messages. It serves the session routes of one-shot
// uploads to a channel or a conversation, the chunked upload sessions
// (init, chunk, finalize, discard) and the blob route `GET /media/{blobId}`;
// the external API rows through which outside bots and member instances
// upload and fetch blobs by the member key bound to their API key; the
// storage page's figures and the purge of a server's old media; and, for
// servers joined from another instance, the download of a blob missing
// here from the host, the byte range passed through from it and the copy
// of a member's own upload to the host. The chat app makes the room once
// its store is open, gives it what it needs of the rest of the app in an
// Env and mounts the room's tables where the rows stand in its own.
//
// The blob store with its settings, its locks and the media route's recent
// verdicts, the download gate shared with the pictures of joined servers,
// the mirror pool, the identities, the permission checks, the slow mode,
// the blocked extensions and the signed calls to a host stay with the app;
// the room reaches them through the Env.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "apps/chat/media/store.hpp"
#include "conf/config.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "externalapi/endpoints.hpp"
#include "global/error.hpp"
#include "httpclient/client.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace chat::media {

/// Signed calls to the host of one joined server with a local user's member
/// credentials there, resolved once.
struct HostLink {
  /// A signed GET of `path` with the caller's extra headers, sinks, abort
  /// test and answer cap in `request`, within the time a copy to or from a
  /// host may take.
  std::function<global::Result<httpclient::HTTPResponse>(std::string_view path, httpclient::HTTPRequest request)>
      download;
  /// The same within `timeout`.
  std::function<global::Result<httpclient::HTTPResponse>(std::string_view path, httpclient::HTTPRequest request,
                                                         std::chrono::milliseconds timeout)>
      get;
  /// Signed POSTs until the host answers anything but 429, each 429 waited
  /// out `wait` at a time; `stop` ends a request or a wait under way.
  std::function<global::Result<httpclient::HTTPResponse>(std::string_view path, std::string_view content_type,
                                                         std::string_view body, std::chrono::milliseconds wait,
                                                         std::stop_token stop)>
      post;
};

/// What the room needs of the rest of the chat app.
struct Env {
  /// The blob store on `h`, with the settings as they read now.
  std::function<MediaStore(const db::DB& h)> media;
  /// The chat settings; null before the app's set-up.
  std::function<const conf::Config*()> config;
  /// The Ed25519 key text of the user's identity; empty without one.
  std::function<std::string(const db::DB& h, std::uint64_t user_id)> identity_pubkey;
  /// The key text of the user's identity once its keys open; the error
  /// otherwise.
  std::function<global::Result<std::string>(const db::DB& h, std::uint64_t user_id)> identity_key;
  /// The caller's member key from the request's API key; empty without one.
  std::function<std::string(web::Ctx& c, const db::DB& h)> member_pubkey;
  /// Whether `pubkey` is a live member of `server`.
  std::function<bool(const db::DB& h, const std::string& server, const std::string& pubkey)> live_member;
  /// The user's permission bits on the server (and channel, when given).
  std::function<std::int64_t(const db::DB& h, std::uint64_t user_id, const std::string& server,
                             const std::string& channel)>
      user_permissions;
  /// Whether the member key holds `bit` on the server's channel.
  std::function<bool(const db::DB& h, const std::string& pubkey, const std::string& server,
                     const std::string& channel, std::int64_t bit)>
      member_has_permission;
  /// Whole seconds of slow mode the member must still wait (at least 1),
  /// or 0 when it may post now.
  std::function<std::int64_t(const db::DB& h, const std::string& server, const std::string& pubkey)> slow_mode_wait;
  /// The sentence refusing an upload by its file extension, or empty.
  std::function<std::string(const db::DB& h, const std::string& server, std::string_view file_name)>
      blocked_extension;
  /// Whether the server is a mirror of one hosted elsewhere.
  std::function<bool(const std::string& server)> server_remote;
  /// The signed calls to the host of `server` for the user; fails for a
  /// server hosted here, an unknown server or a user without credentials.
  std::function<global::Result<HostLink>(const db::DB& h, const std::string& server, std::uint64_t user_id)> host;
  /// Runs `fetch` on the app's download gate for `user`
  /// (HostFetchGate::Run): kErrTooManyProxyFetches when the user's slots
  /// are taken.
  std::function<global::Error(std::uint64_t user, const std::function<global::Error()>& fetch)> host_fetch;
  /// The download gate's lock of one blob (HostFetchGate::BlobLock).
  std::function<std::shared_ptr<std::mutex>(const std::string& blob_id)> blob_lock;
  /// Queues `task` on the app's mirror pool; false when it was dropped.
  std::function<bool(std::function<void(std::stop_token)> task)> in_mirror_pool;
};

/// Safe from any thread: every route may run at once. A chunked session's
/// requests take the blob's lock of the store; the downloads from hosts
/// share the app's gate.
class Room {
 public:
  Room(db::DB store, Env env);

  /// The session routes of uploads, sessions and the blob route, below the
  /// app's group, in their order.
  static std::span<const web::Route<Room>> Routes();
  /// The session routes of the storage page, which stand after the
  /// per-server switches.
  static std::span<const web::Route<Room>> StorageRoutes();
  /// The external API's rows of blob transfer, in their order, each with
  /// its own limit.
  static std::span<const externalapi::Endpoint<Room>> ExtEndpoints();

  // Uploads, sessions and the blob route (upload_handlers.cpp).
  void ServeMedia(web::Ctx& c);
  void UploadMedia(web::Ctx& c);
  void UploadDMMedia(web::Ctx& c);
  void DiscardMediaBlob(web::Ctx& c);
  void InitMediaUpload(web::Ctx& c);
  void UploadMediaChunk(web::Ctx& c);
  void FinalizeMediaUpload(web::Ctx& c);
  // The external API's uploads (ext_handlers.cpp and upload_handlers.cpp).
  void ExtUploadMedia(web::Ctx& c);
  void ExtUploadDMMedia(web::Ctx& c);
  void ExtInitMediaUpload(web::Ctx& c);
  void ExtUploadMediaChunk(web::Ctx& c);
  void ExtFinalizeMediaUpload(web::Ctx& c);
  // The storage page (storage_handlers.cpp).
  void ServerStorageStats(web::Ctx& c);
  void PurgeOldMedia(web::Ctx& c);

  // Media of servers joined from another instance (host_copies.cpp).
  /// Downloads a blob missing here from the server's host into a complete
  /// row, within the user's proxy slots (kErrTooManyProxyFetches) and at
  /// most 900 seconds, on the download pool while a request's task is
  /// parked; `ctx` ending stops it.
  global::Error FetchAndCacheBlobFromHost(const context::Context& ctx, const db::DB& h, const std::string& blob,
                                          const std::string& server, std::uint64_t user_id);
  /// Downloads a DM blob missing here from a host of a server that the
  /// user and the partner of the user's conversation `dm` share, the first
  /// that answers; the same slots, lock and limits as a server blob. Refused
  /// when either party has blocked the other.
  global::Error FetchAndCacheDMBlobFromHost(const context::Context& ctx, const db::DB& h, const std::string& blob,
                                            const std::string& dm, std::uint64_t user_id);
  /// Copies a new complete blob of a joined server to its host, or a DM
  /// blob to the hosts its parties share, on the mirror pool; nothing for
  /// servers hosted here.
  void MirrorInBackground(std::uint64_t user_id, const ChatMediaBlob& row);
  /// The copy itself; `stop` (the mirror pool's, stopped at shutdown) ends
  /// a request or a rate-limit wait under way.
  void MirrorBlobToHost(std::uint64_t user_id, const ChatMediaBlob& row, std::stop_token stop = {});
  /// Copies a new DM blob to the host of every joined server that its two
  /// parties share, so the partner's instance finds it on whichever host it
  /// asks.
  void MirrorDMBlobToHost(std::uint64_t user_id, const ChatMediaBlob& row, std::stop_token stop = {});

 private:
  /// The blob headers and the file, with byte ranges.
  void SendBlob(web::Ctx& c, const MediaStore& media, const ChatMediaBlob& row);
  /// Whether the caller (the member key `bound` to its API key, else the
  /// user `uid`) is a party of the DM blob and neither party blocked the
  /// other.
  bool DMBlobViewable(const db::DB& h, const std::string& bound, std::uint64_t uid, const ChatMediaBlob& row) const;
  /// Writes the one-shot file and its row; answers the request.
  void StoreUploadedBlob(web::Ctx& c, const MediaStore& media, ChatMediaBlob row, std::string_view data);
  /// A chunk or a finalise of the session named in the path; `is_uploader`
  /// tells whether the caller owns the session.
  void HandleMediaChunk(web::Ctx& c, const std::function<bool(const ChatMediaBlob&)>& is_uploader);
  void HandleMediaFinalize(web::Ctx& c, const std::function<bool(const ChatMediaBlob&)>& is_uploader);
  /// Whether the user's identity is a live member of the server.
  bool UserIsServerMember(const db::DB& h, std::uint64_t user_id, const std::string& server) const;
  /// Whether the user's chat identity is timed out on the server.
  bool UserTimedOut(const db::DB& h, std::uint64_t user_id, std::string_view server) const;
  /// The refusal of a member in slow mode on the server, or empty.
  std::string SlowModeDeny(const db::DB& h, const std::string& server, const std::string& pubkey) const;
  /// Answers one byte range of a blob not held here from the host (60
  /// seconds at most, within the same slots, 429 when they are taken);
  /// nothing is kept.
  void ProxyRangeFromHost(web::Ctx& c, const db::DB& h, const std::string& range, const std::string& blob,
                          const std::string& server, std::uint64_t user_id);
  void MirrorChunkedToHost(int fd, std::int64_t size, const HostLink& host, const ChatMediaBlob& row,
                           std::stop_token stop);
  /// Whether the declared body fits the one-shot limit of the external
  /// API; answers the refusal otherwise.
  bool ExtOneShotLimitHolds(web::Ctx& c, const char* what);

  db::DB store_;
  Env env_;
};

}  // namespace chat::media
