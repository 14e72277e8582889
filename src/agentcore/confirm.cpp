#include "agentcore/confirm.hpp"

#include <array>
#include <optional>

#include "concurrency/task.hpp"
#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "global/format.hpp"

namespace agentcore {

// The answer queue of one question: room for one decision, and the wake of
// the parked asker once it is parked.
struct ConfirmationGate::Slot {
  std::mutex mu;
  std::optional<Decision> decision;
  concurrency::Wake wake;

  void Deliver(Decision d) {
    concurrency::Wake w;
    {
      std::lock_guard lk(mu);
      if (decision) return;
      decision = std::move(d);
      w = wake;
    }
    if (w) w();
  }
  void Arm(const concurrency::Wake& w) {
    bool ready = false;
    {
      std::lock_guard lk(mu);
      wake = w;
      ready = decision.has_value();
    }
    if (ready) w();
  }
  std::optional<Decision> Take() {
    std::lock_guard lk(mu);
    return decision;
  }
};

ConfirmationGate::ConfirmationGate(Options opts) : opts_(std::move(opts)) {}
ConfirmationGate::~ConfirmationGate() = default;

global::Result<ConfirmRequest> ConfirmationGate::NewRequest(std::uint64_t user_id, std::string session_id,
                                                            std::string tool, std::string title,
                                                            std::vector<ConfirmField> fields) const {
  std::array<std::uint8_t, 12> raw{};
  const bool ok = opts_.random ? opts_.random(raw) : crypto::RandomBytes(raw);
  if (!ok) {
    return global::Errorf("generate confirm id: %w", global::Error::New("random source unavailable"));
  }
  return ConfirmRequest{
      .ConfirmID = crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())),
      .SessionID = std::move(session_id),
      .Tool = std::move(tool),
      .Title = std::move(title),
      .Fields = std::move(fields),
      .UserID = user_id,
  };
}

void ConfirmationGate::Forget(const std::string& confirm_id, const std::shared_ptr<Slot>& slot) {
  std::lock_guard lk(mu_);
  auto it = waiting_.find(confirm_id);
  if (it == waiting_.end() || it->second.slot != slot) return;
  waiting_.erase(it);
}

std::pair<Decision, global::Error> ConfirmationGate::Ask(const context::Context& c, const ConfirmRequest& req,
                                                         const std::function<void()>& asked) {
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lk(mu_);
    waiting_[req.ConfirmID] = {.user_id = req.UserID, .slot = slot};
  }
  struct Cleanup {
    ConfirmationGate* gate;
    const std::string& id;
    const std::shared_ptr<Slot>& slot;
    clk::Timer timer;
    ~Cleanup() {
      timer.Stop();
      gate->Forget(id, slot);
    }
  } cleanup{this, req.ConfirmID, slot, {}};

  if (asked) asked();
  if (opts_.notify) opts_.notify(req);

  const clk::Clock& clock = opts_.clock != nullptr ? *opts_.clock : clk::Default();
  context::Registration on_cancel;
  if (!c.IsDone()) {
    concurrency::Suspend([&](const concurrency::Wake& wake) {
      slot->Arm(wake);
      cleanup.timer = clock.ScheduleAfter(opts_.timeout, wake);
      on_cancel = c.OnCancel(wake);
    });
  }
  // Woken without an answer and with the context alive: the time ran out.
  if (auto d = slot->Take()) return {std::move(*d), {}};
  if (c.IsDone()) return {kCancelled, c.Err()};
  return {kRejected, {}};
}

bool ConfirmationGate::Resolve(const std::string& confirm_id, std::uint64_t user_id, const Decision& decision) {
  if (decision != kAllowedOnce && decision != kRejected) return false;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lk(mu_);
    auto it = waiting_.find(confirm_id);
    if (it == waiting_.end() || it->second.user_id != user_id) return false;
    slot = std::move(it->second.slot);
    waiting_.erase(it);
  }
  slot->Deliver(decision);
  return true;
}

bool ConfirmationGate::Pending(const std::string& confirm_id) const {
  std::lock_guard lk(mu_);
  return waiting_.count(confirm_id) != 0;
}

}  // namespace agentcore
