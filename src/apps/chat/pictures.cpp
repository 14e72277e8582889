#include "apps/chat/pictures.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "apps/chat/chat.hpp"
#include "apps/chat/internal/log.hpp"
#include "conf/config.hpp"
#include "files/files.hpp"
#include "files/filetype.hpp"
#include "global/readjson.hpp"
#include "user/keys.hpp"

namespace chat {

std::int64_t PictureLimitBytes() {
  return conf::Instance(conf::kCoreAppID).Get(0, user::kAvatarMaxSizeKB) * 1024;
}

std::string StoreFormPicture(web::Ctx& c, std::string_view dir, const char* dir_failure) {
  using internal::Log;
  // A body that declared no length is held to the same limit once read.
  if (static_cast<std::int64_t>(c.Body().size()) > PictureLimitBytes()) {
    c.Status(413);
    return {};
  }
  if (auto err = files::EnsureAppDir(kAppID, {dir})) {
    global::ReplyFail(c, Log(), global::kCodeFileUnreadable, dir_failure, err);
    return {};
  }
  const std::string path = files::AppDataDir(kAppID, {dir});
  const auto allowed = conf::Instance(conf::kCoreAppID).Get(0, user::kAvatarAllowedFileTypes);
  auto form = c.Multipart();
  if (!form.ok() || (*form)->files.empty()) {
    c.Status(400);
    return {};
  }
  std::string name;
  for (const web::FormFile& file : (*form)->files) {
    if (file.data.empty()) {
      global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to read from uploaded file",
                        global::Error::New("EOF"));
      return {};
    }
    auto mime = files::SniffMIME(std::string_view(file.data).substr(0, files::kSniffBytes));
    if (!mime.ok()) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Failed to determine file type", mime.error());
      return {};
    }
    if (std::find(allowed.begin(), allowed.end(), *mime) == allowed.end()) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "File type not allowed.",
                        global::Errorf("disallowed mime type: %s", *mime));
      return {};
    }
    auto stored = StoredPictureName(*mime);
    if (!stored.ok()) {
      global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to open uploaded file", stored.error());
      return {};
    }
    if (auto err = files::WriteNewFile(path + "/" + *stored, file.data)) {
      global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to open uploaded file", err);
      return {};
    }
    if (!name.empty()) RemoveStoredPicture(dir, name);
    name = *stored;
  }
  return name;
}

void RemoveStoredPicture(std::string_view dir, std::string_view name) {
  if (SafePictureName(name)) std::remove((files::AppDataDir(kAppID, {dir}) + "/" + std::string(name)).c_str());
}

bool SafeJoinedPictureServer(std::string_view server) {
  return !server.empty() && server.size() <= 128 &&
         std::all_of(server.begin(), server.end(), [](char ch) {
           return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                  ch == '-';
         });
}

namespace {

void RemoveJoinedCopy(std::string_view root, std::string_view server, std::string_view name) {
  if (!SafeJoinedPictureServer(server)) return;
  const std::string dir = files::AppDataDir(kAppID, {root, server});
  if (name.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return;
  }
  if (SafePictureName(name)) std::remove((dir + "/" + std::string(name)).c_str());
}

}  // namespace

void RemoveJoinedPicture(std::string_view server, std::string_view name) {
  RemoveJoinedCopy(kJoinedServerPictureDir, server, name);
}

void RemoveJoinedMemberAvatar(std::string_view server, std::string_view name) {
  RemoveJoinedCopy(kJoinedMemberAvatarDir, server, name);
}

}  // namespace chat
