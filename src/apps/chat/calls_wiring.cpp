// The calls' room in the chat app. The core sees the app through a CallEnv:
// channels, permissions and handles from the store, the mesh cap from the
// settings, members reached over their relay connections to this host or in
// their browsers here. The routes get the store, the member check, a user's
// identity key and the direct-message checks, as functions over the app's
// own.
#include <set>

#include "apps/chat/calls/room.hpp"
#include "apps/chat/channels.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/read_state.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/server_settings.hpp"
#include "apps/chat/settings.hpp"
#include "ws/ws.hpp"

namespace chat {
namespace {

class ChatCallEnv final : public CallEnv {
 public:
  explicit ChatCallEnv(const ChatApp& app) : app_(app) {}

  std::optional<CallChannel> Channel(const std::string& server, const std::string& channel) const override {
    auto ch = app_.Store().First<ChatChannel>("id = ? AND server_id = ?", {channel, server});
    if (!ch.ok()) return std::nullopt;
    return CallChannel{.name = ch->Name, .voice = ch->Type == "voice"};
  }
  bool HasPerm(const std::string& pubkey, const std::string& server, const std::string& channel,
               std::int64_t bit) const override {
    if (pubkey.empty() || server.empty()) return false;
    return PubkeyHasPerm(app_.Store(), pubkey, server, channel, bit);
  }
  bool UserMayView(std::uint64_t user, const std::string& server, const std::string& channel) const override {
    return (UserPermissionBits(app_.Store(), user, server, channel) & perm::kViewChannel) != 0;
  }
  std::string HandleFor(const std::string& server, const std::string& pubkey) const override {
    return MemberHandleFor(app_.Store(), server, pubkey);
  }
  bool ServerCallsEnabled(const std::string& server) const override {
    return ServerSettingBool(app_.Store(), server, "callsEnabled");
  }
  int MeshMaxSetting() const override {
    return static_cast<int>(conf::Instance(kAppID).Get(0, kMeshMaxParticipants));
  }
  json::Value IceServersFor(const std::string& pubkey) const override { return app_.Ice().IceServersFor(pubkey); }
  json::Value StunServers() const override {
    json::Value out = json::Value::array();
    for (const auto& e : app_.Ice().IceServersFor("")) {
      if (!e.contains("username")) out.push_back(e);
    }
    return out;
  }
  std::map<std::string, std::string> AvatarURLs(const std::string& server,
                                                const std::vector<std::string>& keys) const override {
    std::map<std::string, std::string> out;
    const db::DB h = app_.Store();
    if (keys.empty()) return out;
    std::map<std::string, ChatMemberProfile> profiles;
    std::map<std::string, std::string> identity_avatars;
    for (const std::string& k : keys) {
      if (auto p = h.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, k}); p.ok()) profiles[k] = *p;
      if (auto id = h.First<ChatIdentity>("public_key = ?", {k}); id.ok()) identity_avatars[k] = id->Avatar;
    }
    for (const std::string& k : keys) {
      auto p = profiles.find(k);
      if (p != profiles.end() && !p->second.AvatarBlobID.empty()) {
        out[k] = "/api/chat/servers/" + server + "/members/" + k + "/avatar/" + p->second.AvatarBlobID;
      } else if (auto a = identity_avatars.find(k); a != identity_avatars.end() && !a->second.empty()) {
        out[k] = "/api/chat/identity/avatar/" + a->second;
      } else if (p != profiles.end() && !p->second.IdentityAvatar.empty()) {
        out[k] = "/api/chat/servers/" + server + "/members/" + k + "/identity-avatar/" + p->second.IdentityAvatar;
      }
    }
    return out;
  }
  std::vector<CallLocalMember> LocalMembers(const std::string& server) const override {
    std::vector<CallLocalMember> out;
    auto r = app_.Store().Query(
        "SELECT i.user_id, i.public_key FROM chat_identities i JOIN chat_members m ON m.pubkey = i.public_key "
        "WHERE m.server_id = ? AND m.removed_at IS NULL ORDER BY i.user_id",
        {server});
    if (!r.ok()) return out;
    for (const auto& row : r->rows) {
      out.push_back({.user_id = static_cast<std::uint64_t>(row[0].Int()), .pubkey = row[1].Text()});
    }
    return out;
  }
  std::vector<std::string> OnlinePubkeys(const std::string& server) const override {
    return app_.Presence().OnlinePubkeys(server);
  }
  void WriteToPeer(const std::string& server, const std::string& pubkey, const std::string& text) const override {
    if (auto p = app_.Presence().GetPeer(server, pubkey)) (void)p->WriteAll(text);
  }
  void PushToUser(std::uint64_t user, const json::Value& frame) const override {
    (void)ws::UserMsg{.UserIDs = {user}, .Event = "chat-call-event", .Data = frame}.Send();
  }
  bool HasPresence(const std::string& pubkey) const override { return app_.Presence().FindPeer(pubkey) != nullptr; }
  std::uint64_t LocalUserOf(const std::string& pubkey) const override {
    if (pubkey.empty()) return 0;
    auto id = app_.Store().First<ChatIdentity>("public_key = ?", {pubkey});
    return id.ok() ? id->UserID : 0;
  }
  std::vector<std::uint64_t> OnlineUsers() const override { return ws::Connections().ListIDs(); }
  std::vector<std::string> IdentityKeysOf(std::uint64_t user) const override {
    std::vector<std::string> out;
    if (auto ids = app_.Store().Find<ChatIdentity>("user_id = ?", {user}); ids.ok()) {
      for (const auto& i : *ids) out.push_back(i.PublicKey);
    }
    return out;
  }
  std::string SharedServer(const std::string& a, const std::string& b) const override {
    auto r = app_.Store().Query(
        "SELECT x.server_id FROM chat_members x JOIN chat_members y ON y.server_id = x.server_id "
        "WHERE x.pubkey = ? AND y.pubkey = ? AND x.removed_at IS NULL AND y.removed_at IS NULL",
        {a, b});
    if (!r.ok() || r->rows.empty()) return "";
    return r->rows.front()[0].Text();
  }
  void WriteToAllConns(const std::string& pubkey, const std::string& text) const override {
    for (const auto& p : app_.Presence().AllPeers(pubkey)) (void)p->WriteAll(text);
  }
  std::vector<std::string> RemoteServersOf(const std::string& pubkey) const override {
    std::vector<std::string> out;
    for (const auto& p : app_.Presence().AllPeers(pubkey)) {
      if (!p->HasConns() && !p->server_id.empty()) out.push_back(p->server_id);
    }
    return out;
  }
  bool SendToHost(const std::string& server, std::uint64_t user, const json::Value& frame) const override {
    RelayClientManager* m = app_.Relays();
    return m != nullptr && m->SendToHostForUser(server, user, frame);
  }

 private:
  const ChatApp& app_;
};

}  // namespace

std::unique_ptr<CallEnv> MakeChatCallEnv(const ChatApp& app) { return std::make_unique<ChatCallEnv>(app); }

std::unique_ptr<calls::Room> ChatApp::MakeCallsRoom() {
  calls::Env env{
      // The store is opened at set-up, after the room is made; it is read at
      // each call.
      .store = [this] { return store_; },
      .require_server_member = [](const db::DB& h, web::Ctx& c, std::string_view server) {
        return RequireServerMember(h, c, server);
      },
      .identity_pubkey = [](const db::DB& h, std::uint64_t uid) { return IdentityPubkeyFor(h, uid); },
      .conversation_peer = [this](std::uint64_t user, const std::string& id) {
        return dm_call_gate_.conversation_peer(user, id);
      },
      .dm_blocked = [this](const std::string& a, const std::string& b) { return dm_call_gate_.blocked(a, b); },
  };
  return std::make_unique<calls::Room>(*call_env_, std::move(env));
}

}  // namespace chat
