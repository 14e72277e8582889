#include "apps/agents/tools/tracker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "apps/agents/tools/internal/fsops.hpp"
#include "apps/agents/tools/scope.hpp"
#include "crypto/digest.hpp"
#include "files/confined.hpp"
#include "global/format.hpp"

namespace agents::tools {
namespace {

std::int64_t ModNano(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The hash of the file, or an error when it cannot be opened or read.
global::Result<std::string> HashFile(const agentcore::DirHandle& root, std::string_view rel) {
  auto fd = fsops::Open(root, rel, O_RDONLY);
  if (!fd.ok()) return fd.error();
  return HashContent(fd->Get());
}

}  // namespace

global::Result<std::string> HashContent(int fd) {
  crypto::Sha256Stream h;
  std::string buf(64 * 1024, '\0');
  std::size_t left = kHashCap;
  while (left > 0) {
    const ssize_t n = ::read(fd, buf.data(), std::min(left, buf.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::MakePathError("read", "", errno);
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    left -= static_cast<std::size_t>(n);
  }
  return h.FinishHex();
}

global::Error ReadStateTracker::Record(const std::string& session, std::string_view root_path, std::string_view rel,
                                       const agentcore::DirHandle& root) {
  auto st = fsops::Stat(root, rel);
  if (!st.ok()) return st.error();
  auto hash = HashFile(root, rel);
  ReadState s{.Size = st->st_size, .ModNano = ModNano(*st), .Hash = hash.ok() ? *hash : std::string()};
  std::lock_guard lock(mu_);
  per_id_[session][ScopeKey(root_path, rel)] = std::move(s);
  return {};
}

global::Error ReadStateTracker::Check(const std::string& session, std::string_view root_path, std::string_view rel,
                                      const agentcore::DirHandle& root) {
  auto st = fsops::Stat(root, rel);
  if (!st.ok()) return st.error();
  const std::string key = ScopeKey(root_path, rel);
  ReadState prev;
  {
    std::lock_guard lock(mu_);
    auto s = per_id_.find(session);
    auto e = s == per_id_.end() ? std::map<std::string, ReadState>::iterator() : s->second.find(key);
    if (s == per_id_.end() || e == s->second.end())
      return global::Errorf("%s exists but was never read in this session — read it with the read tool, then retry",
                            rel);
    prev = e->second;
  }
  const std::int64_t size = st->st_size, mod = ModNano(*st);
  if (size == prev.Size && mod == prev.ModNano) {
    if (prev.Hash.empty()) return {};
    auto fd = fsops::Open(root, rel, O_RDONLY);
    if (!fd.ok()) return global::Errorf("%s cannot be verified — re-read it", rel);
    auto h = HashContent(fd->Get());
    if (h.ok() && *h != prev.Hash)
      return global::Errorf("%s changed since it was last read — re-read it before writing", rel);
    return {};
  }
  const auto moved = [&] {
    return global::Errorf("%s changed since it was last read (size/mtime moved) — re-read it before writing", rel);
  };
  if (prev.Hash.empty()) return moved();
  auto fd = fsops::Open(root, rel, O_RDONLY);
  if (!fd.ok()) return global::Errorf("%s changed since last read and cannot be verified — re-read it", rel);
  auto h = HashContent(fd->Get());
  if (!h.ok() || *h != prev.Hash) return moved();
  std::lock_guard lock(mu_);
  per_id_[session][key] = ReadState{.Size = size, .ModNano = mod, .Hash = prev.Hash};
  return {};
}

void ReadStateTracker::ReleaseSession(const std::string& session) {
  std::lock_guard lock(mu_);
  per_id_.erase(session);
}

void ReadStateTracker::RecordRemote(const std::string& session, const std::string& key, std::int64_t size,
                                    std::int64_t mod_nano, std::string hash) {
  std::lock_guard lock(mu_);
  per_id_[session][key] = ReadState{.Size = size, .ModNano = mod_nano, .Hash = std::move(hash)};
}

global::Error ReadStateTracker::CheckRemote(const std::string& session, const std::string& key, std::string_view rel,
                                            std::int64_t size, std::int64_t mod_nano, std::string_view content) {
  ReadState prev;
  {
    std::lock_guard lock(mu_);
    auto s = per_id_.find(session);
    if (s == per_id_.end() || !s->second.contains(key))
      return global::Errorf("%s exists but was never read in this session — read it with the read tool, then retry",
                            rel);
    prev = s->second.at(key);
  }
  if (!prev.Hash.empty()) {
    std::string h = crypto::Sha256Hex(content);
    if (h != prev.Hash) return global::Errorf("%s changed since it was last read — re-read it before writing", rel);
    RecordRemote(session, key, size, mod_nano, prev.Hash);
  }
  return {};
}

void ReadStateTracker::ReleaseRemote(const std::string& session, const std::string& key) {
  std::lock_guard lock(mu_);
  auto s = per_id_.find(session);
  if (s != per_id_.end()) s->second.erase(key);
}

std::pair<ReadState, bool> ReadStateTracker::Lookup(const std::string& session, const std::string& key) const {
  std::lock_guard lock(mu_);
  auto s = per_id_.find(session);
  if (s == per_id_.end()) return {{}, false};
  auto e = s->second.find(key);
  if (e == s->second.end()) return {{}, false};
  return {e->second, true};
}

global::Error CheckSignal(const context::Context& signal) {
  if (global::Error err = signal.Err()) return global::Error::Wrap(err, "cancelled");
  return {};
}

std::pair<std::string_view, bool> LimitLines(std::string_view b, std::int64_t n) {
  std::size_t pos = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    const std::size_t nl = b.find('\n', pos);
    if (nl == std::string_view::npos) return {b, false};
    if (k == n - 1) {
      std::string_view rest = b.substr(nl + 1);
      return {b.substr(0, nl), rest.size() >= 2 || (rest.size() == 1 && rest[0] != '\n')};
    }
    pos = nl + 1;
  }
  return {b, false};
}

std::int64_t LineCount(std::string_view b) {
  if (b.empty()) return 0;
  std::int64_t n = 0;
  for (char c : b) n += c == '\n';
  return n + (b.back() != '\n' ? 1 : 0);
}

}  // namespace agents::tools
