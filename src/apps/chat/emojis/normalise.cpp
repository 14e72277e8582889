#include "apps/chat/emojis/normalise.hpp"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "concurrency/decode_limits.hpp"

namespace chat {

const global::Error kErrEmojiDimsBeyondCap = global::Error::New("emoji image dimensions exceed decode cap");
const global::Error kErrEmojiPixelBudget = global::Error::New("animated emoji declares too many frames or pixels");

namespace {

std::uint32_t Be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// ---- header-only sizes -------------------------------------------------

struct Dims {
  std::int64_t w = 0;
  std::int64_t h = 0;
};

std::optional<Dims> PngDims(std::string_view b) {
  static constexpr unsigned char kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (b.size() < 24 || std::memcmp(b.data(), kSig, 8) != 0 || b.substr(12, 4) != "IHDR") return std::nullopt;
  return Dims{Be32(Bytes(b) + 16), Be32(Bytes(b) + 20)};
}

std::optional<Dims> GifDims(std::string_view b) {
  if (b.size() < 10 || (b.substr(0, 6) != "GIF87a" && b.substr(0, 6) != "GIF89a")) return std::nullopt;
  const unsigned char* p = Bytes(b);
  return Dims{p[6] | (p[7] << 8), p[8] | (p[9] << 8)};
}

std::optional<Dims> WebpDims(std::string_view b) {
  int w = 0;
  int h = 0;
  if (WebPGetInfo(Bytes(b), b.size(), &w, &h) == 0) return std::nullopt;
  return Dims{w, h};
}

// libjpeg reports errors through a callback that must not return; it jumps
// back to the caller's setjmp. Nothing with a destructor lives between the
// setjmp and the library frames it leaves.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

void JpegQuiet(j_common_ptr /*cinfo*/, int /*level*/) {}

// Reads the JPEG's markers up to the first scan (no pixel data) and, when
// `out` is given, decodes it into RGBA. Returns false on any failure.
bool JpegRead(std::string_view b, Dims* dims, RgbaImage* out) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.emit_message = JpegQuiet;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, Bytes(b), static_cast<unsigned long>(b.size()));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  if (dims != nullptr) *dims = Dims{cinfo.image_width, cinfo.image_height};
  if (out != nullptr) {
    cinfo.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    const std::size_t stride = std::size_t{cinfo.output_width} * 4;
    // `out` was made by the caller, so a jump out of a scanline read leaves
    // no object of this frame undestroyed.
    out->w = static_cast<int>(cinfo.output_width);
    out->h = static_cast<int>(cinfo.output_height);
    out->px.assign(stride * cinfo.output_height, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = out->px.data() + stride * cinfo.output_scanline;
      if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
    }
    if (cinfo.output_scanline < cinfo.output_height) {
      jpeg_destroy_decompress(&cinfo);
      return false;
    }
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  return true;
}

std::optional<Dims> JpegDims(std::string_view b) {
  Dims d;
  if (!JpegRead(b, &d, nullptr)) return std::nullopt;
  return d;
}

// ---- still decoders ----------------------------------------------------

std::optional<RgbaImage> DecodePng(std::string_view b) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&img, b.data(), b.size()) == 0) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.w = static_cast<int>(img.width);
  out.h = static_cast<int>(img.height);
  out.px.resize(PNG_IMAGE_SIZE(img));
  if (png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr) == 0) {
    png_image_free(&img);
    return std::nullopt;
  }
  png_image_free(&img);
  return out;
}

std::optional<RgbaImage> DecodeJpeg(std::string_view b) {
  RgbaImage out;
  if (!JpegRead(b, nullptr, &out)) return std::nullopt;
  return out;
}

std::optional<RgbaImage> DecodeWebp(std::string_view b) {
  int w = 0;
  int h = 0;
  if (WebPGetInfo(Bytes(b), b.size(), &w, &h) == 0 || w <= 0 || h <= 0) return std::nullopt;
  // Straight into the image: one buffer of the pixels, not two.
  RgbaImage out;
  out.w = w;
  out.h = h;
  out.px.resize(std::size_t(w) * std::size_t(h) * 4);
  if (WebPDecodeRGBAInto(Bytes(b), b.size(), out.px.data(), out.px.size(), w * 4) == nullptr) return std::nullopt;
  return out;
}

// ---- Catmull-Rom -------------------------------------------------------

double CatmullRom(double x) {
  x = std::abs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// The taps of one output coordinate: the first source index and the
// normalised weights that follow it.
struct Taps {
  int first = 0;
  std::vector<double> w;
};

std::vector<Taps> MakeTaps(int src, int dst) {
  const double ratio = double(src) / double(dst);
  const double scale = std::max(ratio, 1.0);
  const double support = 2 * scale;
  std::vector<Taps> taps(static_cast<std::size_t>(dst));
  for (int i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * ratio;
    int lo = static_cast<int>(std::floor(centre - support));
    int hi = static_cast<int>(std::ceil(centre + support));
    lo = std::max(lo, 0);
    hi = std::min(hi, src - 1);
    Taps& t = taps[static_cast<std::size_t>(i)];
    t.first = lo;
    double sum = 0;
    for (int s = lo; s <= hi; ++s) {
      const double wgt = CatmullRom((s + 0.5 - centre) / scale);
      t.w.push_back(wgt);
      sum += wgt;
    }
    if (sum != 0) {
      for (double& wgt : t.w) wgt /= sum;
    }
  }
  return taps;
}

std::uint8_t Clamp8(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

RgbaImage ResampleCatmullRom(const RgbaImage& src, int w, int h) {
  RgbaImage out;
  out.w = w;
  out.h = h;
  out.px.assign(std::size_t(w) * std::size_t(h) * 4, 0);
  if (src.w <= 0 || src.h <= 0 || w <= 0 || h <= 0) return out;
  const auto xt = MakeTaps(src.w, w);
  const auto yt = MakeTaps(src.h, h);
  // Horizontal pass over every source row, premultiplied.
  std::vector<double> mid(std::size_t(w) * std::size_t(src.h) * 4);
  for (int y = 0; y < src.h; ++y) {
    const std::uint8_t* row = src.px.data() + std::size_t(y) * std::size_t(src.w) * 4;
    for (int x = 0; x < w; ++x) {
      const Taps& t = xt[static_cast<std::size_t>(x)];
      std::array<double, 4> acc{};
      for (std::size_t k = 0; k < t.w.size(); ++k) {
        const std::uint8_t* p = row + (std::size_t(t.first) + k) * 4;
        const double a = p[3] / 255.0;
        acc[0] += t.w[k] * p[0] * a;
        acc[1] += t.w[k] * p[1] * a;
        acc[2] += t.w[k] * p[2] * a;
        acc[3] += t.w[k] * p[3];
      }
      std::copy(acc.begin(), acc.end(), mid.begin() + static_cast<std::ptrdiff_t>((std::size_t(y) * w + x) * 4));
    }
  }
  // Vertical pass, then back to straight alpha.
  for (int y = 0; y < h; ++y) {
    const Taps& t = yt[static_cast<std::size_t>(y)];
    for (int x = 0; x < w; ++x) {
      std::array<double, 4> acc{};
      for (std::size_t k = 0; k < t.w.size(); ++k) {
        const double* p = mid.data() + ((std::size_t(t.first) + k) * std::size_t(w) + std::size_t(x)) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += t.w[k] * p[c];
      }
      std::uint8_t* o = out.px.data() + (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4;
      const std::uint8_t a = Clamp8(acc[3]);
      o[3] = a;
      if (a == 0) continue;
      const double un = 255.0 / a;
      for (int c = 0; c < 3; ++c) o[c] = Clamp8(acc[c] * un);
    }
  }
  return out;
}

EmojiSize FitEmojiSize(int w, int h) {
  if (w <= kEmojiSide && h <= kEmojiSide) return {w, h};
  // Integer arithmetic: the float product of 128 / max with max lands
  // below 128 for many sizes (161, 187, ...), and truncation would then
  // give a 127 px emoji.
  const std::int64_t longer = std::max(w, h);
  auto scale = [&](int v) { return static_cast<int>(std::max<std::int64_t>(1, std::int64_t{v} * kEmojiSide / longer)); };
  return {scale(w), scale(h)};
}

namespace {

std::optional<NormalisedEmoji> EncodeScaledWebp(const RgbaImage& img, bool lossless) {
  const EmojiSize size = FitEmojiSize(img.w, img.h);
  const RgbaImage canvas = ResampleCatmullRom(img, size.w, size.h);
  WebPConfig config;
  if (WebPConfigInit(&config) == 0) return std::nullopt;
  if (lossless) {
    config.lossless = 1;
    config.quality = 100;
    config.exact = 1;
  } else {
    config.quality = 85;
  }
  WebPPicture pic;
  if (WebPPictureInit(&pic) == 0) return std::nullopt;
  pic.use_argb = lossless ? 1 : 0;
  pic.width = canvas.w;
  pic.height = canvas.h;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  std::optional<NormalisedEmoji> out;
  if (WebPPictureImportRGBA(&pic, canvas.px.data(), canvas.w * 4) != 0 && WebPEncode(&config, &pic) != 0) {
    out = NormalisedEmoji{std::string(reinterpret_cast<const char*>(writer.mem), writer.size), "image/webp", false};
  }
  WebPPictureFree(&pic);
  WebPMemoryWriterClear(&writer);
  return out;
}

// ---- GIF ---------------------------------------------------------------

struct GifReader {
  std::string_view data;
  std::size_t pos = 0;
};

int GifRead(GifFileType* g, GifByteType* buf, int len) {
  auto* r = static_cast<GifReader*>(g->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), r->data.size() - r->pos);
  std::memcpy(buf, r->data.data() + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

int GifWrite(GifFileType* g, const GifByteType* buf, int len) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  return len;
}

std::vector<std::uint8_t> PaletteOf(const ColorMapObject* map) {
  std::vector<std::uint8_t> out;
  if (map == nullptr) return out;
  out.reserve(static_cast<std::size_t>(map->ColorCount) * 3);
  for (int i = 0; i < map->ColorCount; ++i) {
    out.push_back(map->Colors[i].Red);
    out.push_back(map->Colors[i].Green);
    out.push_back(map->Colors[i].Blue);
  }
  return out;
}

global::Error GifFailure(const char* what, int code) {
  const char* text = GifErrorString(code);
  return global::Error::New(std::string(what) + ": " + (text != nullptr ? text : "unknown giflib error"));
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

}  // namespace

global::Error CheckGifBudget(std::string_view b) {
  if (b.size() < 13 || (b.substr(0, 6) != "GIF87a" && b.substr(0, 6) != "GIF89a")) return {};
  const unsigned char* p = Bytes(b);
  const std::size_t n = b.size();
  std::size_t pos = 13;
  auto table = [](unsigned char flags) -> std::size_t {
    return (flags & 0x80) != 0 ? std::size_t{3} << ((flags & 7) + 1) : 0;
  };
  pos += table(p[10]);
  // Data sub-blocks: a length byte, that many bytes, up to a zero length.
  auto skip_blocks = [&] {
    while (pos < n) {
      const std::size_t len = p[pos++];
      if (len == 0) return;
      pos += len;
    }
  };
  concurrency::DecodeBudget pixels(kEmojiGifPixelBudget);
  int frames = 0;
  while (pos < n) {
    const unsigned char kind = p[pos++];
    if (kind == 0x3b) break;
    if (kind == 0x21) {
      ++pos;  // the label
      skip_blocks();
    } else if (kind == 0x2c) {
      if (pos + 9 > n) break;
      const int w = p[pos + 4] | (p[pos + 5] << 8);
      const int h = p[pos + 6] | (p[pos + 7] << 8);
      const unsigned char flags = p[pos + 8];
      pos += 9;
      if (w > kEmojiDecodeCap || h > kEmojiDecodeCap) return kErrEmojiDimsBeyondCap;
      if (++frames > kEmojiGifFrameMax || !pixels.Spend(std::int64_t{w} * h)) return kErrEmojiPixelBudget;
      pos += table(flags) + 1;  // the local colour table and the code size
      skip_blocks();
    } else {
      break;
    }
  }
  return {};
}

global::Result<GifAnimation> DecodeGif(std::string_view bytes, const GifFrameHook& each) {
  GifReader reader{bytes, 0};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> g(DGifOpen(&reader, GifRead, &err));
  if (!g) return GifFailure("open gif", err);
  GifAnimation gif;
  gif.screen_w = g->SWidth;
  gif.screen_h = g->SHeight;
  if (gif.screen_w > kEmojiDecodeCap || gif.screen_h > kEmojiDecodeCap) return kErrEmojiDimsBeyondCap;
  gif.background = g->SBackGroundColor;
  gif.global_palette = PaletteOf(g->SColorMap);
  GraphicsControlBlock pending{};
  bool have_pending = false;
  concurrency::DecodeBudget pixels(kEmojiGifPixelBudget);
  int frames = 0;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(g.get(), &type) == GIF_ERROR) return GifFailure("read gif record", g->Error);
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g.get(), &code, &ext) == GIF_ERROR) return GifFailure("read gif extension", g->Error);
      bool netscape = false;
      if (ext != nullptr && code == GRAPHICS_EXT_FUNC_CODE && ext[0] >= 4) {
        if (DGifExtensionToGCB(ext[0], ext + 1, &pending) == GIF_OK) have_pending = true;
      } else if (ext != nullptr && code == APPLICATION_EXT_FUNC_CODE && ext[0] == 11 &&
                 (std::memcmp(ext + 1, "NETSCAPE2.0", 11) == 0 || std::memcmp(ext + 1, "ANIMEXTS1.0", 11) == 0)) {
        netscape = true;
      }
      for (;;) {
        if (DGifGetExtensionNext(g.get(), &ext) == GIF_ERROR) return GifFailure("read gif extension", g->Error);
        if (ext == nullptr) break;
        if (netscape && ext[0] >= 3 && ext[1] == 1) gif.loop = ext[2] | (ext[3] << 8);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g.get()) == GIF_ERROR) return GifFailure("read gif frame", g->Error);
    const GifImageDesc& d = g->Image;
    // The frame's own size is checked before its pixels are read: a small
    // file may declare a frame far larger than its screen.
    if (d.Width > kEmojiDecodeCap || d.Height > kEmojiDecodeCap) return kErrEmojiDimsBeyondCap;
    if (d.Width <= 0 || d.Height <= 0) return global::Error::New("gif frame without pixels");
    if (++frames > kEmojiGifFrameMax || !pixels.Spend(std::int64_t{d.Width} * d.Height)) return kErrEmojiPixelBudget;
    GifFrame f;
    f.left = d.Left;
    f.top = d.Top;
    f.w = d.Width;
    f.h = d.Height;
    f.palette = PaletteOf(d.ColorMap != nullptr ? d.ColorMap : g->SColorMap);
    if (f.palette.empty()) return global::Error::New("gif frame without palette");
    if (have_pending) {
      f.has_control = true;
      f.delay_cs = pending.DelayTime;
      f.disposal = pending.DisposalMode;
      f.transparent = pending.TransparentColor;
      have_pending = false;
    }
    f.index.assign(std::size_t(f.w) * std::size_t(f.h), 0);
    auto read_row = [&](int y) {
      return DGifGetLine(g.get(), f.index.data() + std::size_t(y) * std::size_t(f.w), f.w) != GIF_ERROR;
    };
    if (d.Interlace) {
      static constexpr int kStart[4] = {0, 4, 2, 1};
      static constexpr int kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < f.h; y += kStep[pass]) {
          if (!read_row(y)) return GifFailure("read gif pixels", g->Error);
        }
      }
    } else {
      for (int y = 0; y < f.h; ++y) {
        if (!read_row(y)) return GifFailure("read gif pixels", g->Error);
      }
    }
    if (each) {
      if (auto err = each(gif, f)) return err;
    }
    gif.frames.push_back(std::move(f));
  }
  return gif;
}

namespace {

struct GifEncodeCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    EGifCloseFile(g, &err);
  }
};

// A giflib colour map of `palette`, padded to a power of two of at least 2
// entries as the format requires.
ColorMapObject* MakeMap(const std::vector<std::uint8_t>& palette) {
  const int n = static_cast<int>(palette.size() / 3);
  int size = 2;
  while (size < n && size < 256) size *= 2;
  std::vector<GifColorType> colours(static_cast<std::size_t>(size), GifColorType{0, 0, 0});
  for (int i = 0; i < std::min(n, size); ++i) {
    colours[static_cast<std::size_t>(i)] = GifColorType{palette[std::size_t(i) * 3], palette[std::size_t(i) * 3 + 1],
                                                        palette[std::size_t(i) * 3 + 2]};
  }
  return GifMakeMapObject(size, colours.data());
}

struct MapFree {
  void operator()(ColorMapObject* m) const { GifFreeMapObject(m); }
};

}  // namespace

global::Result<std::string> EncodeGif(const GifAnimation& gif) {
  std::string out;
  int err = 0;
  GifFileType* raw = EGifOpen(&out, GifWrite, &err);
  if (raw == nullptr) return GifFailure("open gif writer", err);
  std::unique_ptr<GifFileType, GifEncodeCloser> g(raw);
  EGifSetGifVersion(g.get(), true);
  std::unique_ptr<ColorMapObject, MapFree> global_map(gif.global_palette.empty() ? nullptr : MakeMap(gif.global_palette));
  if (EGifPutScreenDesc(g.get(), gif.screen_w, gif.screen_h, 8, gif.background, global_map.get()) == GIF_ERROR) {
    return GifFailure("write gif screen", g->Error);
  }
  if (gif.loop) {
    const GifByteType loop_block[3] = {1, static_cast<GifByteType>(*gif.loop & 0xff),
                                       static_cast<GifByteType>((*gif.loop >> 8) & 0xff)};
    if (EGifPutExtensionLeader(g.get(), APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(g.get(), 11, "NETSCAPE2.0") == GIF_ERROR ||
        EGifPutExtensionBlock(g.get(), 3, loop_block) == GIF_ERROR || EGifPutExtensionTrailer(g.get()) == GIF_ERROR) {
      return GifFailure("write gif loop", g->Error);
    }
  }
  for (const GifFrame& f : gif.frames) {
    if (f.has_control) {
      GraphicsControlBlock gcb{};
      gcb.DisposalMode = f.disposal;
      gcb.UserInputFlag = false;
      gcb.DelayTime = f.delay_cs;
      gcb.TransparentColor = f.transparent;
      GifByteType ext[4];
      const std::size_t len = EGifGCBToExtension(&gcb, ext);
      if (EGifPutExtension(g.get(), GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext) == GIF_ERROR) {
        return GifFailure("write gif control", g->Error);
      }
    }
    std::unique_ptr<ColorMapObject, MapFree> map(MakeMap(f.palette));
    if (!map) return global::Error::New("write gif frame: no colour map");
    if (EGifPutImageDesc(g.get(), f.left, f.top, f.w, f.h, false, map.get()) == GIF_ERROR) {
      return GifFailure("write gif frame", g->Error);
    }
    for (int y = 0; y < f.h; ++y) {
      auto* row = const_cast<GifPixelType*>(f.index.data() + std::size_t(y) * std::size_t(f.w));
      if (EGifPutLine(g.get(), row, f.w) == GIF_ERROR) return GifFailure("write gif pixels", g->Error);
    }
  }
  GifFileType* done = g.release();
  if (EGifCloseFile(done, &err) == GIF_ERROR) return GifFailure("close gif writer", err);
  return out;
}

GifFrame ScaleGifFrame(const GifFrame& frame, int new_w, int new_h, int old_w, int old_h) {
  auto sx = [&](std::int64_t v) { return static_cast<int>(v * new_w / std::max(old_w, 1)); };
  auto sy = [&](std::int64_t v) { return static_cast<int>(v * new_h / std::max(old_h, 1)); };
  int x0 = sx(frame.left);
  int y0 = sy(frame.top);
  int x1 = sx(std::int64_t{frame.left} + frame.w);
  int y1 = sy(std::int64_t{frame.top} + frame.h);
  if (x1 <= x0 || y1 <= y0) {
    x0 = 0;
    y0 = 0;
    x1 = new_w;
    y1 = new_h;
  }
  GifFrame out = frame;
  out.left = x0;
  out.top = y0;
  out.w = x1 - x0;
  out.h = y1 - y0;
  out.index.assign(std::size_t(out.w) * std::size_t(out.h), 0);
  const int entries = static_cast<int>(frame.palette.size() / 3);
  auto colour = [&](int x, int y, int c) -> double {
    const int idx = frame.index[std::size_t(y) * std::size_t(frame.w) + std::size_t(x)];
    if (c == 3) return idx == frame.transparent ? 0.0 : 255.0;
    return idx < entries ? frame.palette[std::size_t(idx) * 3 + std::size_t(c)] : 0.0;
  };
  // The nearest opaque palette entry of a colour; the results of one frame
  // repeat often, so they are remembered for the frame.
  std::vector<int> nearest_cache(1 << 15, -1);
  auto nearest = [&](int r, int gr, int b) {
    const int key = ((r >> 3) << 10) | ((gr >> 3) << 5) | (b >> 3);
    int& hit = nearest_cache[static_cast<std::size_t>(key)];
    if (hit >= 0) return hit;
    int best = 0;
    long best_d = -1;
    for (int i = 0; i < entries; ++i) {
      if (i == frame.transparent) continue;
      const long dr = r - frame.palette[std::size_t(i) * 3];
      const long dg = gr - frame.palette[std::size_t(i) * 3 + 1];
      const long db = b - frame.palette[std::size_t(i) * 3 + 2];
      const long d = dr * dr + dg * dg + db * db;
      if (best_d < 0 || d < best_d) {
        best_d = d;
        best = i;
      }
    }
    hit = best;
    return best;
  };
  const double rx = double(frame.w) / out.w;
  const double ry = double(frame.h) / out.h;
  for (int y = 0; y < out.h; ++y) {
    const double fy = std::clamp((y + 0.5) * ry - 0.5, 0.0, double(frame.h - 1));
    const int y_a = static_cast<int>(fy);
    const int y_b = std::min(y_a + 1, frame.h - 1);
    const double ty = fy - y_a;
    for (int x = 0; x < out.w; ++x) {
      const double fx = std::clamp((x + 0.5) * rx - 0.5, 0.0, double(frame.w - 1));
      const int x_a = static_cast<int>(fx);
      const int x_b = std::min(x_a + 1, frame.w - 1);
      const double tx = fx - x_a;
      std::array<double, 4> px{};
      double alpha = 0;
      // Premultiplied, so a transparent neighbour lends no colour.
      for (int c = 3; c >= 0; --c) {
        auto at = [&](int xx, int yy) { return c == 3 ? colour(xx, yy, 3) : colour(xx, yy, c) * colour(xx, yy, 3) / 255.0; };
        const double top = at(x_a, y_a) * (1 - tx) + at(x_b, y_a) * tx;
        const double bottom = at(x_a, y_b) * (1 - tx) + at(x_b, y_b) * tx;
        px[static_cast<std::size_t>(c)] = top * (1 - ty) + bottom * ty;
        if (c == 3) alpha = px[3];
      }
      std::uint8_t idx = 0;
      if (frame.transparent >= 0 && alpha < 128) {
        idx = static_cast<std::uint8_t>(frame.transparent);
      } else {
        const double un = alpha > 0 ? 255.0 / alpha : 0;
        idx = static_cast<std::uint8_t>(nearest(Clamp8(px[0] * un), Clamp8(px[1] * un), Clamp8(px[2] * un)));
      }
      out.index[std::size_t(y) * std::size_t(out.w) + std::size_t(x)] = idx;
    }
  }
  return out;
}

bool EmojiDimsBeyondCap(std::string_view bytes, std::string_view mime) {
  std::optional<Dims> d;
  if (mime == "image/png") {
    d = PngDims(bytes);
  } else if (mime == "image/gif") {
    d = GifDims(bytes);
  } else if (mime == "image/jpeg") {
    d = JpegDims(bytes);
  } else if (mime == "image/webp") {
    d = WebpDims(bytes);
  }
  return d && (d->w > kEmojiDecodeCap || d->h > kEmojiDecodeCap);
}

namespace {

const global::Error kErrFrameOutsideScreen = global::Error::New("gif frame reaches past its screen");

global::Result<NormalisedEmoji> NormaliseGif(std::string_view bytes) {
  NormalisedEmoji unchanged{std::string(bytes), "image/gif", true};
  if (auto err = CheckGifBudget(bytes)) return err;
  // Each frame is brought to the emoji's size as soon as it is read, so at
  // most one frame is ever held at the size it came in.
  int w = 0;
  int h = 0;
  std::optional<EmojiSize> size;
  auto each = [&](const GifAnimation& gif, GifFrame& f) -> global::Error {
    if (w == 0) {
      w = gif.screen_w;
      h = gif.screen_h;
      if (w <= 0 || h <= 0) {
        w = f.w;
        h = f.h;
      }
      if (w > kEmojiSide || h > kEmojiSide) size = FitEmojiSize(w, h);
    }
    // A frame reaching past the screen would not encode; such a file is
    // kept as it came.
    if (f.left + f.w > w || f.top + f.h > h) return kErrFrameOutsideScreen;
    if (size) f = ScaleGifFrame(f, size->w, size->h, w, h);
    return {};
  };
  auto decoded = DecodeGif(bytes, each);
  if (!decoded) {
    if (decoded.error().Is(kErrEmojiDimsBeyondCap) || decoded.error().Is(kErrEmojiPixelBudget)) return decoded.error();
    return unchanged;
  }
  GifAnimation& gif = *decoded;
  if (gif.frames.empty()) return unchanged;
  if (size) {
    w = size->w;
    h = size->h;
  }
  gif.screen_w = w;
  gif.screen_h = h;
  auto encoded = EncodeGif(gif);
  if (!encoded) return unchanged;
  return NormalisedEmoji{std::move(*encoded), "image/gif", false};
}

}  // namespace

global::Result<NormalisedEmoji> NormaliseEmojiImage(std::string_view bytes, std::string_view mime) {
  if (EmojiDimsBeyondCap(bytes, mime)) return kErrEmojiDimsBeyondCap;
  if (mime == "image/gif") {
    if (auto err = CheckGifBudget(bytes)) return err;
  }
  auto slot = concurrency::DecodeSlot::TryTake();
  if (!slot) return concurrency::kErrDecodeBusy;
  NormalisedEmoji unchanged{std::string(bytes), std::string(mime), true};
  if (mime == "image/gif") return NormaliseGif(bytes);
  std::optional<RgbaImage> img;
  bool lossless = true;
  if (mime == "image/png") {
    img = DecodePng(bytes);
  } else if (mime == "image/jpeg") {
    img = DecodeJpeg(bytes);
    lossless = false;
  } else if (mime == "image/webp") {
    img = DecodeWebp(bytes);
  }
  if (!img) return unchanged;
  auto out = EncodeScaledWebp(*img, lossless);
  if (!out) return unchanged;
  return std::move(*out);
}

}  // namespace chat
