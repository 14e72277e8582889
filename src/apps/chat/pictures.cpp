#include "apps/chat/pictures.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "apps/chat/app_id.hpp"
#include "conf/config.hpp"
#include "files/files.hpp"
#include "user/keys.hpp"

namespace chat {

std::int64_t PictureLimitBytes() {
  return conf::Instance(conf::kCoreAppID).Get(0, user::kAvatarMaxSizeKB) * 1024;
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
