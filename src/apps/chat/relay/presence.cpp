#include "apps/chat/relay/presence.hpp"

#include <algorithm>
#include <mutex>

#include "apps/chat/relay/frames.hpp"
#include "externalapi/types.hpp"
#include "web/websocket.hpp"

namespace chat {

RelayPeer::RelayPeer(std::string server, std::string key, std::string handle, std::string avatar,
                     std::string emoji, std::vector<RelayConn> conns)
    : server_id(std::move(server)),
      pubkey(std::move(key)),
      conns_(std::move(conns)),
      handle_(std::move(handle)),
      avatar_hash_(std::move(avatar)),
      emoji_pack_hash_(std::move(emoji)) {}

std::string RelayPeer::AvatarHash() const {
  std::shared_lock lock(mu_);
  return avatar_hash_;
}

std::string RelayPeer::EmojiPackHash() const {
  std::shared_lock lock(mu_);
  return emoji_pack_hash_;
}

void RelayPeer::SetAvatarHash(std::string hash) {
  std::unique_lock lock(mu_);
  avatar_hash_ = std::move(hash);
}

void RelayPeer::SetEmojiPackHash(std::string hash) {
  std::unique_lock lock(mu_);
  emoji_pack_hash_ = std::move(hash);
}

std::string RelayPeer::Handle() const {
  std::shared_lock lock(mu_);
  return handle_;
}

bool RelayPeer::HasConns() const {
  std::shared_lock lock(mu_);
  return !conns_.empty();
}

global::Error RelayPeer::WriteAll(std::string_view frame) const {
  // The writes run on a copy: a connection that is slow to take a frame
  // must not keep the peer's lock (and so every change of its connections).
  global::Error first;
  for (const RelayConn& c : SnapshotConns()) {
    if (auto err = frame::WriteRelayMessage(c.get(), frame); err && !first) first = err;
  }
  return first;
}

RelayConn RelayPeer::FirstConn() const {
  std::shared_lock lock(mu_);
  return conns_.empty() ? nullptr : conns_.front();
}

std::vector<RelayConn> RelayPeer::SnapshotConns() const {
  std::shared_lock lock(mu_);
  return conns_;
}

void PresenceRegistry::AddPeer(PeerPtr p) {
  if (!p) return;
  std::unique_lock lock(mu_);
  auto& inner = peers_[p->server_id];
  auto it = inner.find(p->pubkey);
  if (it == inner.end()) {
    inner.emplace(p->pubkey, std::move(p));
    return;
  }
  RelayPeer& have = *it->second;
  if (&have == p.get()) return;
  std::vector<RelayConn> add;
  std::string handle;
  {
    std::shared_lock theirs(p->mu_);
    add = p->conns_;
    handle = p->handle_;
  }
  std::unique_lock entry(have.mu_);
  have.handle_ = std::move(handle);
  if (!add.empty() && std::find(have.conns_.begin(), have.conns_.end(), add.front()) == have.conns_.end()) {
    have.conns_.insert(have.conns_.end(), add.begin(), add.end());
  }
}

void PresenceRegistry::RemovePeer(std::string_view server_id, std::string_view pubkey) {
  std::unique_lock lock(mu_);
  auto s = peers_.find(server_id);
  if (s == peers_.end()) return;
  if (auto it = s->second.find(pubkey); it != s->second.end()) s->second.erase(it);
  if (s->second.empty()) peers_.erase(s);
}

void PresenceRegistry::RemovePeerIfNoConns(std::string_view server_id, std::string_view pubkey) {
  std::unique_lock lock(mu_);
  auto s = peers_.find(server_id);
  if (s == peers_.end()) return;
  auto it = s->second.find(pubkey);
  if (it == s->second.end()) return;
  {
    std::unique_lock entry(it->second->mu_);
    if (!it->second->conns_.empty()) return;
  }
  s->second.erase(it);
  if (s->second.empty()) peers_.erase(s);
}

bool PresenceRegistry::RemovePeerConn(std::string_view server_id, std::string_view pubkey,
                                      const externalapi::WSConnection* conn) {
  std::unique_lock lock(mu_);
  auto s = peers_.find(server_id);
  if (s == peers_.end()) return false;
  auto it = s->second.find(pubkey);
  if (it == s->second.end()) return false;
  bool now_empty = false;
  {
    RelayPeer& p = *it->second;
    std::unique_lock entry(p.mu_);
    auto gone = std::remove_if(p.conns_.begin(), p.conns_.end(), [&](const RelayConn& c) { return c.get() == conn; });
    if (gone == p.conns_.end()) return false;
    p.conns_.erase(gone, p.conns_.end());
    now_empty = p.conns_.empty();
  }
  if (now_empty) {
    s->second.erase(it);
    if (s->second.empty()) peers_.erase(s);
  }
  return true;
}

void PresenceRegistry::RemovePeerFromAllServers(std::string_view pubkey) {
  std::unique_lock lock(mu_);
  for (auto s = peers_.begin(); s != peers_.end();) {
    if (auto it = s->second.find(pubkey); it != s->second.end()) s->second.erase(it);
    s = s->second.empty() ? peers_.erase(s) : std::next(s);
  }
}

std::vector<std::string> PresenceRegistry::OnlinePubkeys(std::string_view server_id) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  if (auto s = peers_.find(server_id); s != peers_.end()) {
    for (const auto& [key, _] : s->second) out.push_back(key);
  }
  return out;
}

PresenceRegistry::PeerPtr PresenceRegistry::GetPeer(std::string_view server_id, std::string_view pubkey) const {
  std::shared_lock lock(mu_);
  auto s = peers_.find(server_id);
  if (s == peers_.end()) return nullptr;
  auto it = s->second.find(pubkey);
  return it == s->second.end() ? nullptr : it->second;
}

PresenceRegistry::PeerPtr PresenceRegistry::FindPeer(std::string_view pubkey) const {
  std::shared_lock lock(mu_);
  for (const auto& [_, inner] : peers_) {
    if (auto it = inner.find(pubkey); it != inner.end()) return it->second;
  }
  return nullptr;
}

std::vector<PresenceRegistry::PeerPtr> PresenceRegistry::AllPeers(std::string_view pubkey) const {
  std::shared_lock lock(mu_);
  std::vector<PeerPtr> out;
  for (const auto& [_, inner] : peers_) {
    if (auto it = inner.find(pubkey); it != inner.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<PresenceRegistry::PeerPtr> PresenceRegistry::ServerPeers(std::string_view server_id) const {
  std::shared_lock lock(mu_);
  std::vector<PeerPtr> out;
  if (auto s = peers_.find(server_id); s != peers_.end()) {
    for (const auto& [_, p] : s->second) out.push_back(p);
  }
  return out;
}

void PresenceRegistry::EachPeer(
    const std::function<void(const std::string&, const std::string&, const PeerPtr&)>& fn) const {
  std::shared_lock lock(mu_);
  for (const auto& [server, inner] : peers_) {
    for (const auto& [key, p] : inner) fn(server, key, p);
  }
}

std::size_t PresenceRegistry::ServerCount() const {
  std::shared_lock lock(mu_);
  return peers_.size();
}

RelayWriteLanes::RelayWriteLanes(std::size_t threads) : pool_(threads, 1024) {}

RelayWriteLanes::~RelayWriteLanes() { Stop(); }

void RelayWriteLanes::Stop() { pool_.Stop(); }

bool RelayWriteLanes::Queue(const RelayConn& conn, std::function<void()> step) {
  if (!conn || !step) return false;
  std::lock_guard lock(mu_);
  auto [it, fresh] = lanes_.try_emplace(conn.get(), Lane{conn, {}});
  if (!fresh) {
    // A lane that is there is being drained; its worker takes the step.
    if (it->second.steps.size() >= kMaxLaneSteps) return false;
    it->second.steps.push_back(std::move(step));
    return true;
  }
  it->second.steps.push_back(std::move(step));
  if (pool_.Submit([this, key = conn.get()] { Drain(key); })) return true;
  lanes_.erase(it);
  return false;
}

bool RelayWriteLanes::QueueWrite(const RelayConn& conn, std::string frame) {
  return Queue(conn, [conn, f = std::move(frame)] { (void)frame::WriteRelayMessage(conn.get(), f); });
}

bool RelayWriteLanes::WriteNow(const RelayConn& conn, std::string_view frame) {
  if (!conn) return false;
  {
    std::lock_guard lock(mu_);
    if (lanes_.contains(conn.get())) return false;
  }
  std::unique_lock writer(conn->WriteMu, std::try_to_lock);
  if (!writer.owns_lock()) return false;
  if (conn->RawConn) (void)conn->RawConn->Send(std::string(frame), web::WsType::kText);
  return true;
}

void RelayWriteLanes::Drain(const externalapi::WSConnection* key) {
  for (;;) {
    std::function<void()> step;
    {
      std::lock_guard lock(mu_);
      auto it = lanes_.find(key);
      if (it == lanes_.end()) return;
      if (it->second.steps.empty()) {
        lanes_.erase(it);
        return;
      }
      step = std::move(it->second.steps.front());
      it->second.steps.pop_front();
    }
    // A step that throws must not leave its lane without a worker.
    try {
      step();
    } catch (...) {
    }
  }
}

}  // namespace chat
