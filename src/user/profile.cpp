#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>

#include "accessctl/access.hpp"
#include "cmd/flags.hpp"
#include "codec/uuid.hpp"
#include "conf/config.hpp"
#include "db/dialect.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "files/filetype.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "user/internal.hpp"
#include "user/internal/log.hpp"
#include "user/internal/profile_cache.hpp"
#include "user/keys.hpp"
#include "user/records.hpp"
#include "user/user.hpp"
#include "web/gathered_body.hpp"
#include "web/routes.hpp"

namespace user::internal {

using global::Errorf;

namespace {

conf::Config& Core() { return conf::Instance("app"); }

std::string PictureDir(std::uint64_t user_id) { return files::AppDataDir("app", {std::to_string(user_id)}); }

// A name that stays inside the picture directory: no separator, not "." or
// "..", no NUL.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool Allowed(const std::string& mime) {
  auto allowed = Core().Get(0, user::kAvatarAllowedFileTypes);
  return std::find(allowed.begin(), allowed.end(), mime) != allowed.end();
}

// The users table as the profile reads it: the columns of the fields its
// JSON shows. The password hash, the sealed TOTP secret and the recovery
// codes (JSON text, parsed on every read) stay in the table.
const rec::RecordInfo& ShownUserColumns() {
  static const rec::RecordInfo info = [] {
    rec::RecordInfo shown = rec::Info<types::User>();
    std::erase_if(shown.fields, [](const rec::FieldInfo& f) { return f.json_skip; });
    return shown;
  }();
  return info;
}

// UserDocFromSession for the profile: the same user and failures, read
// through ShownUserColumns (kept in memory with its JSON until the row is
// written), and the role's rule paths as kept in memory (the user's Acl
// stays empty: AccountReplyPieces writes them from there).
struct Profile {
  std::shared_ptr<const KeptProfile> user;
  std::shared_ptr<const accessctl::RulePaths> acl;
};

global::Result<Profile> ProfileUser(web::Ctx& c) {
  // The user the access middleware checked: no second session read.
  const std::uint64_t user_id = accessctl::CurrentUserID(c);
  auto& kept = Profiles();
  std::shared_ptr<const KeptProfile> row = kept.Find(user_id);
  if (!row) {
    const std::uint64_t generation = kept.Generation();
    struct Target {
      types::User out;
      bool found = false;
    } target;
    auto err = db::MainDB().ScanRecords(ShownUserColumns(), "id = ?", {user_id}, db::FindOptions{.limit = 1},
                                        &target, [](void* p) -> void* {
                                          auto* t = static_cast<Target*>(p);
                                          t->found = true;
                                          return &t->out;
                                        });
    if (err) return err;
    if (!target.found) return global::errs::kNotFound;
    row = kept.Keep(user_id, generation, std::move(target.out));
  }
  auto acl = accessctl::GetAclsShared(row->row.RoleID);
  if (!acl.ok()) return acl.error();
  return Profile{std::move(row), std::move(*acl)};
}

constexpr std::string_view kReplyHead = R"({"result":true,"data":{"user":)";
constexpr std::string_view kSettingsKey = R"(,"settings":)";
constexpr std::string_view kReplyTail = R"(},"code":0})";

// What ReplyOK writes for an AccountReply of the profile and the user's
// settings, byte for byte, from texts kept in memory: the user's JSON (with
// the row), the role's rule paths (with the role's rules) and the settings
// array (per settings version and user). The profile is asked for on every
// page load, and those are most of its bytes: the answer is written from
// where they are kept, never joined into one string, and compressed once
// per version of those texts (`forms`).
struct AccountReply {
  std::vector<web::BodyPiece> pieces;
  std::shared_ptr<web::EncodedForms> forms;
};

AccountReply AccountReplyPieces(const Profile& p) {
  auto settings = conf::UserSettingsJSON(p.user->row.ID);
  AccountReply out;
  out.pieces.reserve(7);
  out.pieces.push_back({kReplyHead, nullptr});
  if (p.user->acl_last) {
    out.forms = p.user->FormsFor(p.acl, settings);
    out.pieces.push_back({p.user->json, p.user});
    out.pieces.push_back({p.acl->json, p.acl});
    out.pieces.push_back({"}", nullptr});
  } else {
    // Should the record's form ever differ, the paths are copied (and the
    // answer compressed anew).
    types::User with_acl = p.user->row;
    with_acl.Acl = p.acl->paths;
    auto text = std::make_shared<std::string>();
    rec::AppendJSON(*text, with_acl);
    out.pieces.push_back({*text, text});
  }
  out.pieces.push_back({kSettingsKey, nullptr});
  out.pieces.push_back({*settings, settings});
  out.pieces.push_back({kReplyTail, nullptr});
  return out;
}

void GetUser(web::Ctx& c) {
  auto p = ProfileUser(c);
  if (!p.ok()) {
    global::ReplyWith(global::NewExtError(global::kCodeInternal, p.error(), "Failed to fetch user based on active session.")
                          .Log(),
                      c);
    return;
  }
  AccountReply reply = AccountReplyPieces(*p);
  web::SendPieces(c, std::move(reply.pieces), "application/json", std::move(reply.forms));
}

void GetAppConfig(web::Ctx& c) {
  global::ReplyOK(c, types::AppConfig{.PasswordMinLength = 0,
                                      .PasswordMaxLength = 0,
                                      .AvatarMaxSizeKB = Core().Get(0, user::kAvatarMaxSizeKB),
                                      .Version = cmd::kVersion});
}

void ChangeEmail(web::Ctx& c) {
  ChangeEmailReq req;
  if (!global::ReadJSON(c, req)) return;
  auto h = db::MainDB();
  auto u = h.First<types::User>("id = ?", {session::GetUserID(c)});
  if (!u.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeNotFound, "Your user account couldn't be found.",
                             Errorf("failed to find user: %v", u.error()));
  }
  if (u->Email == req.Email) {
    return global::ReplyFail(c, Log(), global::kCodeEmailTaken, "Email is already set to the requested value.",
                             global::Error::New("email is already set to the requested value"));
  }
  auto taken = h.Count<types::User>("LOWER(email) = LOWER(?)", {req.Email});
  if (!taken.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Email is already taken.",
                             Errorf("failed to check if email is already used in local account: %v", taken.error()));
  }
  if (*taken > 0) {
    return global::ReplyFail(c, Log(), global::kCodeEmailTaken, "Email is already taken.",
                             global::Error::New("email is already taken"));
  }
  auto written = h.Exec("UPDATE users SET email = ? WHERE id = ?", {req.Email, u->ID});
  ForgetUser(u->ID);
  if (auto& r = written; !r.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update your email.",
                             Errorf("failed to update user email: %v", r.error()));
  }
  PushUserUpdated(u->ID);
  global::ReplyOK(c);
}

void ChangeUsername(web::Ctx& c) {
  ChangeUsernameReq req;
  if (!global::ReadJSON(c, req)) return;
  const auto uid = session::GetUserID(c);
  auto written = db::MainDB().Exec("UPDATE users SET username = ? WHERE id = ?", {req.Username, uid});
  ForgetUser(uid);
  if (auto& r = written; !r.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to change username.",
                             Errorf("failed to update username of user (id=%d): %v", uid, r.error()));
  }
  PushUserUpdated(uid);
  global::ReplyOK(c);
}

void SizeGuard(web::Ctx& c) {
  std::string_view declared = c.Header("Content-Length");
  if (!declared.empty()) {
    const std::int64_t limit = Core().Get(0, user::kAvatarMaxSizeKB) * 1024;
    std::int64_t length = 0;
    bool number = std::all_of(declared.begin(), declared.end(), [](unsigned char ch) { return std::isdigit(ch); });
    if (number) {
      auto r = std::from_chars(declared.data(), declared.data() + declared.size(), length);
      number = r.ec == std::errc();
    }
    if (!number || length > limit) {
      c.Status(413);
      c.StopExecution();
      return;
    }
  }
  c.Next();
}

void UploadPicture(web::Ctx& c) {
  auto u = UserDocFromSession(c);
  if (!u.ok()) return global::ReplyFail(c, Log(), global::kCodeNotFound, "User not found", u.error());
  const std::string dir = PictureDir(u->ID);
  if (auto err = files::EnsureAppDir("app", {std::to_string(u->ID)}); err) {
    return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to create profile pictures directory", err);
  }
  auto form = c.Multipart();
  if (!form.ok() || (*form)->files.empty()) {
    return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to open uploaded file",
                             form.ok() ? global::Error::New("no file in the form") : form.error());
  }
  // The web client sends one file; only the first part is considered.
  const web::FormFile& file = (*form)->files.front();
  if (file.data.empty()) {
    return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to read from uploaded file",
                             global::Error::New("EOF"));
  }
  auto mime = files::SniffMIME(std::string_view(file.data).substr(0, files::kSniffBytes));
  if (!mime.ok())
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Failed to determine file type", mime.error());
  if (!Allowed(*mime)) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "File type not allowed.",
                             Errorf("disallowed mime type: %s", *mime));
  }
  auto uuid = codec::NewUUIDv4();
  if (!uuid.ok())
    return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to open uploaded file", uuid.error());
  const std::string name = *uuid + files::SafeExtension(file.filename);
  const std::string path = dir + "/" + name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data.data(), static_cast<std::streamsize>(file.data.size()));
    if (!out) {
      std::remove(path.c_str());
      return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to read from uploaded file",
                               global::Error::New("failed to store the uploaded file"));
    }
  }
  if (u->ProfilePicture && IsPlainName(*u->ProfilePicture)) std::remove((dir + "/" + *u->ProfilePicture).c_str());
  auto written = db::MainDB().Exec("UPDATE users SET profile_picture = ? WHERE id = ?", {name, u->ID});
  ForgetUser(u->ID);
  if (auto& r = written; !r.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update user profile picture", r.error());
  }
  PushUserUpdated(u->ID);
  global::ReplyOK(c);
}

// The bytes of the regular file at `path`; nullopt when there is none
// (symbolic links are not followed: only files the upload wrote are served).
std::optional<std::string> ReadPicture(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  ::close(fd);
  return data;
}

void ServePicture(web::Ctx& c) {
  const std::string name(c.Param("name"));
  std::optional<std::string> read;
  if (IsPlainName(name)) read = ReadPicture(PictureDir(session::GetUserID(c)) + "/" + name);
  if (!read) {
    c.Status(404);
    c.StopExecution();
    return;
  }
  std::string data = std::move(*read);
  // The type is what the bytes are, never what the stored name says; a
  // browser must not second-guess it.
  auto mime = files::SniffMIME(std::string_view(data).substr(0, files::kSniffBytes));
  std::string type = "application/octet-stream";
  if (mime.ok() && mime->starts_with("image/") && Allowed(*mime)) type = *mime;
  c.Set("X-Content-Type-Options", "nosniff");
  c.Send(std::move(data), type);
}

void RemovePicture(web::Ctx& c) {
  auto u = UserDocFromSession(c);
  if (!u.ok()) return global::ReplyFail(c, Log(), global::kCodeNotFound, "User not found", u.error());
  if (u->ProfilePicture) {
    const std::string& name = *u->ProfilePicture;
    if (!IsPlainName(name) || std::remove((PictureDir(u->ID) + "/" + name).c_str()) != 0) {
      return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to remove profile picture",
                               Errorf("failed to remove profile picture %q", name));
    }
    auto written = db::MainDB().Exec("UPDATE users SET profile_picture = NULL WHERE id = ?", {u->ID});
    ForgetUser(u->ID);
    if (auto& r = written; !r.ok()) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update user profile picture", r.error());
    }
  }
  PushUserUpdated(u->ID);
  global::ReplyOK(c);
}

}  // namespace

global::Error RegisterProfileRoutes(web::RouteGroup& api) {
  static constexpr web::Guard kUploadSize[] = {SizeGuard};
  static constexpr web::Route<> kRoutes[] = {
      // Answers from the caches and one read of the user row.
      {"GET", "/user", &GetUser, web::kQuick},
      {"GET", "/user/appConfig", &GetAppConfig},
      {"POST", "/user/email/change", &ChangeEmail},
      {"POST", "/user/username/change", &ChangeUsername},
      {"POST", "/user/profile-picture", &UploadPicture, {.max_body = web::kUploadBodyBytes}, kUploadSize},
      {"GET", "/user/profile-picture/remove", &RemovePicture},
      {"GET", "/user/profile-picture/{name}", &ServePicture},
  };
  return web::Mount(api, kRoutes);
}

}  // namespace user::internal

namespace user {
void AvatarSizeGuard(web::Ctx& c) { internal::SizeGuard(c); }
}  // namespace user
