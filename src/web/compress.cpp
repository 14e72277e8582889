#include "web/compress.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "web/gathered_body.hpp"
#include "web/internal/exchange.hpp"

namespace web {

std::string GzipCompress(std::string_view data, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return {};
  return out;
}

std::string BrotliCompress(std::string_view data, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) return {};
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

namespace {

// `text` equals `lower` (lowercase) but for the case of its letters.
bool EqualLower(std::string_view text, std::string_view lower) {
  // ASCII only: a locale's tolower per letter was most of the cost.
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

}  // namespace

bool CompressibleType(std::string_view ct) {
  // Asked of every answer: compared in place, never copied.
  ct = ct.substr(0, ct.find(';'));
  if (ct.size() >= 5 && EqualLower(ct.substr(0, 5), "text/")) return true;
  static constexpr std::string_view kTypes[] = {
      "application/json",        "application/javascript", "application/xml",  "application/wasm",
      "application/manifest+json", "application/ld+json",  "image/svg+xml",    "application/x-ndjson",
      "application/problem+json",  "application/rss+xml",  "application/atom+xml",
  };
  for (auto k : kTypes)
    if (EqualLower(ct, k)) return true;
  return (ct.size() >= 5 && EqualLower(ct.substr(ct.size() - 5), "+json")) ||
         (ct.size() >= 4 && EqualLower(ct.substr(ct.size() - 4), "+xml"));
}

std::shared_ptr<const std::string> EncodedForms::Get(std::string_view encoding,
                                                     const std::function<std::string()>& encode) {
  {
    std::lock_guard lock(mu_);
    for (const auto& f : forms_) {
      if (f.encoding == encoding) return f.text;
    }
  }
  // Encoded outside the lock: a first request need not wait for another's.
  auto text = std::make_shared<const std::string>(encode());
  std::lock_guard lock(mu_);
  for (const auto& f : forms_) {
    if (f.encoding == encoding) return f.text;
  }
  forms_.push_back({std::string(encoding), text});
  return text;
}

namespace {

enum class Encoding { kNone, kGzip, kBrotli };

// Picks brotli over gzip when both are accepted with a non-zero quality.
Encoding Choose(std::string_view accept) {
  bool br = false, gz = false, star = false;
  while (!accept.empty()) {
    auto comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view name = item.substr(0, semi);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    bool zero = false;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      auto q = params.find("q=");
      if (q != std::string_view::npos) {
        std::string_view v = params.substr(q + 2);
        double d = 1;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
        zero = ec == std::errc() && d <= 0;
      }
    }
    if (zero) continue;
    if (name == "br") br = true;
    if (name == "gzip" || name == "x-gzip") gz = true;
    if (name == "*") star = true;
  }
  if (br) return Encoding::kBrotli;
  if (gz || star) return Encoding::kGzip;
  return Encoding::kNone;
}

}  // namespace

Handler Compress(CompressOptions options) {
  return [options = std::move(options)](Ctx& c) {
    if (!c.Header("Range").empty() || (options.skip && options.skip(c))) return c.Next();
    Encoding enc = Choose(c.Header("Accept-Encoding"));
    c.Next();
    const int status = c.StatusCode();
    if (status < 200 || status == 204 || status == 206 || status == 304) return;
    if (c.Method() == "HEAD" || c.IsWebSocketUpgrade()) return;
    if (!c.ResponseHeader("Content-Encoding").empty()) return;
    if (!CompressibleType(c.ResponseHeader("Content-Type"))) return;
    c.Append("Vary", "Accept-Encoding");
    if (enc == Encoding::kNone) return;
    // Encoded, or left as it is when that saves nothing.
    auto encode = [&options, enc](std::string_view body) -> std::string {
      std::string packed = enc == Encoding::kBrotli ? BrotliCompress(body, options.brotli_quality)
                                                    : GzipCompress(body, options.gzip_level);
      return packed.size() < body.size() ? packed : std::string();
    };
    const std::string_view name = enc == Encoding::kBrotli ? "br" : "gzip";
    internal::Exchange& ex = internal::Access::Of(c);
    if (ex.encoded_forms && !ex.pieces.empty()) {
      // Kept pieces with their kept encodings: encoded once, then written
      // from where the form is kept, the pieces never joined.
      if (ex.pieces_bytes < options.min_bytes) return;
      auto packed = ex.encoded_forms->Get(name, [&] {
        std::string joined;
        joined.reserve(ex.pieces_bytes);
        for (const auto& p : ex.pieces) joined.append(p.data);
        return encode(joined);
      });
      if (packed->empty()) return;
      ex.pieces = {{*packed, packed}};
      ex.pieces_bytes = packed->size();
      ex.encoded_forms.reset();
    } else {
      if (c.HasFileBody() && !c.LoadFileBody(options.max_file_bytes)) return;
      std::string_view body = c.ResponseBody();
      if (body.size() < options.min_bytes) return;
      std::string packed = encode(body);
      if (packed.empty()) return;
      c.SetResponseBody(std::move(packed));
    }
    c.Set("Content-Encoding", name);
    c.RemoveHeader("Accept-Ranges");
    // The encoded bytes differ from the file's; keep revalidation working
    // with a weak validator.
    std::string_view etag = c.ResponseHeader("ETag");
    if (!etag.empty() && !etag.starts_with("W/")) c.Set("ETag", "W/" + std::string(etag));
  };
}

}  // namespace web
