#include "copilotcli/client.hpp"

#include "global/format.hpp"

namespace copilotcli {

global::Result<std::shared_ptr<Session>> CopilotCliClient::ResumeSession(const context::Context&,
                                                                         const std::string&, const SessionConfig&) {
  return global::Error::New("this Copilot CLI client has no sessions");
}

global::Result<std::shared_ptr<Session>> CopilotCliClient::CreateSession(const context::Context&,
                                                                         const SessionConfig&) {
  return global::Error::New("this Copilot CLI client has no sessions");
}

std::function<void()> SessionCore::Subscribe(std::function<void(const Event&)> handler) {
  std::uint64_t id;
  std::shared_ptr<std::mutex> busy = std::make_shared<std::mutex>();
  {
    std::lock_guard lk(mu_);
    id = ++next_sub_;
    subs_[id] = Subscriber{std::move(handler), busy};
  }
  return [this, id, busy] {
    {
      std::lock_guard lk(mu_);
      subs_.erase(id);
    }
    std::lock_guard wait(*busy);  // a delivery in progress ends first
  };
}

void SessionCore::Deliver(const Event& e) {
  std::vector<std::pair<std::uint64_t, Subscriber>> to;
  {
    std::lock_guard lk(mu_);
    to.assign(subs_.begin(), subs_.end());
  }
  for (const auto& [id, s] : to) {
    std::lock_guard running(*s.busy);
    {
      // Unsubscribed meanwhile: not delivered any more.
      std::lock_guard lk(mu_);
      if (!subs_.contains(id)) continue;
    }
    s.fn(e);
  }
  if (e.Type == "session.idle" || e.Type == "session.error") {
    std::lock_guard lk(mu_);
    if (e.Type == "session.idle") {
      idle_ = true;
    } else {
      std::string msg = e.Data.is_object() ? json::StringOr(e.Data, "message") : std::string();
      error_ = msg;
    }
    cv_.notify_all();
  }
}

void SessionCore::Fail(global::Error err) {
  std::lock_guard lk(mu_);
  failed_ = std::move(err);
  cv_.notify_all();
}

global::Error SessionCore::SendAndWait(const context::Context& ctx, const std::string& prompt) {
  {
    std::lock_guard lk(mu_);
    idle_ = false;
    error_.reset();
  }
  // Without a deadline of the caller the wait is bounded on our clock; the
  // caller's own end is told apart from that bound.
  context::Context wait_ctx = ctx;
  context::CancelFn cancel = [] {};
  if (!ctx.Deadline()) {
    std::tie(wait_ctx, cancel) =
        context::WithTimeout(ctx, kIdleWait, clock_ != nullptr ? *clock_ : clk::Default());
  }
  struct Release {
    context::CancelFn& fn;
    ~Release() { fn(); }
  } release{cancel};
  if (auto err = Send(ctx, prompt)) return err;
  std::unique_lock lk(mu_);
  cv_.wait(lk, wait_ctx.StopToken(), [&] { return idle_ || error_.has_value() || static_cast<bool>(failed_); });
  if (error_) return global::Errorf("session error: %s", *error_);
  if (idle_) return {};
  if (failed_) return failed_;
  if (ctx.IsDone()) return ctx.Err();
  return global::Errorf("waiting for session.idle: %w", wait_ctx.Err() ? wait_ctx.Err() : global::errs::kDeadline);
}

}  // namespace copilotcli
