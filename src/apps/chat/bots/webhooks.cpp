#include "apps/chat/bots/webhooks.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "crypto/digest.hpp"
#include "enc/enc.hpp"
#include "global/json.hpp"
#include "httpclient/address_policy.hpp"

namespace chat::bots {

const global::Error kErrWebhookRedirectBlocked = global::Error::New("webhook redirect to non-public target blocked");

namespace {

// Deliveries waiting for a worker; more are dropped and logged.
constexpr std::size_t kWebhookQueue = 256;
constexpr std::size_t kWebhookWorkers = 8;

struct Target {
  std::string scheme, host;
};

// The scheme and the host (without brackets or port) of an absolute URL;
// none when either is missing.
std::optional<Target> SplitTarget(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Target t;
  t.scheme = std::string(url.substr(0, sep));
  for (char& c : t.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c))) return std::nullopt;
  }
  t.host = std::string(host);
  return t;
}

}  // namespace

std::string WebhookTargetDenied(std::string_view url, bool admit_loopback) {
  std::optional<Target> t = SplitTarget(url);
  if (!t || (t->scheme != "http" && t->scheme != "https")) return std::string(kWebhookInvalidURL);
  auto addrs = httpclient::LookupAddresses(t->host);
  if (!addrs.ok()) return std::string(kWebhookUnresolvable);
  // The policy the client applies again at every connect.
  const httpclient::AllowList allow = httpclient::CurrentAllowList();
  for (const httpclient::IPAddress& a : *addrs) {
    if (httpclient::CheckAddress(allow, t->host, a, admit_loopback)) return std::string(kWebhookNotPublic);
  }
  return {};
}

void BotSummary::Describe(rec::Record<BotSummary>& r) {
  r.Name("chat.botSummary");
  r.Field("Pubkey", &BotSummary::Pubkey).Json("pubkey");
  r.Field("Handle", &BotSummary::Handle).Json("handle");
  r.Field("IsBot", &BotSummary::IsBot).Json("isBot");
  r.Field("JoinedAt", &BotSummary::JoinedAt).Json("joinedAt");
  r.Field("WebhookURL", &BotSummary::WebhookURL).Json("webhookUrl").OmitEmpty();
  r.Field("IsSystem", &BotSummary::IsSystem).Json("isSystem");
}

global::Result<std::vector<BotSummary>> BotSummariesFor(const db::DB& h, std::string_view server_id) {
  auto bots = h.Find<ChatMember>("server_id = ? AND is_bot = ? AND removed_at IS NULL",
                                 {std::string(server_id), true}, {.order = "added_at ASC, id ASC"});
  if (!bots.ok()) return global::Errorf("load bots: %w", bots.error());
  std::string system;
  if (auto s = h.First<ChatServer>("id = ?", {std::string(server_id)}); s.ok()) system = s->SystemBotPubkey;
  std::vector<BotSummary> out;
  out.reserve(bots->size());
  for (const ChatMember& m : *bots) {
    out.push_back({.Pubkey = m.Pubkey,
                   .Handle = m.Handle,
                   .JoinedAt = m.AddedAt,
                   .WebhookURL = m.WebhookURL,
                   .IsSystem = !system.empty() && m.Pubkey == system});
  }
  return out;
}

global::Result<std::string> BotWebhookPayload(std::string_view server_id, std::string_view channel_id,
                                              const ChatMessage& m) {
  auto body = json::Parse(m.Body);
  if (!body.ok()) return global::Errorf("message body: %w", body.error());
  std::string out = "{\"serverId\":";
  json::AppendString(out, server_id);
  out += ",\"channelId\":";
  json::AppendString(out, channel_id);
  out += ",\"messageId\":" + std::to_string(m.ID);
  if (m.HostSeq) out += ",\"hostSeq\":" + std::to_string(*m.HostSeq);
  out += ",\"seq\":" + std::to_string(m.Seq);
  out += ",\"kind\":";
  json::AppendString(out, m.Kind);
  out += ",\"senderPubkey\":";
  json::AppendString(out, m.SenderPubkey);
  out += ",\"sentAt\":";
  json::AppendString(out, m.SentAt.UTC().Format(global::kRFC3339Nano));
  out += ",\"body\":";
  json::AppendValue(out, *body);
  out += "}";
  return out;
}

std::string WebhookSignature(std::string_view secret, std::string_view body) {
  return crypto::HmacSha256Hex(secret, body);
}

namespace {

httpclient::StdHTTPClient WebhookClient(bool admit_loopback) {
  return httpclient::StdHTTPClient({
      .timeout = kWebhookTimeout,
      .connect_timeout = kWebhookTimeout,
      .follow_redirects = true,
      .max_redirects = kWebhookMaxRedirects,
      .answer_beyond_max_redirects = true,
      .redirect_policy = [admit_loopback](const httpclient::RedirectHop& hop) -> global::Error {
        if (!WebhookTargetDenied(hop.to_url, admit_loopback).empty()) return kErrWebhookRedirectBlocked;
        return {};
      },
      // Nothing a webhook answers is read.
      .max_response_bytes = 64 * 1024,
      .public_addresses_only = true,
      .admit_loopback = admit_loopback,
  });
}

}  // namespace

BotWebhooks::BotWebhooks(WebhookEnv env)
    : env_(std::move(env)),
      strict_(WebhookClient(false)),
      loopback_(WebhookClient(true)),
      pool_(std::make_unique<concurrency::WorkerPool>(kWebhookWorkers, kWebhookQueue)) {}

BotWebhooks::~BotWebhooks() { Stop(); }

void BotWebhooks::Stop() {
  if (pool_) pool_->Stop();
}

const httpclient::StdHTTPClient& BotWebhooks::Client() const { return AdmitLoopback() ? loopback_ : strict_; }

global::Result<std::vector<ChatMember>> BotWebhooks::Recipients(const db::DB& h, std::string_view server_id,
                                                                std::string_view channel_id, std::string_view sender,
                                                                const ChatMessage& m) const {
  auto bots = h.Find<ChatMember>(
      "server_id = ? AND is_bot = ? AND removed_at IS NULL AND webhook_url IS NOT NULL AND webhook_url <> ''",
      {std::string(server_id), true});
  if (!bots.ok()) return global::Errorf("load webhook bots: %w", bots.error());
  std::vector<ChatMember> out;
  for (ChatMember& b : *bots) {
    if (b.Pubkey == sender) continue;
    if (!m.AudiencePubkey.empty() && b.Pubkey != m.AudiencePubkey) continue;
    if (!env_.may_view(h, b.Pubkey, server_id, channel_id)) continue;
    out.push_back(std::move(b));
  }
  return out;
}

void BotWebhooks::Fire(const db::DB& h, const std::string& server_id, const std::string& channel_id,
                       const std::string& sender, const ChatMessage& m) {
  if (!pool_->Submit([this, h, server_id, channel_id, sender, m] { FanOut(h, server_id, channel_id, sender, m); })) {
    Log().Warnf("Bot webhook fan-out for %s/%s dropped: queue full", server_id, channel_id);
  }
}

void BotWebhooks::FanOut(const db::DB& h, const std::string& server_id, const std::string& channel_id,
                         const std::string& sender, const ChatMessage& m) {
  auto bots = Recipients(h, server_id, channel_id, sender, m);
  // A failed load counts as no bots.
  if (!bots.ok()) {
    Log().Errorf("Bot webhook fan-out for %s/%s: %v", server_id, channel_id, bots.error());
    return;
  }
  if (bots->empty()) return;
  for (ChatMember& bot : *bots) {
    const std::string url = bot.WebhookURL;
    bool queued = pool_->Submit([this, h, server_id, channel_id, m, bot = std::move(bot)] {
      std::string secret;
      if (!bot.WebhookSecret.empty()) {
        auto owner = env_.owner_of(h, server_id);
        auto opened = owner.ok() ? enc::ForUser(*owner)->Decrypt(bot.WebhookSecret)
                                 : global::Result<std::string>(owner.error());
        if (!opened.ok()) {
          Log().Warnf("Bot webhook %s skipped: secret unreadable: %v", bot.WebhookURL, opened.error());
          return;
        }
        secret = std::move(*opened);
      }
      (void)Deliver(server_id, channel_id, m, bot, secret);
    });
    if (!queued) Log().Warnf("Bot webhook %s dropped: queue full", url);
  }
}

WebhookOutcome BotWebhooks::Deliver(std::string_view server_id, std::string_view channel_id, const ChatMessage& m,
                                    const ChatMember& bot, const std::string& secret) const {
  WebhookOutcome out;
  const bool admit = AdmitLoopback();
  out.skipped = WebhookTargetDenied(bot.WebhookURL, admit);
  if (!out.skipped.empty()) {
    Log().Warnf("Bot webhook %s skipped: %s", bot.WebhookURL, out.skipped);
    return out;
  }
  auto body = BotWebhookPayload(server_id, channel_id, m);
  if (!body.ok()) {
    out.err = body.error();
    Log().Errorf("Bot webhook marshal failed for %s: %v", bot.WebhookURL, body.error());
    return out;
  }
  httpclient::HTTPRequest req{.method = "POST", .url = bot.WebhookURL};
  req.headers.Set("Content-Type", "application/json");
  if (!secret.empty()) req.headers.Set(std::string(kWebhookSignatureHeader), WebhookSignature(secret, *body));
  req.body = std::move(*body);
  auto res = Client().Send(std::move(req));
  if (!res.ok()) {
    out.err = res.error();
    Log().Warnf("Bot webhook %s delivery failed: %v", bot.WebhookURL, res.error());
    return out;
  }
  out.status = res->status_code;
  if (out.status >= 300) Log().Warnf("Bot webhook %s answered %d", bot.WebhookURL, out.status);
  return out;
}

}  // namespace chat::bots
