#include "apps/planner/internal/attachments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "applog/applog.hpp"
#include "apps/planner/internal/log.hpp"
#include "codec/disposition.hpp"
#include "files/confined.hpp"
#include "files/filetype.hpp"
#include "files/files.hpp"
#include "global/random.hpp"

namespace planner::internal {

const global::Error kErrUnsafeAttachmentName = global::Error::New("attachment name is not safe");
const global::Error kErrUnsafeFileName = global::Error::New("file name does not follow the safety restrictions");

namespace {

constexpr std::string_view kNameAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kNameLength = 16;

global::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::MakePathError("write", "", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string SentExtension(std::string_view sent) {
  for (std::size_t i = sent.size(); i > 0; --i) {
    const char ch = sent[i - 1];
    if (ch == '/') return "";
    if (ch == '.') return std::string(sent.substr(i - 1));
  }
  return "";
}

global::Result<std::string> NewInternalName(std::string_view sent) {
  auto stem = global::GenerateRandomString(kNameLength, kNameAlphabet);
  if (!stem.ok()) return stem.error();
  return *stem + SentExtension(sent);
}

bool IsSafeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                    ch == '-' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

global::Result<std::string> SafeFileName(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (!IsSafeName(name)) return kErrUnsafeFileName;
  return std::string(name);
}

global::Result<std::vector<types::Attachment>> StoreUploads(const std::string& dir,
                                                            const std::vector<web::FormFile>& parts,
                                                            const global::Time& now) {
  std::vector<types::Attachment> out;
  out.reserve(parts.size());
  for (const web::FormFile& part : parts) {
    auto name = NewInternalName(part.filename);
    if (!name.ok()) return name.error();
    if (!IsSafeName(*name)) {
      return global::Error::WithCause(global::Sprintf("%q", part.filename), kErrUnsafeAttachmentName);
    }
    out.push_back({.FileName = part.filename,
                   .FileSize = static_cast<std::int64_t>(part.data.size()),
                   .InternalName = std::move(name).value(),
                   .MimeType = part.content_type,
                   .CreatedAt = now});
  }
  if (out.empty()) return out;
  auto root = files::OpenDirectory(dir);
  if (!root.ok()) return root.error();
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto fd = files::OpenBeneath(root->Get(), out[i].InternalName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    global::Error err = fd.ok() ? WriteAll(fd->Get(), parts[i].data) : fd.error();
    if (err) {
      // What this call wrote goes again; the half-written file too.
      for (std::size_t j = 0; j <= i; ++j) {
        if (j < i || fd.ok()) (void)::unlinkat(root->Get(), out[j].InternalName.c_str(), 0);
      }
      return err;
    }
  }
  return out;
}

void RemoveFiles(const std::string& dir, const std::vector<types::Attachment>& list, std::string_view sentence) {
  if (list.empty()) return;
  auto root = files::OpenDirectory(dir);
  for (const types::Attachment& a : list) {
    if (!IsSafeName(a.InternalName)) continue;
    if (root.ok() && ::unlinkat(root->Get(), a.InternalName.c_str(), 0) == 0) continue;
    const int code = root.ok() ? errno : ENOENT;
    if (code == ENOENT) continue;
    Log().Errorf("%s: %v", sentence, files::MakePathError("remove", dir + "/" + a.InternalName, code));
    applog::Send("Error", std::string(sentence));
  }
}

void ServeAttachment(web::Ctx& c, const std::string& dir, std::string_view requested) {
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) return c.StopWithStatus(500);
  auto name = SafeFileName(requested);
  if (!name.ok()) {
    Log().Errorf("Requested file '%s' doesn't follow filname and path safety restrictions (required base "
                 "localtion is '%s').",
                 std::string(requested), dir);
    return c.StopWithStatus(404);
  }
  auto root = files::OpenDirectory(real);
  if (!root.ok()) return c.StopWithStatus(500);
  auto fd = files::OpenBeneath(root->Get(), *name, O_RDONLY | O_NOFOLLOW);
  if (!fd.ok()) {
    const int code = files::PathErrorCode(fd.error());
    return c.StopWithStatus(code == EACCES || code == EPERM ? 403 : 404);
  }
  std::string body;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return c.StopWithStatus(errno == EISDIR ? 404 : 500);
    if (n == 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  std::string type = "application/octet-stream";
  if (auto sniffed = files::SniffMIME(std::string_view(body).substr(0, files::kSniffBytes)); sniffed.ok()) {
    type = *sniffed;
  }
  const bool image = type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/webp";
  if (!image) {
    type = "application/octet-stream";
    c.Set("Content-Disposition", codec::AttachmentDisposition(*name));
  }
  c.Set("X-Content-Type-Options", "nosniff");
  c.Set("Content-Security-Policy", "sandbox");
  c.Send(std::move(body), type);
}

}  // namespace planner::internal
