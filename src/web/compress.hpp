#pragma once
// Response compression (brotli or gzip, as the client accepts).
//
//   app.UseRouter(web::Compress({.skip = [](web::Ctx& c) {
//     return c.Path().starts_with("/extapi/chat/v1/media/");
//   }}));
//
// Runs the rest of the chain, then compresses the answer in memory. Skipped
// for Range requests, partial and bodiless answers, bodies under `min_bytes`,
// already encoded answers and types that are compressed already (images,
// audio, video, archives, woff2). A body sent as kept pieces with their
// web::EncodedForms is compressed once per encoding and then answered from
// the kept form.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "web/ctx.hpp"

namespace web {

struct CompressOptions {
  std::size_t min_bytes = 1024;
  /// File answers up to this size are read and compressed; larger ones are
  /// streamed as they are.
  std::size_t max_file_bytes = 8 << 20;
  int gzip_level = 6;
  int brotli_quality = 4;
  /// True for requests whose answers must not be compressed.
  std::function<bool(Ctx&)> skip;
};

Handler Compress(CompressOptions options = {});

/// gzip (RFC 1952) of `data`.
std::string GzipCompress(std::string_view data, int level = 6);
/// brotli of `data`.
std::string BrotliCompress(std::string_view data, int quality = 4);

/// True for content types worth compressing (text, JSON, JavaScript, XML, SVG, WASM).
bool CompressibleType(std::string_view content_type);

}  // namespace web
