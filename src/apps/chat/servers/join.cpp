#include "apps/chat/servers/join.hpp"

#include <chrono>

#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/text.hpp"
#include "enc/enc.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "httpclient/client.hpp"

namespace chat {
namespace {

using internal::Log;

constexpr std::size_t kSentenceMax = 200;
constexpr std::uint64_t kRedeemReplyCap = 1 << 20;
constexpr auto kRedeemTimeout = std::chrono::seconds(15);

}  // namespace

std::string HostRejectionMessage(std::string_view msg, const std::string& data_json) {
  std::string sentence(msg);
  if (sentence.empty()) {
    auto data = json::Parse(data_json);
    if (data.ok() && data->is_string()) sentence = data->get<std::string>();
  }
  if (sentence.empty()) return "invite redemption rejected by host";
  // Whole code points only.
  std::size_t cut = 0, points = 0;
  while (cut < sentence.size() && points < kSentenceMax) {
    ++cut;
    while (cut < sentence.size() && (static_cast<unsigned char>(sentence[cut]) & 0xC0) == 0x80) ++cut;
    ++points;
  }
  return json::ValidUTF8(sentence.substr(0, cut));
}

global::Result<HostRedeemOutcome> RedeemInviteAtHost(std::string_view base, std::string_view code,
                                                     const RedeemRequest& req) {
  json::Value body = {{"identityPubkey", req.IdentityPubkey},
                      {"x25519Pubkey", req.X25519Pubkey},
                      {"client", std::string(kPeerClient)},
                      {"dmsEnabled", req.DMsEnabled},
                      {"friendReqEnabled", req.FriendReqEnabled}};
  if (!req.Handle.empty()) body["handle"] = req.Handle;
  if (!req.AccountName.empty()) body["accountName"] = req.AccountName;
  if (!req.DisplayName.empty()) body["displayName"] = req.DisplayName;
  httpclient::StdHTTPClient client({.timeout = kRedeemTimeout,
                                    .follow_redirects = false,
                                    .max_response_bytes = kRedeemReplyCap,
                                    .public_addresses_only = true});
  httpclient::HTTPRequest r{.method = "POST",
                            .url = global::Sprintf("%s/extapi/chat/v1/invite/%s/redeem", std::string(base),
                                                   std::string(code)),
                            .body = body.dump()};
  r.headers.Set("Content-Type", "application/json");
  auto resp = client.Send(std::move(r));
  if (!resp.ok()) return global::Errorf("redeem request failed: %w", resp.error());
  auto envelope = json::Parse(resp->body);
  if (!envelope.ok()) return global::Errorf("parse redeem response: %w", envelope.error());
  if (!envelope->is_object() || !envelope->contains("result") || !(*envelope)["result"].is_boolean()) {
    return global::Errorf("parse redeem response: not a reply envelope");
  }
  const json::Value data = json::ValueOr(*envelope, "data", json::Value());
  HostRedeemOutcome out;
  if (!(*envelope)["result"].get<bool>()) {
    out.rejected = HostRejectionMessage(json::StringOr(*envelope, "msg"), data.dump());
    return out;
  }
  RedeemResult redeemed;
  if (auto err = rec::FromJSONValue(data, redeemed)) return global::Errorf("parse redeem data: %w", err);
  out.redeemed = std::move(redeemed);
  return out;
}

namespace {

// The user's own copy: created, or changed under the version rules. The
// update names the row as it was read, so a store that raced this one (a
// rotation frame and a fetch's answer) is read again, never overwritten.
global::Error StoreUserChannelKey(const db::DB& h, std::uint64_t user_id, const std::string& server,
                                  const std::string& channel, const std::string& sealed, std::int64_t version,
                                  global::Time now) {
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto row = h.First<ChatUserChannelKey>("channel_id = ? AND user_id = ?", {channel, user_id});
    if (!row.ok()) {
      if (!row.error().Is(global::errs::kNotFound)) return global::Errorf("load: %w", row.error());
      ChatUserChannelKey fresh{.ServerID = server, .ChannelID = channel, .UserID = user_id, .ChannelKeyEnc = sealed,
                               .KeyVersion = version > 0 ? version : 1, .CreatedAt = now, .UpdatedAt = now};
      auto err = h.Insert(fresh);
      if (!err) return {};
      if (!err.Is(db::kUniqueViolation)) return global::Errorf("insert: %w", err);
      continue;  // stored meanwhile: the rules apply to that row
    }
    if (version > 0 && row->KeyVersion > version) return {};  // a late frame never rolls a key back
    std::string prev = row->PrevChannelKeyEnc;
    std::int64_t prev_version = row->PrevKeyVersion;
    if (version > 0 && version > row->KeyVersion && !row->ChannelKeyEnc.empty()) {
      prev = row->ChannelKeyEnc;
      prev_version = row->KeyVersion;
    }
    auto n = h.Exec(
        "UPDATE chat_user_channel_keys SET channel_key_enc = ?, key_version = ?, prev_channel_key_enc = ?, "
        "prev_key_version = ?, updated_at = ? WHERE id = ? AND key_version = ? AND channel_key_enc = ?",
        {sealed, version > 0 ? version : row->KeyVersion, prev, prev_version, now, row->ID, row->KeyVersion,
         row->ChannelKeyEnc});
    if (!n.ok()) return global::Errorf("update: %w", n.error());
    if (*n > 0) return {};
  }
  return global::Errorf("the row changed under each of %d attempts", kAttempts);
}

}  // namespace

void StoreWrappedChannelKey(const db::DB& h, std::uint64_t user_id, std::string_view server_id,
                            std::string_view channel_id, std::string_view name, std::string_view wrapped,
                            std::int64_t version) {
  auto sealed = enc::ForUser(user_id)->Encrypt(wrapped);
  if (!sealed.ok()) return Log().Errorf("Failed to encrypt wrapped channel key: %v", sealed.error());
  const std::string server(server_id), channel(channel_id);
  const global::Time now = global::Time::Now();
  // The channel row is shared by every local member, so it keeps its name
  // and the newest key generation heard of (never lowered, as the roster
  // keeps it) but no member's key: its sealed key columns are no longer
  // written here. What older versions stored there stays the fallback of a
  // member without a key of its own, and the owner's key of a channel
  // hosted here is never touched.
  auto row = h.First<ChatChannel>("id = ? AND server_id = ?", {channel, server});
  if (!row.ok()) {
    if (!row.error().Is(global::errs::kNotFound)) {
      return Log().Errorf("Failed to load channel for key storage: %v", row.error());
    }
    ChatChannel ch{.ID = channel, .ServerID = server, .Name = std::string(name),
                   .KeyVersion = version > 0 ? version : 1, .CreatedAt = now, .UpdatedAt = now};
    if (auto err = h.Insert(ch); err && !err.Is(db::kUniqueViolation)) {
      return Log().Errorf("Failed to store channel of a wrapped key: %v", err);
    }
  } else {
    if (version > 0 && version > row->KeyVersion) {
      auto n = h.Exec("UPDATE chat_channels SET key_version = ?, updated_at = ? WHERE id = ? AND server_id = ? AND "
                      "key_version < ?",
                      {version, now, channel, server, version});
      if (!n.ok()) Log().Errorf("Failed to raise channel key version: %v", n.error());
    }
    if (!name.empty() && row->Name.empty()) {
      auto n = h.Exec("UPDATE chat_channels SET name = ?, updated_at = ? WHERE id = ? AND server_id = ? AND name = ''",
                      {std::string(name), now, channel, server});
      if (!n.ok()) Log().Errorf("Failed to name channel of a wrapped key: %v", n.error());
    }
  }
  if (auto err = StoreUserChannelKey(h, user_id, server, channel, *sealed, version, now)) {
    Log().Errorf("Failed to store wrapped channel key of user %d: %v", user_id, err);
  }
}

global::Result<std::int64_t> PurgeUserChannelKeys(const db::DB& h, std::uint64_t user_id, std::string_view server_id) {
  return h.Exec("DELETE FROM chat_user_channel_keys WHERE server_id = ? AND user_id = ?",
                {std::string(server_id), user_id});
}

void StoreRelayCredentials(const db::DB& h, std::uint64_t user_id, std::string_view server_id,
                           std::string_view key, std::string_view secret) {
  auto sealed = enc::ForUser(user_id)->Encrypt(global::Sprintf("%s|%s", std::string(key), std::string(secret)));
  if (!sealed.ok()) return Log().Errorf("Failed to encrypt relay credentials: %v", sealed.error());
  const global::Time now = global::Time::Now();
  auto n = h.Exec(
      "UPDATE chat_relay_creds SET creds_enc = ?, leave_pending = ?, updated_at = ? WHERE server_id = ? AND user_id = ?",
      {*sealed, false, now, std::string(server_id), user_id});
  if (!n.ok()) return Log().Errorf("Failed to update relay credentials: %v", n.error());
  if (*n > 0) return;
  ChatRelayCred row{.ServerID = std::string(server_id), .UserID = user_id, .CredsEnc = *sealed, .CreatedAt = now,
                    .UpdatedAt = now};
  if (auto err = h.Insert(row)) Log().Errorf("Failed to store relay credentials: %v", err);
}

std::string LoadRelayCreds(const db::DB& h, std::uint64_t user_id, const ChatServer& server) {
  const auto enc = enc::ForUser(user_id);
  auto row = h.First<ChatRelayCred>("server_id = ? AND user_id = ?", {server.ID, user_id});
  if (row.ok()) {
    if (auto opened = enc->Decrypt(row->CredsEnc); opened.ok()) return *opened;
  }
  if (!server.RelayCredsEnc.empty()) {
    if (auto opened = enc->Decrypt(server.RelayCredsEnc); opened.ok()) return *opened;
  }
  return {};
}

}  // namespace chat
