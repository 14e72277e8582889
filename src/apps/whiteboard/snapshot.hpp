#pragma once
// The snapshot of a version: one raw DEFLATE stream (no zlib or gzip
// wrapper, no checksum) of the compact JSON object
// {"background":…,"gridEnabled":…,"gridSize":…,"records":[…]}, keys in that
// order, the records being the element objects as the store holds them.

#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "global/json.hpp"

namespace whiteboard {

/// The most bytes a snapshot inflates to: the board limit of element JSON
/// with room for the envelope. A stream that inflates to more is refused.
inline constexpr std::size_t kMaxSnapshotBytes = 32u * 1024 * 1024;

struct SnapshotBody {
  std::string Background;
  bool GridEnabled = false;
  double GridSize = 0;
  std::vector<json::Raw> Records;
};

/// The snapshot bytes of a board. `records` are stored element texts (the
/// store's stable JSON form) and go in unchanged. Failures wrap "encode
/// snapshot: %w" or "compress snapshot: %w".
global::Result<std::string> DeflateJSON(std::string_view background, bool grid_enabled,
                                        const std::vector<std::string_view>& records, double grid_size);

/// The content of snapshot bytes; unknown keys are ignored and missing keys
/// read as zero values. Failures wrap "decompress snapshot: %w" or "decode
/// snapshot: %w".
global::Result<SnapshotBody> InflateSnapshot(std::string_view bytes);

}  // namespace whiteboard
