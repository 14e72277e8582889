#include "apps/chat/relay/client.hpp"

#include <algorithm>
#include <atomic>

#include "apps/chat/internal/log.hpp"
#include "global/format.hpp"
#include "global/sign.hpp"
#include "web/ws_client.hpp"

namespace chat {
namespace {

using internal::Log;
constexpr std::string_view kRelayPath = "/extapi/chat/v1/relay";

std::string UnixNow() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clk::Default().Now().time_since_epoch()).count());
}

}  // namespace

RelayClient::RelayClient(RelayClientParams params, std::shared_ptr<const RelayClientHooks> hooks,
                         const clk::Clock& clock)
    : params_(std::move(params)),
      hooks_(std::move(hooks)),
      clock_(clock),
      pace_(kRelaySendRate, kRelaySendBurst, clock),
      rng_(std::random_device{}()) {}

RelayClient::~RelayClient() {
  Stop();
  if (life_.joinable()) life_.join();
  if (writer_.joinable()) writer_.join();
  // Its drain reports its end to this client, so it goes while the rest
  // is still here.
  queue_.reset();
}

std::string RelayClient::RelayURL(std::string_view host_url) {
  std::string url(host_url);
  if (url.starts_with("https")) {
    url = "wss" + url.substr(5);
  } else if (url.starts_with("http")) {
    url = "ws" + url.substr(4);
  }
  return url + std::string(kRelayPath);
}

clk::Duration RelayClient::ReconnectDelayFor(int attempt, std::mt19937_64& rng) {
  using std::chrono::seconds;
  clk::Duration base = seconds(1);
  for (int n = attempt; n > 0 && base < seconds(15); --n) base *= 2;
  if (base > seconds(15)) base = seconds(15);
  const auto quarter = std::chrono::duration_cast<std::chrono::nanoseconds>(base).count() / 4;
  std::uniform_int_distribution<std::int64_t> jitter(0, quarter);
  return base + std::chrono::nanoseconds(jitter(rng));
}

void RelayClient::Start() {
  std::call_once(start_once_, [this] {
    {
      std::lock_guard lock(done_mu_);
      running_ += 2;
    }
    life_ = std::jthread([this] {
      Run();
      Finished();
    });
    writer_ = std::jthread([this] {
      WriteQueued();
      Finished();
    });
  });
}

void RelayClient::Finished() {
  std::lock_guard lock(done_mu_);
  --running_;
  done_cv_.notify_all();
}

void RelayClient::Stop() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    link = link_;
    stop_.request_stop();
    if (queue_) queue_->Stop();
  }
  if (link) {
    link->closed.request_stop();
    link->conn->Cut();
  }
  {
    std::lock_guard lock(out_mu_);
    out_cv_.notify_all();
  }
}

EnvelopeQueue& RelayClient::Envelopes(const EnvelopeQueue::Drain& drain) {
  std::call_once(queue_once_, [&] {
    {
      std::lock_guard lock(done_mu_);
      ++running_;
    }
    auto q = std::make_unique<EnvelopeQueue>(kEnvelopeQueueCapacity, drain, [this] { Finished(); });
    std::lock_guard lock(mu_);
    if (stop_.stop_requested()) q->Stop();
    queue_ = std::move(q);
  });
  return *queue_;
}

bool RelayClient::WaitDone(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(done_mu_);
  return done_cv_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

std::string RelayClient::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

bool RelayClient::WasConnected() const {
  std::lock_guard lock(mu_);
  return was_connected_;
}

void RelayClient::SetStatus(std::string_view status) {
  {
    std::lock_guard lock(mu_);
    if (status_ == status) return;
    status_ = std::string(status);
  }
  if (hooks_->status_changed) hooks_->status_changed(*this, status);
}

bool RelayClient::SendEnvelope(std::string_view frame) {
  std::lock_guard lock(mu_);
  if (!link_ || stop_.stop_requested() || link_->closed.stop_requested()) return false;
  std::lock_guard out(out_mu_);
  if (out_.size() + in_flight_ >= kRelaySendQueueFrames) return false;
  out_.push_back(Outgoing{link_, std::string(frame)});
  out_cv_.notify_all();
  return true;
}

std::size_t RelayClient::QueuedFrames() const {
  std::lock_guard lock(out_mu_);
  return out_.size() + in_flight_;
}

void RelayClient::HandBack() {
  std::deque<Outgoing> frames;
  {
    std::lock_guard lock(out_mu_);
    frames.swap(out_);
  }
  if (!hooks_->undelivered) return;
  for (Outgoing& o : frames) hooks_->undelivered(*this, std::move(o.frame));
}

void RelayClient::WriteQueued() {
  const std::stop_token st = stop_.get_token();
  for (;;) {
    Outgoing next;
    {
      std::unique_lock lock(out_mu_);
      out_cv_.wait(lock, st, [this] { return !out_.empty(); });
      if (st.stop_requested()) break;
      next = std::move(out_.front());
      out_.pop_front();
      ++in_flight_;
    }
    // The writer settles every frame in queue order: one of a connection
    // that closed meanwhile goes back without a turn, and the wait for a
    // turn ends when the connection closes.
    bool written = false;
    if (!next.link->closed.stop_requested()) {
      auto turn = pace_.Reserve();
      const bool due = turn.Ok() && (turn.DelayFrom(clock_.Now()) <= clk::Duration::zero() ||
                                     clock_.SleepFor(turn.DelayFrom(clock_.Now()), next.link->closed.get_token()));
      if (due) {
        std::lock_guard lock(write_mu_);
        if (!next.link->closed.stop_requested()) {
          auto err = next.link->conn->WriteWithin(next.frame, std::chrono::steady_clock::now() + kRelayWriteWait);
          written = !err;
          if (err) {
            Log().Warnf("Relay client for server %s: write failed, closing the connection: %v", params_.server_id, err);
            next.link->closed.request_stop();
            next.link->conn->Cut();
          }
        }
      } else if (turn.Ok()) {
        turn.Cancel();
      }
    }
    {
      std::lock_guard lock(out_mu_);
      --in_flight_;
    }
    if (!written && hooks_->undelivered) hooks_->undelivered(*this, std::move(next.frame));
  }
  HandBack();
}

void RelayClient::Run() {
  int attempt = 0;
  const std::stop_token st = stop_.get_token();
  while (!st.stop_requested()) {
    SetStatus("connecting");
    global::Error err = ConnectAndReceive();
    if (WasConnected()) attempt = 0;
    const clk::Duration delay = ReconnectDelayFor(attempt, rng_);
    SetStatus("disconnected");
    if (err && !st.stop_requested()) {
      Log().Infof("Relay client for server %s disconnected: %v, reconnecting in %v", params_.server_id, err,
                  global::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(delay)));
    }
    if (!clk::Default().SleepFor(delay, st)) return;
    ++attempt;
  }
}

global::Error RelayClient::ConnectAndReceive() {
  const std::string ts = UnixNow();
  web::WsClientOptions o;
  o.headers = {{"X-API-Key", params_.api_key},
               {"X-Timestamp", ts},
               {"X-Signature", global::SignHMAC(params_.api_secret, ts, "GET", kRelayPath, "")}};
  o.connect_timeout = std::chrono::seconds(10);
  o.max_message_bytes = kRelayMaxMessageBytes;
  o.max_send_queue_bytes = 4 * kRelayMaxMessageBytes;
  o.max_queued_messages = 256;
  o.pause_when_full = true;
  o.idle_timeout = std::chrono::seconds(0);
  o.use_env_proxy = false;
  auto last_pong = std::make_shared<std::atomic<std::int64_t>>(std::chrono::steady_clock::now().time_since_epoch().count());
  o.on_pong = [last_pong](std::string_view) {
    last_pong->store(std::chrono::steady_clock::now().time_since_epoch().count());
  };
  o.check_address = hooks_->check_address;
  auto dialed = web::WsClient::Connect(RelayURL(params_.host_url), std::move(o));
  if (!dialed.ok()) {
    const auto* refused = dialed.error().As<web::WsHandshakeRefused>();
    if (refused && refused->status == 401 && hooks_->unauthorized) hooks_->unauthorized(*this);
    return global::Errorf("dial relay: %w", dialed.error());
  }
  auto link = std::make_shared<Link>();
  link->conn = std::shared_ptr<web::WsClient>(std::move(*dialed));
  const std::shared_ptr<web::WsClient>& conn = link->conn;
  struct Drop {
    RelayClient* c;
    std::shared_ptr<Link> link;
    ~Drop() {
      {
        std::lock_guard lock(c->mu_);
        if (c->link_ == link) c->link_.reset();
      }
      link->closed.request_stop();
      link->conn->Cut();
      // The writer hands back what this connection still had queued.
      std::lock_guard lock(c->out_mu_);
      c->out_cv_.notify_all();
    }
  } drop{this, link};

  // The register is the connection's first frame: the link is published
  // (and so takes queued frames) only once it is written.
  json::Value reg{{"type", "register"},         {"pubkey", params_.pubkey},
                  {"serverId", params_.server_id}, {"handle", params_.handle},
                  {"accountName", params_.account_name}, {"x25519Pubkey", params_.x25519}};
  if (hooks_->register_extra) {
    const json::Value extra = hooks_->register_extra(*this);
    if (extra.is_object()) {
      for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (!reg.contains(it.key())) reg[it.key()] = it.value();
      }
    }
  }
  (void)pace_.Allow();
  {
    std::lock_guard lock(write_mu_);
    if (auto err = conn->WriteWithin(json::Dump(reg), std::chrono::steady_clock::now() + kRelayWriteWait)) {
      return global::Errorf("send register: %w", err);
    }
  }
  {
    std::lock_guard lock(mu_);
    if (stop_.stop_requested()) return global::Error::New("relay client stopped");
    link_ = link;
    was_connected_ = true;
  }
  SetStatus("connected");

  const std::stop_token st = stop_.get_token();
  auto next_ping = std::chrono::steady_clock::now() + kRelayPingEvery;
  for (;;) {
    if (st.stop_requested()) return global::Error::New("relay client stopped");
    const auto now = std::chrono::steady_clock::now();
    const auto pong_at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_pong->load()));
    if (now - pong_at > kRelayPongWait) return global::Error::New("read: i/o timeout");
    if (now >= next_ping) {
      std::lock_guard lock(write_mu_);
      if (auto err = conn->Ping("", now + kRelayWriteWait)) return global::Errorf("ping: %w", err);
      next_ping = now + kRelayPingEvery;
    }
    auto wait = std::min<std::chrono::steady_clock::duration>(next_ping - now, std::chrono::seconds(1));
    auto m = conn->Receive(std::chrono::duration_cast<std::chrono::milliseconds>(wait) + std::chrono::milliseconds(1));
    if (!m.ok()) {
      if (m.error().Is(global::errs::kTimeout)) continue;
      return global::Errorf("read: %w", m.error());
    }
    if (m->type != web::WsType::kText) continue;
    if (hooks_->dispatch) hooks_->dispatch(*this, m->data);
  }
}

RelayClientManager::RelayClientManager(RelayClientHooks hooks)
    : hooks_(std::make_shared<const RelayClientHooks>(std::move(hooks))) {}

RelayClientManager::~RelayClientManager() {
  StopAll();
  Held ending;
  {
    std::lock_guard lock(mu_);
    ending.swap(ending_);
  }
  for (const auto& c : ending) {
    while (!c->WaitDone(std::chrono::seconds(10))) {
      Log().Warnf("Relay client for server %s (user %d) is still stopping", c->Params().server_id,
                  c->Params().user_id);
    }
  }
}

RelayClientManager::Held RelayClientManager::RetireAllLocked() {
  Held all;
  for (auto& [_, c] : clients_) all.push_back(c);
  clients_.clear();
  ending_.insert(ending_.end(), all.begin(), all.end());
  return all;
}

RelayClientManager::Held RelayClientManager::TakeEndedLocked() {
  Held ended;
  std::erase_if(ending_, [&](const std::shared_ptr<RelayClient>& c) {
    if (!c->WaitDone(std::chrono::milliseconds(0))) return false;
    ended.push_back(c);
    return true;
  });
  return ended;
}

std::string RelayClientManager::Key(const std::string& server_id, std::uint64_t user_id) {
  return server_id + ":" + std::to_string(user_id);
}

void RelayClientManager::Ensure(std::uint64_t user_id, const std::string& server_id, const Loader& load) {
  Held ended;  // let go after the lock
  std::lock_guard lock(mu_);
  ended = TakeEndedLocked();
  const std::string key = Key(server_id, user_id);
  if (clients_.contains(key)) return;
  auto params = load(user_id, server_id);
  if (!params) return;
  auto client = std::make_shared<RelayClient>(std::move(*params), hooks_);
  clients_.emplace(key, client);
  client->Start();
}

void RelayClientManager::Stop(const std::string& server_id, std::uint64_t user_id) {
  std::shared_ptr<RelayClient> client;
  Held ended;
  {
    std::lock_guard lock(mu_);
    ended = TakeEndedLocked();
    auto it = clients_.find(Key(server_id, user_id));
    if (it == clients_.end()) return;
    client = std::move(it->second);
    clients_.erase(it);
    ending_.push_back(client);
  }
  client->Stop();
}

bool RelayClientManager::StopAndWait(const std::string& server_id, std::uint64_t user_id,
                                     std::chrono::milliseconds timeout) {
  auto client = ClientFor(server_id, user_id);
  Stop(server_id, user_id);
  if (!client || client->WaitDone(timeout)) return true;
  Log().Warnf("Relay client for server %s (user %d) did not stop in %v", server_id, user_id,
              global::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout)));
  return false;
}

void RelayClientManager::StopAll() {
  Held all, ended;
  {
    std::lock_guard lock(mu_);
    ended = TakeEndedLocked();
    all = RetireAllLocked();
  }
  for (auto& c : all) c->Stop();
}

bool RelayClientManager::StopAllAndWait(std::chrono::milliseconds timeout) {
  Held all, ending, ended;
  {
    std::lock_guard lock(mu_);
    all = RetireAllLocked();
    ending = ending_;
  }
  for (auto& c : all) c->Stop();
  const auto until = std::chrono::steady_clock::now() + timeout;
  bool done = true;
  for (auto& c : ending) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    done = c->WaitDone(std::max(left, std::chrono::milliseconds(0))) && done;
  }
  {
    std::lock_guard lock(mu_);
    ended = TakeEndedLocked();
  }
  if (!done) Log().Warnf("Relay clients did not all stop in %v", global::FormatDuration(timeout));
  return done;
}

std::shared_ptr<RelayClient> RelayClientManager::ClientFor(const std::string& server_id, std::uint64_t user_id) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(Key(server_id, user_id));
  return it == clients_.end() ? nullptr : it->second;
}

std::size_t RelayClientManager::Count() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

bool RelayClientManager::SendToHostForUser(const std::string& server_id, std::uint64_t user_id,
                                           const json::Value& frame) {
  auto client = ClientFor(server_id, user_id);
  return client && client->SendEnvelope(json::Dump(frame));
}

bool RelayClientManager::SendWhere(std::string_view prefix, const json::Value& frame) {
  const std::string text = json::Dump(frame);
  std::lock_guard lock(mu_);
  for (auto& [key, c] : clients_) {
    if (!prefix.empty() && !key.starts_with(prefix)) continue;
    if (c->SendEnvelope(text)) return true;
  }
  return false;
}

bool RelayClientManager::SendToHost(const std::string& server_id, const json::Value& frame) {
  return SendWhere(server_id + ":", frame);
}

bool RelayClientManager::SendAnywhere(const json::Value& frame) { return SendWhere("", frame); }

}  // namespace chat
