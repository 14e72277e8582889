#pragma once
// Screenshot limits and the thumbnail maker of the journal's uploads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace journal {

/// Largest file part one upload may carry (20 MiB).
inline constexpr std::size_t kMaxScreenshotBytes = 20u << 20;
/// Body cap of the upload route: the file part plus room for the form's
/// other fields and boundaries.
inline constexpr std::size_t kScreenshotUploadBodyBytes = kMaxScreenshotBytes + (1u << 20);
/// What one user may keep: images, and their bytes together.
inline constexpr std::int64_t kMaxScreenshotsPerUser = 5000;
inline constexpr std::int64_t kMaxScreenshotBytesPerUser = 4LL << 30;
/// Larger images are refused from their header, before any pixel is
/// decoded (a small file can hold a huge image).
inline constexpr std::int64_t kMaxThumbnailSourcePixels = 40'000'000;
inline constexpr int kThumbnailWidth = 320;
inline constexpr int kThumbnailQuality = 80;

struct Thumbnail {
  std::string jpeg;
  double aspect_ratio = 0;  // of the source: width / height
};

/// A baseline JPEG of `quality`, min(`max_width`, source width) wide and as
/// high as the source's proportions give (at least 1), resampled with
/// Lanczos-3, from a JPEG, PNG, GIF or WebP image of type `mime`. Errors:
/// "decode image: %w" (also for other kinds and images over the pixel
/// limit), "invalid image dimensions", "encode jpeg: %w".
global::Result<Thumbnail> GenerateJPEGThumbnail(std::string_view image, std::string_view mime, int max_width,
                                                int quality);

}  // namespace journal
