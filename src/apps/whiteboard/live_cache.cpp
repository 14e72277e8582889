#include "apps/whiteboard/live_cache.hpp"

namespace whiteboard {

bool LiveTextCache::AppendAt(const std::string& board_id, std::int64_t rev, std::string& out) {
  std::lock_guard lock(mu_);
  auto it = boards_.find(board_id);
  if (it == boards_.end() || it->second.rev != rev) return false;
  Entry& e = it->second;
  used_.splice(used_.begin(), used_, e.used);
  out.reserve(out.size() + e.bytes);
  bool first = true;
  for (const auto& [key, text] : e.texts) {
    if (!first) out += ',';
    first = false;
    out += text;
  }
  return true;
}

void LiveTextCache::Put(const std::string& board_id, std::int64_t rev, const std::vector<LiveRow>& rows) {
  Entry fresh;
  fresh.rev = rev;
  for (const LiveRow& r : rows) {
    fresh.bytes += RowBytes(r.ID, r.ZIndex, r.Text);
    fresh.z_of[r.ID] = r.ZIndex;
    fresh.texts[{r.ZIndex, r.ID}] = r.Text;
  }
  std::lock_guard lock(mu_);
  auto it = boards_.find(board_id);
  if (it != boards_.end()) {
    if (it->second.rev >= rev) return;
    DropLocked(it);
  }
  if (fresh.bytes > max_bytes_) return;
  used_.push_front(board_id);
  fresh.used = used_.begin();
  bytes_ += fresh.bytes;
  boards_.emplace(board_id, std::move(fresh));
  EvictLocked();
}

void LiveTextCache::Advance(const std::string& board_id, std::int64_t from, std::int64_t to,
                            const std::vector<WrittenElement>& written) {
  std::lock_guard lock(mu_);
  auto it = boards_.find(board_id);
  if (it == boards_.end()) return;
  if (it->second.rev != from) {
    DropLocked(it);
    return;
  }
  Entry& e = it->second;
  bytes_ -= e.bytes;
  for (const WrittenElement& w : written) {
    if (auto old = e.z_of.find(w.ID); old != e.z_of.end()) {
      auto t = e.texts.find({old->second, w.ID});
      if (t != e.texts.end()) {
        e.bytes -= RowBytes(w.ID, old->second, t->second);
        e.texts.erase(t);
      }
      e.z_of.erase(old);
    }
    if (w.Deleted) continue;
    e.bytes += RowBytes(w.ID, w.ZIndex, w.Text);
    e.z_of[w.ID] = w.ZIndex;
    e.texts[{w.ZIndex, w.ID}] = w.Text;
  }
  e.rev = to;
  bytes_ += e.bytes;
  used_.splice(used_.begin(), used_, e.used);
  if (e.bytes > max_bytes_) {
    DropLocked(it);
    return;
  }
  EvictLocked();
}

void LiveTextCache::Drop(const std::string& board_id) {
  std::lock_guard lock(mu_);
  if (auto it = boards_.find(board_id); it != boards_.end()) DropLocked(it);
}

std::size_t LiveTextCache::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t LiveTextCache::Boards() const {
  std::lock_guard lock(mu_);
  return boards_.size();
}

void LiveTextCache::DropLocked(std::unordered_map<std::string, Entry>::iterator it) {
  bytes_ -= it->second.bytes;
  used_.erase(it->second.used);
  boards_.erase(it);
}

// Least recently used boards go first, the one just used last of all.
void LiveTextCache::EvictLocked() {
  while (bytes_ > max_bytes_ && boards_.size() > 1) DropLocked(boards_.find(used_.back()));
}

}  // namespace whiteboard
