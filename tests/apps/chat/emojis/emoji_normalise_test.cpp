// Emoji normalisation against outside tools: ImageMagick makes the source
// images, webpinfo, identify and giftext read what comes out.

#include "apps/chat/emojis/normalise.hpp"

#include <gtest/gtest.h>
#include <webp/decode.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "concurrency/decode_limits.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace chat {
namespace {

using testsupport::ReadFile;
using testsupport::RunProcess;
using testsupport::TempDir;

// Runs ImageMagick's convert with `args` and returns the file it wrote.
std::string Make(const TempDir& dir, const std::string& name, std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/convert"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = dir / name;
  argv.push_back(out);
  const auto r = RunProcess(argv);
  EXPECT_EQ(r.status, 0) << "convert for " << name;
  return ReadFile(out);
}

std::string Tool(const std::vector<std::string>& argv) {
  const auto r = RunProcess(argv);
  EXPECT_EQ(r.status, 0) << argv[0];
  return r.out;
}

std::string Be32(std::uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
}

// Only a PNG signature and an IHDR chunk declaring w x h: no pixel data.
std::string PngHeaderOnly(std::uint32_t w, std::uint32_t h) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  b += Be32(13) + "IHDR" + Be32(w) + Be32(h) + std::string("\x08\x06\x00\x00\x00", 5) + Be32(0);
  return b;
}

std::string GifHeaderOnly(int w, int h) {
  std::string b = "GIF89a";
  b += char(w & 0xff);
  b += char(w >> 8);
  b += char(h & 0xff);
  b += char(h >> 8);
  b += std::string("\x00\x00\x00", 3);
  return b;
}

struct Rgba {
  int w = 0;
  int h = 0;
  std::vector<std::uint8_t> px;
  const std::uint8_t* At(int x, int y) const { return px.data() + (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4; }
};

Rgba DecodeWebp(const std::string& bytes) {
  Rgba out;
  std::uint8_t* p = WebPDecodeRGBA(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &out.w, &out.h);
  if (p == nullptr) {
    ADD_FAILURE() << "not a WebP image";
    return out;
  }
  out.px.assign(p, p + std::size_t(out.w) * std::size_t(out.h) * 4);
  WebPFree(p);
  return out;
}

TEST(EmojiNormalise, StillImagesBecomeWebPWithinTheSide) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string mime;
    std::vector<std::string> make;
    std::string width;
    std::string height;
    std::string format;
  };
  const std::vector<Case> cases = {
      {"wide.png", "image/png", {"-size", "300x200", "xc:red"}, "128", "85", "Lossless (2)"},
      {"small.jpg", "image/jpeg", {"-size", "100x40", "gradient:red-blue"}, "100", "40", "Lossy (1)"},
      {"square.webp", "image/webp", {"-size", "64x64", "xc:green", "-define", "webp:lossless=true"}, "64", "64",
       "Lossless (2)"},
      {"line.png", "image/png", {"-size", "2000x1", "xc:blue"}, "128", "1", "Lossless (2)"},
      // 128 / 161 * 161 falls just short of 128 in floating point.
      {"odd.png", "image/png", {"-size", "161x50", "xc:blue"}, "128", "39", "Lossless (2)"},
      {"tall.jpg", "image/jpeg", {"-size", "187x400", "xc:white"}, "59", "128", "Lossy (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = Make(dir, c.name, c.make);
    auto got = NormaliseEmojiImage(src, c.mime);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_FALSE(got->unchanged);
    EXPECT_EQ(got->mime, "image/webp");
    const std::string out = dir.Write(c.name + ".out.webp", got->bytes);
    const std::string info = Tool({"/usr/bin/webpinfo", out});
    EXPECT_NE(info.find("Width: " + c.width + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: " + c.height + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Format: " + c.format), std::string::npos) << info;
    EXPECT_EQ(Tool({"/usr/bin/identify", "-format", "%m %wx%h", out}), "WEBP " + c.width + "x" + c.height);
  }
}

TEST(EmojiNormalise, ResamplingKeepsColoursInPlaceAndTransparencyClean) {
  TempDir dir;
  // Left half red, right half blue; the top quarter fully transparent.
  const std::string src = Make(dir, "halves.png",
                               {"-size", "300x200", "xc:red", "-fill", "blue", "-draw", "rectangle 150,0 299,199",
                                "-alpha", "set", "-region", "300x50+0+0", "-alpha", "transparent"});
  auto got = NormaliseEmojiImage(src, "image/png");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const Rgba img = DecodeWebp(got->bytes);
  ASSERT_EQ(img.w, 128);
  ASSERT_EQ(img.h, 85);
  struct Probe {
    int x, y;
    std::uint8_t r, g, b, a;
  };
  const std::vector<Probe> probes = {
      {10, 60, 255, 0, 0, 255},   // red, opaque
      {118, 60, 0, 0, 255, 255},  // blue, opaque
      {10, 2, 0, 0, 0, 0},        // transparent (its colour is whatever; alpha must be 0)
      {118, 2, 0, 0, 0, 0},
      // Just below the transparent band: the colour stays full, not darkened
      // by the transparent pixels' black.
      {10, 24, 255, 0, 0, 255},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE("x=" + std::to_string(p.x) + " y=" + std::to_string(p.y));
    const std::uint8_t* px = img.At(p.x, p.y);
    EXPECT_EQ(px[3], p.a);
    if (p.a == 0) continue;
    EXPECT_NEAR(px[0], p.r, 2);
    EXPECT_NEAR(px[1], p.g, 2);
    EXPECT_NEAR(px[2], p.b, 2);
  }
}

TEST(EmojiNormalise, DeclaredSizeAboveTheCapIsRefusedBeforeDecoding) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::string mime;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"png 4097 wide", PngHeaderOnly(4097, 10), "image/png", true},
      {"png 4097 high", PngHeaderOnly(10, 4097), "image/png", true},
      {"png at the cap", PngHeaderOnly(4096, 4096), "image/png", false},
      {"gif 5000 wide", GifHeaderOnly(5000, 10), "image/gif", true},
      {"gif at the cap", GifHeaderOnly(4096, 4096), "image/gif", false},
      {"unknown type", PngHeaderOnly(9000, 9000), "image/bmp", false},
      {"unreadable header", "\x89PNG", "image/png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EmojiDimsBeyondCap(c.bytes, c.mime), c.refused);
    auto got = NormaliseEmojiImage(c.bytes, c.mime);
    if (c.refused) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(kErrEmojiDimsBeyondCap));
      EXPECT_EQ(got.error().Text(), "emoji image dimensions exceed decode cap");
    } else {
      // Not decodable: given back as it came.
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_TRUE(got->unchanged);
      EXPECT_EQ(got->bytes, c.bytes);
      EXPECT_EQ(got->mime, c.mime);
    }
  }
  // A real image one row over the cap, and the JPEG and WebP headers.
  const std::vector<std::pair<std::string, std::string>> real = {
      {Make(dir, "big.png", {"-size", "4096x4097", "xc:white"}), "image/png"},
      {Make(dir, "big.jpg", {"-size", "4097x8", "xc:white"}), "image/jpeg"},
      {Make(dir, "big.webp", {"-size", "8x4097", "xc:white"}), "image/webp"},
  };
  for (const auto& [bytes, mime] : real) {
    SCOPED_TRACE(mime);
    auto got = NormaliseEmojiImage(bytes, mime);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(kErrEmojiDimsBeyondCap));
  }
}

TEST(EmojiNormalise, BrokenAndForeignImagesComeBackUnchanged) {
  TempDir dir;
  const std::string png = Make(dir, "whole.png", {"-size", "300x200", "plasma:", "-depth", "8"});
  ASSERT_GT(png.size(), 2000u);
  const std::string truncated = png.substr(0, png.size() / 2);
  const std::string bmp = Make(dir, "pic.bmp", {"-size", "300x200", "xc:red"});
  struct Case {
    std::string name;
    std::string bytes;
    std::string mime;
  };
  const std::vector<Case> cases = {
      {"truncated png", truncated, "image/png"},
      {"bmp", bmp, "image/bmp"},
      {"garbage gif", "GIF89a\x10\x00\x10\x00garbage", "image/gif"},
      {"garbage jpeg", "\xff\xd8\xff\xe0 not really", "image/jpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NormaliseEmojiImage(c.bytes, c.mime);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(got->unchanged);
    EXPECT_EQ(got->bytes, c.bytes);
    EXPECT_EQ(got->mime, c.mime);
  }
}

TEST(EmojiNormalise, AnimatedGifKeepsFramesDelaysAndLoop) {
  TempDir dir;
  const std::string src = Make(dir, "anim.gif",
                               {"-size", "256x128", "-delay", "7", "xc:red", "-delay", "12", "xc:blue", "-delay", "30",
                                "xc:lime", "-loop", "3"});
  auto got = NormaliseEmojiImage(src, "image/gif");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_FALSE(got->unchanged);
  EXPECT_EQ(got->mime, "image/gif");
  const std::string out = dir.Write("anim.out.gif", got->bytes);
  const std::string text = Tool({"/usr/bin/giftext", out});
  EXPECT_NE(text.find("Screen Size - Width = 128, Height = 64."), std::string::npos) << text;
  EXPECT_NE(text.find("Image #3:"), std::string::npos) << text;
  EXPECT_EQ(text.find("Image #4:"), std::string::npos) << text;
  const std::size_t d1 = text.find("DelayTime: 7\n");
  const std::size_t d2 = text.find("DelayTime: 12\n");
  const std::size_t d3 = text.find("DelayTime: 30\n");
  ASSERT_NE(d1, std::string::npos) << text;
  ASSERT_NE(d2, std::string::npos) << text;
  ASSERT_NE(d3, std::string::npos) << text;
  EXPECT_LT(d1, d2);
  EXPECT_LT(d2, d3);
  // Frame by frame: size, delay in hundredths and colour, as ImageMagick reads them.
  EXPECT_EQ(Tool({"/usr/bin/identify", "-format", "%wx%h %T %[pixel:p{64,32}]|", out}),
            "128x64 7 srgb(255,0,0)|128x64 12 srgb(0,0,255)|128x64 30 srgb(0,255,0)|");
  const std::string verbose = Tool({"/usr/bin/identify", "-verbose", out + "[0]"});
  EXPECT_NE(verbose.find("Iterations: 3"), std::string::npos);
}

TEST(EmojiNormalise, SmallGifIsReencodedAtItsSize) {
  TempDir dir;
  const std::string src = Make(dir, "small.gif", {"-size", "64x64", "xc:orange"});
  auto got = NormaliseEmojiImage(src, "image/gif");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_FALSE(got->unchanged);
  EXPECT_EQ(got->mime, "image/gif");
  const std::string out = dir.Write("small.out.gif", got->bytes);
  EXPECT_EQ(Tool({"/usr/bin/identify", "-format", "%wx%h %[pixel:p{10,10}]|", out}), "64x64 srgb(255,165,0)|");
  // No loop extension came in, so none goes out.
  EXPECT_EQ(Tool({"/usr/bin/giftext", out}).find("application block"), std::string::npos);
}

TEST(EmojiNormalise, GifFramesScaleWithTheScreen) {
  GifFrame f;
  f.palette = {0, 0, 0, 255, 255, 255};
  f.transparent = -1;
  struct Case {
    std::string name;
    int left, top, w, h;
    int want_left, want_top, want_w, want_h;
  };
  // 256 x 128 screen to 128 x 64.
  const std::vector<Case> cases = {
      {"whole screen", 0, 0, 256, 128, 0, 0, 128, 64},
      {"inner patch", 100, 50, 20, 10, 50, 25, 10, 5},
      {"odd edges truncate", 3, 3, 5, 5, 1, 1, 3, 3},
      {"vanishing patch covers the screen", 2, 2, 1, 1, 0, 0, 128, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.left = c.left;
    f.top = c.top;
    f.w = c.w;
    f.h = c.h;
    f.index.assign(std::size_t(c.w) * std::size_t(c.h), 1);
    const GifFrame got = ScaleGifFrame(f, 128, 64, 256, 128);
    EXPECT_EQ(got.left, c.want_left);
    EXPECT_EQ(got.top, c.want_top);
    EXPECT_EQ(got.w, c.want_w);
    EXPECT_EQ(got.h, c.want_h);
    ASSERT_EQ(got.index.size(), std::size_t(c.want_w) * std::size_t(c.want_h));
    for (std::uint8_t i : got.index) ASSERT_EQ(i, 1);
  }
}

TEST(EmojiNormalise, GifScalingMapsToNearestPaletteEntryAndKeepsTransparency) {
  // A 4 x 2 frame: left half palette entry 1 (near-red), right half
  // transparent (entry 0); the palette also holds pure red as entry 2, so a
  // nearest match that ignored the frame's own colours would show.
  GifFrame f;
  f.w = 4;
  f.h = 2;
  f.palette = {0, 0, 0, 250, 10, 10, 255, 0, 0, 0, 0, 255};
  f.transparent = 0;
  f.index = {1, 1, 0, 0, 1, 1, 0, 0};
  const GifFrame got = ScaleGifFrame(f, 2, 1, 4, 2);
  ASSERT_EQ(got.w, 2);
  ASSERT_EQ(got.h, 1);
  EXPECT_EQ(got.index[0], 1);
  EXPECT_EQ(got.index[1], 0);
  EXPECT_EQ(got.palette, f.palette);
}

// A GIF whose frames are only headers: `frames` images of w x h, each
// with an empty pixel stream.
std::string GifFramesOnly(int frames, int w, int h) {
  std::string b = GifHeaderOnly(w, h);
  for (int i = 0; i < frames; ++i) {
    b += std::string("\x2c\x00\x00\x00\x00", 5);
    b += char(w & 0xff);
    b += char(w >> 8);
    b += char(h & 0xff);
    b += char(h >> 8);
    b += std::string("\x00\x02\x00", 3);  // no local table, code size 2, no data
  }
  return b + ";";
}

// What a hostile upload looks like: frames of the largest allowed side whose
// pixels compress to a few kilobytes each, repeated until the file is about
// 240 KB. Every frame decodes in full.
std::string CompressedFrames(int* frames_out) {
  GifAnimation one;
  one.screen_w = kEmojiDecodeCap;
  one.screen_h = kEmojiDecodeCap;
  one.global_palette = {0, 0, 0, 255, 255, 255};
  GifFrame f;
  f.w = kEmojiDecodeCap;
  f.h = kEmojiDecodeCap;
  f.palette = one.global_palette;
  f.index.assign(std::size_t(f.w) * std::size_t(f.h), 0);
  one.frames.push_back(std::move(f));
  auto encoded = EncodeGif(one);
  EXPECT_TRUE(encoded.ok());
  if (!encoded.ok()) return {};
  // Screen and global table first, the trailer last; the frame between.
  const std::size_t head = 13 + 6;
  const std::string frame = encoded->substr(head, encoded->size() - head - 1);
  const int frames = static_cast<int>(240 * 1024 / frame.size());
  std::string out = encoded->substr(0, head);
  for (int i = 0; i < frames; ++i) out += frame;
  *frames_out = frames;
  return out + ";";
}

TEST(EmojiNormalise, GifFramesPastThePixelBudgetAreRefusedFromTheirHeaders) {
  const int side = kEmojiDecodeCap;
  struct Case {
    std::string name;
    std::string bytes;
    const global::Error* refused;  // null: not refused
  };
  const std::vector<Case> cases = {
      {"two frames at the cap", GifFramesOnly(2, side, side), nullptr},
      {"three frames at the cap", GifFramesOnly(3, side, side), &kErrEmojiPixelBudget},
      {"the frame limit of tiny frames", GifFramesOnly(kEmojiGifFrameMax, 1, 1), nullptr},
      {"one tiny frame past the limit", GifFramesOnly(kEmojiGifFrameMax + 1, 1, 1), &kErrEmojiPixelBudget},
      {"a frame side past the cap", GifFramesOnly(1, side + 1, 1), &kErrEmojiDimsBeyondCap},
      {"a cut file", GifFramesOnly(3, side, side).substr(0, 30), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const global::Error err = CheckGifBudget(c.bytes);
    auto got = NormaliseEmojiImage(c.bytes, "image/gif");
    if (c.refused == nullptr) {
      EXPECT_FALSE(err) << err.Text();
      ASSERT_TRUE(got.ok()) << got.error().Text();
    } else {
      EXPECT_TRUE(err.Is(*c.refused)) << err.Text();
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(*c.refused)) << got.error().Text();
    }
  }

  int frames = 0;
  const std::string hostile = CompressedFrames(&frames);
  ASSERT_GT(std::int64_t{frames} * side * side, kEmojiGifPixelBudget);
  ASSERT_LT(hostile.size(), 256u * 1024);
  auto got = NormaliseEmojiImage(hostile, "image/gif");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(kErrEmojiPixelBudget));
  // The decoder keeps to the budget by itself: it stops at the header of the
  // first frame past it, having handed each frame on as it was read.
  int seen = 0;
  auto decoded = DecodeGif(hostile, [&](const GifAnimation& gif, GifFrame& f) -> global::Error {
    EXPECT_EQ(gif.frames.size(), std::size_t(seen));
    ++seen;
    f = ScaleGifFrame(f, 8, 8, gif.screen_w, gif.screen_h);
    return {};
  });
  ASSERT_FALSE(decoded.ok());
  EXPECT_TRUE(decoded.error().Is(kErrEmojiPixelBudget));
  EXPECT_EQ(std::int64_t{seen}, kEmojiGifPixelBudget / (std::int64_t{side} * side));
}

TEST(EmojiNormalise, GifFramesAreHandedOnOneByOneAndAHookErrorStopsTheDecode) {
  TempDir dir;
  const std::string src = Make(dir, "three.gif", {"-size", "256x128", "xc:red", "xc:blue", "xc:lime"});
  std::vector<std::size_t> held;
  auto decoded = DecodeGif(src, [&](const GifAnimation& gif, GifFrame& f) -> global::Error {
    held.push_back(gif.frames.size());
    f = ScaleGifFrame(f, 16, 8, gif.screen_w, gif.screen_h);
    return {};
  });
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  EXPECT_EQ(held, (std::vector<std::size_t>{0, 1, 2}));
  ASSERT_EQ(decoded->frames.size(), 3u);
  for (const GifFrame& f : decoded->frames) {
    EXPECT_EQ(f.w, 16);
    EXPECT_EQ(f.h, 8);
    EXPECT_EQ(f.index.size(), 128u);
  }
  const global::Error stop = global::Error::New("stop");
  int calls = 0;
  auto stopped = DecodeGif(src, [&](const GifAnimation&, GifFrame&) -> global::Error {
    return ++calls == 2 ? stop : global::Error();
  });
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is(stop));
  EXPECT_EQ(calls, 2);
}

TEST(EmojiNormalise, ADecodeFindingEveryPlaceTakenIsRefusedAndRunsOnceOneIsFree) {
  TempDir dir;
  const std::string png = Make(dir, "p.png", {"-size", "300x200", "xc:red"});
  std::vector<concurrency::DecodeSlot> taken;
  while (auto s = concurrency::DecodeSlot::TryTake()) taken.push_back(std::move(*s));
  ASSERT_EQ(taken.size(), std::size_t(concurrency::kMaxConcurrentDecodes));
  auto busy = NormaliseEmojiImage(png, "image/png");
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.error().Is(concurrency::kErrDecodeBusy));
  // Refusals that need no decode still come first.
  auto capped = NormaliseEmojiImage(GifFramesOnly(3, kEmojiDecodeCap, kEmojiDecodeCap), "image/gif");
  ASSERT_FALSE(capped.ok());
  EXPECT_TRUE(capped.error().Is(kErrEmojiPixelBudget));
  taken.pop_back();
  auto ran = NormaliseEmojiImage(png, "image/png");
  ASSERT_TRUE(ran.ok()) << ran.error().Text();
  EXPECT_EQ(ran->mime, "image/webp");
  EXPECT_EQ(concurrency::DecodeSlot::InUse(), concurrency::kMaxConcurrentDecodes - 1);
}

TEST(EmojiNormalise, FitKeepsTheLongerSideAtExactly128) {
  struct Case {
    int w, h;
    EmojiSize want;
  };
  const std::vector<Case> cases = {
      {300, 200, {128, 85}}, {200, 300, {85, 128}}, {2000, 1, {128, 1}}, {1, 2000, {1, 128}},
      {128, 128, {128, 128}}, {64, 20, {64, 20}},   {161, 161, {128, 128}}, {187, 10, {128, 6}},
      {4096, 4096, {128, 128}}, {129, 128, {128, 127}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(FitEmojiSize(c.w, c.h), c.want);
  }
}

}  // namespace
}  // namespace chat
