#include "concurrency/decode_limits.hpp"

#include <atomic>

namespace concurrency {

const global::Error kErrDecodeBusy = global::Error::New("too many decodes under way");

namespace {

std::atomic<int>& Taken() {
  static std::atomic<int> taken{0};
  return taken;
}

}  // namespace

std::optional<DecodeSlot> DecodeSlot::TryTake() {
  int now = Taken().load();
  do {
    if (now >= kMaxConcurrentDecodes) return std::nullopt;
  } while (!Taken().compare_exchange_weak(now, now + 1));
  return DecodeSlot();
}

DecodeSlot::~DecodeSlot() {
  if (held_) Taken().fetch_sub(1);
}

int DecodeSlot::InUse() { return Taken().load(); }

bool DecodeBudget::Spend(std::int64_t units) {
  if (units < 0 || units > left_) return false;
  left_ -= units;
  return true;
}

}  // namespace concurrency
