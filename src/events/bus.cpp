#include "events/bus.hpp"

#include <exception>
#include <list>
#include <thread>

#include "global/logging.hpp"
#include "events/internal/log.hpp"

namespace events {

Bus::~Bus() { WaitBackground(); }

void Bus::Add(std::type_index type, Handler h) {
  std::unique_lock lk(mu_);
  subs_[type].push_back(std::make_shared<const Handler>(std::move(h)));
}

std::size_t Bus::Count(std::type_index type) const {
  std::shared_lock lk(mu_);
  auto it = subs_.find(type);
  return it == subs_.end() ? 0 : it->second.size();
}

Bus::HandlerList Bus::Snapshot(std::type_index type) const {
  std::shared_lock lk(mu_);
  auto it = subs_.find(type);
  return it == subs_.end() ? HandlerList{} : it->second;
}

void Bus::RunOne(const Handler& h, const void* ev, const std::string& name) {
  try {
    h(ev);
  } catch (const std::exception& e) {
    Log().Errorf("event subscriber of %s failed: %s", name, std::string(e.what()));
  } catch (...) {
    Log().Errorf("event subscriber of %s failed: unknown exception", name);
  }
}

void Bus::PublishWait(std::type_index type, const void* ev, const std::string& name) {
  // The snapshot lets subscribers subscribe or publish without deadlock; a
  // subscription made during a publication sees the next one.
  for (const auto& h : Snapshot(type)) RunOne(*h, ev, name);
}

void Bus::PublishBackground(std::type_index type, std::shared_ptr<const void> ev, const std::string& name) {
  HandlerList handlers = Snapshot(type);
  if (handlers.empty()) return;
  // Runs that have ended, joined on the way out, outside the lock (letting
  // it go is their last step).
  std::list<std::jthread> finished;
  std::lock_guard lk(bg_mu_);
  finished.swap(bg_finished_);
  for (auto& h : handlers) {
    // One thread per subscriber: these events are rare (a socket closing),
    // and a slow subscriber must not hold up the others. The bus owns each
    // thread; a run moves its own to bg_finished_ as it ends, and the next
    // publication or WaitBackground (the bus's end) joins it.
    auto self = bg_threads_.emplace(bg_threads_.end());
    try {
      // Started under bg_mu_, so the run's end finds `self` in place.
      *self = std::jthread([this, self, h, ev, name]() mutable {
        RunOne(*h, ev.get(), name);
        // What the run holds goes before the bus may.
        h.reset();
        ev.reset();
        std::lock_guard end_lk(bg_mu_);
        bg_finished_.splice(bg_finished_.end(), bg_threads_, self);
        if (--bg_running_ == 0) bg_cv_.notify_all();
      });
    } catch (...) {
      bg_threads_.erase(self);
      throw;
    }
    ++bg_running_;
  }
}

void Bus::WaitBackground() {
  std::list<std::jthread> finished;
  {
    std::unique_lock lk(bg_mu_);
    bg_cv_.wait(lk, [&] { return bg_running_ == 0; });
    finished.swap(bg_finished_);
  }
  for (auto& t : finished) t.join();
}

Bus& Default() { return global::SlotOf<Bus>().Get(); }

global::Installed<Bus> InstallBus() { return global::Install<Bus>(); }

}  // namespace events
