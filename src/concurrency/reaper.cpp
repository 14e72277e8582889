#include "concurrency/reaper.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

namespace concurrency {

namespace {

class Reaper {
 public:
  static Reaper& Get() {
    static Reaper reaper;
    return reaper;
  }

  void Take(std::jthread t) {
    {
      std::lock_guard lk(mu_);
      ended_.push_back(std::move(t));
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
    }
    cv_.notify_one();
  }

 private:
  Reaper() = default;
  void Loop(const std::stop_token& st) {
    std::unique_lock lk(mu_);
    while (cv_.wait(lk, st, [&] { return !ended_.empty(); })) {
      std::vector<std::jthread> batch;
      batch.swap(ended_);
      lk.unlock();
      batch.clear();  // joins them
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  // Joined at exit, after the loop below has been stopped and joined.
  std::vector<std::jthread> ended_;
  std::jthread thread_;
};

}  // namespace

void JoinOrReap(std::jthread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    Reaper::Get().Take(std::move(t));
  } else {
    t.join();
  }
}

void PrepareReaper() { (void)Reaper::Get(); }

}  // namespace concurrency
