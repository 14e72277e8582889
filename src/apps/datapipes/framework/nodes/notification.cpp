#include "apps/datapipes/framework/nodes/notification.hpp"

#include <charconv>
#include <chrono>

#include "global/format.hpp"
#include "notifications/registry.hpp"
#include "notifications/types.hpp"
#include "telegram/client.hpp"
#include "ws/ws.hpp"

namespace datapipes {

// ---- the registry of pending confirmations ----

std::string Confirmations::Key(std::uint64_t instance_id, std::string_view node_id) {
  return std::to_string(instance_id) + ":" + std::string(node_id);
}

std::uint64_t Confirmations::Add(std::string key, Resolve resolve) {
  std::lock_guard lk(mu_);
  const std::uint64_t serial = next_serial_++;
  pending_[std::move(key)] = Entry{std::move(resolve), serial};
  return serial;
}

std::optional<Confirmations::Resolve> Confirmations::Take(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = pending_.find(key);
  if (it == pending_.end()) return std::nullopt;
  Resolve out = std::move(it->second.resolve);
  pending_.erase(it);
  return out;
}

void Confirmations::Remove(const std::string& key, std::uint64_t serial) {
  std::lock_guard lk(mu_);
  auto it = pending_.find(key);
  if (it != pending_.end() && it->second.serial == serial) pending_.erase(it);
}

std::size_t Confirmations::Size() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

void Confirmations::SetPush(Push push) {
  std::lock_guard lk(mu_);
  push_ = std::move(push);
}

void Confirmations::Announce(std::uint64_t user_id, const json::Value& data) const {
  Push push;
  {
    std::lock_guard lk(mu_);
    push = push_;
  }
  if (push) {
    push(user_id, data);
    return;
  }
  (void)ws::UserMsg{.UserIDs = {user_id}, .Event = std::string(kEventConfirmationRequest), .Data = data}.Send();
}

Confirmations& PendingConfirmations() { return global::SlotOf<Confirmations>().Get(); }
global::Installed<Confirmations> InstallConfirmations() { return global::Install<Confirmations>(); }

}  // namespace datapipes

namespace datapipes::nodes {

namespace {

constexpr std::string_view kAnswerConfirmed = "confirmed";
constexpr std::string_view kAnswerRejected = "rejected";

// The owner's enabled channel of the configuration.
global::Result<notifications::ServicePtr> ServiceOf(std::uint64_t owner, std::uint64_t service_id) {
  if (service_id == 0) return global::Error::New("no notification service configured");
  auto svc = notifications::DefaultRegistry().GetForUser(owner, service_id);
  if (!svc.ok()) return global::Errorf("failed to get notification service: %w", svc.error());
  if (!(*svc)->IsEnabled()) return global::Errorf("notification service %q is disabled", (*svc)->Label());
  return *svc;
}

// The request with Approve and Reject buttons through the channel's bot.
global::Error SendKeyboard(notifications::Service& svc, const std::string& rcpt, const std::string& title,
                           const std::string& message, const std::string& key) {
  auto* holder = dynamic_cast<notifications::BotHolder*>(&svc);
  if (holder == nullptr) return global::Error::New("service does not expose a bot");
  std::shared_ptr<telegram::Client> bot = holder->Bot();
  if (!bot) return global::Error::New("telegram bot not available");
  std::int64_t chat = 0;
  auto [end, ec] = std::from_chars(rcpt.data(), rcpt.data() + rcpt.size(), chat);
  if (rcpt.empty() || ec != std::errc() || end != rcpt.data() + rcpt.size()) {
    return global::Errorf("invalid chat ID %q: %w", rcpt, global::Errorf("%q is not a decimal chat ID", rcpt));
  }
  telegram::Keyboard keyboard{{telegram::Button{"Approve", "", ConfirmCallbackData(key, kAnswerConfirmed)},
                               telegram::Button{"Reject", "", ConfirmCallbackData(key, kAnswerRejected)}}};
  return bot->SendMessage(chat, global::Sprintf("%s\n\n%s", title, message), {.keyboard = std::move(keyboard)})
      .error();
}

}  // namespace

std::string ConfirmCallbackData(const std::string& key, std::string_view answer) {
  return "dp_confirm:" + key + ":" + std::string(answer);
}

NotificationProcessor::NotificationProcessor(std::uint64_t instance_id, types::NotificationConfig config)
    : instance_id_(instance_id), config_(std::move(config)) {}

std::string NotificationProcessor::Interpolate(const std::string& tmpl, const Value& v, const clk::Clock& clock) {
  std::string out = FillPlaceholders(tmpl, v);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  ReplaceAll(out, "{{timestamp}}", std::to_string(secs));
  return out;
}

void NotificationProcessor::Offer(Answers& a, const std::string& answer) {
  std::lock_guard lk(a.mu);
  if (a.answer) return;
  a.answer = answer;
  a.wake.request_stop();
}

void NotificationProcessor::ResolveConfirmation(const std::string& answer) { Offer(*answers_, answer); }

global::Error NotificationProcessor::Process(const context::Context& c, executer::Node& node) {
  const auto inputs = node.GetInputValues();
  auto it = inputs.find("input");
  if (it == inputs.end()) return {};
  const Value& v = it->second;
  const std::string title = Interpolate(config_.Title, v, node.Clock());
  const std::string message = Interpolate(config_.Message, v, node.Clock());
  if (config_.Mode == "notify") return Notify(node, title, message);
  if (config_.Mode == "confirm") return Confirm(c, node, v, title, message);
  return global::Errorf("unknown notification mode: %s", config_.Mode);
}

global::Error NotificationProcessor::Notify(const executer::Node& node, const std::string& title,
                                            const std::string& message) const {
  global::Error err;
  auto svc = ServiceOf(node.OwnerID, config_.ServiceID);
  if (!svc.ok()) {
    err = svc.error();
  } else {
    err = (*svc)->Send(title, message, config_.Rcpt);
  }
  if (err) {
    NoteInstance(instance_id_, global::Sprintf("Failed to send notification: %v", err));
    return err;
  }
  NoteInstance(instance_id_, global::Sprintf("Notification sent: %s", title));
  return {};
}

global::Error NotificationProcessor::Confirm(const context::Context& c, executer::Node& node, const Value& v,
                                             const std::string& title, const std::string& message) {
  std::stop_source wake;
  {
    // An answer left over from an earlier request is dropped.
    std::lock_guard lk(answers_->mu);
    answers_->answer.reset();
    answers_->wake = std::stop_source();
    wake = answers_->wake;
  }
  Confirmations& registry = PendingConfirmations();
  const std::string key = Confirmations::Key(instance_id_, node.ID);
  const std::uint64_t serial =
      registry.Add(key, [answers = answers_](const std::string& answer) { Offer(*answers, answer); });
  struct Unregister {
    Confirmations& r;
    const std::string& key;
    std::uint64_t serial;
    ~Unregister() { r.Remove(key, serial); }
  } unregister{registry, key, serial};

  registry.Announce(node.OwnerID, json::Value{{"instanceId", instance_id_},
                                              {"nodeId", node.ID},
                                              {"title", title},
                                              {"message", message},
                                              {"timeout", config_.Timeout}});

  global::Error sent;
  auto svc = ServiceOf(node.OwnerID, config_.ServiceID);
  if (!svc.ok()) {
    sent = svc.error();
  } else {
    bool done = false;
    if ((*svc)->GetType() == notifications::kTypeTelegram) {
      // A keyboard that cannot be sent falls back to the plain request.
      done = !SendKeyboard(**svc, config_.Rcpt, title, message, key);
    }
    if (!done) sent = (*svc)->Send(title, message + "\n\nReply with Approve or Reject.", config_.Rcpt);
  }
  if (sent) {
    NoteInstance(instance_id_, global::Sprintf("Failed to send confirmation request: %v", sent));
    return sent;
  }

  // The wait ends at the deadline (true), or early on an answer or the
  // run's end, which both wake it.
  std::stop_callback on_end(c.StopToken(), [wake]() mutable { wake.request_stop(); });
  const clk::Clock& clock = node.Clock();
  const bool timed_out = clock.SleepUntil(clock.Now() + std::chrono::seconds(config_.Timeout), wake.get_token());
  if (timed_out) {
    node.Emit("timeout", v);
    NoteInstance(instance_id_, "Confirmation timed out");
    return {};
  }
  if (c.IsDone()) return {};
  std::optional<std::string> answer;
  {
    std::lock_guard lk(answers_->mu);
    answer = answers_->answer;
  }
  if (answer == kAnswerConfirmed) {
    node.Emit("confirmed", v);
  } else if (answer == kAnswerRejected) {
    node.Emit("rejected", v);
  }
  return {};
}

std::vector<std::pair<std::string, Built>> NotificationBehaviours() {
  Built b = ConfigBuilt<types::NotificationConfig>(false, [](std::uint64_t id, types::NotificationConfig c) {
    return std::make_shared<NotificationProcessor>(id, std::move(c));
  });
  // A node that asks for approval keeps the run alive while it waits.
  b.factory = [make = std::move(b.factory)](std::uint64_t id, const types::PBNode& n,
                                            const std::vector<types::PBConnection>& conns)
      -> global::Result<std::unique_ptr<executer::Node>> {
    auto node = make(id, n, conns);
    if (!node.ok()) return node;
    types::NotificationConfig config;
    (void)config.Parse(n.Data.Config);
    (*node)->SetPersistent(config.Mode == "confirm");
    return node;
  };
  return {{"notification", std::move(b)}};
}

}  // namespace datapipes::nodes
