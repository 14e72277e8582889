#pragma once
// Bounds on decoding what outside parties send: images, archives and other
// compressed input.
//
// A decode spends from a DecodeBudget as it reads each header that declares
// what is to come (a frame's width times height, an entry's size), before
// the memory for it is taken, and stops at the first header that would
// pass the budget. A decode also holds a DecodeSlot for as long as it runs:
// the process holds at most kMaxConcurrentDecodes of them, and a decode
// that finds none free is refused at once rather than queued (no request
// worker waits for another request's decode).
//
//   auto slot = concurrency::DecodeSlot::TryTake();
//   if (!slot) return concurrency::kErrDecodeBusy;
//   concurrency::DecodeBudget pixels(kPixelBudget);
//   for (each frame header) if (!pixels.Spend(w * h)) return kErrTooLarge;

#include <cstdint>
#include <optional>

#include "global/error.hpp"

namespace concurrency {

/// Decodes of outside input that may run at once in the process.
inline constexpr int kMaxConcurrentDecodes = 2;

/// "too many decodes under way": no DecodeSlot was free.
extern const global::Error kErrDecodeBusy;

/// One of the process's decode places, given back when the object ends.
class DecodeSlot {
 public:
  /// A free place, or none when kMaxConcurrentDecodes are taken.
  static std::optional<DecodeSlot> TryTake();
  DecodeSlot(DecodeSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
  DecodeSlot& operator=(DecodeSlot&&) = delete;
  DecodeSlot(const DecodeSlot&) = delete;
  DecodeSlot& operator=(const DecodeSlot&) = delete;
  ~DecodeSlot();

  /// Places taken in the process now.
  static int InUse();

 private:
  DecodeSlot() = default;
  bool held_ = true;
};

/// What one decode may still spend, in the units its caller chooses
/// (pixels, bytes).
class DecodeBudget {
 public:
  explicit DecodeBudget(std::int64_t limit) : left_(limit) {}
  /// Takes `units` (negative counts as a breach) when they fit; false, and
  /// nothing taken, when they do not.
  [[nodiscard]] bool Spend(std::int64_t units);
  std::int64_t Left() const { return left_; }

 private:
  std::int64_t left_;
};

}  // namespace concurrency
