#pragma once
// Normalisation of custom emoji images: every emoji image that enters the
// instance (an upload, an image of an imported pack, a personal emoji that
// another instance sends) passes through NormaliseEmojiImage before it is
// stored. Still images become WebP of at most 128 px on the longer side,
// animated ones GIF of at most 128 px with their frames, delays, disposals
// and loop count. Pure functions: no file, no table, no shared state; safe
// to call from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"

namespace chat {

/// The longest side an image may declare; a larger one is refused before
/// any pixel is decoded.
inline constexpr int kEmojiDecodeCap = 4096;
/// The pixels all frames of one GIF may declare together (frames times
/// their areas), and the frames it may hold; a file declaring more is
/// refused before any pixel is decoded.
inline constexpr std::int64_t kEmojiGifPixelBudget = std::int64_t{1} << 25;
inline constexpr int kEmojiGifFrameMax = 1000;
/// The longest side of a stored emoji.
inline constexpr int kEmojiSide = 128;

/// "emoji image dimensions exceed decode cap": the only error of
/// NormaliseEmojiImage.
extern const global::Error kErrEmojiDimsBeyondCap;
/// "animated emoji declares too many frames or pixels": a GIF past
/// kEmojiGifPixelBudget or kEmojiGifFrameMax.
extern const global::Error kErrEmojiPixelBudget;

/// What NormaliseEmojiImage gives back. unchanged: `bytes` and `mime` are
/// the input as it came, to be stored as it arrived; otherwise `bytes` is a
/// new image of `mime` ("image/webp" or "image/gif").
struct NormalisedEmoji {
  std::string bytes;
  std::string mime;
  bool unchanged = false;
};

/// Normalises `bytes`, whose type `mime` is the sniffed one (never a
/// client's claim). A header declaring a side above kEmojiDecodeCap gives
/// kErrEmojiDimsBeyondCap (as does a GIF frame above it), a GIF whose
/// frames together pass its budget kErrEmojiPixelBudget, and a decode while
/// the process's decode places are all taken concurrency::kErrDecodeBusy
/// (see concurrency/decode_limits.hpp); a type other than
/// PNG, JPEG, GIF and WebP, and any decode or encode failure, give the
/// input back unchanged. PNG and WebP become lossless WebP (colour values
/// under transparent pixels kept), JPEG lossy WebP at quality 85, GIF a GIF.
/// Nothing is enlarged: an image within 128 px is redrawn at its own size.
global::Result<NormalisedEmoji> NormaliseEmojiImage(std::string_view bytes, std::string_view mime);

/// True when the header of a PNG, JPEG, GIF or WebP image reads and
/// declares a width or height above kEmojiDecodeCap. Reads only the header;
/// an unreadable header and any other type give false.
bool EmojiDimsBeyondCap(std::string_view bytes, std::string_view mime);

/// The size of an image of w x h brought within kEmojiSide: the longer
/// side becomes exactly kEmojiSide, the other one is scaled by the same
/// ratio, truncated and at least 1. An image within the side keeps its
/// size. Example: 300 x 200 gives 128 x 85; 2000 x 1 gives 128 x 1.
struct EmojiSize {
  int w = 0;
  int h = 0;
  friend bool operator==(const EmojiSize&, const EmojiSize&) = default;
};
EmojiSize FitEmojiSize(int w, int h);

/// An 8-bit RGBA image, not premultiplied, rows without padding.
struct RgbaImage {
  int w = 0;
  int h = 0;
  std::vector<std::uint8_t> px;  // w * h * 4
};

/// Resamples `src` into a new image of w x h with the Catmull-Rom kernel
/// (widened when shrinking so every source pixel counts), filtering in
/// premultiplied alpha so transparent pixels lend no colour.
RgbaImage ResampleCatmullRom(const RgbaImage& src, int w, int h);

/// One paletted frame of a GIF, as decoded or to be encoded.
struct GifFrame {
  int left = 0;
  int top = 0;
  int w = 0;
  int h = 0;
  std::vector<std::uint8_t> palette;  // r, g, b per entry; entries a power of two
  std::vector<std::uint8_t> index;    // w * h palette indices
  int delay_cs = 0;                   // hundredths of a second
  int disposal = 0;
  int transparent = -1;               // palette index, or -1 for none
  bool has_control = false;           // the source carried a graphics control block
};

/// A whole GIF: its logical screen, global palette, loop count (absent when
/// the source had no loop extension) and frames.
struct GifAnimation {
  int screen_w = 0;
  int screen_h = 0;
  int background = 0;
  std::vector<std::uint8_t> global_palette;
  std::optional<int> loop;
  std::vector<GifFrame> frames;
};

/// Called with each frame as soon as its pixels are read, before the next
/// one is: it may replace the frame (scale it down) so that no more than one
/// frame at full size is held; an error stops the decode with that error.
using GifFrameHook = std::function<global::Error(const GifAnimation&, GifFrame&)>;

/// Walks the blocks of a GIF without decoding a pixel: a frame side above
/// kEmojiDecodeCap gives kErrEmojiDimsBeyondCap, frames together past
/// kEmojiGifPixelBudget or kEmojiGifFrameMax kErrEmojiPixelBudget. A file
/// the walk cannot follow passes (the decoder judges it).
global::Error CheckGifBudget(std::string_view bytes);

/// Decodes a GIF. A frame above kEmojiDecodeCap gives
/// kErrEmojiDimsBeyondCap before its pixels are read, a frame header that
/// takes the frames past kEmojiGifPixelBudget or kEmojiGifFrameMax
/// kErrEmojiPixelBudget; any other failure an error with the decoder's
/// cause.
global::Result<GifAnimation> DecodeGif(std::string_view bytes, const GifFrameHook& each = {});
/// Encodes a GIF (GIF89a) from frames as DecodeGif gives them.
global::Result<std::string> EncodeGif(const GifAnimation& gif);

/// Scales one frame from an old screen of old_w x old_h to a new one of
/// new_w x new_h: its rectangle scales by the screen ratios (truncated; a
/// rectangle left without width or height becomes the whole new screen),
/// its pixels are resampled bilinearly and mapped to the nearest entry of
/// the frame's own palette (the transparent entry where the result is
/// mostly transparent).
GifFrame ScaleGifFrame(const GifFrame& frame, int new_w, int new_h, int old_w, int old_h);

}  // namespace chat
