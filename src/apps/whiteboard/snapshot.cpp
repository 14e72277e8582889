#include "apps/whiteboard/snapshot.hpp"

#include <zlib.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "concurrency/cpus.hpp"
#include "global/format.hpp"

namespace whiteboard {

namespace {

constexpr int kLevel = 6;
constexpr int kRawWindowBits = -15;  // raw DEFLATE, 32 KiB window
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kMaxPieces = 8;

global::Error ZlibError(int rc, const z_stream& zs) {
  return global::Errorf("zlib error %d: %s", rc, zs.msg != nullptr ? zs.msg : "no message");
}

// One piece of the stream: a final piece closes it with the last block, the
// others end at a byte boundary (a sync flush) so that the pieces join.
global::Result<std::string> CompressPiece(std::string_view text, bool last) {
  z_stream zs{};
  int rc = deflateInit2(&zs, kLevel, Z_DEFLATED, kRawWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return ZlibError(rc, zs);
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
  const std::size_t written = zs.total_out;
  const bool done = last ? rc == Z_STREAM_END : (rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0);
  deflateEnd(&zs);
  if (!done) return ZlibError(rc, zs);
  out.resize(written);
  return out;
}

// Large texts are cut into pieces compressed side by side and joined into
// one stream, as pigz does; each piece starts without the previous piece's
// window, which costs a few bytes at each seam.
global::Result<std::string> Compress(std::string_view text) {
  constexpr std::size_t kPieceBytes = 512u * 1024;
  const std::size_t cores = concurrency::UsableCPUs();
  const std::size_t pieces = std::min<std::size_t>({kMaxPieces, cores, text.size() / kPieceBytes + 1});
  if (pieces <= 1) return CompressPiece(text, true);
  const std::size_t each = (text.size() + pieces - 1) / pieces;
  std::vector<global::Result<std::string>> parts(pieces, std::string());
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < pieces; ++i) {
    workers.emplace_back([&, i] { parts[i] = CompressPiece(text.substr(i * each, each), i + 1 == pieces); });
  }
  parts[0] = CompressPiece(text.substr(0, each), false);
  for (std::thread& t : workers) t.join();
  std::string out;
  for (auto& p : parts) {
    if (!p.ok()) return p.error();
    out += *p;
  }
  return out;
}

global::Result<std::string> Decompress(std::string_view bytes) {
  z_stream zs{};
  int rc = inflateInit2(&zs, kRawWindowBits);
  if (rc != Z_OK) return ZlibError(rc, zs);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  do {
    if (out.size() >= kMaxSnapshotBytes) {
      inflateEnd(&zs);
      return global::Errorf("snapshot inflates to more than %d bytes", kMaxSnapshotBytes);
    }
    const std::size_t had = out.size();
    out.resize(std::min(kMaxSnapshotBytes, had + std::max(kChunk, bytes.size() * 4)));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    zs.avail_out = static_cast<uInt>(out.size() - had);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(out.size() - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) rc = Z_DATA_ERROR;  // the stream ends early
  } while (rc == Z_OK);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return global::Errorf("zlib error %d: %s", rc, zs.msg != nullptr ? zs.msg : "truncated");
  return out;
}

}  // namespace

global::Result<std::string> DeflateJSON(std::string_view background, bool grid_enabled,
                                        const std::vector<std::string_view>& records, double grid_size) {
  std::size_t size = 64 + background.size();
  for (std::string_view r : records) size += r.size() + 1;
  std::string text;
  text.reserve(size);
  text += "{\"background\":";
  json::AppendString(text, background);
  text += grid_enabled ? ",\"gridEnabled\":true" : ",\"gridEnabled\":false";
  text += ",\"gridSize\":";
  json::AppendFloat(text, grid_size);
  text += ",\"records\":[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].empty()) return global::Errorf("encode snapshot: record %d is empty", i);
    if (i) text += ',';
    text += records[i];
  }
  text += "]}";
  auto z = Compress(text);
  if (!z.ok()) return global::Errorf("compress snapshot: %w", z.error());
  return z;
}

global::Result<SnapshotBody> InflateSnapshot(std::string_view bytes) {
  auto text = Decompress(bytes);
  if (!text.ok()) return global::Errorf("decompress snapshot: %w", text.error());
  auto doc = json::Parse(*text);
  if (!doc.ok()) return global::Errorf("decode snapshot: %w", doc.error());
  if (!doc->is_object()) return global::Errorf("decode snapshot: %s, not an object", doc->type_name());
  SnapshotBody out;
  auto field = [&](const char* key) -> const json::Value* {
    auto it = doc->find(key);
    return it == doc->end() || it->is_null() ? nullptr : &*it;
  };
  if (const json::Value* v = field("background")) {
    if (!v->is_string()) return global::Error::New("decode snapshot: background is not text");
    out.Background = v->get<std::string>();
  }
  if (const json::Value* v = field("gridEnabled")) {
    if (!v->is_boolean()) return global::Error::New("decode snapshot: gridEnabled is not a boolean");
    out.GridEnabled = v->get<bool>();
  }
  if (const json::Value* v = field("gridSize")) {
    if (!v->is_number()) return global::Error::New("decode snapshot: gridSize is not a number");
    out.GridSize = v->get<double>();
  }
  if (const json::Value* v = field("records")) {
    if (!v->is_array()) return global::Error::New("decode snapshot: records is not a list");
    out.Records.reserve(v->size());
    for (const json::Value& r : *v) out.Records.push_back({json::Dump(r)});
  }
  return out;
}

}  // namespace whiteboard
