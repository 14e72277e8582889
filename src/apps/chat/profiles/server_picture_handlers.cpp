// A hosted server's picture: upload and removal with the Manage Server
// bit, serving to members here and, through the member API, to members of
// other instances.
#include "apps/chat/app_id.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/pictures.hpp"
#include "apps/chat/profiles/picture_upload.hpp"
#include "apps/chat/profiles/room.hpp"
#include "apps/chat/records.hpp"
#include "externalapi/caller.hpp"
#include "files/files.hpp"
#include "global/readjson.hpp"

namespace chat::profiles {
namespace {

using internal::Log;

}  // namespace

// The file here, else, for a joined server, the host's copy of the
// picture its roster named, fetched once and kept. The fetch runs on the
// host fetch gate while the request's task is parked, so a slow host holds
// no worker of the web layer.
void Room::ServePicture(web::Ctx& c, const db::DB& h, const std::string& server) {
  const std::string name(c.Param("name"));
  if (!SafePictureName(name)) return (void)c.Status(404);
  auto row = h.First<ChatServer>("id = ?", {server});
  const bool joined = row.ok() && !row->HostURL.empty();
  if (joined && !SafeJoinedPictureServer(server)) return (void)c.Status(404);
  const std::string dir = joined ? files::AppDataDir(kAppID, {kJoinedServerPictureDir, server})
                                 : files::AppDataDir(kAppID, {kServerPictureDir});
  if (!c.SendFile(dir + "/" + name)) return;
  if (joined && row->Picture == name) {
    if (env_.serve_host_picture(c, h, server, kJoinedServerPictureDir, server, name,
                                "/extapi/chat/v1/member/servers/" + server + "/picture/" + name)) {
      return;
    }
    Log().Warnf("Server picture %s/%s not here and the host fetch failed \xE2\x80\x94 serving 404", server, name);
  }
  c.Status(404);
}

void Room::UploadServerPicture(web::Ctx& c) {
  env_.roster_change(c, [&] {
    const db::DB h = store_.WithContext(c.Context());
    const std::string server(c.Param("serverId"));
    if (!env_.user_manages_server(h, externalapi::CallerUserID(c), server)) return internal::Refuse(c);
    const std::string name = StoreFormPicture(c, kServerPictureDir, "Failed to create server pictures directory");
    if (name.empty()) return;
    auto row = h.First<ChatServer>("id = ?", {server});
    if (!row.ok()) return global::ReplyFail(c, Log(), global::kCodeNotFound, "Server not found", row.error());
    if (!row->Picture.empty()) RemoveStoredPicture(kServerPictureDir, row->Picture);
    auto u = h.Exec("UPDATE chat_servers SET picture = ?, updated_at = ? WHERE id = ?",
                    {name, global::Time::Now(), server});
    if (!u.ok()) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update server picture", u.error());
    }
    PictureChanged(h, server);
    global::ReplyOK(c);
  });
}

void Room::GetServerPicture(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!env_.require_server_member(h, c, server)) return;
  ServePicture(c, h, server);
}

void Room::RemoveServerPicture(web::Ctx& c) {
  env_.roster_change(c, [&] {
    const db::DB h = store_.WithContext(c.Context());
    const std::string server(c.Param("serverId"));
    if (!env_.user_manages_server(h, externalapi::CallerUserID(c), server)) return internal::Refuse(c);
    auto row = h.First<ChatServer>("id = ?", {server});
    if (!row.ok()) return global::ReplyFail(c, Log(), global::kCodeNotFound, "Server not found", row.error());
    if (!row->Picture.empty()) {
      RemoveStoredPicture(kServerPictureDir, row->Picture);
      auto u = h.Exec("UPDATE chat_servers SET picture = '', updated_at = ? WHERE id = ?",
                      {global::Time::Now(), server});
      if (!u.ok()) {
        return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to clear server picture", u.error());
      }
    }
    PictureChanged(h, server);
    global::ReplyOK(c);
  });
}

void Room::ExtMemberServerPicture(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  auto m = env_.require_member(c, h);
  if (m) ServePicture(c, h, m->ServerID);
}

// The picture changed: local members reload the server; the handler's
// roster broadcast tells the relay peers the new name.
void Room::PictureChanged(const db::DB& h, const std::string& server) {
  env_.push_to_members(h, server, "chat-server-updated");
}

}  // namespace chat::profiles
