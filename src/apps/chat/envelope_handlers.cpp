// What a relay client's channel frames do on this member instance: the
// envelopes it queues and processes, the host's acknowledgement of an own
// message, its refusal of one, a rotated channel key and the channel-key
// request to the host.
#include "apps/chat/chat.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/servers/join.hpp"
#include "apps/chat/member_envelopes.hpp"
#include "apps/chat/outbox.hpp"
#include "apps/chat/relay/frames.hpp"
#include "ws/ws.hpp"

namespace chat {
namespace {

using internal::Log;

void Push(std::uint64_t uid, std::string_view event, json::Value data) {
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = std::string(event), .Data = std::move(data)}.Send();
}

}  // namespace

global::Error ChatApp::FetchChannelKey(const RelayClientParams& p, const std::string& channel) {
  const std::string path = "/extapi/chat/v1/channels/" + channel + "/key";
  const std::string body = json::Value{{"identityPubkey", p.pubkey}, {"x25519Pubkey", p.x25519}}.dump();
  auto r = HostPostWithTimeout(HostCreds{p.host_url, p.api_key, p.api_secret}, path, "application/json", body,
                               kHostGetTimeout);
  if (!r.ok()) return global::Errorf("key request failed: %w", r.error());
  auto answer = json::Parse(r->body);
  if (!answer.ok()) return global::Errorf("parse key response: %w", answer.error());
  if (!frame::Flag(*answer, "result")) return global::Error::New("host refused channel key");
  const json::Value* data = answer->contains("data") ? &(*answer)["data"] : nullptr;
  if (!data || !data->is_object()) return global::Error::New("host refused channel key");
  std::string name;
  if (auto ch = store_.First<ChatChannel>("id = ? AND server_id = ?", {channel, p.server_id}); ch.ok()) name = ch->Name;
  StoreWrappedChannelKey(store_, p.user_id, p.server_id, channel, name, frame::Str(*data, "channelKeyWrapped"),
                         frame::IntTrunc(*data, "keyVersion"));
  return {};
}

EnvelopeProcessor ChatApp::ProcessorFor(const std::shared_ptr<RelayClient>& c) {
  const RelayClientParams p = c->Params();
  std::weak_ptr<RelayClient> weak = c;
  return EnvelopeProcessor(EnvelopeSink{
      .h = store_,
      .store_locks = &store_locks_,
      .tombstones = &tombstones_,
      .mentions = &mentions_,
      .server_id = p.server_id,
      .user_id = p.user_id,
      .fetch_key = [this, p](const std::string& channel) { return FetchChannelKey(p, channel); },
      .write_to_host =
          [weak](const json::Value& f) {
            if (auto client = weak.lock()) (void)client->SendEnvelope(json::Dump(f));
          },
      .push = [uid = p.user_id](std::string_view event, json::Value data) { Push(uid, event, std::move(data)); },
      .notify =
          [this, p](const std::string& channel, const SignedPayload& payload) {
            InBackground([this, p, channel, payload] {
              MaybeNotifyUserOfMessage(p.user_id, p.server_id, channel, payload.Sender, payload);
            });
          },
      .sleep =
          [weak](clk::Duration d) {
            auto client = weak.lock();
            if (client) (void)clk::Default().SleepFor(d, client->StopToken());
          },
  });
}

void ChatApp::EnqueueEnvelope(RelayClient& c, json::Value f) {
  auto self = c.shared_from_this();
  EnvelopeQueue& q = c.Envelopes([this, weak = std::weak_ptr<RelayClient>(self)](json::Value next) {
    auto client = weak.lock();
    if (!client || client->Stopped()) return;
    ProcessorFor(client).ProcessWithKeyRetry(next);
    AfterPendingBlob(*client, next);
  });
  if (q.Offer(f)) return;
  // A full queue: this one is handled here, on the reader, without the key
  // retries.
  ProcessorFor(self).Process(f);
  AfterPendingBlob(c, f);
}

void ChatApp::AfterPendingBlob(RelayClient& c, const json::Value& f) {
  if (frame::Str(f, "type") != "pending_blob" || !c.CountPendingBlob()) return;
  (void)c.SendEnvelope(json::Dump(json::Value{{"type", "pull_pending"}, {"serverId", c.Params().server_id}}));
}

void ChatApp::HandleSeqAck(const RelayClient& c, const json::Value& f) {
  const RelayClientParams& p = c.Params();
  const std::string channel = frame::Str(f, "channelId");
  const std::int64_t client_seq = frame::IntTrunc(f, "clientSeq");
  const std::int64_t host_seq = frame::IntTrunc(f, "hostSeq");
  if (channel.empty() || client_seq <= 0 || host_seq <= 0) return;
  (void)ApplyOwnSeqAck(store_, store_locks_, p.user_id, p.server_id, channel, p.pubkey, client_seq, host_seq);
  Push(p.user_id, "chat-message-received", json::Value{{"serverId", p.server_id}, {"channelId", channel}});
}

void ChatApp::HandleEnvelopeRefusal(const RelayClient& c, const json::Value& f) {
  const RelayClientParams& p = c.Params();
  const std::string code = frame::Str(f, "error");
  std::string channel = frame::Str(f, "channelId");
  std::int64_t client_seq = frame::IntTrunc(f, "clientSeq");
  const std::string envelope_id = frame::Str(f, "envelopeId");
  if (code == "stale_key" && !channel.empty()) {
    InBackground([this, p, channel] {
      if (auto err = FetchChannelKey(p, channel)) {
        Log().Infof("Relay client for server %s: key refresh for %s failed: %v", p.server_id, channel, err);
      }
    });
  }
  auto fail_own = [&](std::int64_t seq) -> bool {
    auto own = store_.First<ChatMessage>("server_id = ? AND channel_id = ? AND seq = ? AND sender_pubkey = ?",
                                         {p.server_id, channel, seq, p.pubkey});
    if (!own.ok()) return false;
    (void)store_.Exec("UPDATE chat_messages SET status = ? WHERE id = ?", {"failed", own->ID});
    (void)DeleteOutboxForMessage(store_, p.user_id, own->ID, false);
    return true;
  };
  bool entry_found = false;
  if (!envelope_id.empty()) {
    auto entry = store_.First<ChatOutboxEntry>("user_id = ? AND envelope_id = ? AND is_dm = ?",
                                               {p.user_id, envelope_id, false});
    if (entry.ok()) {
      entry_found = true;
      if (!entry->ChannelID.empty()) channel = entry->ChannelID;
      // An edit or delete has no row of its own: its target gets back the
      // state it had before the change.
      if (!fail_own(entry->ClientSeq)) {
        (void)tombstones_.Restore(store_, envelope_id);
        (void)store_.Exec("DELETE FROM chat_outbox WHERE id = ?", {entry->ID});
      }
      if (entry->ClientSeq >= 1) client_seq = entry->ClientSeq;
    }
  }
  if (!entry_found && client_seq > 0 && !fail_own(client_seq)) {
    if (!envelope_id.empty()) {
      (void)tombstones_.Restore(store_, envelope_id);
    } else {
      (void)store_.Exec("DELETE FROM chat_outbox WHERE user_id = ? AND is_dm = ? AND channel_id = ? AND client_seq = ?",
                        {p.user_id, false, channel, client_seq});
    }
  }
  Log().Infof("Relay client for server %s: envelope rejected: %s (channel %s)", p.server_id, code, channel);
  json::Value data{{"serverId", p.server_id}, {"channelId", channel}, {"reason", code},
                   {"clientSeq", client_seq}, {"envelopeId", envelope_id}};
  if (const std::int64_t retry = frame::IntTrunc(f, "retryAfterSeconds"); retry > 0) data["retryAfterSeconds"] = retry;
  Push(p.user_id, "chat-message-denied", std::move(data));
}

void ChatApp::ApplyRotatedKey(const RelayClient& c, const json::Value& f) {
  const RelayClientParams& p = c.Params();
  const std::string channel = frame::Str(f, "channelId");
  const std::string wrapped = frame::Str(f, "channelKeyWrapped");
  if (channel.empty() || wrapped.empty()) return;
  const std::int64_t version = frame::IntTrunc(f, "keyVersion");
  StoreWrappedChannelKey(store_, p.user_id, p.server_id, channel, frame::Str(f, "channelName"), wrapped, version);
  Log().Infof("Relay client for server %s: channel %s key rotated to version %d", p.server_id, channel, version);
}

}  // namespace chat
