// The sign-in logo: upload and removal by an administrator. The file is
// stored under a new random name in the core app's branding directory and
// the global setting names it; the previous file goes once the setting
// names the new one.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "codec/uuid.hpp"
#include "conf/config.hpp"
#include "files/files.hpp"
#include "files/filetype.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "settings/internal/handlers.hpp"
#include "settings/internal/log.hpp"
#include "settings/keys.hpp"
#include "settings/settings.hpp"
#include "user/keys.hpp"

namespace settings::internal {

namespace {

using global::Errorf;

constexpr std::string_view kBrandingDir = "branding";

conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }

std::int64_t LimitBytes() { return Core().Get(0, user::kAvatarMaxSizeKB) * 1024; }

std::string BrandingDir() { return files::AppDataDir(std::string(conf::kCoreAppID), {std::string(kBrandingDir)}); }

// A stored name that stays inside the branding directory. The setting can
// be written by other means, so a name with a separator never reaches a
// path.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void RemoveStored(std::string_view name) {
  if (IsPlainName(name)) std::remove((BrandingDir() + "/" + std::string(name)).c_str());
}

bool RequireAdmin(web::Ctx& c) {
  if (CallerIsAllowAll(c)) return true;
  global::ReplyFail(c, Log(), global::kCodeAdminRequired, "Admin role required to modify the sign-in logo.",
                    global::Error::New("non-admin role attempted to modify the branding logo"));
  return false;
}

}  // namespace

void LogoSizeGuard(web::Ctx& c) {
  std::string_view declared = c.Header("Content-Length");
  if (!declared.empty()) {
    std::int64_t length = 0;
    bool number = std::all_of(declared.begin(), declared.end(), [](unsigned char ch) { return std::isdigit(ch); });
    if (number) number = std::from_chars(declared.data(), declared.data() + declared.size(), length).ec == std::errc();
    if (!number || length > LimitBytes()) {
      c.Status(413);
      c.StopExecution();
      return;
    }
  }
  c.Next();
}

void UploadLogo(web::Ctx& c) {
  if (!RequireAdmin(c)) return;
  if (auto err = files::EnsureAppDir(std::string(conf::kCoreAppID), {std::string(kBrandingDir)}); err) {
    global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to create branding directory", err);
    return;
  }
  // A body without a declared length is held to the same limit once read.
  if (static_cast<std::int64_t>(c.Body().size()) > LimitBytes()) {
    c.Status(413);
    return;
  }
  auto form = c.Multipart();
  if (!form.ok() || (*form)->files.empty()) {
    c.Status(400);
    return;
  }
  const std::string old_name = Core().Get(0, kBrandingLogo);
  const auto allowed = Core().Get(0, user::kAvatarAllowedFileTypes);

  // Every file is checked before any is stored; only the last one is kept,
  // so an upload leaves exactly one logo file behind.
  for (const web::FormFile& file : (*form)->files) {
    if (file.data.empty()) {
      global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to read from uploaded file",
                        global::Error::New("EOF"));
      return;
    }
    auto mime = files::SniffMIME(std::string_view(file.data).substr(0, files::kSniffBytes));
    if (!mime.ok()) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Failed to determine file type", mime.error());
      return;
    }
    if (std::find(allowed.begin(), allowed.end(), *mime) == allowed.end()) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "File type not allowed.",
                        Errorf("disallowed mime type: %s", *mime));
      return;
    }
  }
  const web::FormFile& file = (*form)->files.back();
  auto uuid = codec::NewUUIDv4();
  if (!uuid.ok()) {
    global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to open uploaded file", uuid.error());
    return;
  }
  const std::string name = *uuid + files::SafeExtension(file.filename);
  const std::string path = BrandingDir() + "/" + name;
  if (auto err = files::WriteNewFile(path, file.data); err) {
    global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to read from uploaded file", err);
    return;
  }
  if (auto err = Core().Set(0, kBrandingLogo, name); err) {
    std::remove(path.c_str());
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update the sign-in logo setting", err);
    return;
  }
  if (!old_name.empty() && old_name != name) RemoveStored(old_name);
  ReplyVisible(c);
}

void RemoveLogo(web::Ctx& c) {
  if (!RequireAdmin(c)) return;
  const std::string name = Core().Get(0, kBrandingLogo);
  if (!name.empty()) {
    RemoveStored(name);
    if (auto err = Core().Set(0, kBrandingLogo, ""); err) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to clear the sign-in logo setting", err);
      return;
    }
  }
  ReplyVisible(c);
}

}  // namespace settings::internal
