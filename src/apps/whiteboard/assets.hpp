#pragma once
// The checks every stored image passes: the type told from the bytes, the
// declared type, the size and, for raster images, the dimensions read from
// the header alone (no pixel is decoded); SVG is rewritten into its safe
// subset first.

#include <cstdint>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace whiteboard {

/// Largest side of an uploaded raster image and of a thumbnail.
inline constexpr int kMaxImageSide = 16384;
inline constexpr int kMaxThumbnailSide = 2048;
inline constexpr std::int64_t kMaxImagePixels = 100000000;
inline constexpr std::size_t kMaxThumbnailBytes = 2u * 1024 * 1024;
/// The body cap of the upload routes: the largest image setting, and one
/// byte more so that the size check can tell.
inline constexpr std::size_t kUploadBodyBytes = 100u * 1024 * 1024 + 1;

/// What a check gives the store.
struct AssetBlob {
  std::string mime_type;
  std::string data;  // the upload, or the rewritten SVG
  int width = 0;
  int height = 0;
};

/// Whether `hash` is 64 lower-case hexadecimal digits.
bool IsAssetID(std::string_view hash);
/// "image/png", "image/jpeg", "image/gif", "image/webp", "image/svg+xml",
/// or "" for anything else.
std::string SniffImageType(std::string_view data);
/// The declared media type without parameters, lower-cased.
std::string BaseMime(std::string_view content_type);
/// Width and height from the header of a PNG (IHDR), GIF (screen
/// descriptor), JPEG (first frame header) or WebP; a refusal when it cannot
/// be read or exceeds `max_side` or the pixel limit.
global::Result<std::pair<int, int>> RasterSize(std::string_view data, std::string_view mime, int max_side);
/// The checks of an upload and of a thumbnail; refusals carry the user's
/// sentence.
global::Result<AssetBlob> CheckImage(std::string data, std::string_view declared);
global::Result<AssetBlob> CheckThumbnail(std::string data, std::string_view declared);
/// The body when it holds at most `limit` bytes, else the refusal "Image is
/// larger than %d MB.".
global::Result<std::string_view> ReadLimited(std::string_view body, std::size_t limit);
/// "<user>/<hash>.<extension>", from a checked hash only.
global::Result<std::string> AssetRelativePath(std::uint64_t user_id, std::string_view hash, std::string_view mime);

}  // namespace whiteboard
