#include "context/context.hpp"

#include <mutex>

namespace context {
namespace internal {

// The cancellation of one WithCancel/WithDeadline node. Cancelling requests
// stop on `source`; children and OnCancel callbacks hang on that source as
// stop callbacks, so std::stop_callback gives us unregistration that waits
// for a running callback.
struct CancelState {
  explicit CancelState(std::shared_ptr<CancelState> p) : parent(std::move(p)) {}
  ~CancelState() {
    // Unlink first: a parent being cancelled on another thread may be
    // running our Cancel right now, and the reset waits for it to finish
    // before any member goes away.
    parent_link.reset();
    joined_link.reset();
    timer.Stop();
  }
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;

  void Cancel(const global::Error& why) {
    clk::Timer t;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = why;
      t = timer;
    }
    t.Stop();
    source.request_stop();
  }

  global::Error Err() const {
    std::lock_guard lk(mu);
    return err;
  }

  std::shared_ptr<CancelState> parent;
  mutable std::mutex mu;
  global::Error err;
  std::stop_source source;
  clk::Timer timer;
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  // Join's second parent.
  std::optional<std::stop_callback<std::function<void()>>> joined_link;
};

struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancellation, may be null
  std::optional<clk::TimePoint> deadline;
  const Key* key = nullptr;
  std::any value;
};

}  // namespace internal

namespace {

// Context's private constructor is reachable from the friend functions only,
// so the helper returns the node and they wrap it.
std::pair<std::shared_ptr<const internal::Node>, CancelFn> MakeChild(
    std::shared_ptr<const internal::Node> pnode, std::optional<clk::TimePoint> deadline,
    std::shared_ptr<internal::CancelState>* state_out) {
  std::shared_ptr<internal::CancelState> pstate = pnode ? pnode->cancel : nullptr;
  auto state = std::make_shared<internal::CancelState>(pstate);
  if (pstate) {
    // Runs at once when the parent is already done.
    internal::CancelState* self = state.get();
    internal::CancelState* up = pstate.get();
    state->parent_link.emplace(pstate->source.get_token(),
                               std::function<void()>([self, up] { self->Cancel(up->Err()); }));
  }
  auto node = std::make_shared<internal::Node>();
  node->parent = std::move(pnode);
  node->cancel = state;
  node->deadline = deadline;
  *state_out = state;
  CancelFn cancel = [state] { state->Cancel(global::errs::kCanceled); };
  return {std::move(node), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFn> WithCancel(const Context& parent) {
  std::shared_ptr<internal::CancelState> state;
  auto deadline = parent.node_ ? parent.node_->deadline : std::nullopt;
  auto [node, cancel] = MakeChild(parent.node_, deadline, &state);
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFn> WithDeadline(const Context& parent, clk::TimePoint deadline,
                                          const clk::Clock& clock) {
  auto inherited = parent.node_ ? parent.node_->deadline : std::nullopt;
  if (inherited && *inherited <= deadline) return WithCancel(parent);
  std::shared_ptr<internal::CancelState> state;
  auto [node, cancel] = MakeChild(parent.node_, deadline, &state);
  if (clock.Now() >= deadline) {
    state->Cancel(global::errs::kDeadline);
  } else if (!state->source.stop_requested()) {
    std::weak_ptr<internal::CancelState> weak = state;
    auto timer = clock.Schedule(deadline, [weak] {
      if (auto s = weak.lock()) s->Cancel(global::errs::kDeadline);
    });
    std::lock_guard lk(state->mu);
    state->timer = timer;
  }
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFn> Join(const Context& parent, const Context& other) {
  auto deadline = parent.node_ ? parent.node_->deadline : std::nullopt;
  if (auto d = other.Deadline(); d && (!deadline || *d < *deadline)) deadline = d;
  std::shared_ptr<internal::CancelState> state;
  auto [node, cancel] = MakeChild(parent.node_, deadline, &state);
  if (other.node_ && other.node_->cancel) {
    // The other parent's own timer or cancel ends it; the child only
    // listens, so its error is the other parent's (kDeadline stays kDeadline).
    internal::CancelState* self = state.get();
    std::shared_ptr<internal::CancelState> up = other.node_->cancel;
    state->joined_link.emplace(up->source.get_token(),
                               std::function<void()>([self, up] { self->Cancel(up->Err()); }));
  }
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFn> WithTimeout(const Context& parent, clk::Duration timeout,
                                         const clk::Clock& clock) {
  return WithDeadline(parent, clock.Now() + std::chrono::duration_cast<clk::TimePoint::duration>(timeout),
                      clock);
}

Context WithValue(const Context& parent, const Key& key, std::any value) {
  auto node = std::make_shared<internal::Node>();
  node->parent = parent.node_;
  if (parent.node_) {
    node->cancel = parent.node_->cancel;
    node->deadline = parent.node_->deadline;
  }
  node->key = &key;
  node->value = std::move(value);
  return Context(std::move(node));
}

Context Background() { return Context(); }

bool Context::IsDone() const {
  return node_ && node_->cancel && node_->cancel->source.stop_requested();
}

global::Error Context::Err() const {
  if (!node_ || !node_->cancel) return {};
  return node_->cancel->Err();
}

std::optional<clk::TimePoint> Context::Deadline() const {
  return node_ ? node_->deadline : std::nullopt;
}

const std::any* Context::Value(const Key& key) const {
  for (auto n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == &key) return &n->value;
  }
  return nullptr;
}

bool Context::Wait(clk::Duration d, const clk::Clock& clock) const {
  clock.SleepFor(d, StopToken());
  return IsDone();
}

std::stop_token Context::StopToken() const {
  if (!node_ || !node_->cancel) return {};
  return node_->cancel->source.get_token();
}

Registration Context::OnCancel(std::function<void()> fn) const {
  Registration r;
  if (!node_ || !node_->cancel) return r;
  r.cb_ = std::make_unique<std::stop_callback<std::function<void()>>>(node_->cancel->source.get_token(),
                                                                       std::move(fn));
  return r;
}

}  // namespace context
