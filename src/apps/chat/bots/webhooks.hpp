#pragma once
// Outside bots: programs that hold their own chat identity and take part in
// one server hosted here as a bot member. A server manager registers a bot
// on the hosting instance; the bot gets a hidden external API key bound to
// its pubkey (so the key names the bot and nothing else), connects to the
// relay with it like a member instance, fetches channel keys sealed to its
// X25519 key, and may give a webhook URL to which the host posts every
// channel message the bot may view.
//
// Webhook posts are signed in "X-Chat-Signature" (lower-case hex
// HMAC-SHA256 keyed with the 64-character secret text, over the exact body
// bytes), bounded by five seconds for the whole exchange, follow at most two
// redirects, and reach public addresses only: the target is checked before
// the post and at every redirect, and every connection the client opens is
// checked again after the name is resolved, so a name whose answer changes
// in between gains nothing. The secret is sealed with the server owner's
// encryptor and shown once, in the registration reply.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/records.hpp"
#include "concurrency/worker_pool.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/logging.hpp"
#include "httpclient/client.hpp"

namespace chat::bots {

inline constexpr std::string_view kBotKeyPrefix = "chat-bot-";
inline constexpr std::string_view kBotKeyDescription = "Auto-generated for chat bot registration";
inline constexpr const char* kBotKeyScopes[] = {"chat.relay.connect", "chat.media.read", "chat.media.upload"};
inline constexpr std::string_view kWebhookSignatureHeader = "X-Chat-Signature";
inline constexpr auto kWebhookTimeout = std::chrono::seconds(5);
/// Redirects a webhook post follows; a further one is taken as the answer.
inline constexpr int kWebhookMaxRedirects = 2;

/// Ends a webhook exchange whose redirect points at a refused target.
extern const global::Error kErrWebhookRedirectBlocked;

inline constexpr std::string_view kWebhookInvalidURL = "Invalid webhook URL (http/https required)";
inline constexpr std::string_view kWebhookUnresolvable = "Webhook host could not be resolved";
inline constexpr std::string_view kWebhookNotPublic = "Webhook host must be a public address";

/// The sentence that refuses `url` as a webhook target, empty when it is
/// allowed: http or https with a host, every address of which the outbound
/// address policy admits (`admit_loopback` for tests, see
/// httpclient::StdHTTPClientOptions).
std::string WebhookTargetDenied(std::string_view url, bool admit_loopback = false);

struct BotSummary {
  std::string Pubkey, Handle;
  bool IsBot = true;
  global::Time JoinedAt;
  std::string WebhookURL;
  bool IsSystem = false;
  static void Describe(rec::Record<BotSummary>& r);
};

/// The server's live bot members, oldest first; the system bot is marked.
global::Result<std::vector<BotSummary>> BotSummariesFor(const db::DB& h, std::string_view server_id);

/// The JSON body of a webhook post for the stored message; fails when the
/// message body is not JSON.
global::Result<std::string> BotWebhookPayload(std::string_view server_id, std::string_view channel_id,
                                              const ChatMessage& m);
/// The "X-Chat-Signature" value of `body` under the secret text.
std::string WebhookSignature(std::string_view secret, std::string_view body);

/// What came of one delivery (also logged).
struct WebhookOutcome {
  /// The refusal of the target before anything was sent.
  std::string skipped;
  /// The final answer's status; 0 without one.
  int status = 0;
  global::Error err;
};

/// What the webhooks need of the rest of the chat app.
struct WebhookEnv {
  /// The app's logger.
  const logging::Logger* log = nullptr;
  /// Whether the member `pubkey` may view the channel of the server.
  std::function<bool(const db::DB& h, std::string_view pubkey, std::string_view server_id,
                     std::string_view channel_id)>
      may_view;
  /// The local user who owns the server (whose encryptor seals its
  /// secrets).
  std::function<global::Result<std::uint64_t>(const db::DB& h, std::string_view server_id)> owner_of;
};

/// Posts webhooks, each delivery a task of its own on a bounded pool, with
/// a client of its own (not the outbound rate limiter's).
class BotWebhooks {
 public:
  explicit BotWebhooks(WebhookEnv env);
  ~BotWebhooks();
  BotWebhooks(const BotWebhooks&) = delete;
  BotWebhooks& operator=(const BotWebhooks&) = delete;

  /// Tests only: let loopback targets through (a receiver on this machine
  /// stands in for a public host); every other internal address stays
  /// refused.
  void SetAdmitLoopback(bool admit) { admit_loopback_.store(admit); }
  bool AdmitLoopback() const { return admit_loopback_.load(); }

  /// The bots that get the message: live bots with a webhook, except the
  /// sender, that may view the channel and, for a whisper, are its audience.
  global::Result<std::vector<ChatMember>> Recipients(const db::DB& h, std::string_view server_id,
                                                            std::string_view channel_id, std::string_view sender,
                                                            const ChatMessage& m) const;
  /// Queues the fan-out: one delivery task per recipient, each with its
  /// own copy of the bot row and the message. A full queue drops (and
  /// logs) the work.
  void Fire(const db::DB& h, const std::string& server_id, const std::string& channel_id, const std::string& sender,
            const ChatMessage& m);
  /// The fan-out itself, on the calling thread; the deliveries are queued.
  void FanOut(const db::DB& h, const std::string& server_id, const std::string& channel_id, const std::string& sender,
              const ChatMessage& m);
  /// One delivery, on the calling thread. `secret` is the plain secret
  /// text (empty: unsigned).
  WebhookOutcome Deliver(std::string_view server_id, std::string_view channel_id, const ChatMessage& m,
                         const ChatMember& bot, const std::string& secret) const;

  /// Refuses new deliveries and waits for the queued ones.
  void Stop();

 private:
  const httpclient::StdHTTPClient& Client() const;
  const logging::Logger& Log() const { return *env_.log; }

  WebhookEnv env_;
  std::atomic<bool> admit_loopback_{false};
  httpclient::StdHTTPClient strict_;
  httpclient::StdHTTPClient loopback_;
  std::unique_ptr<concurrency::WorkerPool> pool_;
};

}  // namespace chat::bots
