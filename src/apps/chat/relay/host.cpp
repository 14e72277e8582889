#include "apps/chat/relay/host.hpp"

#include <algorithm>
#include <any>
#include <mutex>
#include <shared_mutex>

#include "apps/chat/records.hpp"
#include "apps/chat/relay/frames.hpp"
#include "externalapi/manager.hpp"
#include "externalapi/types.hpp"

namespace chat {
namespace {

constexpr const char* kRegistered = "registered";
constexpr const char* kPubkey = "pubkey";
constexpr const char* kHandle = "handle";

}  // namespace

std::vector<std::string> RequestedRelayServers(const json::Value& frame) {
  std::vector<std::string> out;
  if (frame::List(frame, "servers")) {
    for (std::string& id : frame::Strings(frame, "servers")) {
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    }
    return out;
  }
  if (std::string id = frame::Str(frame, "serverId"); !id.empty()) out.push_back(std::move(id));
  return out;
}

bool RelayKeyIdentityEnforced(const db::DB& h, const externalapi::WSConnectionAuth& key, std::string_view pubkey) {
  if (key.ID == 0) return false;
  if (!key.Subject.empty()) return key.Subject == pubkey;
  // A hidden key stands for an identity only through its subject; its name
  // proves nothing.
  if (key.Hidden) return false;
  if (pubkey.empty()) return false;
  auto identity = h.First<ChatIdentity>("user_id = ?", {key.UserID});
  return identity.ok() && identity->PublicKey == pubkey;
}

void ResetRelayRegistration(externalapi::WSConnection& conn) {
  std::unique_lock lock(conn.Mu);
  conn.Metadata[kRegistered] = false;
}

bool RelayRegistered(const externalapi::WSConnection& conn) {
  std::shared_lock lock(conn.Mu);
  auto it = conn.Metadata.find(kRegistered);
  if (it == conn.Metadata.end()) return false;
  const bool* b = std::any_cast<bool>(&it->second);
  return b != nullptr && *b;
}

std::string RelayPubkey(const externalapi::WSConnection& conn) {
  std::shared_lock lock(conn.Mu);
  auto it = conn.Metadata.find(kPubkey);
  if (it == conn.Metadata.end()) return {};
  const std::string* s = std::any_cast<std::string>(&it->second);
  return s ? *s : std::string();
}

void MarkRelayRegistered(externalapi::WSConnection& conn, const std::string& pubkey, const std::string& handle) {
  std::unique_lock lock(conn.Mu);
  conn.Metadata[kRegistered] = true;
  conn.Metadata[kPubkey] = pubkey;
  conn.Metadata[kHandle] = handle;
}

std::shared_ptr<externalapi::WSConnection> SharedRelayConn(externalapi::WSConnection& conn) {
  auto* m = externalapi::GetManager();
  if (m == nullptr) return nullptr;
  for (auto& c : m->Sockets().ConnectionsOf(conn.APIKey.ID)) {
    if (c.get() == &conn) return c;
  }
  return nullptr;
}

std::string RelayServerID(const externalapi::WSConnection& conn, const json::Value& frame) {
  if (std::string id = frame::Str(frame, "serverId"); !id.empty()) {
    return conn.HasBoundServer(id) ? id : std::string();
  }
  std::vector<std::string> bound = conn.BoundServers();
  return bound.size() == 1 ? bound.front() : std::string();
}

}  // namespace chat
