#pragma once

// The live element texts of boards that agents are writing to, kept between
// their writes. An agent's operation hands the core every live record of the
// board; reading and copying a few thousand rows for each write of a run is
// most of what the operation costs beside the core itself. Every change to a
// board's elements goes through one batch that raises the board's revision,
// so an entry stands for exactly one revision: the agents' own batches carry
// it forward, any other change makes it miss and it is read again.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace whiteboard {

/// One element row as the board orders it: by z-index, then by ID, both in
/// byte order.
struct LiveRow {
  std::string ID;
  std::string ZIndex;
  std::string Text;
};

/// An element a batch wrote: its new order key and text, or that it is gone.
struct WrittenElement {
  std::string ID;
  std::string ZIndex;
  bool Deleted = false;
  std::string Text;
};

inline constexpr std::size_t kLiveCacheBytes = 64u << 20;

class LiveTextCache {
 public:
  explicit LiveTextCache(std::size_t max_bytes = kLiveCacheBytes) : max_bytes_(max_bytes) {}

  /// Appends the board's live texts, comma-separated in board order, when
  /// the cache holds the board at `rev`; false (nothing appended) otherwise.
  bool AppendAt(const std::string& board_id, std::int64_t rev, std::string& out);
  /// Keeps the rows read at `rev`, unless a later revision is held already.
  /// A board larger than the whole cache is not kept.
  void Put(const std::string& board_id, std::int64_t rev, const std::vector<LiveRow>& rows);
  /// A batch moved the board from `from` to `to`: an entry at `from` takes
  /// the written elements and becomes `to`; any other entry is dropped.
  void Advance(const std::string& board_id, std::int64_t from, std::int64_t to,
               const std::vector<WrittenElement>& written);
  void Drop(const std::string& board_id);

  std::size_t Bytes() const;
  std::size_t Boards() const;

 private:
  using Key = std::pair<std::string, std::string>;  // z-index, ID
  struct Entry {
    std::int64_t rev = 0;
    std::map<Key, std::string> texts;
    std::unordered_map<std::string, std::string> z_of;  // ID -> z-index
    std::size_t bytes = 0;
    std::list<std::string>::iterator used;  // place in used_, newest first
  };
  static std::size_t RowBytes(const std::string& id, const std::string& z, const std::string& text) {
    return 2 * id.size() + 2 * z.size() + text.size() + 64;
  }
  void DropLocked(std::unordered_map<std::string, Entry>::iterator it);
  void EvictLocked();

  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> boards_;
  std::list<std::string> used_;
  std::size_t bytes_ = 0;
};

}  // namespace whiteboard
