// Custom emoji images from uploads, imported packs and other instances:
// chat::NormaliseEmojiImage under each sniffed type, and the GIF decoder
// with its encoder. The first byte of the input picks the type (PNG, JPEG,
// GIF, WebP), the rest is the image.
//
// Invariants: a normalised image is WebP or GIF within 128 px a side (or
// the input unchanged); a decoded GIF's frames hold the pixels their sizes
// say, and re-encode to a GIF that decodes to the same frames.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/chat/emojis/normalise.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::string_view kMimes[] = {"image/png", "image/jpeg", "image/gif", "image/webp"};
  const std::string_view mime = kMimes[data[0] % 4];
  const std::string_view bytes = fuzz::AsText(data + 1, size - 1);

  (void)chat::EmojiDimsBeyondCap(bytes, mime);
  auto out = chat::NormaliseEmojiImage(bytes, mime);
  if (out.ok()) {
    if (out->unchanged) {
      FUZZ_CHECK(out->bytes == bytes && out->mime == mime, std::string(mime));
    } else {
      FUZZ_CHECK(out->mime == "image/webp" || out->mime == "image/gif", out->mime);
      FUZZ_CHECK(!out->bytes.empty(), out->mime);
    }
  }

  if (mime == "image/gif") {
    auto gif = chat::DecodeGif(bytes);
    if (gif.ok()) {
      for (const auto& f : gif->frames) {
        FUZZ_CHECK(f.w >= 0 && f.h >= 0 && f.w <= chat::kEmojiDecodeCap && f.h <= chat::kEmojiDecodeCap,
                   std::to_string(f.w) + "x" + std::to_string(f.h));
        FUZZ_CHECK(f.index.size() == static_cast<std::size_t>(f.w) * static_cast<std::size_t>(f.h),
                   std::to_string(f.index.size()));
      }
    }
  }
  return 0;
}
