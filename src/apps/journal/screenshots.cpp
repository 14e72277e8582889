// Screenshots: images attached to positions, setups, trade ideas, reviews,
// order events and strategies, kept as files beneath the screenshot root
// (one directory per user) with a small JPEG thumbnail, and served back to
// their owner only.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <array>
#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <utility>

#include "apps/journal/internal/common.hpp"
#include "apps/journal/internal/handlers.hpp"
#include "apps/journal/journal.hpp"
#include "apps/journal/screenshots.hpp"
#include "apps/journal/types/records.hpp"
#include "codec/uuid.hpp"
#include "concurrency/decode_limits.hpp"
#include "files/confined.hpp"
#include "files/filetype.hpp"
#include "files/files.hpp"
#include "global/readjson.hpp"
#include "global/shared_library.hpp"
#include "session/session.hpp"

namespace journal {
namespace {

using types::Screenshot;

constexpr std::string_view kScreenshotsUpdated = "journal-screenshots-updated";
constexpr std::array<std::string_view, 6> kAttachedKinds = {"position",    "setup",   "trade_idea",
                                                             "review", "order_event", "strategy"};

struct Kind {
  std::string_view mime;       // as stored and served
  std::string_view extension;  // of the full-size file
  bool thumbnail;              // decodable for a thumbnail
};

// libmagic's names for each accepted kind.
const Kind* KindOf(std::string_view sniffed) {
  static const Kind kJPEG{"image/jpeg", "jpg", true}, kJP2{"image/jp2", "jp2", false},
      kPNG{"image/png", "png", true}, kGIF{"image/gif", "gif", true}, kWebP{"image/webp", "webp", true},
      kCR2{"image/x-canon-cr2", "cr2", false}, kTIFF{"image/tiff", "tif", false}, kBMP{"image/bmp", "bmp", false},
      kJXR{"image/vnd.ms-photo", "jxr", false}, kPSD{"image/vnd.adobe.photoshop", "psd", false},
      kICO{"image/vnd.microsoft.icon", "ico", false}, kHEIF{"image/heif", "heif", false},
      kDWG{"image/vnd.dwg", "dwg", false};
  static const std::pair<std::string_view, const Kind*> kNames[] = {
      {"image/jpeg", &kJPEG},
      {"image/jp2", &kJP2},
      {"image/jpx", &kJP2},
      {"image/jpm", &kJP2},
      {"image/png", &kPNG},
      {"image/gif", &kGIF},
      {"image/webp", &kWebP},
      {"image/x-canon-cr2", &kCR2},
      {"image/tiff", &kTIFF},
      {"image/bmp", &kBMP},
      {"image/x-ms-bmp", &kBMP},
      {"image/jxr", &kJXR},
      {"image/vnd.ms-photo", &kJXR},
      {"image/vnd.adobe.photoshop", &kPSD},
      {"image/vnd.microsoft.icon", &kICO},
      {"image/x-icon", &kICO},
      {"image/heif", &kHEIF},
      {"image/heic", &kHEIF},
      {"image/heif-sequence", &kHEIF},
      {"image/heic-sequence", &kHEIF},
      {"image/avif", &kHEIF},
      {"image/vnd.dwg", &kDWG},
      {"image/x-dwg", &kDWG},
      {"application/acad", &kDWG},
  };
  for (const auto& [name, kind] : kNames) {
    if (name == sniffed) return kind;
  }
  return nullptr;
}

void Notify(web::Ctx& c, std::uint64_t uid) { internal::Notify(c, uid, kScreenshotsUpdated); }

// libvips and the hundred libraries it brings are loaded with the first
// thumbnail, not with the program: their symbol lookups were a quarter of
// the server's start-up, and most servers never make a thumbnail.
#define TERMINAL_VIPS_FUNCTIONS(X) \
  X(vips_init) \
  X(vips_version) \
  X(vips_cache_set_max) \
  X(vips_error_buffer) \
  X(vips_error_clear) \
  X(vips_jpegload_buffer) \
  X(vips_pngload_buffer) \
  X(vips_gifload_buffer) \
  X(vips_webpload_buffer) \
  X(vips_image_get_width) \
  X(vips_image_get_height) \
  X(vips_image_hasalpha) \
  X(vips_array_double_newv) \
  X(vips_flatten) \
  X(vips_area_unref) \
  X(vips_colourspace) \
  X(vips_resize) \
  X(vips_gravity) \
  X(vips_image_get_format) \
  X(vips_cast_uchar) \
  X(vips_jpegsave_buffer)

struct VipsLibrary {
#define X(name) decltype(&::name) name = nullptr;
  TERMINAL_VIPS_FUNCTIONS(X)
#undef X
};

struct VipsState {
  std::once_flag once;
  VipsLibrary lib;
  global::Error err;
};

VipsState& LoadedVips() {
  static VipsState* state = new VipsState();  // libvips stays loaded until exit
  return *state;
}

// The library of the ABI these headers describe.
constexpr int kVipsABI = VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE;

global::Error InitVips() {
  VipsState& s = LoadedVips();
  std::call_once(s.once, [&s] {
    const std::string name = "libvips.so." + std::to_string(kVipsABI);
    auto lib = global::OpenSharedLibrary({name});
    if (!lib.ok()) {
      s.err = global::Errorf("load %s: %v", name, lib.error());
      return;
    }
    void* h = *lib;
#define X(name)                                                                         \
  s.lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(h, #name));                  \
  if (s.lib.name == nullptr) {                                                          \
    s.err = global::Errorf("load libvips: it lacks %s", std::string(#name));            \
    return;                                                                             \
  }
    TERMINAL_VIPS_FUNCTIONS(X)
#undef X
    if (const int abi = s.lib.vips_version(3) - s.lib.vips_version(5); abi != kVipsABI) {
      s.err = global::Errorf("load libvips: library ABI %d, built for %d", abi, kVipsABI);
      return;
    }
    if (s.lib.vips_init("terminal") != 0) {
      s.err = global::Errorf("load libvips: %s", std::string(s.lib.vips_error_buffer()));
      return;
    }
    // Every image is decoded once: nothing to gain from keeping results.
    s.lib.vips_cache_set_max(0);
  });
  return s.err;
}

// Only after a successful InitVips.
const VipsLibrary& Vips() { return LoadedVips().lib; }

struct Unref {
  void operator()(VipsImage* im) const {
    if (im) g_object_unref(im);
  }
};
using Image = std::unique_ptr<VipsImage, Unref>;

global::Error VipsError(std::string_view what) {
  std::string text = Vips().vips_error_buffer();
  Vips().vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return global::Errorf("%s: %s", what, text.empty() ? "libvips failed" : text);
}

bool ParseU64(std::string_view v, std::uint64_t& out) {
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size() && !v.empty();
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

global::Error WriteFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return files::MakePathError("open", path, errno);
  files::UniqueFd own(fd);
  ::fchmod(fd, 0644);  // whatever the umask
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::MakePathError("write", path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

global::Result<Thumbnail> GenerateJPEGThumbnail(std::string_view image, std::string_view mime, int max_width,
                                                int quality) {
  if (auto err = InitVips()) return global::Errorf("decode image: %w", err);
  // Held until the thumbnail is made: the decode counts against the
  // process's bound on decodes at once.
  auto slot = concurrency::DecodeSlot::TryTake();
  if (!slot) return global::Errorf("decode image: %w", concurrency::kErrDecodeBusy);
  // One loader per kind, never libvips' guess: nothing else parses
  // uploaded bytes. The loaders read the header here and decode later.
  VipsImage* raw = nullptr;
  int rc = -1;
  void* buf = const_cast<char*>(image.data());
  if (mime == "image/jpeg") rc = Vips().vips_jpegload_buffer(buf, image.size(), &raw, nullptr);
  else if (mime == "image/png") rc = Vips().vips_pngload_buffer(buf, image.size(), &raw, nullptr);
  else if (mime == "image/gif") rc = Vips().vips_gifload_buffer(buf, image.size(), &raw, nullptr);
  else if (mime == "image/webp") rc = Vips().vips_webpload_buffer(buf, image.size(), &raw, nullptr);
  else return global::Errorf("decode image: %w", global::Errorf("no decoder for %s", mime));
  if (rc != 0) return global::Errorf("decode image: %w", VipsError("load"));
  Image in(raw);
  const int width = Vips().vips_image_get_width(in.get()), height = Vips().vips_image_get_height(in.get());
  if (width <= 0 || height <= 0) return global::Error::New("invalid image dimensions");
  if (static_cast<std::int64_t>(width) * height > kMaxThumbnailSourcePixels) {
    return global::Errorf("decode image: %w",
                          global::Errorf("image of %dx%d pixels is larger than %d megapixels", width, height,
                                         kMaxThumbnailSourcePixels / 1'000'000));
  }
  const double ratio = static_cast<double>(width) / static_cast<double>(height);
  const int w = std::min(max_width, width);
  const int h = std::max(1, static_cast<int>(static_cast<double>(w) / ratio));

  Image cur = std::move(in);
  VipsImage* out = nullptr;
  // Takes the operation's result in `out` (read after the call has run).
  auto step = [&](int result, std::string_view what) -> global::Error {
    if (result != 0) return global::Errorf("decode image: %w", VipsError(what));
    cur.reset(std::exchange(out, nullptr));
    return {};
  };
  if (Vips().vips_image_hasalpha(cur.get())) {
    VipsArrayDouble* white = Vips().vips_array_double_newv(1, 255.0);
    const int r = Vips().vips_flatten(cur.get(), &out, "background", white, nullptr);
    Vips().vips_area_unref(VIPS_AREA(white));
    if (auto err = step(r, "flatten")) return err;
  }
  if (auto err = step(Vips().vips_colourspace(cur.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr), "colourspace")) {
    return err;
  }
  if (auto err = step(Vips().vips_resize(cur.get(), &out, static_cast<double>(w) / width, "vscale",
                                  static_cast<double>(h) / height, "kernel", VIPS_KERNEL_LANCZOS3, nullptr),
                      "resize")) {
    return err;
  }
  if (Vips().vips_image_get_width(cur.get()) != w || Vips().vips_image_get_height(cur.get()) != h) {
    // Rounding in the resize: cut or pad to the exact size.
    if (auto err = step(Vips().vips_gravity(cur.get(), &out, VIPS_COMPASS_DIRECTION_NORTH_WEST, w, h, "extend",
                                     VIPS_EXTEND_COPY, nullptr),
                        "resize")) {
      return err;
    }
  }
  if (Vips().vips_image_get_format(cur.get()) != VIPS_FORMAT_UCHAR) {
    if (auto err = step(Vips().vips_cast_uchar(cur.get(), &out, nullptr), "cast")) return err;
  }
  void* jpeg = nullptr;
  std::size_t len = 0;
  if (Vips().vips_jpegsave_buffer(cur.get(), &jpeg, &len, "Q", quality, "interlace", FALSE, "strip", TRUE, nullptr) != 0) {
    return global::Errorf("encode jpeg: %w", VipsError("jpegsave"));
  }
  Thumbnail t{std::string(static_cast<const char*>(jpeg), len), ratio};
  g_free(jpeg);
  return t;
}

std::string JournalApp::UserScreenshotDir(std::uint64_t uid) const {
  return files::JoinPath({screenshot_dir_, std::to_string(uid)});
}

global::Error JournalApp::AssertOwnsAttachment(std::uint64_t uid, std::string_view kind, std::uint64_t id) const {
  static const std::pair<std::string_view, std::string_view> kTables[] = {
      {"position", "journal_position"}, {"setup", "journal_setup"},           {"strategy", "journal_strategy"},
      {"review", "journal_review"},     {"order_event", "journal_order_event"},
  };
  if (kind == "trade_idea") return {};
  for (const auto& [k, table] : kTables) {
    if (k != kind) continue;
    auto rows = store_.Query("SELECT 1 FROM " + std::string(table) + " WHERE id = ? AND user_id = ?", {id, uid});
    if (!rows.ok()) return rows.error();
    if (rows->rows.empty()) return global::Errorf("%s %d not found", kind, id);
    return {};
  }
  return global::Errorf("%s %d not found", kind, id);
}

void JournalApp::UploadScreenshot(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  // A body that is no multipart form has no fields and no file.
  auto parsed = c.Multipart();
  const web::MultipartForm* form = parsed.ok() ? *parsed : nullptr;
  auto value = [&](std::string_view name) {
    const std::string* v = form ? form->Value(name) : nullptr;
    return v ? *v : std::string();
  };
  const std::string kind = Trim(value("attachedKind"));
  const std::string id_text = Trim(value("attachedId"));
  const std::string caption = value("caption");
  if (std::find(kAttachedKinds.begin(), kAttachedKinds.end(), kind) == kAttachedKinds.end()) {
    global::ReplyWith(
        global::NewExtError(global::kCodeInvalidInput, global::Errorf("attachedKind %q", kind), "Invalid attachedKind"),
        c);
    return;
  }
  std::uint64_t attached_id = 0;
  if (!ParseU64(id_text, attached_id) || attached_id == 0) {
    global::ReplyWith(
        global::NewExtError(global::kCodeInvalidInput, global::Errorf("attachedId %q", id_text), "Invalid attachedId"),
        c);
    return;
  }
  if (auto err = AssertOwnsAttachment(uid, kind, attached_id)) {
    global::ReplyWith(global::NewExtError(global::kCodeNotFound, err, "Attachment target not found"), c);
    return;
  }
  const web::FormFile* file = form ? form->File("file") : nullptr;
  if (file == nullptr) {
    global::ReplyWith(
        global::NewExtError(global::kCodeInvalidInput, global::Error::New("no file part"), "No file uploaded"), c);
    return;
  }
  if (file->data.size() > kMaxScreenshotBytes) {
    const std::string text = global::Sprintf("File too large (max %d MiB)", kMaxScreenshotBytes >> 20);
    global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, global::Error::New(text), text), c);
    return;
  }
  // What one user may keep, so uploads cannot fill the disk.
  if (auto used = store_.Query("SELECT COUNT(*), CAST(COALESCE(SUM(size_bytes), 0) AS BIGINT) FROM journal_screenshot WHERE user_id = ?",
                               {uid});
      !used.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to read upload", used.error());
    return;
  } else if (used->rows[0][0].Int() >= kMaxScreenshotsPerUser ||
             used->rows[0][1].Int() + static_cast<std::int64_t>(file->data.size()) > kMaxScreenshotBytesPerUser) {
    global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, global::Error::New("screenshot quota reached"),
                                          "Screenshot limit reached: delete some screenshots first"),
                      c);
    return;
  }
  const std::string_view data = file->data;
  auto sniffed = files::SniffMIME(data.substr(0, std::min(data.size(), files::kSniffBytes)));
  const Kind* k = sniffed.ok() ? KindOf(*sniffed) : nullptr;
  if (k == nullptr) {
    global::ReplyWith(global::NewExtError(global::kCodeInvalidInput,
                                          global::Errorf("detected %s", sniffed.ok() ? *sniffed : "nothing"),
                                          "File is not a recognized image"),
                      c);
    return;
  }
  const std::string dir = UserScreenshotDir(uid);
  if (auto err = files::MkdirAll(dir, 0755)) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to prepare screenshot dir", err);
    return;
  }
  auto uuid = codec::NewUUIDv4();
  if (!uuid.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save original", uuid.error());
    return;
  }
  const std::string& name = *uuid;
  const std::string rel = std::to_string(uid) + "/" + name + "." + std::string(k->extension);
  const std::string rel_thumb = std::to_string(uid) + "/" + name + ".thumb.jpg";
  const std::string abs = files::JoinPath({screenshot_dir_, rel});
  const std::string abs_thumb = files::JoinPath({screenshot_dir_, rel_thumb});
  if (auto err = WriteFile(abs, data)) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save original", err);
    return;
  }
  std::error_code ec;
  auto thumb = k->thumbnail ? GenerateJPEGThumbnail(data, k->mime, kThumbnailWidth, kThumbnailQuality)
                            : global::Result<Thumbnail>(global::Errorf("decode image: %w",
                                                                       global::Errorf("no decoder for %s", k->mime)));
  if (!thumb.ok()) {
    std::filesystem::remove(abs, ec);
    global::ReplyFail(c, Log(), global::kCodeInternal,
                      thumb.error().Is(concurrency::kErrDecodeBusy)
                          ? "The server is busy processing images; try again in a moment."
                          : "Failed to generate thumbnail",
                      thumb.error());
    return;
  }
  if (auto err = WriteFile(abs_thumb, thumb->jpeg)) {
    std::filesystem::remove(abs, ec);
    std::filesystem::remove(abs_thumb, ec);
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save thumbnail", err);
    return;
  }
  Screenshot s{.UserID = uid,
               .AttachedKind = kind,
               .AttachedID = attached_id,
               .Path = rel,
               .ThumbnailPath = rel_thumb,
               .AspectRatio = thumb->aspect_ratio,
               .Caption = caption,
               .MimeType = std::string(k->mime),
               .SizeBytes = static_cast<std::int64_t>(data.size()),
               .Created = global::Time::Now()};
  if (auto err = store_.Insert(s)) {
    std::filesystem::remove(abs, ec);
    std::filesystem::remove(abs_thumb, ec);
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save screenshot record", err);
    return;
  }
  Notify(c, uid);
  global::ReplyOK(c, s);
}

void JournalApp::ServeScreenshotFile(web::Ctx& c, bool thumbnail) {
  std::uint64_t id = 0;
  const std::uint64_t uid = session::GetUserID(c);
  std::optional<Screenshot> s;
  if (ParseU64(c.Param("id"), id)) {
    if (auto row = store_.First<Screenshot>("id = ? AND user_id = ?", {id, uid}); row.ok()) s = std::move(*row);
  }
  if (!s) {
    global::ReplyWith(global::NewExtError(global::kCodeNotFound, global::Errorf("screenshot %s", c.Param("id")),
                                          "Screenshot not found"),
                      c);
    return;
  }
  const std::string& rel = thumbnail ? s->ThumbnailPath : s->Path;
  // Opened beneath the root by the kernel: a stored path that climbs out,
  // or a link that leads out, is refused whatever its text looks like.
  auto root = files::OpenDirectory(screenshot_dir_);
  if (!root.ok()) {
    Log().Errorf("serve screenshot %d: %v", id, root.error());
    c.StopWithStatus(404);
    return;
  }
  auto fd = files::OpenBeneath(root->Get(), rel, O_RDONLY);
  if (!fd.ok()) {
    if (fd.error().Is(files::kErrOutsideRoot)) {
      c.StopWithStatus(403);
    } else {
      Log().Errorf("serve screenshot %d: %v", id, fd.error());
      c.StopWithStatus(404);
    }
    return;
  }
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxScreenshotBytes)) {
    Log().Errorf("serve screenshot %d: %s is not a stored image", id, rel);
    c.StopWithStatus(404);
    return;
  }
  auto body = std::make_shared<std::string>(static_cast<std::size_t>(st.st_size), '\0');
  for (std::size_t done = 0; done < body->size();) {
    const ssize_t n = ::pread(fd->Get(), body->data() + done, body->size() - done, static_cast<off_t>(done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      Log().Errorf("serve screenshot %d: %v", id, files::MakePathError("read", rel, n < 0 ? errno : EIO));
      c.StopWithStatus(500);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  c.Set("Cache-Control", "private, max-age=86400");
  c.Set("Content-Type", thumbnail ? "image/jpeg" : s->MimeType);
  const std::string etag = global::Sprintf("\"%x-%x\"", st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
  // The bytes live with the request until the answer is written.
  c.SetLocals("journal.screenshot", body);
  c.SendContent(*body, rel, etag, st.st_mtim.tv_sec);
}

void JournalApp::GetScreenshot(web::Ctx& c) { ServeScreenshotFile(c, false); }
void JournalApp::GetScreenshotThumbnail(web::Ctx& c) { ServeScreenshotFile(c, true); }

void JournalApp::DeleteScreenshot(web::Ctx& c) {
  internal::IDBody body;
  if (!global::ReadJSON(c, body)) return;
  auto s = internal::Own<Screenshot>(c, store_, session::GetUserID(c), "Screenshot not found", kScreenshotsUpdated)
               .Delete(body.ID, [&](const db::DB&, const Screenshot& s) -> global::Error {
                 internal::RemoveScreenshotFiles(screenshot_dir_, {s.Path, s.ThumbnailPath});
                 return {};
               });
  if (!s.ok()) return internal::ReplyOwnedError(c, s.error(), "Failed to delete screenshot");
  global::ReplyOK(c);
}

void JournalApp::ListScreenshots(web::Ctx& c, std::string_view kind) {
  std::uint64_t id = 0;
  std::vector<Screenshot> out;
  if (ParseU64(c.Param("id"), id)) {
    auto rows = store_.Find<Screenshot>("user_id = ? AND attached_kind = ? AND attached_id = ?",
                                        {session::GetUserID(c), std::string(kind), id}, {.order = "id ASC"});
    if (rows.ok()) out = std::move(*rows);
  }
  global::ReplyOK(c, out);
}

void JournalApp::ListPositionScreenshots(web::Ctx& c) { ListScreenshots(c, "position"); }
void JournalApp::ListStrategyScreenshots(web::Ctx& c) { ListScreenshots(c, "strategy"); }
void JournalApp::ListSetupScreenshots(web::Ctx& c) { ListScreenshots(c, "setup"); }
void JournalApp::ListOrderEventScreenshots(web::Ctx& c) { ListScreenshots(c, "order_event"); }

}  // namespace journal
