// The form upload of a picture: the limit once the body is read, the
// sniffed type against the core's allowed types and a new stored name.
#include "apps/chat/profiles/picture_upload.hpp"

#include <algorithm>
#include <cstdint>

#include "apps/chat/app_id.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/pictures.hpp"
#include "conf/config.hpp"
#include "files/files.hpp"
#include "files/filetype.hpp"
#include "global/readjson.hpp"
#include "user/keys.hpp"

namespace chat::profiles {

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

}  // namespace chat::profiles
