#pragma once
// A session store that passes every call to another store and counts the
// reads and the writes that reach it, so tests can see what a cache in front
// of it saves.

#include <atomic>
#include <functional>
#include <utility>

#include "session/store.hpp"

namespace session_test {

class CountingStore final : public session::Store {
 public:
  explicit CountingStore(session::StorePtr inner) : inner_(std::move(inner)) {}

  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  /// Runs inside Load after the inner store has been read and before the
  /// snapshot is returned: a change that lands while a load is in flight.
  std::function<void()> during_load;

  void ResetCounts() {
    reads = 0;
    writes = 0;
  }

  void SetLogger(session::StoreLog log) override { inner_->SetLogger(std::move(log)); }
  clk::TimePoint Acquire(std::string_view sid, clk::Duration lifetime) override {
    ++reads;
    ++writes;
    return inner_->Acquire(sid, lifetime);
  }
  std::optional<clk::TimePoint> Expiry(std::string_view sid) override {
    ++reads;
    return inner_->Expiry(sid);
  }
  global::Result<std::optional<session::Snapshot>> Load(std::string_view sid) override {
    ++reads;
    // The inner store's own Load, not the default made of two reads.
    auto out = inner_->Load(sid);
    if (auto hook = std::exchange(during_load, nullptr)) hook();
    return out;
  }
  global::Error OnUpdateExpiration(std::string_view sid, clk::Duration lifetime) override {
    ++writes;
    return inner_->OnUpdateExpiration(sid, lifetime);
  }
  global::Error Set(std::string_view sid, std::string_view key, const json::Value& value, clk::Duration ttl,
                    bool immutable) override {
    ++writes;
    return inner_->Set(sid, key, value, ttl, immutable);
  }
  global::Error Decode(std::string_view sid, std::string_view key, json::Value& out) override {
    ++reads;
    return inner_->Decode(sid, key, out);
  }
  global::Error Visit(std::string_view sid,
                      const std::function<void(std::string_view, const json::Value&)>& fn) override {
    ++reads;
    return inner_->Visit(sid, fn);
  }
  std::int64_t Len(std::string_view sid) override {
    ++reads;
    return inner_->Len(sid);
  }
  bool Delete(std::string_view sid, std::string_view key) override {
    ++writes;
    return inner_->Delete(sid, key);
  }
  global::Error Clear(std::string_view sid) override {
    ++writes;
    return inner_->Clear(sid);
  }
  global::Error Release(std::string_view sid) override {
    ++writes;
    return inner_->Release(sid);
  }
  global::Result<std::int64_t> ReleaseExpired(clk::TimePoint now) override {
    ++writes;
    return inner_->ReleaseExpired(now);
  }
  global::Error Close() override { return inner_->Close(); }

  session::Store& Inner() { return *inner_; }

 private:
  session::StorePtr inner_;
};

}  // namespace session_test
