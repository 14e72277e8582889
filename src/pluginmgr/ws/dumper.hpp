#pragma once
// A traffic dump of the plugin stream connections: one JSON line per frame
// ({"ts","connectionId","url","direction","frameType","bytes","text" or
// "binaryBase64"}). One dumper may serve every connection; its lock keeps
// each line whole.
//
//   auto d = ws::WSDumper::OpenFile(dir / "ws-dump.jsonl");  // mode 0600
//   manager.SetDumper(*d);

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "global/error.hpp"

namespace pluginmgr::ws {

/// Frame types as on the wire.
inline constexpr int kTextFrame = 1;
inline constexpr int kBinaryFrame = 2;
inline constexpr int kCloseFrame = 8;
inline constexpr int kPingFrame = 9;
inline constexpr int kPongFrame = 10;

class WSDumper {
 public:
  /// Writes one whole line per call; a failed write is ignored.
  using Writer = std::function<void(std::string_view line)>;
  explicit WSDumper(Writer w) : w_(std::move(w)) {}

  /// Opens `path` for appending, creating it with mode 0600 (frames carry
  /// exchange credentials); an existing file's mode is narrowed to 0600.
  static global::Result<std::shared_ptr<WSDumper>> OpenFile(const std::filesystem::path& path);

  void DumpIn(std::string_view connection_id, std::string_view url, int frame_type, std::string_view payload);
  void DumpOut(std::string_view connection_id, std::string_view url, int frame_type, std::string_view payload);

  /// The record of one frame as written (without the line feed); for tests.
  static std::string Record(std::string_view direction, std::string_view connection_id, std::string_view url,
                            int frame_type, std::string_view payload);

 private:
  void Write(std::string_view direction, std::string_view connection_id, std::string_view url, int frame_type,
             std::string_view payload);
  std::mutex mu_;
  Writer w_;
};

}  // namespace pluginmgr::ws
