// Emoji images from outside: chat::NormaliseEmojiImage over the input, whose
// first byte picks the type the sniffer would have found (PNG, JPEG, GIF,
// WebP), and the GIF walk and decoder on their own. Run with a memory limit
// (fuzz/run.sh gives this harness a small one): a small input must never
// make the decoders take more than their budgets allow.
//
// Invariants: an image given back changed is WebP or GIF of at most 128 px
// on each side; one given back unchanged is the input; a GIF whose walk
// passes never hands on a frame side above the cap nor frames whose areas
// add up past the pixel budget.

#include <webp/decode.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/chat/emoji_normalise.hpp"
#include "support/check.hpp"

namespace {

constexpr std::string_view kTypes[] = {"image/png", "image/jpeg", "image/gif", "image/webp"};

void CheckOutput(const chat::NormalisedEmoji& out, std::string_view in, std::string_view mime) {
  if (out.unchanged) {
    FUZZ_CHECK(out.bytes == in, mime);
    FUZZ_CHECK(out.mime == mime, out.mime);
    return;
  }
  if (out.mime == "image/webp") {
    int w = 0;
    int h = 0;
    FUZZ_CHECK(WebPGetInfo(reinterpret_cast<const std::uint8_t*>(out.bytes.data()), out.bytes.size(), &w, &h) != 0,
               mime);
    FUZZ_CHECK(w >= 1 && h >= 1 && w <= chat::kEmojiSide && h <= chat::kEmojiSide,
               std::to_string(w) + "x" + std::to_string(h));
    return;
  }
  FUZZ_CHECK(out.mime == "image/gif", out.mime);
  FUZZ_CHECK(out.bytes.size() >= 10, out.bytes);
  const auto* p = reinterpret_cast<const unsigned char*>(out.bytes.data());
  FUZZ_CHECK((p[6] | (p[7] << 8)) <= chat::kEmojiSide, out.bytes.substr(0, 10));
  FUZZ_CHECK((p[8] | (p[9] << 8)) <= chat::kEmojiSide, out.bytes.substr(0, 10));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  if (size < 1) return 0;
  const std::string_view mime = kTypes[data[0] % 4];
  const std::string_view in = fuzz::AsText(data + 1, size - 1);

  auto got = chat::NormaliseEmojiImage(in, mime);
  if (got.ok()) CheckOutput(*got, in, mime);

  if (mime == "image/gif" && !chat::CheckGifBudget(in)) {
    std::int64_t pixels = 0;
    (void)chat::DecodeGif(in, [&](const chat::GifAnimation&, chat::GifFrame& f) -> global::Error {
      FUZZ_CHECK(f.w <= chat::kEmojiDecodeCap && f.h <= chat::kEmojiDecodeCap,
                 std::to_string(f.w) + "x" + std::to_string(f.h));
      pixels += std::int64_t{f.w} * f.h;
      FUZZ_CHECK(pixels <= chat::kEmojiGifPixelBudget, std::to_string(pixels));
      FUZZ_CHECK(f.index.size() == std::size_t(f.w) * std::size_t(f.h), std::to_string(f.index.size()));
      return {};
    });
  }
  return 0;
}
