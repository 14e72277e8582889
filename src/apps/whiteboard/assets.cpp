#include "apps/whiteboard/assets.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <cctype>

#include "apps/whiteboard/errors.hpp"
#include "apps/whiteboard/service.hpp"
#include "apps/whiteboard/svg.hpp"
#include "crypto/digest.hpp"
#include "files/confined.hpp"
#include "files/filetype.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/random.hpp"

namespace whiteboard {

namespace {

constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";

std::uint32_t BE32(std::string_view d, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3]));
}
std::uint32_t BE16(std::string_view d, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1]));
}
std::uint32_t LE16(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8);
}

// The frame size of a JPEG: markers walked from the start of image to the
// first start-of-frame, every length checked against the data.
std::optional<std::pair<std::uint32_t, std::uint32_t>> JPEGSize(std::string_view d) {
  if (d.size() < 4 || static_cast<unsigned char>(d[0]) != 0xFF || static_cast<unsigned char>(d[1]) != 0xD8) {
    return std::nullopt;
  }
  std::size_t at = 2;
  while (at < d.size()) {
    if (static_cast<unsigned char>(d[at]) != 0xFF) return std::nullopt;
    while (at < d.size() && static_cast<unsigned char>(d[at]) == 0xFF) ++at;  // fill bytes
    if (at >= d.size()) return std::nullopt;
    const auto marker = static_cast<unsigned char>(d[at++]);
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end of image or scan before a frame
    if (at + 2 > d.size()) return std::nullopt;
    const std::uint32_t len = BE16(d, at);
    if (len < 2 || at + len > d.size()) return std::nullopt;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (len < 7) return std::nullopt;
      return std::make_pair(BE16(d, at + 5), BE16(d, at + 3));  // width, height
    }
    at += len;
  }
  return std::nullopt;
}

std::string_view ExtensionFor(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  if (mime == "image/svg+xml") return "svg";
  return "";
}

global::Error WriteAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::MakePathError("write", name, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

bool IsAssetID(std::string_view hash) {
  return hash.size() == 64 &&
         std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string SniffImageType(std::string_view data) {
  auto magic = files::SniffMIME(data.substr(0, files::kSniffBytes));
  if (magic.ok()) {
    for (std::string_view raster : {"image/png", "image/jpeg", "image/gif", "image/webp"}) {
      if (*magic == raster) return std::string(raster);
    }
  }
  if (LooksLikeSVG(data)) return "image/svg+xml";
  return "";
}

std::string BaseMime(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::string out(t);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

global::Result<std::pair<int, int>> RasterSize(std::string_view d, std::string_view mime, int max_side) {
  std::uint64_t w = 0, h = 0;
  if (mime == "image/png") {
    if (d.size() >= 24 && d.starts_with(kPNGSignature) && d.substr(12, 4) == "IHDR") {
      w = BE32(d, 16);
      h = BE32(d, 20);
    }
  } else if (mime == "image/gif") {
    if (d.size() >= 10 && (d.starts_with("GIF87a") || d.starts_with("GIF89a"))) {
      w = LE16(d, 6);
      h = LE16(d, 8);
    }
  } else if (mime == "image/jpeg") {
    if (auto s = JPEGSize(d)) std::tie(w, h) = *s;
  } else if (mime == "image/webp") {
    int ww = 0, hh = 0;
    if (WebPGetInfo(reinterpret_cast<const std::uint8_t*>(d.data()), d.size(), &ww, &hh) != 0) {
      w = static_cast<std::uint64_t>(ww);
      h = static_cast<std::uint64_t>(hh);
    }
  }
  if (w == 0 || h == 0) return RequestError("The image could not be read.");
  if (w > static_cast<std::uint64_t>(max_side) || h > static_cast<std::uint64_t>(max_side) ||
      w * h > static_cast<std::uint64_t>(kMaxImagePixels)) {
    return RequestError("Image dimensions are too large.");
  }
  return std::make_pair(static_cast<int>(w), static_cast<int>(h));
}

global::Result<AssetBlob> CheckImage(std::string data, std::string_view declared) {
  const std::string mime = SniffImageType(data);
  if (mime.empty()) return RequestError("Only PNG, JPEG, GIF, WebP and SVG images can be added.");
  if (BaseMime(declared) != mime) return RequestError("The file content does not match its type.");
  AssetBlob blob{.mime_type = mime};
  if (mime == "image/svg+xml") {
    auto clean = SanitizeSVG(data);
    if (!clean.ok()) return RequestError("The SVG file is not valid.");
    std::tie(blob.width, blob.height) = SVGSize(*clean);
    blob.data = std::move(*clean);
    return blob;
  }
  auto size = RasterSize(data, mime, kMaxImageSide);
  if (!size.ok()) return size.error();
  std::tie(blob.width, blob.height) = *size;
  blob.data = std::move(data);
  return blob;
}

global::Result<AssetBlob> CheckThumbnail(std::string data, std::string_view declared) {
  const std::string mime = SniffImageType(data);
  if (mime != "image/webp" && mime != "image/png") return RequestError("Thumbnails must be WebP or PNG images.");
  if (BaseMime(declared) != mime) return RequestError("The file content does not match its type.");
  auto size = RasterSize(data, mime, kMaxThumbnailSide);
  if (!size.ok()) return size.error();
  return AssetBlob{.mime_type = mime, .data = std::move(data), .width = size->first, .height = size->second};
}

global::Result<std::string_view> ReadLimited(std::string_view body, std::size_t limit) {
  if (body.size() > limit) {
    constexpr std::size_t kMiB = 1024 * 1024;
    return RequestError(global::Sprintf("Image is larger than %d MB.", (limit + kMiB - 1) / kMiB));
  }
  return body;
}

global::Result<std::string> AssetRelativePath(std::uint64_t user_id, std::string_view hash, std::string_view mime) {
  const std::string_view ext = ExtensionFor(mime);
  if (!IsAssetID(hash) || ext.empty() || user_id == 0) {
    return global::Errorf("no asset path for %q of type %q", std::string(hash), std::string(mime));
  }
  return global::Sprintf("%d/%s.%s", user_id, std::string(hash), std::string(ext));
}

// ---- files and rows ----

global::Result<files::UniqueFd> Service::AssetRoot() const {
  if (assets_dir_.empty()) return global::Error::New("asset directory not set");
  if (auto err = files::MkdirAll(assets_dir_, 0755)) return global::Errorf("create asset dir: %w", err);
  return files::OpenDirectory(assets_dir_);
}

global::Error Service::WriteAssetFile(const std::string& rel, std::string_view data) const {
  auto root = AssetRoot();
  if (!root.ok()) return root.error();
  const std::size_t slash = rel.find('/');
  auto dir = files::MkdirAllBeneath(root->Get(), rel.substr(0, slash), 0755);
  if (!dir.ok()) return global::Errorf("create asset dir: %w", dir.error());
  auto suffix = global::GenerateRandomString(12);
  if (!suffix.ok()) return global::Errorf("create temp file: %w", suffix.error());
  const std::string tmp = ".upload-" + *suffix;
  const std::string name = rel.substr(slash + 1);
  auto fd = files::OpenBeneath(dir->Get(), tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd.ok()) return global::Errorf("create temp file: %w", fd.error());
  global::Error err = WriteAll(fd->Get(), data, tmp);
  if (err) err = global::Errorf("write asset: %w", err);
  if (!err && ::close(fd->Release()) != 0) err = global::Errorf("close asset: %w", files::MakePathError("close", tmp, errno));
  if (!err && ::renameat(dir->Get(), tmp.c_str(), dir->Get(), name.c_str()) != 0) {
    err = global::Errorf("store asset: %w", files::MakePathError("rename", tmp, errno));
  }
  (void)::unlinkat(dir->Get(), tmp.c_str(), 0);  // finds nothing after the rename
  return err;
}

bool Service::AssetFileExists(const std::string& rel) const {
  auto root = AssetRoot();
  if (!root.ok()) return false;
  return files::OpenBeneath(root->Get(), rel, O_RDONLY).ok();
}

global::Result<Asset> Service::StoreAssetTx(const db::DB& tx, std::uint64_t user_id, const std::string& hash,
                                            const std::string& kind, const AssetBlob& blob) const {
  auto found = tx.Find<Asset>("user_id = ? AND hash = ?", {user_id, hash}, {.limit = 1});
  if (!found.ok()) return global::Errorf("find asset: %w", found.error());
  if (!found->empty()) {
    // The row stands; its file is written again only when it went missing
    // (a clean-up deleting the row first never leaves a row without one).
    Asset& a = found->front();
    auto rel = AssetRelativePath(user_id, hash, a.MimeType);
    if (!rel.ok()) return rel.error();
    if (!AssetFileExists(*rel) && a.MimeType == blob.mime_type) {
      if (auto err = WriteAssetFile(*rel, blob.data)) return err;
    }
    return std::move(a);
  }
  auto rel = AssetRelativePath(user_id, hash, blob.mime_type);
  if (!rel.ok()) return rel.error();
  if (auto err = WriteAssetFile(*rel, blob.data)) return err;
  Asset a{.UserID = user_id,
          .Hash = hash,
          .Kind = kind,
          .MimeType = blob.mime_type,
          .Bytes = static_cast<std::int64_t>(blob.data.size()),
          .Width = blob.width,
          .Height = blob.height,
          .CreatedAt = global::Time::Now()};
  if (auto err = tx.Insert(a)) return global::Errorf("create asset: %w", err);
  return a;
}

global::Result<Asset> Service::PutAsset(std::uint64_t user_id, const std::string& hash, std::string_view declared,
                                        std::string_view body, std::size_t limit) const {
  if (!IsAssetID(hash)) return RequestError("Invalid asset id.");
  auto data = ReadLimited(body, limit);
  if (!data.ok()) return data.error();
  if (crypto::Sha256Hex(*data) != hash) return RequestError("Uploaded bytes do not match the asset id.");
  auto blob = CheckImage(std::string(*data), declared);
  if (!blob.ok()) return blob.error();
  Asset out;
  auto err = store_.Transaction([&](const db::DB& tx) -> global::Error {
    auto a = StoreAssetTx(tx, user_id, hash, "image", *blob);
    if (!a.ok()) return a.error();
    out = std::move(*a);
    return {};
  });
  if (err) return err;
  return out;
}

global::Result<std::pair<Asset, std::string>> Service::AssetFile(std::uint64_t user_id,
                                                                 const std::string& hash) const {
  if (!IsAssetID(hash) || user_id == 0) return kAssetNotFound;
  auto rows = store_.Find<Asset>("user_id = ? AND hash = ?", {user_id, hash}, {.limit = 1});
  if (!rows.ok()) return global::Errorf("load asset: %w", rows.error());
  if (rows->empty()) return kAssetNotFound;
  auto rel = AssetRelativePath(user_id, hash, rows->front().MimeType);
  if (!rel.ok()) return rel.error();
  return std::make_pair(std::move(rows->front()), files::JoinPath({assets_dir_, *rel}));
}

global::Result<std::pair<Board, bool>> Service::SetBoardThumbnail(std::uint64_t user_id, const std::string& board_id,
                                                                  std::string_view declared, std::string_view body,
                                                                  std::int64_t rev) const {
  auto board = LoadReadableBoard(user_id, board_id);
  if (!board.ok()) return board.error();
  if (board->DeletedAt) return kBoardInTrash;
  auto data = ReadLimited(body, kMaxThumbnailBytes);
  if (!data.ok()) return data.error();
  auto blob = CheckThumbnail(std::string(*data), declared);
  if (!blob.ok()) return blob.error();
  const std::string hash = crypto::Sha256Hex(*data);
  bool changed = false;
  auto err = InWritableBoard(user_id, board_id, [&](const db::DB& tx, Board& b) -> global::Error {
    if (rev <= 0 || rev > b.Rev) {
      return RequestError(global::Sprintf("The thumbnail must show a revision of this board (1\u2013%d).", b.Rev));
    }
    if (rev < b.ThumbnailRev) return {};
    auto a = StoreAssetTx(tx, user_id, hash, "thumbnail", *blob);
    if (!a.ok()) return a.error();
    auto n = tx.Exec("UPDATE whiteboard_boards SET thumbnail_asset = ?, thumbnail_rev = ? WHERE id = ?",
                     {hash, rev, board_id});
    if (!n.ok()) return global::Errorf("update board columns: %w", n.error());
    changed = true;
    return {};
  });
  if (err) return err;
  auto after = LoadReadableBoard(user_id, board_id);
  if (!after.ok()) return after.error();
  return std::make_pair(std::move(*after), changed);
}

}  // namespace whiteboard
